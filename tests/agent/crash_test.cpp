// The agent killed at the worst moments: during a download, an extraction and
// each LGPO or gpupdate call. Afterwards state.json is whole, the fresh lock
// keeps the next run out without a report, and once the lock is stale a run
// applies the manifest again and clears what the killed run left.
#include <signal.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "tests/agent/fixture.hpp"

namespace varnel::agent::testing {
namespace {

using varnel::testing::listDir;
using varnel::testing::pathExists;
using varnel::testing::readFileText;
using varnel::testing::writeFileText;

const std::string kGen1(64, '1');
const std::string kGen2(64, '2');

// The items of dir starting with prefix.
std::vector<std::string> itemsWith(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  if (!pathExists(dir)) return out;
  for (const auto& name : listDir(dir)) {
    if (name.starts_with(prefix)) out.push_back(dir + "/" + name);
  }
  return out;
}

class CrashTest : public AgentTest {
 protected:
  // Applies generation 1, then serves generation 2 with a large second
  // artifact, runs prepare() and starts an agent that is SIGKILLed once
  // reached() holds.
  void killWhen(const std::function<void()>& prepare, const std::function<bool()>& reached) {
    serveManifest({artifact("Baseline", "A")}, kGen1);
    ASSERT_EQ(runAgent().status, 0);
    state_ = readFileText(stateFile("state.json"));
    // Big enough that unpacking it takes a moment.
    big_ = artifact("Firewall", std::string(48 << 20, 'x'));
    serveManifest({artifact("Baseline", "A"), big_}, kGen2);
    writeFileText(dir_.file("calls.log"), "");
    prepare();

    auto agent = startAgent({"-once"});
    bool hit = false;
    for (int i = 0; i < 20000 && agent->running(); ++i) {
      if ((hit = reached())) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(hit) << "the agent never reached the moment\n" << agent->output();
    agent->signal(SIGKILL);
    ASSERT_EQ(agent->wait(10s), -1);
    // A stand-in that hung outlives the killed agent; end it as a reboot would.
    if (hangingSleep() != 0) ::kill(hangingSleep(), SIGKILL);
  }

  void expectRecovery() {
    EXPECT_EQ(readFileText(stateFile("state.json")), state_) << "the old state, whole";
    ASSERT_TRUE(pathExists(stateFile("agent.lock")));

    writeFileText(dir_.file("requests.log"), "");
    const AgentRun blocked = runAgent();
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.messages(), std::vector<std::string>{"another agent instance is running"});
    EXPECT_TRUE(server_.requests("/api/v1/client/report").empty());

    // Once lock and leftovers are older than the stale age, the next run
    // takes over, removes the leftovers and applies the manifest again.
    server_.route("GET " + big_.DownloadURL, {{"file", dir_.file("Firewall.zip")}});
    backdate(stateFile("agent.lock"), 7201);
    const auto staging = itemsWith(dir_.file("state"), "staging-");
    const auto partial = itemsWith(stateFile("cache"), ".download-");
    for (const auto& path : staging) backdate(path, 7201);
    for (const auto& path : partial) backdate(path, 7201);
    // A young partial download may belong to a live run and stays.
    makeDirs(stateFile("cache"), 0700).value();
    writeFileText(stateFile("cache/.download-live.zip"), "partial");

    const AgentRun applied = runAgent();
    ASSERT_EQ(applied.status, 0) << applied.output;
    EXPECT_NE(readFileText(stateFile("state.json")).find(kGen2), std::string::npos);
    for (const auto& path : staging) EXPECT_FALSE(pathExists(path)) << path;
    for (const auto& path : partial) EXPECT_FALSE(pathExists(path)) << path;
    EXPECT_TRUE(itemsWith(dir_.file("state"), "staging-").empty());
    EXPECT_EQ(itemsWith(stateFile("cache"), ".download-"),
              std::vector<std::string>{stateFile("cache/.download-live.zip")});
  }

  std::string state_;
  model::ResolvedPolicy big_;
};

TEST_F(CrashTest, KilledDuringDownload) {
  killWhen(
      [&] {
        server_.route("GET " + big_.DownloadURL,
                      {{"file", dir_.file("Firewall.zip")}, {"stall_after", big_.Size / 2}});
      },
      [&] {
        return !itemsWith(stateFile("cache"), ".download-").empty() &&
               !server_.requests(big_.DownloadURL).empty();
      });
  expectRecovery();
}

TEST_F(CrashTest, KilledDuringExtraction) {
  killWhen([] {},
           [&] {
             for (const auto& staging : itemsWith(dir_.file("state"), "staging-")) {
               if (pathExists(staging + "/001-Firewall")) return true;
             }
             return false;
           });
  expectRecovery();
}

TEST_F(CrashTest, KilledDuringEachToolCall) {
  for (const std::string call : {"|/b|", "000-Baseline", "001-Firewall", "gpupdate"}) {
    SCOPED_TRACE(call);
    (void)removeAll(dir_.file("state"));
    (void)removeAll(dir_.file("hanging"));
    (void)removeAll(dir_.file("sleep.pid"));
    killWhen([&] { hangCallsWith(call); }, [&] { return pathExists(dir_.file("hanging")); });
    (void)removeAll(dir_.file("hang"));
    expectRecovery();
  }
}

}  // namespace
}  // namespace varnel::agent::testing
