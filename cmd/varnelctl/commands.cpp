// The options and checks the commands share, the listings and profile-set.
#include <boost/url/parse.hpp>

#include "cmd/varnelctl/varnelctl.hpp"
#include "internal/model/model.hpp"

namespace varnel::ctl {

namespace {

// The body of a profile-set request.
struct ProfileRequest {
  // In the order the -policy options were given, since profileSet appends them one by one; a
  // repeated reference is kept twice.
  std::vector<model::ProfilePolicy> Policies;
};
template <class V>
void describe(V& v, ProfileRequest& r) {
  v("policies", r.Policies);
}

// "name@version" split at the first "@", both parts non-empty.
Result<model::ProfilePolicy> parseReference(std::string_view ref) {
  const std::size_t at = ref.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == ref.size()) {
    return fail(
        errorf("invalid policy reference {}; expected name@latest or name@version", quote(ref)));
  }
  model::ProfilePolicy entry{std::string(ref.substr(0, at)), std::string(ref.substr(at + 1))};
  // Only the name is held to the pattern; the version goes into the request as typed.
  if (auto st = validateRepositoryName("policy reference", entry.Policy); !st) {
    return fail(st.error());
  }
  return entry;
}

}  // namespace

// The options are given the addresses of the fields of values, so values must stay in place until
// set has been parsed. The environment supplies the defaults, which keeps the token off the
// command line.
void common(Options& set, Common& values) {
  set.addString("server", &values.server, environmentValue("VARNEL_SERVER_URL"), "server base URL");
  set.addString("token", &values.token, environmentValue("VARNEL_ADMIN_TOKEN"),
                "admin bearer token",
                /*secret=*/true);
  set.addSwitch("insecure-skip-verify", &values.insecure,
                "skip TLS certificate validation (test only)");
}

Status parseOptions(Options& set, Args args) {
  if (auto rest = set.ParseOrReport(args); !rest) return fail(rest.error());
  return {};
}

// Commands call this after parsing and before apiRequest, which relies on the scheme's colon being
// there.
Status validateClient(const Common& c) {
  if (c.server.empty() || c.token.empty()) return fail(Error("server and token are required"));
  auto url = boost::urls::parse_uri(c.server);
  if (!url || url->encoded_host_and_port().empty()) {
    return fail(Error("server must be an absolute URL"));
  }
  if (lowerAscii(url->scheme()) != "https" && !c.insecure) {
    return fail(Error("server must use https (or -insecure-skip-verify for tests)"));
  }
  return {};
}

// The label only names the offending option or value in the message, so callers pass what the user
// typed, such as "-name".
Status validateRepositoryName(std::string_view label, std::string_view value) {
  if (model::ValidName(value)) return {};
  return fail(errorf("invalid {} {}: must match {} (maximum 64 characters; no spaces)", label,
                     quote(value), model::kNamePattern));
}

// Appends where a plain string option holds one value, so each further -policy adds to the list in
// command-line order.
Status multiFlag::set(std::string_view text) {
  values_.emplace_back(text);
  return {};
}

std::string multiFlag::text() const { return fmt::format("{}", fmt::join(values_, ",")); }

httpclient::Request apiRequest(const Common& c, std::string method, std::string_view path) {
  // validateClient has accepted the address; the scheme goes out in lower case.
  const std::size_t colon = c.server.find(':');
  std::string url =
      lowerAscii(std::string_view(c.server).substr(0, colon)) + c.server.substr(colon);
  url.erase(url.find_last_not_of('/') + 1);
  url += path;
  return httpclient::Request{.method = std::move(method),
                             .url = std::move(url),
                             .headers = {{"Authorization", "Bearer " + c.token}}};
}

// Shared by the listing commands of main's table, which differ only in the path they bind.
Status getList(Args args, std::string_view path) {
  Options set("list");
  Common c;
  common(set, c);
  if (auto st = parseOptions(set, args); !st) return st;
  if (auto st = validateClient(c); !st) return st;
  return doAndPrint(c, apiRequest(c, "GET", path));
}

Status profileSet(Args args) {
  Options set("profile-set");
  Common c;
  common(set, c);
  std::string name;
  multiFlag references;
  set.addString("name", &name, "", "profile name");
  set.addValue("policy", &references,
               "ordered policy reference name@latest or name@version; repeatable");
  if (auto st = parseOptions(set, args); !st) return st;
  if (auto st = validateClient(c); !st) return st;
  if (name.empty() || references.values().empty()) {
    return fail(Error("-name and at least one -policy are required"));
  }
  if (auto st = validateRepositoryName("-name", name); !st) return st;
  ProfileRequest body;
  // All references are parsed before the request is sent, so one malformed reference leaves the
  // profile on the server untouched.
  for (const std::string& ref : references.values()) {
    auto entry = parseReference(ref);
    if (!entry) return fail(entry.error());
    body.Policies.push_back(std::move(*entry));
  }
  httpclient::Request request =
      apiRequest(c, "PUT", "/api/v1/admin/profiles/" + httpclient::escapeSegment(name));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = model::toJSON(body);
  return doAndPrint(c, request);
}

}  // namespace varnel::ctl
