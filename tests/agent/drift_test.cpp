// Drift checks: the fingerprint taken right after an apply, and the check of
// an unchanged generation in loop mode with its report or its reapply.
#include <signal.h>

#include <regex>
#include <thread>

#include "internal/base/version.hpp"
#include "tests/agent/fixture.hpp"

namespace varnel::agent::testing {
namespace {

using varnel::testing::readFileText;
using varnel::testing::writeFileText;

// Parentheses matter here: they give 64 times the character '1', while braces would build a
// two-character string from the values 64 and '1'.
const std::string kGen1(64, '1');
constexpr int kHour = 3600;

// The fingerprint of the stand-in's export: its policy files' digests.
boost::json::object fingerprintOf(const std::map<std::string, std::string>& files) {
  // boost::json::object keeps insertion order and std::map iterates by key, so the result comes
  // out sorted. Comparing two objects with == ignores order; comparing their serialized text does
  // not.
  boost::json::object out;
  for (const auto& [path, content] : files) {
    if (!path.ends_with(".cmtx")) out[path] = sha256Hex(content);
  }
  return out;
}

// Returns a fresh map, so a test can alter one entry and pass the result to fingerprintOf() as the
// expected export.
std::map<std::string, std::string> defaultExport() {
  return {kDefaultExport.begin(), kDefaultExport.end()};
}

std::string ago(int seconds) {
  // The LL suffix makes the product 64-bit: two hours are 7,200,000,000,000 ns, far beyond an int.
  // A negative argument gives a time in the future.
  return formatRFC3339(Time::FromUnixNano(Time::Now().unixNano() - seconds * 1'000'000'000LL));
}

// Each test starts from a finished apply. It then edits timestamps in state.json to make a check
// due without waiting, runs the agent in loop mode and looks at what was added after the apply.
class DriftTest : public AgentTest {
 protected:
  // Set in the constructor because SetUp() already runs the agent with this configuration. The
  // interval equals kHour, the unit the tests use for ages.
  DriftTest() { config_["drift_check_interval"] = "1h"; }

  // One apply of kGen1 with its fingerprint; the server keeps offering the
  // same generation, so later cycles find it unchanged.
  void SetUp() override {
    entry_ = artifact("Baseline", "payload A");
    serveManifest({entry_}, kGen1);
    const AgentRun run = runAgent();
    // A fatal failure in SetUp() keeps the test body from running, so no test works on a
    // half-applied state.
    ASSERT_EQ(run.status, 0) << run.output;
    // Taken after the run has ended, so these counts cover the whole apply, including its closing
    // export and its report.
    applyCalls_ = calls().size();
    applyRequests_ = server_.requests().size();
  }

  boost::json::object state() const {
    return boost::json::parse(readFileText(stateFile("state.json"))).as_object();
  }
  // Replaces the whole file, so call it only while no agent is running.
  void writeState(const boost::json::object& s) const {
    writeFileText(stateFile("state.json"), boost::json::serialize(s));
  }
  // Dates the fingerprint and the last check (erased when nullopt) back.
  void ageChecks(int fingerprint_age, std::optional<int> checked_age) const {
    boost::json::object s = state();
    s["fingerprint_at"] = ago(fingerprint_age);
    // With nullopt the state looks as if no check had followed the apply, which leaves the age of
    // the fingerprint to decide whether one is due.
    if (checked_age) {
      s["drift_checked_at"] = ago(*checked_age);
    } else {
      // The erase is needed when one test runs several checks, since an earlier one leaves its own
      // time in the file.
      s.erase("drift_checked_at");
    }
    writeState(s);
  }

  // Runs the agent in loop mode until it logs text, then stops it.
  AgentRun loopUntil(std::string_view text) {
    auto agent = startAgent({});
    // ASSERT_* cannot be used in a function that returns a value. Going on after a timeout also
    // means that the agent still gets its signal.
    EXPECT_TRUE(agent->waitForOutput(text, 30s)) << agent->output();
    agent->signal(SIGTERM);
    // Braced initializers are evaluated left to right, so the output is read after wait() has
    // returned. If wait() yields no value, -2 makes the callers' check for status 0 fail.
    return {agent->wait(10s).value_or(-2), agent->output()};
  }

  std::vector<std::string> callsSinceApply() const {
    const auto all = calls();
    // The log must not be shortened after SetUp(), or the offset would point past its end.
    return {all.begin() + static_cast<std::ptrdiff_t>(applyCalls_), all.end()};
  }
  std::vector<boost::json::object> requestsSinceApply() const {
    const auto all = server_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(applyRequests_), all.end()};
  }
  // The bodies of the reports sent since the fixture's apply.
  std::vector<std::string> reportsSinceApply() const {
    std::vector<std::string> out;
    for (const auto& r : requestsSinceApply()) {
      if (r.at("path").as_string() == "/api/v1/client/report") {
        // Bodies are kept as raw text, which lets tests compare a report byte for byte, key order
        // included.
        out.emplace_back(r.at("body").as_string());
      }
    }
    return out;
  }
  // The stand-in's export call: lgpo|/q|/b|<state>/drift-…|/n|Varnel drift check.
  bool isExport(const std::string& call) const {
    // regex_match has to cover the entire call, so extra arguments fail. The part after "drift-"
    // varies and must be a single path component.
    return std::regex_match(call, std::regex("lgpo\\|/q\\|/b\\|" + dir_.file("state") +
                                             "/drift-[^/]+\\|/n\\|Varnel drift check"));
  }
  void expectNoExportLeftovers() const {
    for (const std::string& entry : stateEntries()) EXPECT_FALSE(entry.starts_with("drift-"));
  }

  model::ResolvedPolicy entry_;
  std::size_t applyCalls_ = 0, applyRequests_ = 0;
};

TEST_F(DriftTest, ApplyIsFollowedByAFingerprintInTheState) {
  // The order is rollback backup, policy import, gpupdate, export. The export comes last, so the
  // fingerprint describes what the finished apply left behind.
  const auto lines = calls();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("/rollback/"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[2], "gpupdate|/force|/wait:600");
  EXPECT_TRUE(isExport(lines[3])) << lines[3];
  expectNoExportLeftovers();

  const boost::json::object s = state();
  std::vector<std::string> keys;
  for (const auto& member : s) keys.emplace_back(member.key());
  // Comparing the full key list also shows that an apply writes no drift_checked_at.
  EXPECT_EQ(keys, (std::vector<std::string>{"generation", "applied_at", "policies", "fingerprint",
                                            "fingerprint_at"}));
  // Keys sorted, the stand-in's made-up folder name left out.
  EXPECT_EQ(boost::json::serialize(s.at("fingerprint")),
            boost::json::serialize(fingerprintOf(defaultExport())));
  EXPECT_TRUE(parseRFC3339(std::string(s.at("fingerprint_at").as_string())).has_value());
  // The report of the apply is the ordinary one.
  const auto reports = server_.requests("/api/v1/client/report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(std::string(reports[0].at("body").as_string()).find("compliance"), std::string::npos);
}

// The cases share one state file and one server, so calls and reports are counted anew before each
// case and compared as differences.
TEST_F(DriftTest, CheckRunsOnceTheIntervalHasPassedAndEqualReportsNothing) {
  struct Case {
    std::string name;
    // In seconds. A negative value means that the state has no fingerprint at all.
    int fingerprint_age;
    std::optional<int> checked_age;
    std::string outcome;  // the log line's status, "" when no check is due
  };
  // With an interval of 3600 s, the second case is not due: its fingerprint is 7200 s old, but the
  // last check was 1800 s ago. In the third both ages, 10800 s and 7200 s, exceed the interval.
  // The last has nothing to compare with, so the export becomes the new reference.
  const std::vector<Case> cases = {
      {"fingerprint just taken", 0, std::nullopt, ""},
      {"old fingerprint, recent check", 2 * kHour, kHour / 2, ""},
      {"both older than the interval", 3 * kHour, 2 * kHour, "status=compliant"},
      {"applied while checks were off", -1, std::nullopt, "status=fingerprinted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ageChecks(c.fingerprint_age, c.checked_age);
    if (c.fingerprint_age < 0) {
      boost::json::object s = state();
      s.erase("fingerprint");
      s.erase("fingerprint_at");
      writeState(s);
    }
    // Read after the edits above, so that later differences come from the agent alone.
    const boost::json::object before = state();
    const std::size_t calls_before = calls().size();
    const std::size_t reports_before = reportsSinceApply().size();

    const std::string up_to_date = "profile=Office generation=" + kGen1 + " status=up-to-date";
    AgentRun run;
    if (c.outcome.empty()) {
      auto agent = startAgent({});
      ASSERT_TRUE(agent->waitForOutput(up_to_date, 30s)) << agent->output();
      // Nothing is logged when no check is due: give a wrong export the time to start.
      std::this_thread::sleep_for(500ms);
      agent->signal(SIGTERM);
      run = {agent->wait(10s).value_or(-2), agent->output()};
    } else {
      run = loopUntil(c.outcome);
    }
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::string> expected_log{up_to_date};
    if (!c.outcome.empty())
      expected_log.push_back("profile=Office generation=" + kGen1 + " " + c.outcome);
    // The whole list is compared, so an unexpected extra log line fails the case too.
    EXPECT_EQ(run.messages(), expected_log);
    EXPECT_EQ(reportsSinceApply().size(), reports_before);
    expectNoExportLeftovers();

    const auto new_calls = calls();
    const boost::json::object after = state();
    if (c.outcome.empty()) {
      EXPECT_EQ(new_calls.size(), calls_before);
      // A cycle without a check must leave the state as it was, without even a new check time.
      EXPECT_EQ(after, before);
      continue;
    }
    // Exactly one more call means the export ran and no import or gpupdate followed it.
    ASSERT_EQ(new_calls.size(), calls_before + 1);
    EXPECT_TRUE(isExport(new_calls.back())) << new_calls.back();
    EXPECT_EQ(after.at("fingerprint"), fingerprintOf(defaultExport()));
    // When the key was absent before, the comparison is against a JSON null, so a newly written
    // time counts as a change.
    EXPECT_NE(after.at("drift_checked_at"), before.if_contains("drift_checked_at")
                                                ? before.at("drift_checked_at")
                                                : boost::json::value());
    if (c.outcome == "status=compliant") {
      // A matching export records the check but does not renew the fingerprint's time, which was
      // set three hours back. A first fingerprint gets the same time as its check.
      EXPECT_EQ(after.at("fingerprint_at"), before.at("fingerprint_at"));
    } else {
      EXPECT_EQ(after.at("fingerprint_at"), after.at("drift_checked_at"));
    }
  }
}

TEST_F(DriftTest, ChangedExportIsReportedAsDrift) {
  changeExport("Machine/registry.pol", "changed by a local administrator");
  // A file missing from the export counts as a difference just like changed content, hence 2 in
  // the message.
  changeExport("User/registry.pol", std::nullopt);
  ageChecks(2 * kHour, std::nullopt);
  const std::string message =
      "drift: 2 policy files differ from the applied state: Machine/registry.pol, "
      "User/registry.pol";

  const AgentRun run = loopUntil(message);
  ASSERT_EQ(run.status, 0) << run.output;
  const auto reports = reportsSinceApply();
  ASSERT_EQ(reports.size(), 1u);
  // Doubled braces are fmt's escape for literal ones. Nothing was applied, so applied_at stays at
  // the zero time, unlike in the report of a reapply.
  EXPECT_EQ(reports[0],
            fmt::format(R"({{"client_id":"pc-001","hostname":"{}","profile":"Office",)"
                        R"("generation":"{}","success":false,"message":"{}",)"
                        R"("agent_version":"{}","reported_at":"0001-01-01T00:00:00Z",)"
                        R"("applied_at":"0001-01-01T00:00:00Z","operating_system":"windows",)"
                        R"("compliance":"drift"}})",
                        localHostName(), kGen1, message, kVersion));
  // Only the export ran; the applied fingerprint stays the reference.
  const auto new_calls = callsSinceApply();
  ASSERT_EQ(new_calls.size(), 1u);
  EXPECT_TRUE(isExport(new_calls[0]));
  // Keeping the old reference means the changed files still differ from it at the next check.
  EXPECT_EQ(state().at("fingerprint"), fingerprintOf(defaultExport()));
  EXPECT_TRUE(state().contains("drift_checked_at"));
}

TEST_F(DriftTest, ReapplyRunsTheApplyAgainFromTheCache) {
  config_["drift_action"] = "reapply";
  changeExport("Machine/registry.pol", "changed by an installer");
  ageChecks(2 * kHour, std::nullopt);

  const AgentRun run = loopUntil("status=corrected");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.messages(),
            (std::vector<std::string>{
                "profile=Office generation=" + kGen1 + " status=up-to-date",
                "drift: 1 policy files differ from the applied state: Machine/registry.pol",
                "profile=Office generation=" + kGen1 + " policies=1 status=corrected"}));

  // Export, then the apply's own sequence, then the new fingerprint.
  const auto lines = callsSinceApply();
  // One export that finds the drift plus the four calls of an ordinary apply.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(isExport(lines[0])) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("lgpo\\|/q\\|/b\\|.*/rollback/\\d{8}-\\d{6}\\|"
                                                    "/n\\|Varnel pre-apply rollback")))
      << lines[1];
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex("lgpo\\|/q\\|/g\\|.*/staging-[^/]+/000-Baseline")))
      << lines[2];
  EXPECT_EQ(lines[3], "gpupdate|/force|/wait:600");
  EXPECT_TRUE(isExport(lines[4])) << lines[4];
  expectNoExportLeftovers();

  auto files = defaultExport();
  files["Machine/registry.pol"] = "changed by an installer";
  const boost::json::object s = state();
  EXPECT_EQ(s.at("generation").as_string(), kGen1);
  EXPECT_EQ(s.at("fingerprint"), fingerprintOf(files));
  const auto reports = reportsSinceApply();
  // Drift and correction share one successful report; the drift itself is only logged.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], fmt::format(R"({{"client_id":"pc-001","hostname":"{}","profile":"Office",)"
                                    R"("generation":"{}","success":true,)"
                                    R"("message":"drift corrected: Machine/registry.pol",)"
                                    R"("agent_version":"{}","reported_at":"0001-01-01T00:00:00Z",)"
                                    R"("applied_at":"{}","operating_system":"windows",)"
                                    R"("compliance":"corrected"}})",
                                    localHostName(), kGen1, kVersion,
                                    std::string(s.at("applied_at").as_string())));
  // The artifact came from the cache.
  for (const auto& r : requestsSinceApply()) {
    EXPECT_EQ(std::string(r.at("path").as_string()).find("/artifacts/"), std::string::npos);
  }
}

TEST_F(DriftTest, FailedExportIsReportedWithItsError) {
  // Only the export has this in its arguments, so the failure hits the check itself.
  failCallsWith({"/drift-"});
  ageChecks(2 * kHour, std::nullopt);
  const boost::json::object before = state();

  const AgentRun run = loopUntil("sync failed: ");
  // A failed check does not end loop mode: the agent runs on until SIGTERM and exits with 0.
  ASSERT_EQ(run.status, 0) << run.output;
  const auto reports = reportsSinceApply();
  ASSERT_EQ(reports.size(), 1u);
  const auto report = boost::json::parse(reports[0]).as_object();
  EXPECT_EQ(report.at("success").as_bool(), false);
  EXPECT_EQ(report.at("generation").as_string(), kGen1);
  // Without an export there is no verdict on compliance, so the key is left out.
  EXPECT_FALSE(report.contains("compliance"));
  const std::string message(report.at("message").as_string());
  // A pattern is needed because the export directory's name varies. The message carries the full
  // command line, the exit status and both output streams.
  EXPECT_TRUE(std::regex_match(message, std::regex("drift export failed: " + lgpoPath() +
                                                   " /q /b .*/drift-[^ ]+ /n Varnel drift check "
                                                   "failed: exit status 3: lgpo out\nlgpo err")))
      << message;
  EXPECT_NE(run.output.find("sync failed: " + message), std::string::npos) << run.output;
  expectNoExportLeftovers();
  // The attempt counts as the check; the reference stays.
  const boost::json::object after = state();
  EXPECT_EQ(after.at("fingerprint"), before.at("fingerprint"));
  // ageChecks() erased this key, so its presence proves that the failed attempt wrote it.
  EXPECT_TRUE(after.contains("drift_checked_at"));
}

}  // namespace
}  // namespace varnel::agent::testing
