// varnelctl against the real server: uploads, profile-set and the listings.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/varnelctl/ctl.hpp"

namespace varnel::testing {
namespace {

namespace json = boost::json;

// Runs varnelctl against a real server process and checks its answers, the files it stores and the
// audit log it keeps. The first test is one chain in which later steps use the state left by
// earlier ones: the version created by the first upload is named in the profile, and the listings
// count what was created before. The second test first sends requests straight to the server to
// fill the log, then reads them back through varnelctl with filters. Both use small lambdas that
// run a command, require status 0 and hand back the answer.
TEST(VarnelctlServer, UploadProfileSetAndListings) {
  Server server;
  TempDir dir;
  const std::string zip = makeBackup(dir, "backup.zip", "registry payload");
  // For commands whose answer is a JSON object; as_object throws on an array, so the listings have
  // a lambda of their own. The token comes from the environment here and from -token in the
  // listings, and the address ends in a slash that must not end up doubled in the request path.
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"-server", server.base() + "/", "-insecure-skip-verify"});
    CtlRun run = runCtl(args, {{"VARNEL_ADMIN_TOKEN", std::string(kAdminToken)}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // One line end is the server's own and the other is added by varnelctl.
    EXPECT_TRUE(run.out.ends_with("}\n\n") || run.out.ends_with("]\n\n")) << run.out;
    return json::parse(run.out).as_object();
  };
  const std::vector<std::string> upload = {"upload", "-policy", "base", "-file",
                                           dir.file("backup.zip")};

  json::object first = ctl(upload);
  EXPECT_EQ(first.at("created"), true);
  const std::string version(first.at("version").at("version").as_string());
  // The stored artifact holds the file's bytes exactly.
  EXPECT_TRUE(readFileText(server.dataDir() + "/artifacts/base/" + version + ".zip") == zip);
  EXPECT_EQ(first.at("version").at("size"), static_cast<std::int64_t>(zip.size()));

  // The same file again creates nothing and returns the existing version.
  json::object again = ctl(upload);
  EXPECT_EQ(again.at("created"), false);
  EXPECT_EQ(again.at("version").at("version"), version.c_str());

  std::vector<std::string> forced = upload;
  // With -force the same content becomes a version of its own, which can carry its own note.
  forced.insert(forced.end(), {"-force", "-note", "second"});
  json::object third = ctl(forced);
  EXPECT_EQ(third.at("created"), true);
  EXPECT_NE(third.at("version").at("version"), version.c_str());
  EXPECT_EQ(third.at("version").at("note"), "second");

  json::object profile = ctl({"profile-set", "-name", "desk", "-policy", "base@" + version});
  EXPECT_EQ(profile.at("name"), "desk");
  EXPECT_EQ(profile.at("policies"),
            json::parse(R"([{"policy":"base","version":")" + version + "\"}]"));

  // Listings are arrays; parse the answer whole to see its shape.
  auto list = [&](const std::string& command) {
    CtlRun run = runCtl({command, "-server", server.base(), "-insecure-skip-verify", "-token",
                         std::string(kAdminToken)});
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out).as_array();
  };
  const json::array policies = list("policies");
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0].at("name"), "base");
  // Three uploads, but the second one created nothing.
  EXPECT_EQ(policies[0].at("versions").as_array().size(), 2u);
  const json::array profiles = list("profiles");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].at("name"), "desk");
  EXPECT_TRUE(list("clients").empty());

  // The server refuses a profile naming a policy that does not exist.
  CtlRun refused =
      runCtl({"profile-set", "-server", server.base(), "-insecure-skip-verify", "-token",
              std::string(kAdminToken), "-name", "desk", "-policy", "ghost@latest"});
  EXPECT_EQ(refused.status, 1);
  // Accepts any 4xx status; only the refusal matters here.
  EXPECT_TRUE(refused.err.starts_with("error: HTTP 4")) << refused.err;
  // A wrong token is the server's 403 with its error object.
  CtlRun denied =
      runCtl({"policies", "-server", server.base(), "-insecure-skip-verify", "-token", "wrong"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "error: HTTP 403: {\"error\":\"invalid bearer token\"}\n");
}

// The audit log through varnelctl: filters sent as query parameters, JSON
// re-indented, CSV as received.
TEST(VarnelctlServer, Audit) {
  TempDir dir;
  // The file holds the SHA-256 of the token, while the requests below send the token itself.
  writeFileText(dir.file("admins.json"),
                R"({"admins": [{"name": "otto", "role": "operator", "token_sha256": ")" +
                    sha256Hex("otto-token") + "\"}]}");
  Server server(Server::Options{.args = {"-admin-tokens", dir.file("admins.json")}});
  // The order matters: pc-2 is deleted last, and the limited listing below expects exactly that
  // entry.
  for (const char* id : {"pc-1", "pc-2"}) {
    server.send({"DELETE", std::string("/api/v1/admin/clients/") + id, {bearer("otto-token")}});
  }
  server.admin({"DELETE", "/api/v1/admin/profiles/x"});
  auto ctl = [&](std::vector<std::string> options) {
    std::vector<std::string> args = {"audit",  "-server",   server.base(), "-insecure-skip-verify",
                                     "-token", "otto-token"};
    args.insert(args.end(), options.begin(), options.end());
    CtlRun run = runCtl(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  };
  // Both deletions match the actor and the action, so -limit 1 shows that the newest entry comes
  // first. The + in the time offset has to be escaped in the query, where a bare + is commonly
  // read as a blank.
  const std::string listed = ctl({"-actor", "otto", "-action", "client_delete", "-limit", "1",
                                  "-since", "2000-01-01T00:00:00+01:00"});
  EXPECT_TRUE(listed.starts_with("{\n  \"entries\": [\n    {\n")) << listed;
  const json::array entries = json::parse(listed).at("entries").as_array();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("target"), "pc-2");

  // Selects the one request sent as admin. It's logged although it failed with 404.
  const std::string csv = ctl({"-csv", "-actor", "admin"});
  EXPECT_TRUE(csv.starts_with("time,actor,via,remote,action,target,status,detail\r\n")) << csv;
  // The text ends with the row's own CR LF: no line end is added to CSV, unlike JSON.
  EXPECT_TRUE(csv.ends_with(",admin,token,127.0.0.1,profile_delete,x,404,{}\r\n")) << csv;

  CtlRun refused = runCtl({"audit", "-server", server.base(), "-insecure-skip-verify", "-token",
                           "otto-token", "-limit", "10001"});
  EXPECT_EQ(refused.status, 1);
  // The limit is checked by the server, not by varnelctl, which passes 10001 on and reports the
  // 400.
  EXPECT_TRUE(refused.err.starts_with("error: HTTP 400: ")) << refused.err;
}

}  // namespace
}  // namespace varnel::testing
