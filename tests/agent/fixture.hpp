// The agent's black-box fixture: a scriptable fake server, stand-ins for
// LGPO.exe and gpupdate.exe that log their arguments and fail or hang on
// request, agent.json, and runs of the real varnel-agent program.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/model.hpp"
#include "tests/support/blackbox.hpp"

namespace varnel::agent::testing {

using namespace std::chrono_literals;
using varnel::testing::Process;
using varnel::testing::TempDir;

inline constexpr std::string_view kProfile = "Office";
inline constexpr std::string_view kToken = "client-token-1";
inline constexpr std::string_view kKey = "signing-key-1";

// What the stand-in LGPO exports for /b unless a test changes it: the files
// below the export's GPO folder and their content. Only the first four are
// policy files.
inline const std::vector<std::pair<std::string, std::string>> kDefaultExport = {
    {"Machine/registry.pol", "machine registry"},
    {"User/registry.pol", "user registry"},
    {"Machine/microsoft/windows nt/SecEdit/GptTmpl.inf", "security template"},
    {"Machine/microsoft/windows nt/Audit/audit.csv", "audit settings"},
    {"Machine/comment.cmtx", "not a policy file"},
};

// "hmac-sha256=" and the HMAC of body under key, in hex.
std::string sign(std::string_view body, std::string_view key = kKey);

// Sets the modification time of path to age_s seconds ago.
void backdate(const std::string& path, int age_s);

// Whether process pid has ended (a zombie counts as ended), waiting up to
// timeout for it.
bool processEnds(int pid, std::chrono::milliseconds timeout);

// This machine's host name, as the agent reports it.
std::string localHostName();

// varnel-agent's path.
std::string agentBinary();

// tests/agent/fake_server.py on a loopback port; see that file for routes.
class FakeServer {
 public:
  explicit FakeServer(const TempDir& dir);
  const std::string& base() const { return base_; }
  // The answer for "METHOD PATH" or "PATH".
  void route(const std::string& key, boost::json::object answer);
  void remove(const std::string& key);
  // A 200 answer with body and the given signature header (none when
  // nullopt).
  void manifest(const std::string& path, const std::string& body,
                std::optional<std::string> signature);
  std::vector<boost::json::object> requests() const;
  std::vector<boost::json::object> requests(std::string_view path) const;

 private:
  void save() const;
  std::string routes_path_, log_path_, base_;
  boost::json::object routes_;
  std::unique_ptr<Process> process_;
};

struct AgentRun {
  int status = -2;
  std::string output;
  // Log lines without their "varnel-agent yyyy/mm/dd hh:mm:ss " prefix.
  std::vector<std::string> messages() const;
};

class AgentTest : public ::testing::Test {
 protected:
  AgentTest();

  // Writes agent.json from config_ (or the given text) and runs the agent.
  AgentRun runAgent(std::vector<std::string> args = {"-once"});
  // Starts the agent without waiting for it.
  std::unique_ptr<Process> startAgent(std::vector<std::string> args);
  void writeConfig() const;

  // A GPO backup ZIP served at /api/v1/artifacts/<name>/v1 (under prefix_),
  // and its manifest entry.
  model::ResolvedPolicy artifact(const std::string& name, const std::string& payload);
  // Serves a signed manifest of the profile with these entries.
  std::string serveManifest(const std::vector<model::ResolvedPolicy>& entries,
                            const std::string& generation);
  std::string manifestPath() const;

  // The stand-ins' calls, one line each: program|arg|arg...
  std::vector<std::string> calls() const;
  // Stand-in calls whose line contains one of these texts fail with status 3
  // ("lgpo out" on stdout, "lgpo err" on stderr) or hang until killed.
  void failCallsWith(const std::vector<std::string>& texts) const;
  void hangCallsWith(const std::string& text) const;
  // Sets (or with nullopt removes) a file of the stand-in's /b export, given
  // by its path below the GPO folder.
  void changeExport(const std::string& path, std::optional<std::string> content) const;
  // The process ID of the hanging stand-in's sleep, 0 when none hung.
  int hangingSleep() const;

  std::string stateFile(std::string_view name) const;
  std::vector<std::string> stateEntries() const;
  std::string lgpoPath() const { return dir_.file("LGPO.exe"); }

  TempDir dir_;
  FakeServer server_{dir_};
  std::string prefix_;  // path prefix of the server URL, "" or "/x"
  boost::json::object config_;
};

}  // namespace varnel::agent::testing
