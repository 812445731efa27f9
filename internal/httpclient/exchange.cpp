/*
 * Carries one HTTP request through its redirects and leaves the actual sending to a callback.
 * runExchange checks the header fields, fixes a deadline and calls the callback in a loop, where
 * each result holds either the final response head or the next Hop. nextHop derives that Hop from
 * the status and Location: method, body, and credentials by comparing two originOf results. The
 * other functions are building blocks for a single hop, such as collecting response fields,
 * choosing the body and wording errors. Nothing is kept between calls; the Request, the Hop and
 * the deadline hold all the state.
 */
#include "internal/httpclient/exchange.hpp"

#include <algorithm>
#include <array>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace varnel::httpclient {

using boost::urls::grammar::ci_is_equal;

std::optional<Origin> originOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin origin{lowerAscii(parsed->scheme()), lowerAscii(parsed->host_address())};
  if (!parsed->port().empty()) {
    origin.port = parsed->port_number();
  } else if (origin.scheme == "https") {
    origin.port = 443;
  } else if (origin.scheme == "http") {
    origin.port = 80;
  }
  return origin;
}

Hop firstHop(const Request& request) { return Hop{request.method, request.url}; }

namespace {

// location resolved against the URL that answered with it (RFC 3986), without
// a fragment.
Result<std::string> resolveLocation(std::string_view base, std::string_view location) {
  auto from = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  boost::system::error_code ec = !from ? from.error() : ref.error();
  if (from && ref) {
    boost::urls::url to;
    auto resolved = boost::urls::resolve(*from, *ref, to);
    if (resolved) {
      to.remove_fragment();
      return std::string(to.buffer());
    }
    ec = resolved.error();
  }
  return fail(errorf("failed to parse Location header {}: {}", quote(location), ec.message()));
}

}  // namespace

Result<std::optional<Hop>> nextHop(const Request& request, const Hop& hop, int status,
                                   std::string_view location) {
  bool keeps_method = false;
  switch (status) {
    case 301:
    case 302:
    case 303:
      break;
    case 307:
    case 308:
      keeps_method = true;
      break;
    default:
      return std::nullopt;
  }
  if (location.empty()) return std::nullopt;
  // A reader body went out with the first request and cannot be sent again;
  // the redirect itself is then the answer.
  if (keeps_method && hop.with_body && request.reader) return std::nullopt;
  // Resolved against the hop that answered, which after an earlier redirect is no longer the
  // caller's URL.
  auto url = resolveLocation(hop.url, location);
  if (!url) return fail(url.error());

  Hop next{hop.method, std::move(*url)};
  // A dropped body stays dropped: a POST answered by 303 and then 307 ends as a GET without a
  // body, because hop.with_body is already false at the second step.
  next.with_body = keeps_method && hop.with_body;
  if (!keeps_method && hop.method != "GET" && hop.method != "HEAD") next.method = "GET";
  auto from = originOf(request.url);
  auto to = originOf(next.url);
  // The comparison is with the caller's URL, not the previous hop. In a chain from a to b/1 to b/2
  // the last step stays on one origin, yet b/2 still gets no credentials.
  next.with_credentials = from && to && *from == *to;
  return next;
}

Result<Response> runExchange(const Request& request, const Options& options, const HopRunner& run) {
  if (auto checked = checkFields(request); !checked) {
    return fail(exchangeError(request.method, request.url, checked.error()));
  }
  // Computed once before the loop, so all hops share the same time limit instead of each starting
  // a new one.
  Deadline deadline;
  if (options.timeout_ns > 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(options.timeout_ns);
  }
  Hop hop = firstHop(request);
  for (int redirects = 0;; ++redirects) {
    auto done = run(hop, deadline);
    if (!done) return fail(done.error());
    if (!done->next) return std::move(done->response);
    // Checked after the hop has run: with max_redirects 10, an eleventh request may still deliver
    // the final answer, but if it redirects too the exchange fails.
    if (redirects >= options.max_redirects) {
      return fail(
          exchangeError(request.method, hop.url, errorf("stopped after {} redirects", redirects)));
    }
    Hop next = std::move(*done->next);
    hop = std::move(next);
  }
}

void addFieldLine(std::vector<Header>& fields, std::string_view line) {
  // A folded line joins the last value with one space, so "a" followed by a line "  b" becomes "a
  // b". With no field yet there is nothing to continue, and the line is treated like any other.
  if ((line.starts_with(' ') || line.starts_with('\t')) && !fields.empty()) {
    auto& value = fields.back().second;
    value += ' ';
    value += trimSpace(line);
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  fields.emplace_back(std::string(line.substr(0, colon)),
                      std::string(trimSpace(line.substr(colon + 1))));
}

bool hasField(const std::vector<Header>& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [name](const Header& field) { return ci_is_equal(field.first, name); });
}

bool isCredentialField(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kFields = {"Authorization", "Cookie", "Cookie2",
                                                              "WWW-Authenticate"};
  for (std::string_view field : kFields) {
    if (ci_is_equal(field, name)) return true;
  }
  return false;
}

BodyKind bodyKind(const Request& request, const Hop& hop) {
  if (!hop.with_body) return BodyKind::kNone;
  if (request.reader) return BodyKind::kReader;
  // An empty text still counts as a body for these three methods; a DELETE with empty text sends
  // none.
  if (!request.body.empty() || hop.method == "POST" || hop.method == "PUT" ||
      hop.method == "PATCH") {
    return BodyKind::kText;
  }
  return BodyKind::kNone;
}

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

Status checkFields(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return fail(errorf("invalid header field name {}", quote(name)));
    }
    // The explicit length 3 keeps the NUL in the search set; built from the plain literal, the
    // view would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(errorf("invalid header field value for {}", quote(name)));
    }
  }
  return {};
}

Error exchangeError(std::string_view method, std::string_view url, const Error& reason) {
  std::string shown(url);
  auto parsed = boost::urls::parse_uri_reference(url);
  if (parsed && parsed->has_password()) {
    // The parsed result is a read-only view of url, so the change needs an owning copy.
    boost::urls::url redacted(*parsed);
    redacted.set_password("***");
    shown = redacted.buffer();
  }
  return wrapf(reason, "{} {}", methodWord(method), quote(shown));
}

Error timeoutReason(bool head_received) {
  return withIdentity(head_received ? "timeout exceeded while reading body"
                                    : "timeout exceeded while awaiting headers",
                      ErrTimeout);
}

}  // namespace varnel::httpclient
