// The agent program with -once against the fake server: applying, staying up
// to date, refusing manifests and artifacts, rolling back, the lock, the
// retention of rollbacks and the reports.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>

#include "internal/base/version.hpp"
#include "tests/agent/fixture.hpp"

namespace varnel::agent::testing {
namespace {

using varnel::testing::pathExists;
using varnel::testing::readFileText;
using varnel::testing::writeFileText;

// Two well-formed generation values of 64 characters each. Serving kGen2 after kGen1 was applied
// makes the agent do a new apply, while serving kGen1 again leaves it with nothing to do.
const std::string kGen1(64, '1');
const std::string kGen2(64, '2');

std::string reportPath() { return "/api/v1/client/report"; }

// A substring match over the log lines, for messages whose end varies from run to run, such as the
// system's text after "report failed: ".
bool contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Adds checks to the agent fixture that several tests share. They read the fake server's request
// log and the state folder after a run, so they hold for the last run only if the test emptied
// requests.log before it.
class SyncTest : public AgentTest {
 protected:
  // The one report the last run sent, as a JSON object.
  boost::json::object onlyReport() const {
    // The lookup goes by path and includes prefix_, so a test that moves the server below a prefix
    // still finds its report.
    auto reports = server_.requests(prefix_ + reportPath());
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns an object. With no report the caller gets an empty object, and its
    // at() calls then throw and fail the test.
    EXPECT_EQ(reports.size(), 1u);
    if (reports.empty()) return {};
    return boost::json::parse(std::string(reports.back().at("body").as_string())).as_object();
  }
  std::string staged(int i, const std::string& name) const {
    return fmt::format("{}/{:03}-{}", stagingDir_, i, name);
  }
  // What an apply creates for its own use must be gone afterwards, whether it succeeded, failed or
  // was not needed: the staging folder and the lock file. The entry is printed for the staging
  // check because its suffix differs between runs.
  void expectNoApplyLeftovers() const {
    for (const std::string& entry : stateEntries()) {
      EXPECT_FALSE(entry.starts_with("staging-")) << entry;
      EXPECT_NE(entry, "agent.lock");
    }
  }
  std::string stagingDir_;
};

// The full path of a successful first apply, checked from the outside: log line, tool calls,
// state.json, report, request headers and what is left in the state folder.
TEST_F(SyncTest, FirstApplyRunsLgpoInOrderSavesStateAndReports) {
  const auto a = artifact("Baseline", "payload A");
  const auto b = artifact("Firewall", "payload B");
  serveManifest({a, b}, kGen1);

  const AgentRun run = runAgent();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.messages(), std::vector<std::string>{"profile=Office generation=" + kGen1 +
                                                     " policies=2 status=applied"});

  // Command lines: backup into a time-stamped rollback folder, imports in
  // manifest order from the staging subfolders 000-… and 001-…, refresh.
  const auto lines = calls();
  ASSERT_EQ(lines.size(), 4u) << run.output;
  std::smatch m;
  // The first group captures the rollback folder. Its name is eight digits, a dash and six digits,
  // so sorting by name also sorts by time, which the retention test relies on.
  const std::regex backup(
      "lgpo\\|/q\\|/b\\|(.*/rollback/\\d{8}-\\d{6})\\|/n\\|Varnel pre-apply rollback");
  // m holds iterators into lines[0], not a copy of the text, so lines has to stay alive and
  // unchanged while m is read. The same goes for state and t below.
  ASSERT_TRUE(std::regex_match(lines[0], m, backup)) << lines[0];
  EXPECT_TRUE(pathExists(m[1].str() + "/backup.marker"));
  const std::regex import0("lgpo\\|/q\\|/g\\|(.*/state/staging-[^/]+)/000-Baseline");
  ASSERT_TRUE(std::regex_match(lines[1], m, import0)) << lines[1];
  // m now holds the match of import0, so m[1] is the staging folder of the first import. The
  // second import has to come from that same folder; only the numbered subfolder differs.
  EXPECT_EQ(lines[2], "lgpo|/q|/g|" + m[1].str() + "/001-Firewall");
  EXPECT_EQ(lines[3], "gpupdate|/force|/wait:600");

  const std::string state = readFileText(stateFile("state.json"));
  std::smatch t;
  // The time of the apply comes from the clock and can't be known beforehand. It is read from the
  // file and then put into both the expected state and the expected report, which proves that the
  // two carry the same value.
  ASSERT_TRUE(std::regex_search(state, t, std::regex("\"applied_at\": \"([^\"]+)\""))) << state;
  // A template for one policy as state.json prints it. Doubled braces stand for single ones in
  // fmt, and fmt::runtime is needed below because this string is not a compile-time constant.
  const std::string entry = R"(    {{
      "name": "{}",
      "version": "v1",
      "sha256": "{}",
      "semantic_sha256": "{}",
      "size": {},
      "download_url": "/api/v1/artifacts/{}/v1"
    }})";
  // The whole text is compared, so member order, indentation and the missing newline at the end
  // are part of what this test fixes.
  EXPECT_EQ(
      state,
      fmt::format(
          "{{\n  \"generation\": \"{}\",\n  \"applied_at\": \"{}\",\n"
          "  \"policies\": [\n{},\n{}\n  ]\n}}",
          kGen1, t[1].str(),
          fmt::format(fmt::runtime(entry), a.Name, a.SHA256, a.SemanticHash, a.Size, a.Name),
          fmt::format(fmt::runtime(entry), b.Name, b.SHA256, b.SemanticHash, b.Size, b.Name)));

  const auto reports = server_.requests(reportPath());
  ASSERT_EQ(reports.size(), 1u);
  // Compared as text as well, which fixes the order of the members and the compact form.
  // reported_at is the zero time here, while applied_at repeats the time saved in state.json.
  EXPECT_EQ(reports[0].at("body").as_string(),
            fmt::format(R"({{"client_id":"pc-001","hostname":"{}","profile":"Office",)"
                        R"("generation":"{}","success":true,"message":"policy profile applied",)"
                        R"("agent_version":"{}","reported_at":"0001-01-01T00:00:00Z",)"
                        R"("applied_at":"{}","operating_system":"windows"}})",
                        localHostName(), kGen1, kVersion, t[1].str()));
  EXPECT_EQ(reports[0].at("headers").at("authorization").as_string(), "Bearer client-token-1");
  EXPECT_EQ(reports[0].at("headers").at("content-type").as_string(), "application/json");
  // The first request carried no stored generation, and the client named
  // itself.
  const auto manifest_requests = server_.requests(manifestPath());
  // A reference into manifest_requests, which is why the request list is kept in a named variable
  // first.
  const auto& manifest_headers = manifest_requests[0].at("headers").as_object();
  EXPECT_FALSE(manifest_headers.contains("if-none-match"));
  EXPECT_EQ(manifest_headers.at("x-varnel-client").as_string(), "pc-001");

  auto entries = stateEntries();
  // A folder listing has no fixed order, so it is sorted before the comparison. Exactly three
  // entries may remain, which also rules out a lock, a staging folder and a temporary state file.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"cache", "rollback", "state.json"}));
  EXPECT_TRUE(pathExists(stateFile("cache/" + a.SHA256 + ".zip")));
  EXPECT_TRUE(pathExists(stateFile("cache/" + b.SHA256 + ".zip")));
}

// state.json must survive a power loss right after an apply: the new content
// reaches stable storage before it replaces the old file, and the rename is
// flushed with the folder.
TEST_F(SyncTest, StateIsFlushedBeforeAndAfterItsRename) {
  serveManifest({artifact("Baseline", "A")}, kGen1);
  // The agent is started here through strace and not through runAgent, so the test writes
  // agent.json itself and passes its path.
  writeConfig();
  const std::string trace = dir_.file("trace.txt");
  Process p({"strace", "-f", "-qq", "-e", "trace=openat,fsync,rename", "-o", trace, agentBinary(),
             "-config", dir_.file("agent.json"), "-once"},
            {{"SystemRoot", dir_.file("win")}}, dir_.file("agent.out"));
  ASSERT_EQ(p.wait(60s), 0) << p.output();
  // The state file's calls in order: open of the temporary file (its fd),
  // fsync of that fd, the rename, then fsync of the state folder's fd.
  const std::string tmp = "\"" + stateFile("state.json.tmp") + "\"";
  const std::string folder = "\"" + dir_.file("state") + "\", O_RDONLY";
  const std::string rename = "rename(" + tmp + ", \"" + stateFile("state.json") + "\")";
  // result accepts just a non-negative number at the end of the line. A failed open ends in "= -1"
  // and an error name, so it gives no descriptor to follow.
  const std::regex result(R"(= (\d+)$)"), fsync(R"(fsync\((\d+)\))");
  std::vector<std::string> steps;
  std::string tmp_fd, dir_fd;
  std::istringstream in(readFileText(trace));
  // With -f strace may put a process id before each call, so the lines are searched for the call
  // and not compared from their start.
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find("openat(AT_FDCWD, " + tmp) != std::string::npos &&
        std::regex_search(line, m, result)) {
      tmp_fd = m[1];
      steps.push_back("open tmp");
    } else if (line.find("openat(AT_FDCWD, " + folder) != std::string::npos &&
               line.find("O_DIRECTORY") != std::string::npos &&
               std::regex_search(line, m, result)) {
      // Opening the folder is remembered but is no step of its own, as the agent may open it at
      // other times too.
      dir_fd = m[1];
    } else if (std::regex_search(line, m, fsync)) {
      // The comma keeps both actions under the if. Clearing tmp_fd matters because the system
      // reuses descriptor numbers: if the file was fd 5 and is closed, a later fsync(5) may belong
      // to another file and must not count.
      if (m[1] == tmp_fd) steps.push_back("sync tmp"), tmp_fd.clear();
      // A flush of the folder counts only directly after the rename. One before it would not make
      // the new name durable, and a second one after it adds no step.
      if (m[1] == dir_fd && !steps.empty() && steps.back() == "rename") steps.push_back("sync dir");
    } else if (line.find(rename) != std::string::npos) {
      steps.push_back("rename");
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"open tmp", "sync tmp", "rename", "sync dir"}))
      << readFileText(trace);
}

// Two answers mean that nothing changed: a 304, or a 200 whose manifest carries the generation
// already stored. Both must end without a download, a tool call, a report or a new state.json.
TEST_F(SyncTest, UpToDateByNotModifiedOrEqualGeneration) {
  const auto a = artifact("Baseline", "payload A");
  serveManifest({a}, kGen1);
  ASSERT_EQ(runAgent().status, 0);
  const std::string state = readFileText(stateFile("state.json"));

  for (const bool not_modified : {true, false}) {
    SCOPED_TRACE(not_modified ? "304" : "200 with the stored generation");
    // Each pass replaces the route of the manifest, so the second pass is no longer answered with
    // 304.
    if (not_modified)
      server_.route("GET " + manifestPath(), {{"status", 304}});
    else
      serveManifest({a}, kGen1);
    // The logs of the first apply are kept and counted, so the checks below look at growth:
    // exactly one more request and no more tool calls.
    const std::size_t requests_before = server_.requests().size();
    const std::size_t calls_before = calls().size();

    const AgentRun run = runAgent();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.messages(), std::vector<std::string>{"profile=Office generation=" + kGen1 +
                                                       " status=up-to-date"});
    const auto all = server_.requests();
    ASSERT_EQ(all.size(), requests_before + 1) << "only the manifest is asked for";
    // The stored generation is sent as a quoted entity tag, the form that HTTP asks for in
    // If-None-Match.
    EXPECT_EQ(all.back().at("headers").at("if-none-match").as_string(), "\"" + kGen1 + "\"");
    EXPECT_EQ(calls().size(), calls_before);
    EXPECT_EQ(readFileText(stateFile("state.json")), state);
    expectNoApplyLeftovers();
  }
}

TEST_F(SyncTest, ManifestRequestNamesTheClientAsAPathSegment) {
  serveManifest({artifact("Baseline", "payload A")}, kGen1);
  // The two bytes C3 BC are one UTF-8 letter. Escaping works on bytes, so they become %C3%BC,
  // while the space becomes %20 and the slash %2F.
  config_["client_id"] = "Dept 7/\xc3\xbc";
  const AgentRun run = runAgent();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(server_.requests(manifestPath())[0].at("headers").at("x-varnel-client").as_string(),
            "Dept%207%2F%C3%BC");
}

TEST_F(SyncTest, RefusedManifestsAreReportedAndApplyNothing) {
  const auto a = artifact("Baseline", "payload A");
  // Builds a manifest in which just the profile and the generation vary, so each identity case
  // differs from the good body in one value.
  auto body_for = [&](std::string profile, std::string generation) {
    return model::toJSON(
        model::Manifest{.Profile = profile, .Generation = generation, .Policies = std::vector{a}});
  };
  const std::string good = body_for("Office", kGen1);
  std::string upper_sig = sign(good);
  // Skips the 12 characters of "hmac-sha256=" and changes only the hex digits, since the case
  // varies the digits and not the prefix.
  std::transform(upper_sig.begin() + 12, upper_sig.end(), upper_sig.begin() + 12, ::toupper);
  struct Case {
    std::string name, body;
    std::optional<std::string> signature;
    std::string error;  // "" when the manifest is accepted
  };
  // The order of the checks shows in the errors. A value without the prefix counts as missing,
  // "zz" and the odd "abc" fail in decoding, and empty hex decodes to zero bytes and so fails only
  // in the comparison. The identity and JSON cases are signed correctly, so they get past the
  // signature. The accepted case must stay last: it runs the tools, and calls() is not reset
  // between cases.
  const std::vector<Case> cases = {
      {"no signature", good, std::nullopt, "manifest signature missing"},
      {"no prefix", good, hexEncode(hmacSha256(kKey, good)), "manifest signature missing"},
      {"bad hex", good, "hmac-sha256=zz", "invalid manifest signature encoding"},
      {"odd hex", good, "hmac-sha256=abc", "invalid manifest signature encoding"},
      {"empty hex", good, "hmac-sha256=", "manifest signature verification failed"},
      {"other key", good, sign(good, "other-key"), "manifest signature verification failed"},
      {"other profile", body_for("office", kGen1), sign(body_for("office", kGen1)),
       "invalid manifest identity"},
      {"empty generation", body_for("Office", ""), sign(body_for("Office", "")),
       "invalid manifest identity"},
      {"not JSON", "{\"profile\":", sign("{\"profile\":"), "unexpected"},
      {"upper-case hex", good, upper_sig, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeAll(dir_.file("state"));
    // onlyReport() expects a single report, so the requests of the case before are dropped.
    writeFileText(dir_.file("requests.log"), "");
    // With std::nullopt the answer carries no signature at all, which differs from a signature
    // that is present but empty.
    server_.manifest(manifestPath(), c.body, c.signature);
    const AgentRun run = runAgent();
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << run.output;
      continue;
    }
    EXPECT_EQ(run.status, 1);
    const auto msgs = run.messages();
    ASSERT_EQ(msgs.size(), 1u) << run.output;
    EXPECT_NE(msgs[0].find(c.error), std::string::npos) << msgs[0];
    const auto report = onlyReport();
    EXPECT_EQ(report.at("success").as_bool(), false);
    // The server has to see the same text as the local log.
    EXPECT_EQ(report.at("message").as_string(), msgs[0]);
    EXPECT_FALSE(report.contains("generation")) << "nothing stored yet";
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(pathExists(stateFile("state.json")));
    expectNoApplyLeftovers();
  }
}

TEST_F(SyncTest, EntryNamesOutsideTheNameRuleAreRefusedBeforeUse) {
  // The first name is a real climb out of the state folder. In
  // state/staging-N/001-x/../../../ESCAPED the three steps up undo 001-x, staging-N and state, so
  // the file would land beside the state folder, where the check after the loop looks.
  for (const std::string name : {"x/../../../ESCAPED", "..", "a\\b", "", "-lead", "a b"}) {
    SCOPED_TRACE(name);
    writeFileText(dir_.file("requests.log"), "");
    auto entry = artifact("Baseline", "payload");
    entry.Name = name;
    // The bad entry stands second behind a good one. That no request for First arrives proves that
    // all names are checked before the first download.
    serveManifest({artifact("First", "fine"), entry}, kGen1);
    const AgentRun run = runAgent();
    EXPECT_EQ(run.status, 1);
    const auto msgs = run.messages();
    ASSERT_EQ(msgs.size(), 1u) << run.output;
    EXPECT_EQ(msgs[0], "invalid manifest entry name: " + quote(name));
    const auto report = onlyReport();
    EXPECT_EQ(report.at("message").as_string(), msgs[0]);
    // This manifest was signed and named the right profile, so the report carries its generation,
    // unlike the refused manifests above.
    EXPECT_EQ(report.at("generation").as_string(), kGen1);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(server_.requests("/api/v1/artifacts/First/v1").empty()) << "nothing downloaded";
    expectNoApplyLeftovers();
  }
  EXPECT_FALSE(pathExists(dir_.file("ESCAPED")));
}

TEST_F(SyncTest, ServerErrorAnswerIsReportedWithTheStoredGeneration) {
  serveManifest({artifact("Baseline", "A")}, kGen1);
  ASSERT_EQ(runAgent().status, 0);
  // Drops the report of the successful first run, so that onlyReport() sees just the one of the
  // failing run.
  writeFileText(dir_.file("requests.log"), "");
  server_.route("GET " + manifestPath(),
                {{"status", 403}, {"body", "  {\"error\":\"forbidden\"}\n"}});
  const AgentRun run = runAgent();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.messages(),
            std::vector<std::string>{"manifest HTTP 403: {\"error\":\"forbidden\"}"});
  const auto report = onlyReport();
  // The manifest could not be read, so the generation is the stored one. applied_at is the zero
  // time even though state.json holds a time, because this run applied nothing.
  EXPECT_EQ(report.at("generation").as_string(), kGen1);
  EXPECT_EQ(report.at("applied_at").as_string(), "0001-01-01T00:00:00Z");
}

TEST_F(SyncTest, ServerTextInLogAndReportIsEscapedAndCut) {
  // Line breaks that would forge a log line, a terminal escape, DEL, and far
  // more than any message needs; text beyond control characters stays.
  const std::string forged = "no\r\nvarnel-agent 2026/01/01 00:00:00 forged\x1b[2J\x7f ";
  const std::string escaped = "no\\x0d\\x0avarnel-agent 2026/01/01 00:00:00 forged\\x1b[2J\\x7f ";
  // The body is a little over 5 MiB, and the two leading spaces check how trimming and cutting
  // work together.
  writeFileText(dir_.file("error-body"), "  " + forged + std::string(5 << 20, 'x'));
  // The cut is at 4096 bytes of the raw body, before trimming and escaping. The two spaces count
  // towards the limit and are then trimmed, so 4096 - 2 - forged.size() letters remain. The
  // escaped message is longer than that, since each control byte grows to four characters.
  const std::string tail(4096 - 2 - forged.size(), 'x');

  server_.route("GET " + manifestPath(), {{"status", 500}, {"file", dir_.file("error-body")}});
  AgentRun run = runAgent();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.messages(), std::vector<std::string>{"manifest HTTP 500: " + escaped + tail});
  EXPECT_EQ(onlyReport().at("message").as_string(), run.messages()[0]);

  auto entry = artifact("Baseline", "A");
  // Replaces the route that artifact() set up, so the manifest is fine and the failure comes from
  // the download.
  server_.route("GET " + entry.DownloadURL, {{"status", 502}, {"file", dir_.file("error-body")}});
  serveManifest({entry}, kGen1);
  writeFileText(dir_.file("requests.log"), "");
  run = runAgent();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.messages(),
            std::vector<std::string>{"download Baseline: HTTP 502: " + escaped + tail});
  EXPECT_EQ(onlyReport().at("message").as_string(), run.messages()[0]);
}

// In each case the second of three artifacts is spoiled. The first must stay in the cache for the
// next try, the third must not be asked for, and no tool may run.
TEST_F(SyncTest, ArtifactFailuresApplyNothingAndKeepEarlierDownloads) {
  struct Case {
    std::string name;
    std::function<void(std::vector<model::ResolvedPolicy>&)> spoil;
    std::string error;
  };
  // Size and hash are spoiled in the manifest while the server sends the real file. With Size
  // lowered by one, the answer is one byte longer than declared.
  const std::vector<Case> cases = {
      {"not found", [&](auto& e) { server_.remove("GET " + prefix_ + e[1].DownloadURL); },
       "download Firewall: HTTP 404: {\"error\":\"not found\"}"},
      {"one byte too long", [](auto& e) { e[1].Size -= 1; },
       "download Firewall: artifact size mismatch: expected "},
      {"wrong hash", [](auto& e) { e[1].SHA256 = std::string(64, 'f'); },
       "download Firewall: artifact hash mismatch: expected " + std::string(64, 'f') + ", got "},
      {"bad metadata", [](auto& e) { e[1].SHA256 = "abc"; },
       "download Firewall: invalid artifact metadata"},
      {"other origin", [](auto& e) { e[1].DownloadURL = "http://127.0.0.2:1/x"; },
       "download Firewall: artifact URL points to a different origin"},
      {"not a ZIP",
       [&](auto& e) {
         // The hash and the size of nine bytes match this junk, so the download passes its checks
         // and the failure comes from unpacking.
         writeFileText(dir_.file("junk.zip"), "not a zip");
         e[1].SHA256 = sha256Hex("not a zip");
         e[1].Size = 9;
         server_.route("GET " + prefix_ + e[1].DownloadURL, {{"file", dir_.file("junk.zip")}});
       },
       "extract Firewall: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeAll(dir_.file("state"));
    writeFileText(dir_.file("requests.log"), "");
    // Building the entries anew in every pass also restores the routes that the case before
    // removed.
    std::vector<model::ResolvedPolicy> entries{artifact("Baseline", "A"), artifact("Firewall", "B"),
                                               artifact("Printers", "C")};
    // Spoiling comes before serveManifest so that the signature covers the changed entries;
    // otherwise each case would stop at the signature.
    c.spoil(entries);
    serveManifest(entries, kGen2);
    const AgentRun run = runAgent();
    EXPECT_EQ(run.status, 1);
    const auto msgs = run.messages();
    ASSERT_EQ(msgs.size(), 1u) << run.output;
    EXPECT_TRUE(msgs[0].starts_with(c.error)) << msgs[0];
    const auto report = onlyReport();
    EXPECT_EQ(report.at("generation").as_string(), kGen2);
    EXPECT_EQ(report.at("message").as_string(), msgs[0]);
    EXPECT_TRUE(calls().empty()) << "no LGPO call before every artifact is ready";
    // The backup comes after all downloads and unpacking, so a failure there must not leave even
    // an empty rollback folder.
    EXPECT_FALSE(pathExists(stateFile("rollback")));
    EXPECT_TRUE(pathExists(stateFile("cache/" + entries[0].SHA256 + ".zip")));
    EXPECT_TRUE(server_.requests(prefix_ + entries[2].DownloadURL).empty());
    // A broken download may not leave its temporary file behind in the cache.
    for (const auto& name : varnel::testing::listDir(stateFile("cache"))) {
      EXPECT_FALSE(name.starts_with(".download-")) << name;
    }
    expectNoApplyLeftovers();
  }
}

TEST_F(SyncTest, CachedArtifactsAreCheckedBeforeUse) {
  const auto a = artifact("Baseline", "payload A");
  // The cache names files by the hash from the manifest, so the test can place a copy there before
  // the agent has ever run.
  const std::string cached = stateFile("cache/" + a.SHA256 + ".zip");
  const std::string good = readFileText(dir_.file("Baseline.zip"));
  makeDirs(stateFile("cache"), 0700).value();

  // A valid cached copy is used without a request, even when the server no
  // longer offers it.
  writeFileText(cached, good);
  server_.remove("GET " + a.DownloadURL);
  serveManifest({a}, kGen1);
  ASSERT_EQ(runAgent().status, 0);
  EXPECT_TRUE(server_.requests(a.DownloadURL).empty());

  // A damaged copy (same size, other bytes; or another size) is replaced.
  for (std::string damaged : {std::string(good.size(), 'x'), good + "x"}) {
    writeFileText(cached, damaged);
    server_.route("GET " + a.DownloadURL, {{"file", dir_.file("Baseline.zip")}});
    // The generation has to differ from the stored one, or the agent would stop as up to date
    // without looking at the cache. Stored is kGen1 at first; the copy of equal size is served
    // with kGen2, and the longer one with kGen1 again.
    serveManifest({a}, damaged.size() == good.size() ? kGen2 : kGen1);
    const AgentRun run = runAgent();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(readFileText(cached), good);
  }
  // One download for each damaged copy and none for the valid one.
  EXPECT_EQ(server_.requests(a.DownloadURL).size(), 2u);
}

// The second import of three fails, so one policy is already in place when the rollback starts.
// Both passes start from the stored kGen1, because a failed apply does not save kGen2.
TEST_F(SyncTest, FailedImportIsRolledBack) {
  serveManifest({artifact("Baseline", "A")}, kGen1);
  ASSERT_EQ(runAgent().status, 0);
  const std::string state = readFileText(stateFile("state.json"));
  const auto entries =
      std::vector{artifact("Baseline", "A"), artifact("Firewall", "B"), artifact("Printers", "C")};
  serveManifest(entries, kGen2);

  for (const bool restore_fails : {false, true}) {
    SCOPED_TRACE(restore_fails ? "restore fails too" : "restore succeeds");
    writeFileText(dir_.file("calls.log"), "");
    writeFileText(dir_.file("requests.log"), "");
    // Only the restore has /g followed by the rollback folder: the backup uses /b, and the imports
    // use /g with a staging folder.
    const std::string restore = "/g|" + stateFile("rollback");
    failCallsWith(restore_fails ? std::vector<std::string>{"001-Firewall", restore}
                                : std::vector<std::string>{"001-Firewall"});
    const AgentRun run = runAgent();
    EXPECT_EQ(run.status, 1);
    const auto lines = calls();
    ASSERT_GE(lines.size(), 4u) << run.output;
    EXPECT_NE(lines[0].find("|/b|"), std::string::npos);
    EXPECT_NE(lines[2].find("001-Firewall"), std::string::npos);
    // Cuts the folder out of the backup call: it starts after the four characters "|/b|" and ends
    // at the next bar.
    std::string rollback = lines[0].substr(lines[0].find("|/b|") + 4);
    rollback = rollback.substr(0, rollback.find('|'));
    EXPECT_EQ(lines[3], "lgpo|/q|/g|" + rollback) << "the third root is never imported";
    // The logged call starts with "lgpo|/q|/g|", which is 11 characters, so substr(11) leaves the
    // staging path that the error has to name.
    const std::string import_error = fmt::format(
        "{} /q /g {} failed: exit status 3: lgpo out\nlgpo err", lgpoPath(), lines[2].substr(11));
    std::string expected;
    if (restore_fails) {
      ASSERT_EQ(lines.size(), 4u) << "no refresh after a failed restore";
      expected = fmt::format(
          "apply failed: {}; rollback also failed: {} /q /g {} failed: exit "
          "status 3: lgpo out\nlgpo err",
          import_error, lgpoPath(), rollback);
    } else {
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(lines[4], "gpupdate|/force|/wait:600");
      expected = "apply failed and rollback succeeded: " + import_error;
    }
    EXPECT_EQ(onlyReport().at("message").as_string(), expected);
    EXPECT_EQ(readFileText(stateFile("state.json")), state) << "the old generation stays";
    expectNoApplyLeftovers();
  }
}

// The backup is the first step that needs LGPO.exe, so a wrong path shows up there and the
// policies stay untouched.
TEST_F(SyncTest, MissingLgpoFailsBeforeAnythingRuns) {
  config_["lgpo_path"] = dir_.file("nowhere/LGPO.exe");
  serveManifest({artifact("Baseline", "A")}, kGen1);
  const AgentRun run = runAgent();
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.messages().size(), 1u) << run.output;
  EXPECT_TRUE(run.messages()[0].starts_with("pre-apply backup failed: LGPO.exe not found: "))
      << run.output;
  EXPECT_TRUE(calls().empty());
}

TEST_F(SyncTest, LockIsTakenOverOnlyWhenStale) {
  serveManifest({artifact("Baseline", "A")}, kGen1);
  makeDirs(dir_.file("state"), 0700).value();
  const std::string lock = stateFile("agent.lock");
  // A lock of one hour still counts as held, and one of a second over two hours is taken over. The
  // refused run comes first and must leave the lock in place.
  for (const auto& [age, taken] : {std::pair{3600, false}, std::pair{7201, true}}) {
    SCOPED_TRACE(age);
    writeFileText(lock, "999999\n");
    backdate(lock, age);
    writeFileText(dir_.file("requests.log"), "");
    const AgentRun run = runAgent();
    if (taken) {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_FALSE(pathExists(lock));
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.messages(), std::vector<std::string>{"another agent instance is running"});
      // A run that finds the lock held stays silent towards the server, unlike other failures.
      EXPECT_TRUE(server_.requests(reportPath()).empty());
      EXPECT_TRUE(pathExists(lock));
    }
  }
}

TEST_F(SyncTest, OnlyTheFiveNewestRollbacksRemain) {
  makeDirs(stateFile("rollback"), 0700).value();
  // Makes 20200100 to 20200105. With the folder of this run there are seven, so the two oldest go
  // and 20200102 becomes the oldest left.
  for (int i = 0; i < 6; ++i)
    makeDirs(stateFile(fmt::format("rollback/2020010{}-000000", i)), 0700).value();
  // A plain file that sorts before all the folders. It must neither be deleted nor take one of the
  // five places.
  writeFileText(stateFile("rollback/00-notes.txt"), "kept");
  serveManifest({artifact("Baseline", "A")}, kGen1);
  ASSERT_EQ(runAgent().status, 0);
  auto names = varnel::testing::listDir(stateFile("rollback"));
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "00-notes.txt");
  EXPECT_EQ(names[1], "20200102-000000");
  // The last name belongs to the backup of this run, whose year comes from the clock.
  EXPECT_TRUE(std::regex_match(names[5], std::regex("20\\d{6}-\\d{6}")));
  EXPECT_NE(names[5].substr(0, 4), "2020");
}

// A profile without policies is still a valid state to apply. The backup and the refresh run with
// no import between them, and the generation is stored.
TEST_F(SyncTest, EmptyManifestStillBacksUpRefreshesAndSaves) {
  serveManifest({}, kGen1);
  const AgentRun run = runAgent();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.messages(), std::vector<std::string>{"profile=Office generation=" + kGen1 +
                                                     " policies=0 status=applied"});
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[1], "gpupdate|/force|/wait:600");
  EXPECT_NE(readFileText(stateFile("state.json")).find("\"policies\": []"), std::string::npos);
}

TEST_F(SyncTest, PathPrefixAndRedirectsStayUnderTheBase) {
  prefix_ = "/policies";
  // The extra slashes at the end must not reach the request paths.
  config_["server_url"] = server_.base() + "/policies///";
  const auto a = artifact("Baseline", "A");
  // The manifest answers through a same-origin redirect.
  const std::string body = serveManifest({a}, kGen1);
  server_.route(
      "GET /policies/moved",
      {{"status", 200}, {"headers", {{"X-Varnel-Signature", sign(body)}}}, {"body", body}});
  // Set after serveManifest, whose direct answer it replaces. The signature is sent with the final
  // answer, not with the redirect.
  server_.route("GET " + manifestPath(),
                {{"status", 302}, {"headers", {{"Location", "/policies/moved"}}}});
  const AgentRun run = runAgent();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(server_.requests("/policies/api/v1/artifacts/Baseline/v1").size(), 1u);
  EXPECT_EQ(server_.requests("/policies/moved").size(), 1u);
  EXPECT_EQ(server_.requests("/policies/api/v1/client/report").size(), 1u);
}

// A 304 answer is enough here, because just the path of the first request matters. Unescaped, a ?
// or # in the profile would end the path early, and a slash would add a segment.
TEST_F(SyncTest, ProfileIsEscapedAsOnePathSegment) {
  // Letters, digits and - _ . ~ : @ & = + $ stay; every other byte is %XX.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Office", "Office"},
      {"Dept 7/Desktops", "Dept%207%2FDesktops"},
      {"a-_.~:@&=+$z", "a-_.~:@&=+$z"},
      {"50%?#", "50%25%3F%23"},
      {"B\xc3\xbcro", "B%C3%BCro"},
  };
  for (const auto& [profile, segment] : cases) {
    SCOPED_TRACE(profile);
    writeFileText(dir_.file("requests.log"), "");
    config_["profile"] = profile;
    const std::string path = "/api/v1/profiles/" + segment + "/manifest";
    server_.route("GET " + path, {{"status", 304}});
    const AgentRun run = runAgent();
    EXPECT_EQ(run.status, 0) << run.output;
    const auto all = server_.requests();
    ASSERT_FALSE(all.empty()) << run.output;
    EXPECT_EQ(all.front().at("path").as_string(), path);
  }
}

TEST_F(SyncTest, DroppedReportIsSentOnceAndLogged) {
  serveManifest({artifact("Baseline", "A")}, kGen1);
  // The server closes the connection without an answer. The client can't know whether the report
  // arrived, and it must not send it a second time.
  server_.route("POST " + reportPath(), {{"drop", true}});
  const AgentRun run = runAgent();
  EXPECT_EQ(run.status, 0) << "a lost report does not fail the cycle";
  EXPECT_TRUE(
      contains(run.messages(), "report failed: Post \"" + server_.base() + reportPath() + "\": "))
      << run.output;
  const auto reports = server_.requests(reportPath());
  ASSERT_EQ(reports.size(), 1u);
  // Sent on a connection of its own.
  for (const auto& r : server_.requests()) {
    // Different client ports mean different connections, so no other request shared the one of the
    // report.
    if (r.at("path").as_string() != reportPath()) {
      EXPECT_NE(r.at("port").as_int64(), reports[0].at("port").as_int64());
    }
  }

  // A refused report leaves no trace in the log.
  server_.route("POST " + reportPath(),
                {{"status", 401}, {"body", "{\"error\":\"unauthorized\"}"}});
  // A new generation is needed for a second report, as an up-to-date run sends none.
  serveManifest({artifact("Baseline", "A")}, kGen2);
  const AgentRun refused = runAgent();
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(contains(refused.messages(), "report")) << refused.output;
}

}  // namespace
}  // namespace varnel::agent::testing
