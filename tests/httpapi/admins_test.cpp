// Named administrators as clients see them: the role of every admin route,
// sessions with names, the tokens file's reload, the audit log and its route,
// the failed-login limit and addresses behind a trusted proxy.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "internal/base/base.hpp"
#include "tests/support/blackbox.hpp"

namespace varnel::testing {
namespace {

namespace json = boost::json;

// The token stays in plain form here so that tests can send it; tokensFile writes only its SHA-256
// into the file.
struct Member {
  std::string name, role, token;
};
// Ordered from least to most allowed. Roles.Matrix uses the index as the role's rank and reads the
// role's name back through it, so a new entry in the middle would shift every `least` value there.
const Member kTeam[] = {
    {"vera", "viewer", "vera-token"},
    {"otto", "operator", "otto-token"},
    {"ada", "admin", "ada-token"},
};

// The tokens file of the members given.
std::string tokensFile(std::vector<Member> members) {
  // The JSON is put together by hand without escaping, so names and roles must not hold quotes or
  // backslashes. No members gives a valid file with an empty list.
  std::string text = "{\"admins\": [";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += ", ";
    // Doubled braces are fmt's way to write one literal brace; the three single pairs take the
    // name, the role and the hash.
    text += fmt::format(R"({{"name": "{}", "role": "{}", "token_sha256": "{}"}})", members[i].name,
                        members[i].role, sha256Hex(members[i].token));
  }
  return text + "]}\n";
}

// A server with the team's tokens file and more options.
struct TeamServer {
  // Initialization follows the order of the fields: the folder must exist before the file is
  // written, and `tokens` must be set before withTokens reads it for the server's arguments.
  explicit TeamServer(std::vector<std::string> args = {})
      : tokens(writeTokens(dir.file("admins.json"))),
        server(Server::Options{.args = withTokens(args)}) {}

  // Static because it runs while the object is still being built. It returns the path so that one
  // initializer both writes the file and sets `tokens`.
  static std::string writeTokens(const std::string& path) {
    writeFileText(path, tokensFile({std::begin(kTeam), std::end(kTeam)}));
    return path;
  }
  // Puts the option and its path ahead of the test's own arguments, working on a copy of the list.
  std::vector<std::string> withTokens(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-admin-tokens", tokens});
    return args;
  }

  // The call is taken by value, so the bearer header goes on a copy and the same Call can be sent
  // again under another token, as Roles.Matrix does.
  Response as(std::string_view token, Call call) const {
    call.headers.push_back(bearer(token));
    return server.send(call);
  }
  // Every audit line so far as written, oldest first.
  std::vector<std::string> auditTexts() const {
    // Lines keep their order within a file; across files the order is the one in which listDir
    // gives the names.
    std::vector<std::string> lines;
    const std::string folder = server.dataDir() + "/audit";
    for (const std::string& name : listDir(folder)) {
      std::istringstream in(readFileText(folder + "/" + name));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }
  // Parsing or as_object throws on a line that is not a JSON object, so a malformed line fails the
  // calling test.
  std::vector<json::object> auditLines() const {
    std::vector<json::object> lines;
    for (const std::string& text : auditTexts()) lines.push_back(json::parse(text).as_object());
    return lines;
  }

  // Keep this order of fields. It is the order of construction, and its reverse on destruction
  // ends the server before the folder with its tokens file goes.
  TempDir dir;
  std::string tokens;
  Server server;
};

// Sends SIGHUP and waits for the reload's log line (the n-th such line).
bool reload(Server& server, std::string_view line, int n) {
  // The output searched below is everything the server has logged since its start, so `n` counts
  // from the start too. A second reload in one test must pass 2; with 1 the earlier line would
  // satisfy it before the new file is in force.
  server.process().signal(SIGHUP);
  // Polls up to 500 times with 10 ms between, about five seconds, then gives up with false.
  for (int i = 0; i < 500; ++i) {
    const std::string output = server.process().output();
    int seen = 0;
    // Resuming one character after each match counts every occurrence, and the loop ends when find
    // returns npos.
    for (std::size_t at = output.find(line); at != std::string::npos;
         at = output.find(line, at + 1)) {
      ++seen;
    }
    if (seen >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Only `status` is filled for a refused login; the cookie and the description stay empty.
struct Login {
  long status = 0;
  std::string cookie;  // "Cookie: ..." header
  json::object description;
};

// Extra headers let a test add X-Forwarded-For. The token is pasted into the JSON body unescaped,
// so it must not hold quotes or backslashes.
Login login(const Server& server, std::string_view token, std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  Response r = server.send(
      Call{"POST", "/ui/api/session", headers, "{\"token\":\"" + std::string(token) + "\"}"});
  Login l{r.status};
  if (r.status != 200) return l;
  const std::string set = r.header("Set-Cookie");
  // Keeps the name=value part and drops the attributes: "s=abc; Path=/" becomes "Cookie: s=abc".
  // Without a semicolon the whole value is kept, since substr accepts npos as a length.
  l.cookie = "Cookie: " + set.substr(0, set.find(';'));
  l.description = json::parse(r.body).as_object();
  return l;
}

// Boost.JSON objects iterate in order of insertion, so comparing this list checks the order of the
// keys in the text as well as their names.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& member : o) keys.emplace_back(member.key());
  return keys;
}

// The session payload inside a "Cookie: varnel_admin_session=<payload>.<mac>" header.
json::object sessionPayload(const std::string& cookie) {
  // The payload lies between the first '=' and the first '.'. In "Cookie: s=abc.def" these are at
  // 9 and 13, so substr(10, 3) gives "abc". The part after the dot is not checked here.
  const std::size_t eq = cookie.find('='), dot = cookie.find('.');
  return json::parse(*base64urlDecode(cookie.substr(eq + 1, dot - eq - 1))).as_object();
}

// One server takes all the calls in turn, so what an allowed call creates is there for the later
// ones. The policy Base comes from the operator's upload, which stands before the profile that
// refers to it.
TEST(Roles, Matrix) {
  TeamServer team;
  TempDir dir;
  const std::string zip = makeBackup(dir, "b.zip", "payload");
  const Call upload = uploadCall("Base", {{"bundle", zip, "b.zip"}});
  const Call put_profile{"PUT",
                         "/api/v1/admin/profiles/Office",
                         {"Content-Type: application/json"},
                         R"({"policies":[{"policy":"Base","version":"latest"}]})"};
  // Indexes 0 to 2 match kTeam; index 3 is the built-in administrator's token, which has no entry
  // in the tokens file.
  const std::string tokens[] = {"vera-token", "otto-token", "ada-token", std::string(kAdminToken)};
  struct Case {
    Call call;
    // Also the word expected at the end of the refusal's message.
    std::string action;  // "" for routes every role may call
    int least;           // index of the lowest role allowed: viewer 0, operator 1, admin 2
  };
  // Most changes name things that do not exist, so an allowed call may well end in 404. The table
  // is about who gets past the role check, not about what the change then does.
  const Case cases[] = {
      {{"GET", "/api/v1/admin/policies"}, "", 0},
      {{"GET", "/api/v1/admin/policies/Base"}, "", 0},
      {{"GET", "/api/v1/admin/policies/Base/versions/v1/artifact"}, "", 0},
      {{"GET", "/api/v1/admin/profiles"}, "", 0},
      {{"GET", "/api/v1/admin/clients"}, "", 0},
      {{"HEAD", "/api/v1/admin/clients"}, "", 0},
      {{"GET", "/api/v1/admin/audit"}, "", 0},
      {{"GET", "/api/v1/admin/policies/Base/diff?from=a&to=b"}, "", 0},
      {{"GET", "/api/v1/admin/profiles/none/rollout"}, "", 0},
      {upload, "upload", 1},
      {put_profile, "profile_set", 1},
      {{"DELETE", "/api/v1/admin/clients/c1"}, "client_delete", 1},
      {{"PUT",
        "/api/v1/admin/profiles/none/rollout",
        {"Content-Type: application/json"},
        R"({"percent":10})"},
       "rollout_set",
       1},
      {{"POST", "/api/v1/admin/profiles/none/rollout/finish"}, "rollout_finish", 1},
      {{"DELETE", "/api/v1/admin/profiles/none/rollout"}, "rollout_abort", 1},
      {{"DELETE", "/api/v1/admin/profiles/none"}, "profile_delete", 2},
      {{"DELETE", "/api/v1/admin/policies/none/versions/v1"}, "version_delete", 2},
      {{"DELETE", "/api/v1/admin/policies/none"}, "policy_delete", 2},
  };
  for (const Case& c : cases) {
    for (int who = 0; who < 4; ++who) {
      SCOPED_TRACE(c.call.method + " " + c.call.path + " as " + tokens[who]);
      const Response r = team.as(tokens[who], c.call);
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      // Ranks the built-in administrator as admin: index 3 becomes 2, which meets every `least` in
      // the table. The else branch is therefore reached only by indexes 0 and 1, and kTeam[who]
      // stays in range.
      if (std::min(who, 2) >= c.least) {
        // Any answer but 401, 403 or a server error counts as let through, because the result
        // depends on whether the target exists.
        EXPECT_NE(r.status, 403) << r.body;
        EXPECT_NE(r.status, 401) << r.body;
        EXPECT_LT(r.status, 500) << r.body;
      } else {
        EXPECT_EQ(r.status, 403);
        // For vera's upload this is "role viewer may not upload": the role comes from kTeam and
        // the action from the table.
        EXPECT_EQ(r.body, errorBody(fmt::format("role {} may not {}", kTeam[who].role, c.action)));
      }
    }
  }
  // A refusal changes nothing: the viewer's upload and profile are not there.
  EXPECT_EQ(team.as("vera-token", {"GET", "/api/v1/admin/policies/Base"}).status, 200);
  const auto lines = team.auditLines();
  // Refused changes are audited like accepted ones. Reads add nothing to the count, as they are
  // open to every role.
  const auto refused = std::count_if(lines.begin(), lines.end(), [](const json::object& l) {
    return l.at("status").as_int64() == 403;
  });
  EXPECT_EQ(refused, 9 + 3);  // the viewer's nine changes, the operator's three deletions
}

// Follows one named session and one built-in session through three rewrites of the tokens file: a
// demotion, an invalid file and a removal. The steps build on each other, so their order matters.
TEST(Sessions, NamedAndBuiltIn) {
  TeamServer team;
  const Login builtin = login(team.server, kAdminToken);
  ASSERT_EQ(builtin.status, 200);
  // The built-in administrator's session has neither name nor role, in the answer or in the
  // cookie's payload.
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
  // The cookie holds the name but not the role, so a role changed in the file can reach a session
  // that is already open.
  EXPECT_EQ(keysOf(sessionPayload(otto.cookie)),
            (std::vector<std::string>{"exp", "csrf", "nonce", "name"}));
  const Response status = team.server.get("/ui/api/session", {otto.cookie});
  // Asking for the session again gives the same description as the login did, with the same CSRF
  // token and expiry.
  EXPECT_EQ(json::parse(status.body).as_object(), otto.description);

  // The session's role is the one in the file now: otto becomes a viewer,
  // then leaves, and his session ends with him.
  const std::string csrf =
      "X-CSRF-Token: " + std::string(otto.description.at("csrf_token").as_string());
  // Carries both the cookie and the CSRF token, so the role is what decides the answer. The same
  // call is sent before and after the demotion.
  const Call remove{"DELETE", "/api/v1/admin/clients/c1", {otto.cookie, csrf}};
  // 404 means that the operator passed the role check and only the client is missing.
  EXPECT_EQ(team.server.send(remove).status, 404);
  // Leaves otto as the only member, so ada's token stops working with this reload too, as checked
  // below.
  writeFileText(team.tokens, tokensFile({{"otto", "viewer", "otto-token"}}));
  ASSERT_TRUE(reload(team.server, "admin tokens reloaded", 1));
  EXPECT_EQ(team.server.send(remove).body, errorBody("role viewer may not client_delete"));
  EXPECT_EQ(json::parse(team.server.get("/ui/api/session", {otto.cookie}).body).at("role"),
            "viewer");
  EXPECT_EQ(team.as("ada-token", {"GET", "/api/v1/admin/profiles"}).status, 403);

  // An invalid file keeps the set in force and says why.
  writeFileText(team.tokens, "{\"admins\": [{\"name\": \"admin\"}]}");
  // This is another log line than the one for success, so its own count starts at 1.
  ASSERT_TRUE(reload(team.server, "reload kept the admin tokens in force", 1));
  EXPECT_EQ(team.server.get("/ui/api/session", {otto.cookie}).status, 200);

  writeFileText(team.tokens, tokensFile({{"ada", "admin", "ada-token"}}));
  // Waits for the second such line, since the demotion already logged the first; the rejected file
  // logged a different one.
  ASSERT_TRUE(reload(team.server, "admin tokens reloaded", 2));
  // A session whose name has left the file is answered 401, while an unknown bearer token, as
  // otto's is now, gets 403.
  EXPECT_EQ(team.server.get("/ui/api/session", {otto.cookie}).status, 401);
  EXPECT_EQ(team.server.get("/api/v1/admin/profiles", {otto.cookie}).body,
            errorBody("not authenticated"));
  EXPECT_EQ(team.as("otto-token", {"GET", "/api/v1/admin/profiles"}).status, 403);
  // The built-in administrator does not come from the file, so this session outlives all the
  // reloads.
  EXPECT_EQ(team.server.get("/ui/api/session", {builtin.cookie}).status, 200);
}

// A bad tokens file must stop the start with exit code 1 and a single line of output; the second
// half checks the -hash-token mode.
TEST(Program, TokensFileAndHashToken) {
  TempDir dir;
  struct Case {
    // `name` serves as the trace and as the file's name, an empty `file` means that no file is
    // written, and `line` is a regular expression searched for in the output.
    std::string name, file, line;
  };
  // The hash of 64 letters 'a' has the length and the digits of a SHA-256 in hex, so the entry is
  // refused for its name alone.
  const Case cases[] = {
      {"missing", "", "admin tokens: open .*: no such file or directory"},
      {"built-in name",
       R"({"admins": [{"name": "admin", "role": "admin", "token_sha256": ")" +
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
                   {{"VARNEL_SERVER_ADMIN_TOKEN", "a"},
                    {"VARNEL_SERVER_CLIENT_TOKEN", "c"},
                    {"VARNEL_SERVER_SIGNING_KEY", "k"}},
                   dir.file(c.name + ".log"));
    // Also shows that the program ends by itself within ten seconds instead of going on to serve.
    ASSERT_EQ(server.wait(10s), 1);
    const std::string output = server.output();
    // One newline in the whole output means that the reason is given on one line, with nothing
    // before or after it.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_TRUE(std::regex_search(output, std::regex(c.line))) << output;
  }
  // A line end left by an editor or by echo must not change the hash, so all three inputs have to
  // give the hash of the bare word.
  for (const char* input : {"secret", "secret\n", "secret\r\n"}) {
    SCOPED_TRACE(input);
    writeFileText(dir.file("in"), input);
    // After -c and the script, sh takes the next arguments as $0 and $1: here the server's binary
    // and the input file. The shell supplies the redirected stdin, and exec makes the exit code
    // the server's own.
    Process hash(
        {"/bin/sh", "-c", "exec \"$0\" -hash-token < \"$1\"", serverBinary(), dir.file("in")}, {},
        dir.file("hash.out"));
    ASSERT_EQ(hash.wait(10s), 0);
    EXPECT_EQ(hash.output(), sha256Hex("secret") + "\n");
  }
}

// The audit lines without their leading times, which are checked for their form.
std::vector<std::string> withoutTimes(const std::vector<std::string>& lines) {
  // The time must be the first key, in UTC with a closing Z; the fraction of a second is optional
  // and has one to nine digits.
  static const std::regex kTime(R"(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z",)");
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_search(line, kTime)) << line;
    // The match includes the opening brace and the comma after the time, so putting back "{"
    // leaves a whole object that starts at "actor".
    out.push_back(std::regex_replace(line, kTime, "{"));
  }
  return out;
}

// The requests below are made in the order of the expected lines, so a request added or moved here
// needs the same change in the list.
TEST(Audit, LineOfEveryAction) {
  TeamServer team;
  TempDir dir;
  const std::string zip = makeBackup(dir, "b.zip", "payload");
  // The comma and the quotes in the note check that the audit line escapes them as JSON.
  Call upload = uploadCall("Base", {{"bundle", zip, "b.zip"}, {"note", "first, \"quoted\""}});
  const Response uploaded = team.as("otto-token", upload);
  ASSERT_EQ(uploaded.status, 201);
  // The server chooses the version's name, so it is read from the answer for use in the delete
  // path and in two expected lines.
  const std::string version(json::parse(uploaded.body).at("version").at("version").as_string());
  ASSERT_EQ(team.as("otto-token", {"PUT",
                                   "/api/v1/admin/profiles/Office",
                                   {"Content-Type: application/json"},
                                   R"({"policies":[{"policy":"Base","version":"latest"}]})"})
                .status,
            200);
  ASSERT_EQ(team.as("ada-token", {"DELETE", "/api/v1/admin/profiles/Office"}).status, 204);
  // The only version of a policy stays: refused with 409, which its line tells.
  ASSERT_EQ(
      team.as("ada-token", {"DELETE", "/api/v1/admin/policies/Base/versions/" + version}).status,
      409);
  ASSERT_EQ(team.as("ada-token", {"DELETE", "/api/v1/admin/policies/Base"}).status, 204);
  // The built-in token is recorded under the actor name "admin".
  ASSERT_EQ(team.as(kAdminToken, {"DELETE", "/api/v1/admin/clients/pc-1"}).status, 404);
  // Reads leave no line.
  ASSERT_EQ(team.as("vera-token", {"GET", "/api/v1/admin/policies"}).status, 200);

  const Login vera = login(team.server, "vera-token");
  const std::string csrf =
      "X-CSRF-Token: " + std::string(vera.description.at("csrf_token").as_string());
  // Sent without the CSRF header and by a viewer. The refusal is still audited, with the client as
  // its target.
  EXPECT_EQ(team.server.send({"DELETE", "/api/v1/admin/clients/pc-2", {vera.cookie}}).status, 403);
  EXPECT_EQ(team.server.send({"DELETE", "/ui/api/session", {vera.cookie, csrf}}).status, 204);
  EXPECT_EQ(login(team.server, "wrong").status, 401);
  EXPECT_EQ(login(team.server, "wrong").status, 401);  // counted, written when its minute ends
  // A failure with a bearer token gets its own line at once, although a session failure is being
  // held back: the two differ in `via` and in status.
  EXPECT_EQ(team.as("wrong", {"GET", "/api/v1/admin/policies"}).status, 403);

  const std::string ip = R"("remote":"127.0.0.1")";
  // Compares the raw text, so the order of the keys, the escaping and the empty details are all
  // fixed by this list. It has eleven lines; the second wrong login is not among them yet.
  EXPECT_EQ(withoutTimes(team.auditTexts()),
            (std::vector<std::string>{
                R"({"actor":"otto","via":"token",)" + ip +
                    R"(,"action":"upload","target":"Base","status":201,"detail":{"version":")" +
                    version + R"(","created":true,"force":false,"note":"first, \"quoted\""}})",
                R"({"actor":"otto","via":"token",)" + ip +
                    R"(,"action":"profile_set","target":"Office","status":200,)"
                    R"("detail":{"policies":[{"policy":"Base","version":"latest"}]}})",
                R"({"actor":"ada","via":"token",)" + ip +
                    R"(,"action":"profile_delete","target":"Office","status":204,"detail":{}})",
                R"({"actor":"ada","via":"token",)" + ip +
                    R"(,"action":"version_delete","target":"Base/)" + version +
                    R"(","status":409,"detail":{}})",
                R"({"actor":"ada","via":"token",)" + ip +
                    R"(,"action":"policy_delete","target":"Base","status":204,"detail":{}})",
                R"({"actor":"admin","via":"token",)" + ip +
                    R"(,"action":"client_delete","target":"pc-1","status":404,"detail":{}})",
                R"({"actor":"vera","via":"session",)" + ip +
                    R"(,"action":"login","target":"","status":200,"detail":{}})",
                R"({"actor":"vera","via":"session",)" + ip +
                    R"(,"action":"client_delete","target":"pc-2","status":403,"detail":{}})",
                R"({"actor":"vera","via":"session",)" + ip +
                    R"(,"action":"logout","target":"","status":204,"detail":{}})",
                R"({"actor":"","via":"session",)" + ip +
                    R"(,"action":"login_failed","target":"","status":401,"detail":{"count":1}})",
                R"({"actor":"","via":"token",)" + ip +
                    R"(,"action":"login_failed","target":"","status":403,"detail":{"count":1}})",
            }));
  // The second failed login is written at the shutdown at the latest.
  team.server.process().signal(SIGTERM);
  // The process must have ended before the files are read again, as the held line may be written
  // only during the shutdown.
  ASSERT_EQ(team.server.process().wait(20s), 0);
  const auto lines = team.auditLines();
  // The eleven lines above and the one held back.
  ASSERT_EQ(lines.size(), 12u);
  // The count covers only the failures not yet written, so it is 1 and not the total of 2.
  EXPECT_EQ(lines.back().at("detail"), json::parse(R"({"count":1})"));
  EXPECT_EQ(lines.back().at("status"), 401);
}

// A rollout that halts itself on a failed report leaves the server's own line.
TEST(Audit, RolloutLinesAndTheServersHalt) {
  TeamServer team;
  TempDir dir;
  // The payload also names the zip, so the second upload does not overwrite the first file. A
  // failed ASSERT here leaves only the lambda, not the test.
  const auto upload = [&](const std::string& payload) {
    const std::string zip = makeBackup(dir, payload + ".zip", payload);
    ASSERT_EQ(team.as("otto-token", uploadCall("Base", {{"bundle", zip, "b.zip"}})).status, 201);
  };
  upload("first");
  ASSERT_EQ(team.as("otto-token", {"PUT",
                                   "/api/v1/admin/profiles/Office",
                                   {"Content-Type: application/json"},
                                   R"({"policies":[{"policy":"Base","version":"latest"}]})"})
                .status,
            200);
  const std::string rollout = "/api/v1/admin/profiles/Office/rollout";
  // All clients take part, and one failed report is enough to halt the rollout.
  ASSERT_EQ(team.as("otto-token", {"PUT",
                                   rollout,
                                   {"Content-Type: application/json"},
                                   R"({"percent":100,"max_failures":1})"})
                .status,
            200);
  // The profile follows the latest version of Base, so this upload gives the rollout a candidate
  // generation to offer.
  upload("second");
  const Response status = team.as("vera-token", {"GET", rollout});
  ASSERT_EQ(status.status, 200) << status.body;
  const std::string candidate(
      json::parse(status.body).at("candidate_generation").as_string().c_str());
  // The report comes with the client token; its generation must be the candidate's for the failure
  // to count against the rollout.
  ASSERT_EQ(team.server
                .send({"POST",
                       "/api/v1/client/report",
                       {bearer(kClientToken), "Content-Type: application/json"},
                       R"({"client_id":"pc-1","profile":"Office","generation":")" + candidate +
                           R"(","success":false,"message":"apply failed"})"})
                .status,
            204);
  // A halted rollout can still be aborted.
  ASSERT_EQ(team.as("otto-token", {"DELETE", rollout}).status, 204);

  std::vector<std::string> lines;
  // Drops the lines of the two uploads and of the profile, leaving the three rollout lines in
  // order.
  for (const std::string& line : withoutTimes(team.auditTexts())) {
    if (line.find(R"("action":"rollout_)") != std::string::npos) lines.push_back(line);
  }
  const std::string otto = R"({"actor":"otto","via":"token","remote":"127.0.0.1",)";
  // The halt answers no administrator's request, so its line has an empty remote and status 0. Its
  // reason quotes only the first ten characters of the generation.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                otto + R"("action":"rollout_set","target":"Office","status":200,"detail":{}})",
                R"({"actor":"server","via":"server","remote":"","action":"rollout_halt",)"
                R"("target":"Office","status":0,"detail":{"reason":"1 failed reports of )"
                R"(generation )" +
                    candidate.substr(0, 10) + R"("}})",
                otto + R"("action":"rollout_abort","target":"Office","status":204,)"
                       R"("detail":{}})",
            }));
}

// A change whose line cannot be written is not answered as a success: its
// answer is 500 with the reason, and the server logs it.
TEST(Audit, UnwritableLogFailsTheAnswer) {
  TeamServer team;
  // A plain file now stands where the audit folder belongs, so no log file can be opened beneath
  // it.
  writeFileText(team.server.dataDir() + "/audit", "not a folder");
  // The profile does not exist, which would otherwise give 404; the failed audit line takes
  // precedence over that answer.
  const Response r = team.as("ada-token", {"DELETE", "/api/v1/admin/profiles/none"});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("audit log: "), std::string::npos) << r.body;
  EXPECT_TRUE(team.server.process().waitForOutput("audit log: ", 5s));
  // Reads go on.
  EXPECT_EQ(team.as("vera-token", {"GET", "/api/v1/admin/profiles"}).status, 200);
}

TEST(Audit, WithoutTokensFileThereIsNone) {
  // Started without -admin-tokens, which turns off both the audit log and its route: the change
  // leaves no folder behind, and the route itself is answered 404.
  Server server;
  EXPECT_EQ(server.admin({"DELETE", "/api/v1/admin/profiles/none"}).status, 404);
  EXPECT_EQ(server.admin({"GET", "/api/v1/admin/audit"}).status, 404);
  EXPECT_FALSE(pathExists(server.dataDir() + "/audit"));
}

TEST(Audit, RouteFiltersAndCSV) {
  TeamServer team;
  // Deleting a missing profile still leaves a line, so three calls are enough to make entries with
  // known targets.
  for (const char* profile : {"a", "b", "c"}) {
    team.as("ada-token", {"DELETE", std::string("/api/v1/admin/profiles/") + profile});
  }
  // The leading '=' is there for the CSV check at the end, where a spreadsheet would take such a
  // cell for a formula.
  team.as("otto-token", {"DELETE", "/api/v1/admin/clients/=HYPERLINK(1)"});
  // Returns the targets in the order of the answer, which is enough to tell the entries apart
  // because each target is different.
  auto entries = [&](const std::string& query) {
    const Response r = team.as("vera-token", {"GET", "/api/v1/admin/audit" + query});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    std::vector<std::string> targets;
    const json::value body = json::parse(r.body);
    for (const auto& e : body.at("entries").as_array()) {
      targets.emplace_back(e.at("target").as_string());
    }
    return targets;
  };
  using V = std::vector<std::string>;
  // The newest entry comes first, and `limit` keeps the newest ones.
  EXPECT_EQ(entries(""), (V{"=HYPERLINK(1)", "c", "b", "a"}));
  EXPECT_EQ(entries("?limit=2"), (V{"=HYPERLINK(1)", "c"}));
  EXPECT_EQ(entries("?actor=ada&action=profile_delete&limit=10"), (V{"c", "b", "a"}));
  EXPECT_EQ(entries("?actor=otto"), (V{"=HYPERLINK(1)"}));
  // The team only used bearer tokens here, which leave no login lines.
  EXPECT_EQ(entries("?action=login"), V{});
  const auto all = json::parse(team.as("vera-token", {"GET", "/api/v1/admin/audit"}).body);
  const std::string second(all.at("entries").at(1).at("time").as_string());
  const std::string third(all.at("entries").at(2).at("time").as_string());
  // `since` is inclusive and `until` exclusive: from b's time up to c's time only b is left. With
  // equal times that window would be empty, so the check is skipped.
  if (second != third) {
    EXPECT_EQ(entries("?since=" + third + "&until=" + second), (V{"b"}));
  }
  EXPECT_EQ(entries("?since=2999-01-01T00:00:00Z"), V{});
  // %2B is an encoded plus sign, as a bare one in a query may be read as a space. The call shows
  // that times with an offset are accepted.
  EXPECT_EQ(entries("?until=2000-01-01T00:00:00%2B01:00"), V{});
  // Together with the request for 10000 below, this sets the range of `limit` at 1 to 10000. A
  // month of 13 is refused although its form is right.
  for (const char* bad : {"?limit=10001", "?limit=0", "?limit=x", "?since=yesterday",
                          "?until=2024-13-01T00:00:00Z", "?format=xml"}) {
    SCOPED_TRACE(bad);
    const Response r = team.as("vera-token", {"GET", std::string("/api/v1/admin/audit") + bad});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("\"error\""), std::string::npos);
  }
  EXPECT_EQ(team.as("vera-token", {"GET", "/api/v1/admin/audit?limit=10000"}).status, 200);

  const Response csv = team.as("vera-token", {"GET", "/api/v1/admin/audit?format=csv&actor=otto"});
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  // The time cannot be known beforehand, so it is taken from the JSON form of the same entry, and
  // both forms must write it alike.
  const std::string time(
      json::parse(team.as("vera-token", {"GET", "/api/v1/admin/audit?actor=otto"}).body)
          .at("entries")
          .at(0)
          .at("time")
          .as_string());
  // The apostrophe before the target makes a spreadsheet show it as text. Rows end with CRLF, the
  // header row included.
  EXPECT_EQ(csv.body, "time,actor,via,remote,action,target,status,detail\r\n" + time +
                          ",otto,token,127.0.0.1,client_delete,'=HYPERLINK(1),404,{}\r\n");
}

TEST(LoginLimit, BlocksAnAddressThatKeepsFailing) {
  // Without the option, failures are never limited.
  {
    Server server;
    // The right token is still accepted after five failures.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login(server, "wrong").status, 401);
    EXPECT_EQ(server.admin({"GET", "/api/v1/admin/policies"}).status, 200);
  }
  // Three failures within ten minutes block the address.
  TeamServer team({"-login-limit", "3/10m"});
  EXPECT_EQ(login(team.server, "wrong").status, 401);
  EXPECT_EQ(team.as("wrong", {"GET", "/api/v1/admin/policies"}).status, 403);
  // A success neither counts nor clears.
  EXPECT_EQ(team.as("vera-token", {"GET", "/api/v1/admin/policies"}).status, 200);
  // The third failure: two logins and one bearer token add up, so both ways in share one count.
  EXPECT_EQ(login(team.server, "wrong").status, 401);
  // Blocked: a correct token is refused as well, on both ways in.
  for (const Call& call : {Call{"GET", "/api/v1/admin/policies", {bearer(kAdminToken)}},
                           Call{"POST",
                                "/ui/api/session",
                                {"Content-Type: application/json"},
                                "{\"token\":\"ada-token\"}"}}) {
    SCOPED_TRACE(call.path);
    const Response r = team.server.send(call);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, errorBody("too many failed attempts"));
    // The block lasts the ten minutes of the option, 600 seconds. The lower bound leaves room for
    // the seconds a slow run may take.
    const int retry = std::stoi(r.header("Retry-After"));
    EXPECT_GT(retry, 590);
    EXPECT_LE(retry, 600);
  }
  // Sessions already open go on; agents are never limited.
  EXPECT_EQ(team.server.send({"GET", "/api/v1/profiles/x/manifest", {bearer("wrong")}}).status,
            403);
  // A valid client token gets past authentication, and the 404 is for the missing profile.
  EXPECT_EQ(team.server.send({"GET", "/api/v1/profiles/x/manifest", {bearer(kClientToken)}}).status,
            404);
}

TEST(TrustedProxies, AddressForAuditLimitAndLog) {
  struct Case {
    std::vector<std::string> args;
    // `remote` is compared as it stands with the audit line, while `logged` is a regular
    // expression and needs its dots escaped.
    std::string remote, logged;  // logged: the request log's remote= value (a pattern)
  };
  // The tests connect over loopback, so only the first range covers the peer and lets
  // X-Forwarded-For count. In the other two cases the header is ignored, and the request log shows
  // the peer with its port.
  const Case cases[] = {
      {{"-trusted-proxies", "127.0.0.0/8"}, "198.51.100.7", "198\\.51\\.100\\.7 "},
      {{"-trusted-proxies", "10.0.0.0/8"}, "127.0.0.1", "127\\.0\\.0\\.1:\\d+ "},
      {{}, "127.0.0.1", "127\\.0\\.0\\.1:\\d+ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    std::vector<std::string> args = c.args;
    // One failure blocks the address for an hour, so the correct login below has to come before
    // the wrong one.
    args.insert(args.end(), {"-login-limit", "1/1h"});
    TeamServer team(args);
    // Of the two entries the last is the one expected behind a trusted proxy: it was added by the
    // nearest proxy, while those before it may be whatever the client sent.
    const std::string forwarded = "X-Forwarded-For: 203.0.113.9, 198.51.100.7";
    EXPECT_EQ(login(team.server, "ada-token", {forwarded}).status, 200);
    EXPECT_EQ(login(team.server, "wrong", {forwarded}).status, 401);
    const auto lines = team.auditLines();
    // One line for the login and one for the failure; both must name the same address.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("remote"), c.remote.c_str());
    EXPECT_EQ(lines[1].at("remote"), c.remote.c_str());
    // The space that ends the pattern fixes where the address stops, so a port after the forwarded
    // address would not match.
    EXPECT_TRUE(std::regex_search(team.server.process().output(),
                                  std::regex("path=/ui/api/session remote=" + c.logged)))
        << team.server.process().output();
    // The limit holds the client's address: another client behind the same
    // proxy may still log in, the same one may not.
    const bool behind_proxy = c.remote != "127.0.0.1";
    // Without a trusted proxy both forwarded addresses count as the one loopback peer, which is
    // already blocked, so this login gets 429 as well.
    EXPECT_EQ(login(team.server, "ada-token", {"X-Forwarded-For: 198.51.100.8"}).status,
              behind_proxy ? 200 : 429);
    EXPECT_EQ(login(team.server, "ada-token", {forwarded}).status, 429);
  }
}

}  // namespace
}  // namespace varnel::testing
