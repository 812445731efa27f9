// The real varnel-server on one TLS port, asked the same things over
// HTTP/1.1 and over HTTP/2: health, guards, upload, the signed manifest,
// artifact ranges and 304 must give the same statuses, header fields and
// bytes, and the same request log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/http2/support.hpp"
#include "tests/http_server/client.hpp"
#include "tests/support/blackbox.hpp"

namespace varnel::http::test {
namespace {

namespace t = varnel::testing;

// One request as both protocols send it. An empty body means no body at all: no Content-Length
// over HTTP/1.1 and none set over h2.
struct Call {
  std::string method;
  std::string path;
  Fields headers;
  std::string body;
};

struct Answer {
  int status = 0;
  Fields headers;  // names in lower case, without Date and HTTP/1.1's connection fields
  std::string body;
};

// Drops just the three fields that may rightly differ between the protocols or from one second to
// the next; anything else that one protocol adds shows up as a difference.
Fields comparable(const Fields& fields) {
  Fields out;
  for (auto [name, value] : fields) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    if (name != "date" && name != "connection" && name != "transfer-encoding") {
      out.emplace_back(name, value);
    }
  }
  return out;
}

// Over HTTP/1.1 on a connection of its own.
Answer overHttp11(unsigned short port, const Call& call) {
  Client c(port, {certFile(), {"http/1.1"}});
  std::string head = call.method + " " + call.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : call.headers) head += name + ": " + value + "\r\n";
  if (!call.body.empty()) head += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  c.send(head + "\r\n" + call.body);
  const Response r = c.read(call.method == "HEAD");
  return {r.status, comparable(r.headers), r.body};
}

Answer overHttp2(H2Client& c, const Call& call) {
  H2Request request{.method = call.method, .path = call.path};
  for (const auto& [name, value] : call.headers) {
    // HTTP/2 requires field names in lower case, while the calls are written in the usual HTTP/1.1
    // spelling.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char ch) { return static_cast<char>(std::tolower(ch)); });
    request.headers.emplace_back(lower, value);
  }
  if (!call.body.empty()) request.body = call.body;
  const H2Response r = c.fetch(request);
  EXPECT_EQ(r.error_code, 0u) << call.path;
  return {r.status, comparable(r.headers), r.body};
}

std::pair<std::string, std::string> bearer(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

// Finds the first "key":"value" by regular expression and returns the text between the quotes, or
// an empty string if there is none: {"version":"ab"} gives "ab" for version. It expects no space
// around the colon, leaves escapes undecoded and treats the key as part of the expression.
std::string jsonText(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return "";
  return m[1];
}

// The version, profile and etag obtained over h2 first are the state that the calls then ask for.
// Each call runs over HTTP/1.1 and then h2 against the same server, so a request must give the
// same answer twice; a call whose first run changes what the second one sees could make the two
// differ.
TEST(ServerOverBothProtocols, SameAnswers) {
  t::TempDir dir;
  t::Server server(t::Server::Options{.args = {"-tls-cert", certFile(), "-tls-key", keyFile()},
                                      .scheme = "https",
                                      .ca_file = certFile()});
  const auto port = static_cast<unsigned short>(server.port());
  H2Client h2(port, trusting());
  const auto admin = bearer(t::kAdminToken), client = bearer(t::kClientToken);
  const std::pair<std::string, std::string> form = {"Content-Type", t::formContentType()};
  const std::string upload = "/api/v1/admin/policies/base/versions";
  const std::string bundle =
      t::formBody({{"bundle", t::makeBackup(dir, "b.zip", std::string(300000, 'p')), "b.zip"}});

  // Set up over h2: the first upload creates the version, a profile takes it.
  const Answer created = overHttp2(h2, {"POST", upload, {admin, form}, bundle});
  // Asserted, because the version goes into later paths. As the bundle is already stored now, the
  // upload in the list below meets the same state over both protocols.
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string version = jsonText(created.body, "version");
  ASSERT_FALSE(version.empty()) << created.body;
  ASSERT_EQ(overHttp2(h2, {"PUT",
                           "/api/v1/admin/profiles/desk",
                           {admin},
                           R"({"policies":[{"policy":"base","version":"latest"}]})"})
                .status,
            200);
  const Answer manifest = overHttp2(h2, {"GET", "/api/v1/profiles/desk/manifest", {client}, ""});
  ASSERT_EQ(manifest.status, 200);
  // Returns the first field of that name, or an empty string; the name must be given in lower
  // case, as Answer holds it.
  const auto field = [](const Answer& a, std::string_view name) {
    for (const auto& [n, v] : a.headers) {
      if (n == name) return v;
    }
    return std::string();
  };
  // The signature is recomputed over the body exactly as received, so a single byte changed on the
  // way would show.
  EXPECT_EQ(field(manifest, "x-varnel-signature"),
            "hmac-sha256=" + hexEncode(hmacSha256(t::kSigningKey, manifest.body)));
  const std::string artifact = "/api/v1/artifacts/base/" + version;
  // HEAD gives the tag without the artifact's bytes; the If-None-Match call below needs it to be
  // the current one.
  const std::string artifact_tag = field(overHttp2(h2, {"HEAD", artifact, {client}, ""}), "etag");
  ASSERT_FALSE(artifact_tag.empty());

  // The admin and manifest paths are asked without a token, with the other role's and with their
  // own, so the guards' answers are compared too.
  const std::vector<Call> calls = {
      {"GET", "/healthz", {}, ""},
      {"GET", "/api/v1/admin/policies", {}, ""},
      {"GET", "/api/v1/admin/policies", {client}, ""},
      {"GET", "/api/v1/admin/policies", {admin}, ""},
      {"GET", "/api/v1/profiles/desk/manifest", {}, ""},
      {"GET", "/api/v1/profiles/desk/manifest", {admin}, ""},
      {"POST", upload, {admin, form}, bundle},
      {"POST", upload, {admin, {"Content-Type", "application/zip"}}, "PK"},
      {"POST", upload, {admin, form}, t::formBody({{"bundle", "not a zip", "b.zip"}})},
      {"GET", "/api/v1/profiles/desk/manifest", {client}, ""},
      {"GET",
       "/api/v1/profiles/desk/manifest",
       {client, {"If-None-Match", field(manifest, "etag")}},
       ""},
      {"GET", artifact, {client}, ""},
      {"HEAD", artifact, {client}, ""},
      {"GET", artifact, {client, {"Range", "bytes=0-99"}}, ""},
      {"GET", artifact, {client, {"Range", "bytes=10-19,40-49"}}, ""},
      {"GET", artifact, {client, {"Range", "bytes=99999999-"}}, ""},
      {"GET", artifact, {client, {"If-None-Match", artifact_tag}}, ""},
      {"GET", "/api/v1/admin/policies/base/versions/" + version + "/artifact", {admin}, ""},
      {"POST", "/api/v1/client/report", {client}, R"({"client_id":"pc-1","profile":"desk"})"},
      {"GET", "/nope", {}, ""},
      {"POST", "/api/v1/admin/policies", {}, ""},
      {"GET", "/api/v1//admin/policies", {}, ""},
      {"GET", "/", {}, ""},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(fmt::format("{} {} {}", call.method, call.path,
                             call.headers.empty() ? "" : call.headers.back().second.substr(0, 30)));
    const Answer one = overHttp11(port, call);
    const Answer two = overHttp2(h2, call);
    // Status 0 is what an Answer starts with; without this check two exchanges that both failed
    // could pass as equal.
    EXPECT_NE(one.status, 0);
    EXPECT_EQ(two.status, one.status);
    // Multipart range answers differ only in their random boundary.
    std::string boundary = field(one, "content-type");
    boundary = boundary.substr(std::min(boundary.size(), boundary.find("boundary=") + 9));
    std::string body = two.body;
    Fields headers = two.headers;
    if (!boundary.empty()) {
      std::string theirs = field(two, "content-type");
      theirs = theirs.substr(theirs.find("boundary=") + 9);
      for (auto p = body.find(theirs); p != std::string::npos; p = body.find(theirs)) {
        body.replace(p, theirs.size(), boundary);
      }
      for (auto& [n, v] : headers) {
        if (n == "content-type") v = field(one, "content-type");
      }
    }
    EXPECT_EQ(headers, one.headers);
    // Compared as a bool so that a failure prints the two sizes and not whole artifacts.
    EXPECT_TRUE(body == one.body) << "bodies of " << body.size() << " and " << one.body.size();
  }

  // One log line per request, alike for both protocols.
  const std::string log = server.process().output();
  // The port and duration vary, so the pattern leaves them open; it names no protocol, so one
  // expression must fit both lines. The list holds /healthz once and runs it over each protocol,
  // hence 2.
  const std::regex line(
      "varnel-server [0-9/]{10} [0-9:]{8} method=GET path=/healthz remote=127\\.0\\.0\\.1:[0-9]+ "
      "duration=[0-9.]+(ms|s)?\n");
  const auto lines =
      std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
  EXPECT_EQ(lines, 2) << log;
}

}  // namespace
}  // namespace varnel::http::test
