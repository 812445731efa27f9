// The request router: patterns "METHOD /path" whose segments are literals,
// {name} (one non-empty segment), {name...} (the rest of the path, last only)
// or {$} (the path ends here, after a slash). A pattern ending in a slash
// matches everything below that folder.
//
// Patterns are compared as the sets of requests they match: of two patterns
// that both match a request, the one whose set is a strict subset of the
// other's wins. Two patterns whose sets are equal or overlap without either
// containing the other would make that choice ambiguous, so registering them
// is refused.
#include <fmt/format.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal/http/http.hpp"
#include "internal/http/syntax.hpp"

namespace varnel::http {

namespace {

// Room for the segments of a typical path without an allocation.
constexpr std::size_t kInlineSegments = 8;
template <class T>
using Segments = boost::container::small_vector<T, kInlineSegments>;

enum class Kind { kLiteral, kWild, kRest };

struct Segment {
  Kind kind;
  // The literal text ("" for {$}), or the wildcard's name ("" for the rest
  // wildcard of a trailing slash).
  std::string text;
};

// How the request set of one pattern relates to another's.
enum class Relation { kEqual, kMoreSpecific, kMoreGeneral, kOverlap, kDisjoint };

// The relation of two sets that are products of independent conditions, given
// the relation of each pair of conditions.
Relation combine(Relation a, Relation b) {
  if (a == Relation::kEqual) return b;
  if (b == Relation::kEqual) return a;
  if (a == Relation::kDisjoint || b == Relation::kDisjoint) return Relation::kDisjoint;
  if (a == b && a != Relation::kOverlap) return a;
  return Relation::kOverlap;
}

Relation compareSegments(const Segment& a, const Segment& b) {
  if (a.kind == b.kind && a.kind != Kind::kLiteral) return Relation::kEqual;
  if (a.kind == Kind::kRest) return Relation::kMoreGeneral;
  if (b.kind == Kind::kRest) return Relation::kMoreSpecific;
  // A {name} never matches the empty last segment that {$} stands for.
  if (a.kind == Kind::kWild) return b.text.empty() ? Relation::kDisjoint : Relation::kMoreGeneral;
  if (b.kind == Kind::kWild) return a.text.empty() ? Relation::kDisjoint : Relation::kMoreSpecific;
  return a.text == b.text ? Relation::kEqual : Relation::kDisjoint;
}

Relation comparePaths(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  Relation rel = Relation::kEqual;
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n && rel != Relation::kDisjoint; ++i) {
    rel = combine(rel, compareSegments(a[i], b[i]));
  }
  if (a.size() == b.size()) return rel;
  // Only a shorter pattern that ends in a rest wildcard matches the longer one's
  // remaining segments.
  if (a.size() < b.size()) {
    return a.back().kind == Kind::kRest ? combine(rel, Relation::kMoreGeneral)
                                        : Relation::kDisjoint;
  }
  return b.back().kind == Kind::kRest ? combine(rel, Relation::kMoreSpecific) : Relation::kDisjoint;
}

// A GET pattern also answers HEAD, so a HEAD pattern is the more specific one.
Relation compareMethods(std::string_view a, std::string_view b) {
  if (a == b) return Relation::kEqual;
  if (a == "GET" && b == "HEAD") return Relation::kMoreGeneral;
  if (a == "HEAD" && b == "GET") return Relation::kMoreSpecific;
  return Relation::kDisjoint;
}

bool answersMethod(std::string_view route_method, std::string_view method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

bool isWildcardName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The elements of a path after its leading slash: "/" gives one empty
// element, "/a/" gives "a" and "".
Segments<std::string_view> splitPath(std::string_view path) {
  Segments<std::string_view> parts;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

Result<std::vector<Segment>> parsePath(std::string_view path) {
  if (!path.starts_with('/')) return fail(Error("path must begin with \"/\""));
  const Segments<std::string_view> parts = splitPath(path);
  std::vector<Segment> segments;
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    if (part.empty()) {
      if (!last) return fail(Error("empty path segment"));
      segments.push_back({Kind::kRest, ""});
      continue;
    }
    if (part == "." || part == "..") return fail(Error("path is not clean"));
    if (!part.starts_with('{')) {
      if (part.find_first_of("{}") != std::string_view::npos) {
        return fail(Error("a wildcard must be a whole segment"));
      }
      segments.push_back({Kind::kLiteral, std::string(part)});
      continue;
    }
    if (!part.ends_with('}')) return fail(Error("a wildcard must be a whole segment"));
    std::string_view name = part.substr(1, part.size() - 2);
    Kind kind = Kind::kWild;
    if (name == "$") {
      if (!last) return fail(Error("{$} must be the last segment"));
      segments.push_back({Kind::kLiteral, ""});
      continue;
    }
    if (name.ends_with("...")) {
      if (!last) return fail(Error("a {name...} wildcard must be the last segment"));
      name.remove_suffix(3);
      kind = Kind::kRest;
    }
    if (!isWildcardName(name)) return fail(errorf("bad wildcard name {}", quote(name)));
    if (!names.insert(name).second) return fail(errorf("duplicate wildcard name {}", quote(name)));
    segments.push_back({kind, std::string(name)});
  }
  return segments;
}

// A request path split at its escaped slashes, each element percent-decoded,
// so that %2F stays inside its segment.
Segments<std::string> requestSegments(std::string_view raw_path) {
  Segments<std::string> segments;
  for (std::string_view part : splitPath(raw_path)) {
    if (part.find('%') == std::string_view::npos) {
      segments.emplace_back(part);
      continue;
    }
    auto escaped = boost::urls::make_pct_string_view(part);
    segments.push_back(escaped ? escaped->decode() : std::string(part));
  }
  return segments;
}

// Whether cleanPath leaves path as it is: it begins with "/" and no element
// but the last is empty, and none is "." or "..".
bool isClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (std::string_view rest = path.substr(1);;) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (element.empty()) return false;
    rest.remove_prefix(slash + 1);
  }
}

// The encoded form of a decoded path, for a Location header.
std::string escapePath(std::string_view path) {
  boost::urls::url url;
  url.set_path(path);
  return std::string(url.encoded_path());
}

std::string allowHeader(const std::set<std::string_view>& methods) {
  std::string allow;
  for (std::string_view method : methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

// A bad route table is a programming error: report it and stop.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

[[noreturn]] void invalidPattern(std::string_view pattern, std::string_view reason) {
  die(fmt::format("http: invalid pattern {}: {}", quote(pattern), reason));
}

}  // namespace

struct Router::Route {
  std::string pattern;
  std::string method;
  std::vector<Segment> segments;
  Handler handler;

  Relation compare(const Route& other) const {
    Relation methods = compareMethods(method, other.method);
    if (methods == Relation::kDisjoint) return Relation::kDisjoint;
    return combine(methods, comparePaths(segments, other.segments));
  }

  // Whether the path matches, whatever the method; with values given, also
  // the path values.
  bool match(std::span<const std::string> path,
             std::map<std::string, std::string, std::less<>>* values = nullptr) const {
    // Without a rest wildcard only paths of as many segments can match: most
    // routes are passed over without comparing text.
    if (path.size() != segments.size() && segments.back().kind != Kind::kRest) return false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& seg = segments[i];
      if (i >= path.size()) return false;
      if (seg.kind == Kind::kRest) {
        if (values && !seg.text.empty()) {
          std::string rest = path[i];
          for (std::size_t j = i + 1; j < path.size(); ++j) rest += "/" + path[j];
          (*values)[seg.text] = std::move(rest);
        }
        return true;
      }
      if (seg.kind == Kind::kLiteral ? path[i] != seg.text : path[i].empty()) return false;
      if (values && seg.kind == Kind::kWild) (*values)[seg.text] = path[i];
    }
    return path.size() == segments.size();
  }
};

std::string cleanPath(std::string_view path) {
  std::string rooted;
  if (!path.starts_with('/')) rooted += '/';
  rooted += path;
  std::string clean = cleanSlashPath(rooted);
  if (path.ends_with('/') && clean.size() > 1) clean += '/';
  return clean;
}

void Router::handle(std::string_view pattern, Handler handler) {
  std::size_t space = pattern.find(' ');
  if (space == std::string_view::npos) invalidPattern(pattern, "want \"METHOD /path\"");
  auto route = std::make_shared<Route>();
  route->pattern = pattern;
  route->method = pattern.substr(0, space);
  if (!isToken(route->method)) invalidPattern(pattern, "bad method");
  auto segments = parsePath(pattern.substr(space + 1));
  if (!segments) invalidPattern(pattern, segments.error().message());
  route->segments = std::move(*segments);
  if (!handler) invalidPattern(pattern, "no handler");
  route->handler = std::move(handler);
  for (const auto& existing : routes_) {
    Relation rel = route->compare(*existing);
    if (rel == Relation::kEqual || rel == Relation::kOverlap) {
      die(fmt::format("http: pattern {} conflicts with pattern {}: neither is more specific",
                      quote(pattern), quote(existing->pattern)));
    }
  }
  routes_.push_back(std::move(route));
}

Task<void> Router::serve(ResponseWriter& w, Request& r) const {
  if (!isClean(r.path)) {
    const std::string clean = cleanPath(r.path);
    if (clean != r.path) {
      std::string location = escapePath(clean);
      if (!r.query.empty()) location += "?" + r.query;
      co_await redirect(w, r, location, 301);
      co_return;
    }
  }
  const Segments<std::string> path = requestSegments(r.raw_path);
  const Route* best = nullptr;
  std::set<std::string_view> allowed;
  for (const auto& route : routes_) {
    if (!route->match(path)) continue;
    if (!answersMethod(route->method, r.method)) {
      allowed.insert(route->method);
      if (route->method == "GET") allowed.insert("HEAD");
      continue;
    }
    // Registration refused ambiguous pairs, so the matches form a chain.
    if (!best || route->compare(*best) == Relation::kMoreSpecific) best = route.get();
  }
  if (best) {
    best->match(path, &r.path_values);
    r.pattern = best->pattern;
    co_await best->handler(w, r);
  } else if (!allowed.empty()) {
    w.headers().set("Allow", allowHeader(allowed));
    co_await plainError(w, 405, "Method Not Allowed");
  } else {
    co_await plainError(w, 404, "404 page not found");
  }
}

}  // namespace varnel::http
