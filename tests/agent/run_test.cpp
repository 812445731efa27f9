// The agent program's entry: options, configuration errors, the run loop and
// the stop request; and one run against the real server.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "internal/base/version.hpp"
#include "tests/agent/fixture.hpp"

namespace varnel::agent::testing {
namespace {

using varnel::testing::pathExists;
using varnel::testing::readFileText;
using varnel::testing::writeFileText;

const std::string kGen1(64, '1');

TEST_F(AgentTest, VersionNeedsNoConfiguration) {
  // missing.json is not created, so status 0 shows that -version is answered without reading the
  // configuration.
  Process p({agentBinary(), "-config", dir_.file("missing.json"), "-version"}, {},
            dir_.file("out"));
  EXPECT_EQ(p.wait(30s), 0);
  EXPECT_EQ(p.output(), std::string(kVersion) + "\n");
}

// An unknown option and an option without its value end with 2, while asking for help ends with 0.
// All three must print the usage text, which is recognised by the description of -config.
TEST_F(AgentTest, CommandLineErrorsExitWithTwo) {
  for (const auto& [args, status] : {std::pair{std::vector<std::string>{"-bogus"}, 2},
                                     std::pair{std::vector<std::string>{"-config"}, 2},
                                     std::pair{std::vector<std::string>{"-h"}, 0}}) {
    std::vector<std::string> argv{agentBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, {}, dir_.file("out"));
    EXPECT_EQ(p.wait(30s), status) << args[0];
    EXPECT_NE(p.output().find("agent configuration JSON"), std::string::npos) << p.output();
  }
}

TEST_F(AgentTest, ConfigurationIsCheckedBeforeAnyRequest) {
  // With a 304 answer an accepted configuration ends in status 0 without a manifest to verify or
  // apply, so the cases test the configuration alone.
  server_.route("GET " + manifestPath(), {{"status", 304}});
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> change;
    std::string error;  // "" when accepted
    std::string raw;    // the file's text instead of config_ when not empty
  };
  // The limits are tried on both sides: 59s fails and 60s passes for the poll interval, 4m59s
  // fails and 5m passes for the drift check. Where a case holds two bad values, the expected error
  // shows which one is checked first.
  const std::vector<Case> cases = {
      {"upper-case key",
       [](auto& c) {
         // Member names are matched without regard to case, unlike the value "Reapply" further
         // down, which is refused.
         c["SERVER_URL"] = c["server_url"];
         c.erase("server_url");
       },
       ""},
      {"misspelt key", [](auto& c) { c["server_ur1"] = "x"; },
       "json: unknown field \"server_ur1\""},
      {"number for text", [](auto& c) { c["profile"] = 5; }, "json: cannot unmarshal number"},
      {"missing token", [](auto& c) { c.erase("client_token"); },
       "server_url, profile, client_token, signing_key, lgpo_path and state_dir are required"},
      {"not absolute", [](auto& c) { c["server_url"] = "127.0.0.1:8443"; },
       "server_url must be an absolute URL"},
      {"plain http", [](auto& c) { c["insecure_skip_verify"] = false; },
       "server_url must use https (or set insecure_skip_verify only for tests)"},
      {"no interval", [](auto& c) { c.erase("poll_interval"); }, "poll_interval is required"},
      {"59s", [](auto& c) { c["poll_interval"] = "59s"; }, "poll_interval must be at least 1m"},
      {"60s", [](auto& c) { c["poll_interval"] = "60s"; }, ""},
      {"no unit", [](auto& c) { c["poll_interval"] = "15"; }, "poll_interval: time: missing unit"},
      {"bad timeout", [](auto& c) { c["request_timeout"] = "soon"; },
       "request_timeout: time: invalid duration \"soon\""},
      {"no time limit", [](auto& c) { c["request_timeout"] = "0s"; }, ""},
      {"drift checks off", [](auto& c) { c["drift_check_interval"] = ""; }, ""},
      {"drift every 5m", [](auto& c) { c["drift_check_interval"] = "5m"; }, ""},
      {"drift under 5m", [](auto& c) { c["drift_check_interval"] = "4m59s"; },
       "drift_check_interval must be at least 5m"},
      {"drift not a duration", [](auto& c) { c["drift_check_interval"] = "hourly"; },
       "drift_check_interval: time: invalid duration \"hourly\""},
      {"drift checked after the poll interval",
       [](auto& c) {
         // Both values are too small, and only the poll interval may be named.
         c["poll_interval"] = "59s";
         c["drift_check_interval"] = "1m";
       },
       "poll_interval must be at least 1m"},
      {"drift check after the time limit",
       [](auto& c) {
         // Both values are bad, and the time limit must be the one that is reported.
         c["request_timeout"] = "soon";
         c["drift_action"] = "fix";
       },
       "request_timeout: time: invalid duration \"soon\""},
      {"reapply", [](auto& c) { c["drift_action"] = "reapply"; }, ""},
      {"report", [](auto& c) { c["drift_action"] = "report"; }, ""},
      {"unknown action", [](auto& c) { c["drift_action"] = "Reapply"; },
       "drift_action must be report or reapply"},
      {"byte order mark", nullptr, "", "\xEF\xBB\xBF"},
      {"trailing text ignored", nullptr, "", "}garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so that no change reaches the next case.
    boost::json::object cfg = config_;
    if (c.change) c.change(cfg);
    std::string text = boost::json::serialize(cfg);
    // raw selects what is added to the serialized text: the byte order mark goes in front, the
    // other text behind the closing brace. Both files must still be accepted.
    if (c.raw == "\xEF\xBB\xBF") text = c.raw + text;
    if (c.raw == "}garbage") text += c.raw;
    writeFileText(dir_.file("agent.json"), text);
    // Accepted cases leave requests in the log, so a refused one is judged by the count not
    // growing.
    const std::size_t before = server_.requests().size();
    // Started directly, because startAgent would write config_ over the text made above.
    Process p({agentBinary(), "-config", dir_.file("agent.json"), "-once"},
              {{"SystemRoot", dir_.file("win")}}, dir_.file("out"));
    const auto status = p.wait(30s);
    AgentRun run{status.value_or(-2), p.output()};
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << run.output;
      continue;
    }
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.messages().size(), 1u) << run.output;
    // Only the beginning is compared, as a message may go on with details, for example after
    // "cannot unmarshal number".
    EXPECT_TRUE(run.messages()[0].starts_with(c.error)) << run.messages()[0];
    EXPECT_EQ(server_.requests().size(), before);
  }
}

TEST_F(AgentTest, MissingConfigurationNamesThePath) {
  Process p({agentBinary(), "-config", dir_.file("absent.json"), "-once"}, {}, dir_.file("out"));
  EXPECT_EQ(p.wait(30s), 1);
  // Built by hand from the output to get at messages(), which strips the prefix.
  AgentRun run{1, p.output()};
  ASSERT_EQ(run.messages().size(), 1u);
  EXPECT_NE(run.messages()[0].find(dir_.file("absent.json")), std::string::npos);
}

TEST_F(AgentTest, ConfigurationOthersCanChangeIsOneFatalLine) {
  writeConfig();
  // The mode is changed after writeConfig, and the agent is started directly so that the file is
  // not written again before the run.
  ASSERT_EQ(::chmod(dir_.file("agent.json").c_str(), 0666), 0);
  Process p({agentBinary(), "-config", dir_.file("agent.json"), "-once"}, {}, dir_.file("out"));
  EXPECT_EQ(p.wait(30s), 1);
  AgentRun run{1, p.output()};
  ASSERT_EQ(run.messages().size(), 1u) << run.output;
  EXPECT_TRUE(run.messages()[0].starts_with(dir_.file("agent.json") +
                                            ": other users can change this configuration"))
      << run.messages()[0];
  EXPECT_TRUE(server_.requests().empty());
  // The refusal comes before the agent creates anything in its state folder.
  EXPECT_FALSE(pathExists(dir_.file("state")));
}

TEST_F(AgentTest, StateFolderAndWhatItHoldsArePrivate) {
  // An existing state folder open to everybody is repaired without a word;
  // one that is a symbolic link is refused.
  ASSERT_EQ(::mkdir(dir_.file("state").c_str(), 0777), 0);
  // mkdir's mode is cut down by the umask, so only this chmod really opens the folder to
  // everybody.
  ASSERT_EQ(::chmod(dir_.file("state").c_str(), 0777), 0);
  // A temporary state file planted with other access is not reused.
  writeFileText(dir_.file("state/state.json.tmp"), "planted");
  ASSERT_EQ(::chmod(dir_.file("state/state.json.tmp").c_str(), 0666), 0);
  const auto entry = artifact("Baseline", "payload");
  serveManifest({entry}, std::string(64, 'a'));
  const AgentRun run = runAgent();
  ASSERT_EQ(run.status, 0) << run.output;
  // One message is the run's result line, so a line about the repaired access would show up here.
  EXPECT_EQ(run.messages().size(), 1u) << run.output;
  // The empty name stands for the state folder itself.
  for (const std::string name : {"", "/cache", "/rollback"}) {
    struct stat st {};
    // lstat looks at the entry itself, so a link would not pass on the strength of its target's
    // mode. The mask 07777 also takes in the set-ID and sticky bits, which must be clear.
    ASSERT_EQ(::lstat(dir_.file("state" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
  }
  // Had the planted temporary file been reused and renamed, state.json would show its 0666 here.
  // The cached ZIP is named after the hash in the manifest entry.
  for (const std::string& name : {std::string("/state.json"), "/cache/" + entry.SHA256 + ".zip"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir_.file("state" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }

  // The link leads to the very folder the first run left in order, so the link is the only reason
  // left to refuse it.
  ASSERT_EQ(::rename(dir_.file("state").c_str(), dir_.file("real-state").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("real-state").c_str(), dir_.file("state").c_str()), 0);
  const AgentRun linked = runAgent();
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.messages(),
            std::vector<std::string>{"state_dir " + dir_.file("state") + ": is a symbolic link"});
}

TEST_F(AgentTest, LoopSyncsAtOnceAndStopsInTheWait) {
  server_.route("GET " + manifestPath(), {{"status", 304}});
  // With an hour between syncs, one request is all the loop can make here, and an end within 10 s
  // shows that the signal breaks off the wait.
  config_["poll_interval"] = "1h";
  auto agent = startAgent({});
  ASSERT_TRUE(agent->waitForOutput("status=up-to-date", 30s)) << agent->output();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(10s), 0) << agent->output();
  EXPECT_EQ(server_.requests(manifestPath()).size(), 1u);
}

TEST_F(AgentTest, LoopLogsFailedSyncsAndGoesOn) {
  // The manifest route answers 500; the loop logs and keeps waiting.
  server_.route("GET " + manifestPath(), {{"status", 500}, {"body", "boom"}});
  auto agent = startAgent({});
  ASSERT_TRUE(agent->waitForOutput("sync failed: manifest HTTP 500: boom", 30s)) << agent->output();
  // In the loop a failed sync does not end the program, unlike with -once. SIGINT then has to stop
  // it with status 0, as SIGTERM does in the test above.
  EXPECT_TRUE(agent->running());
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s), 0);
}

TEST_F(AgentTest, StopDuringLgpoKillsItAndFailsTheOnceRun) {
  const auto a = artifact("Baseline", "A");
  serveManifest({a}, kGen1);
  hangCallsWith("000-Baseline");
  auto agent = startAgent({"-once"});
  // Waits up to 30 s, 300 times 100 ms. The script writes this file after it has started its sleep
  // and saved the process ID, so the signal is sure to arrive during the call.
  for (int i = 0; i < 300 && !pathExists(dir_.file("hanging")); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(pathExists(dir_.file("hanging"))) << agent->output();
  agent->signal(SIGTERM);
  ASSERT_EQ(agent->wait(10s), 1) << agent->output();
  AgentRun run{1, agent->output()};
  // The failure report shares the cancelled run's fate and is logged as lost.
  const auto msgs = run.messages();
  ASSERT_EQ(msgs.size(), 2u) << run.output;
  // The report is tried before the run's own error is logged, so its failure comes first.
  EXPECT_TRUE(msgs[0].starts_with("report failed: ")) << msgs[0];
  EXPECT_TRUE(msgs[1].starts_with("apply failed: " + lgpoPath() + " /q /g ")) << msgs[1];
  // The lock must be released on this way out too, although the run was cut short.
  EXPECT_FALSE(pathExists(stateFile("agent.lock")));
  // The stand-in's own child died with it.
  ASSERT_NE(hangingSleep(), 0);
  // The sleep would last 60 s, so an end within 5 s means that it was killed with the script. A
  // zombie counts as ended, since the dead process may not have been collected yet.
  EXPECT_TRUE(processEnds(hangingSleep(), 5s));
}

// The real server: upload, profile, one apply with the report in the
// server's listing, then a run that finds everything up to date.
TEST_F(AgentTest, AppliesAProfileFromTheRealServer) {
  using namespace varnel::testing;
  Server server;
  const std::string zip = makeBackup(dir_, "upload.zip", "real payload");
  const Response uploaded = server.admin(uploadCall("Baseline", {{"bundle", zip, "upload.zip"}}));
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  const Response profile =
      server.admin({"PUT",
                    "/api/v1/admin/profiles/Office",
                    {"Content-Type: application/json"},
                    R"({"policies":[{"policy":"Baseline","version":"latest"}]})"});
  ASSERT_EQ(profile.status, 200) << profile.body;

  // Replaces the three values that tie the agent to the fake server. The others stay as the
  // constructor set them, among them the client ID that is looked up below.
  config_["server_url"] = server.base();
  config_["client_token"] = std::string(kClientToken);
  config_["signing_key"] = std::string(kSigningKey);
  const AgentRun first = runAgent();
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_EQ(first.messages().size(), 1u) << first.output;
  EXPECT_NE(first.messages()[0].find("policies=1 status=applied"), std::string::npos);
  ASSERT_EQ(calls().size(), 3u);
  EXPECT_NE(calls()[1].find("/000-Baseline"), std::string::npos);

  const Response clients = server.admin({"GET", "/api/v1/admin/clients"});
  const auto list = boost::json::parse(clients.body).as_array();
  // The server lists the client because of the report sent by the run above, so this also shows
  // that the report arrived.
  ASSERT_EQ(list.size(), 1u) << clients.body;
  EXPECT_EQ(list[0].at("client_id").as_string(), "pc-001");
  EXPECT_EQ(list[0].at("success").as_bool(), true);
  EXPECT_EQ(list[0].at("message").as_string(), "policy profile applied");

  const AgentRun second = runAgent();
  ASSERT_EQ(second.status, 0) << second.output;
  ASSERT_EQ(second.messages().size(), 1u);
  EXPECT_NE(second.messages()[0].find("status=up-to-date"), std::string::npos);
  EXPECT_EQ(calls().size(), 3u);
}

}  // namespace
}  // namespace varnel::agent::testing
