// Named administrators as clients see them: the role of every admin route,
// sessions with names, the tokens file's reload, the audit log and its route,
// the failed-login limit and addresses behind a trusted proxy.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "internal/base/base.hpp"
#include "tests/httpapi/support.hpp"

namespace varnel::testing {
namespace {

namespace json = boost::json;

struct Member {
  std::string name, role, token;
};
const Member kTeam[] = {
    {"vera", "viewer", "vera-token"},
    {"otto", "operator", "otto-token"},
    {"ada", "admin", "ada-token"},
};

// The tokens file of the members given.
std::string tokensFile(std::vector<Member> members) {
  std::string text = "{\"admins\": [";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format(R"({{"name": "{}", "role": "{}", "token_sha256": "{}"}})",
                        members[i].name, members[i].role, sha256Hex(members[i].token));
  }
  return text + "]}\n";
}

// A server with the team's tokens file and more options.
struct TeamServer {
  explicit TeamServer(std::vector<std::string> args = {})
      : tokens(writeTokens(dir.file("admins.json"))), server(Server::Options{.args = withTokens(args)}) {}

  static std::string writeTokens(const std::string& path) {
    writeFileText(path, tokensFile({std::begin(kTeam), std::end(kTeam)}));
    return path;
  }
  std::vector<std::string> withTokens(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-admin-tokens", tokens});
    return args;
  }

  Response as(std::string_view token, Call call) const {
    call.headers.push_back(bearer(token));
    return server.send(call);
  }
  // Every audit line so far, oldest first.
  std::vector<json::object> auditLines() const {
    std::vector<json::object> lines;
    const std::string folder = server.dataDir() + "/audit";
    for (const std::string& name : listDir(folder)) {
      std::istringstream in(readFileText(folder + "/" + name));
      for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line).as_object());
    }
    return lines;
  }

  TempDir dir;
  std::string tokens;
  Server server;
};

struct Login {
  long status = 0;
  std::string cookie;  // "Cookie: ..." header
  json::object description;
};

Login login(const Server& server, std::string_view token, std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  Response r = server.send(
      Call{"POST", "/ui/api/session", headers, "{\"token\":\"" + std::string(token) + "\"}"});
  Login l{r.status};
  if (r.status != 200) return l;
  const std::string set = r.header("Set-Cookie");
  l.cookie = "Cookie: " + set.substr(0, set.find(';'));
  l.description = json::parse(r.body).as_object();
  return l;
}

std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& member : o) keys.emplace_back(member.key());
  return keys;
}

// The session payload inside a "Cookie: varnel_admin_session=<payload>.<mac>" header.
json::object sessionPayload(const std::string& cookie) {
  const std::size_t eq = cookie.find('='), dot = cookie.find('.');
  return json::parse(*base64urlDecode(cookie.substr(eq + 1, dot - eq - 1))).as_object();
}

TEST(Roles, Matrix) {
  TeamServer team;
  TempDir dir;
  const std::string zip = makeBackup(dir, "b.zip", "payload");
  const Call upload = uploadCall("Base", {{"bundle", zip, "b.zip"}});
  const Call put_profile{
      "PUT", "/api/v1/admin/profiles/Office", {"Content-Type: application/json"},
      R"({"policies":[{"policy":"Base","version":"latest"}]})"};
  const std::string tokens[] = {"vera-token", "otto-token", "ada-token", std::string(kAdminToken)};
  struct Case {
    Call call;
    std::string action;  // "" for routes every role may call
    int least;           // index of the lowest role allowed: viewer 0, operator 1, admin 2
  };
  const Case cases[] = {
      {{"GET", "/api/v1/admin/policies"}, "", 0},
      {{"GET", "/api/v1/admin/policies/Base"}, "", 0},
      {{"GET", "/api/v1/admin/policies/Base/versions/v1/artifact"}, "", 0},
      {{"GET", "/api/v1/admin/profiles"}, "", 0},
      {{"GET", "/api/v1/admin/clients"}, "", 0},
      {{"HEAD", "/api/v1/admin/clients"}, "", 0},
      {{"GET", "/api/v1/admin/audit"}, "", 0},
      {upload, "upload", 1},
      {put_profile, "profile_set", 1},
      {{"DELETE", "/api/v1/admin/clients/c1"}, "client_delete", 1},
      {{"DELETE", "/api/v1/admin/profiles/none"}, "profile_delete", 2},
      {{"DELETE", "/api/v1/admin/policies/none/versions/v1"}, "version_delete", 2},
      {{"DELETE", "/api/v1/admin/policies/none"}, "policy_delete", 2},
  };
  for (const Case& c : cases) {
    for (int who = 0; who < 4; ++who) {
      SCOPED_TRACE(c.call.method + " " + c.call.path + " as " + tokens[who]);
      const Response r = team.as(tokens[who], c.call);
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      if (std::min(who, 2) >= c.least) {
        EXPECT_NE(r.status, 403) << r.body;
        EXPECT_NE(r.status, 401) << r.body;
        EXPECT_LT(r.status, 500) << r.body;
      } else {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, errorBody(fmt::format("role {} may not {}", kTeam[who].role, c.action)));
      }
    }
  }
  // A refusal changes nothing: the viewer's upload and profile are not there.
  EXPECT_EQ(team.as("vera-token", {"GET", "/api/v1/admin/policies/Base"}).status, 200);
  const auto lines = team.auditLines();
  const auto refused = std::count_if(lines.begin(), lines.end(), [](const json::object& l) {
    return l.at("status").as_int64() == 403;
  });
  EXPECT_EQ(refused, 6 + 3);  // the viewer's six changes, the operator's three deletions
}

TEST(Sessions, NamedAndBuiltIn) {
  TeamServer team;
  const Login builtin = login(team.server, kAdminToken);
  ASSERT_EQ(builtin.status, 200);
  EXPECT_EQ(keysOf(builtin.description),
            (std::vector<std::string>{"csrf_token", "expires_at", "version"}));
  EXPECT_EQ(keysOf(sessionPayload(builtin.cookie)),
            (std::vector<std::string>{"exp", "csrf", "nonce"}));

  const Login otto = login(team.server, "otto-token");
  ASSERT_EQ(otto.status, 200);
  EXPECT_EQ(keysOf(otto.description),
            (std::vector<std::string>{"csrf_token", "expires_at", "version", "name", "role"}));
  EXPECT_EQ(otto.description.at("name"), "otto");
  EXPECT_EQ(otto.description.at("role"), "operator");
  EXPECT_EQ(keysOf(sessionPayload(otto.cookie)),
            (std::vector<std::string>{"exp", "csrf", "nonce", "name"}));
  const Response status = team.server.get("/ui/api/session", {otto.cookie});
  EXPECT_EQ(json::parse(status.body).as_object(), otto.description);

  // The session's role is the one in the file now: otto becomes a viewer,
  // then leaves, and his session ends with him.
  const std::string csrf = "X-CSRF-Token: " + std::string(otto.description.at("csrf_token").as_string());
  const Call remove{"DELETE", "/api/v1/admin/clients/c1", {otto.cookie, csrf}};
  EXPECT_EQ(team.server.send(remove).status, 404);
  writeFileText(team.tokens, tokensFile({{"otto", "viewer", "otto-token"}}));
  team.server.process().signal(SIGHUP);
  ASSERT_TRUE(team.server.process().waitForOutput("admin tokens reloaded", 5s));
  EXPECT_EQ(team.server.send(remove).body, errorBody("role viewer may not client_delete"));
  EXPECT_EQ(json::parse(team.server.get("/ui/api/session", {otto.cookie}).body).at("role"),
            "viewer");
  EXPECT_EQ(team.as("ada-token", {"GET", "/api/v1/admin/profiles"}).status, 403);

  // An invalid file keeps the set in force and says why.
  writeFileText(team.tokens, "{\"admins\": [{\"name\": \"admin\"}]}");
  team.server.process().signal(SIGHUP);
  ASSERT_TRUE(team.server.process().waitForOutput("reload kept the admin tokens in force", 5s));
  EXPECT_EQ(team.server.get("/ui/api/session", {otto.cookie}).status, 200);

  writeFileText(team.tokens, tokensFile({{"ada", "admin", "ada-token"}}));
  team.server.process().signal(SIGHUP);
  ASSERT_TRUE(team.server.process().waitForOutput("admin tokens reloaded\n", 5s));
  for (int i = 0; i < 100 && team.server.get("/ui/api/session", {otto.cookie}).status != 401; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(team.server.get("/ui/api/session", {otto.cookie}).status, 401);
  EXPECT_EQ(team.server.get("/api/v1/admin/profiles", {otto.cookie}).body,
            errorBody("not authenticated"));
  EXPECT_EQ(team.as("otto-token", {"GET", "/api/v1/admin/profiles"}).status, 403);
  EXPECT_EQ(team.server.get("/ui/api/session", {builtin.cookie}).status, 200);
}

TEST(Program, TokensFileAndHashToken) {
  TempDir dir;
  struct Case {
    std::string name, file, line;
  };
  const Case cases[] = {
      {"missing", "", "admin tokens: open .*: no such file or directory"},
      {"built-in name", R"({"admins": [{"name": "admin", "role": "admin", "token_sha256": ")" +
                             std::string(64, 'a') + "\"}]}",
       "admin tokens .*: admin 1: the name \"admin\" is the built-in administrator's"},
      {"not JSON", "{", "admin tokens .*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    if (!c.file.empty()) writeFileText(path, c.file);
    Process server({serverBinary(), "-data", dir.file("data"), "-listen", "127.0.0.1:0",
                    "-admin-tokens", path},
                   {{"VARNEL_SERVER_ADMIN_TOKEN", "a"}, {"VARNEL_SERVER_CLIENT_TOKEN", "c"},
                    {"VARNEL_SERVER_SIGNING_KEY", "k"}},
                   dir.file(c.name + ".log"));
    ASSERT_EQ(server.wait(10s), 1);
    const std::string output = server.output();
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_TRUE(std::regex_search(output, std::regex(c.line))) << output;
  }
  for (const char* input : {"secret", "secret\n", "secret\r\n"}) {
    SCOPED_TRACE(input);
    writeFileText(dir.file("in"), input);
    Process hash({"/bin/sh", "-c", "exec \"$0\" -hash-token < \"$1\"", serverBinary(), dir.file("in")},
                 {}, dir.file("hash.out"));
    ASSERT_EQ(hash.wait(10s), 0);
    EXPECT_EQ(hash.output(), sha256Hex("secret") + "\n");
  }
}

}  // namespace
}  // namespace varnel::testing
