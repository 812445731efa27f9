/*
 * Runs the real agent program as a child process against a Python fake server and shell scripts
 * that take the place of LGPO.exe and gpupdate.exe. Test and child processes exchange data through
 * files in one temporary folder. Constructing the fixture starts the server, writes the scripts
 * and fills config_; a test then sets routes, the export or config_ and starts the agent, which
 * gets a freshly written agent.json. Afterwards the test reads back the request log, the call log,
 * the captured output and the state folder.
 */
#include "tests/agent/fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/base.hpp"

namespace varnel::agent::testing {

namespace {

using varnel::testing::readFileText;
using varnel::testing::writeFileText;

// With VARNEL_SOURCE unset the path is relative to the working directory, so the tests must then
// be started from the source root.
std::string source(std::string_view rel) {
  const char* root = std::getenv("VARNEL_SOURCE");
  return std::string(root != nullptr ? root : ".") + "/" + std::string(rel);
}

// A stand-in program: logs "name|arg|..." to calls.log in its control
// folder; for /b writes a marker into the backup's folder and, as the export,
// a copy of the control folder's export/ below <folder>/{<id>}/DomainSysvol/GPO
// (a new id each time, as the real program makes one up); and hangs or fails
// when its line contains a text listed in the control files hang or fail.
void writeStandIn(const std::string& path, const std::string& name, const std::string& ctl) {
  // Doubled braces come out single, so the export's folder is named {<shell pid>-<nanoseconds>}.
  // Both arguments land inside single quotes and must not contain one. The call is logged and the
  // export copied before hang and fail are looked at, so a failing call still shows up in calls().
  // The sleep runs in the background so that its process ID can be saved before the script waits,
  // and hanging is written last: whoever sees it can read sleep.pid.
  writeFileText(path, fmt::format(R"(#!/bin/sh
ctl='{1}'
line='{0}'
for a in "$@"; do line="$line|$a"; done
echo "$line" >> "$ctl/calls.log"
if [ "$2" = "/b" ]; then
  echo backup > "$3/backup.marker"
  gpo="$3/{{$$-$(date +%N)}}/DomainSysvol/GPO"
  mkdir -p "$gpo" && cp -R "$ctl/export/." "$gpo/"
fi
if [ -f "$ctl/hang" ] && echo "$line" | grep -qF -f "$ctl/hang"; then
  sleep 60 &
  echo $! > "$ctl/sleep.pid"
  echo hanging > "$ctl/hanging"
  wait
fi
if [ -f "$ctl/fail" ] && echo "$line" | grep -qF -f "$ctl/fail"; then
  echo "lgpo out"
  echo "lgpo err" >&2
  exit 3
fi
exit 0
)",
                                  name, ctl));
  ::chmod(path.c_str(), 0755);
}

// A final newline adds no empty element: "a\nb\n" gives a and b, and empty text gives an empty
// vector. Blank lines in between are kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

std::string sign(std::string_view body, std::string_view key) {
  // hmacSha256 takes the key first, the reverse of this function's order. Both are string views,
  // so a swap would compile unnoticed.
  return "hmac-sha256=" + hexEncode(hmacSha256(key, body));
}

void backdate(const std::string& path, int age_s) {
  const struct timespec t[2] = {{::time(nullptr) - age_s, 0}, {::time(nullptr) - age_s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

bool processEnds(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    // A stat file that can't be read means the process is gone. The fields are split at blanks, so
    // the state comes out right only for a program name without blanks, such as (sleep). The
    // deadline is looked at afterwards, so even a zero timeout gets one look.
    if (!(stat >> pid_text >> name >> state) || state == "Z") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string localHostName() {
  // The zeroed buffer and the byte held back from gethostname keep the name terminated even when
  // it is cut short.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

std::string agentBinary() {
  const char* bin = std::getenv("VARNEL_BIN");
  return std::string(bin != nullptr ? bin : "build/bin") + "/varnel-agent";
}

FakeServer::FakeServer(const TempDir& dir)
    : routes_path_(dir.file("routes.json")), log_path_(dir.file("requests.log")) {
  save();
  // The empty log gives requests() a file to read before the first request arrives.
  writeFileText(log_path_, "");
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/python3", source("tests/agent/fake_server.py"),
                               routes_path_, log_path_},
      std::map<std::string, std::optional<std::string>>{}, dir.file("fake_server.out"));
  if (!process_->waitForOutput("\n", 20s)) throw std::runtime_error("fake server did not start");
  const std::string out = process_->output();
  // Takes what stands between the first equals sign and the end of the first line: in
  // "port=40123\n" these are at 4 and 10, so substr(5, 5) gives 40123.
  base_ = "http://127.0.0.1:" + out.substr(out.find('=') + 1, out.find('\n') - out.find('=') - 1);
}

void FakeServer::save() const { writeFileText(routes_path_, boost::json::serialize(routes_)); }

void FakeServer::route(const std::string& key, boost::json::object answer) {
  routes_[key] = std::move(answer);
  save();
}

void FakeServer::remove(const std::string& key) {
  routes_.erase(key);
  save();
}

// The body goes in as a string, not as nested JSON, so that its bytes stay those the signature was
// made over.
void FakeServer::manifest(const std::string& path, const std::string& body,
                          std::optional<std::string> signature) {
  boost::json::object headers{{"Content-Type", "application/json"}};
  if (signature) headers["X-Varnel-Signature"] = *signature;
  route("GET " + path, {{"status", 200}, {"headers", headers}, {"body", body}});
}

// Reads the whole log again at each call, so the result covers all requests since the log was last
// emptied. A line that is not a JSON object throws.
std::vector<boost::json::object> FakeServer::requests() const {
  std::vector<boost::json::object> out;
  for (const std::string& line : lines(readFileText(log_path_))) {
    out.push_back(boost::json::parse(line).as_object());
  }
  return out;
}

std::vector<boost::json::object> FakeServer::requests(std::string_view path) const {
  std::vector<boost::json::object> out;
  for (auto& r : requests()) {
    if (r.at("path").as_string() == path) out.push_back(r);
  }
  return out;
}

// Lines without the program's prefix are kept whole, so unexpected output still breaks a test that
// compares the messages exactly.
std::vector<std::string> AgentRun::messages() const {
  std::vector<std::string> out;
  for (const std::string& line : lines(output)) {
    // "varnel-agent " + "2006/01/02 15:04:05 " is 33 bytes.
    out.push_back(line.starts_with("varnel-agent ") && line.size() >= 33 ? line.substr(33) : line);
  }
  return out;
}

// dir_ is declared before server_, so the folder exists when the server is given it, and it
// outlives the server on destruction.
AgentTest::AgentTest() {
  const std::string win = dir_.file("win");
  makeDirs(win + "/System32", 0700).value();
  writeStandIn(lgpoPath(), "lgpo", dir_.path());
  // startAgent points SystemRoot at win, the folder that holds this script.
  writeStandIn(win + "/System32/gpupdate.exe", "gpupdate", dir_.path());
  writeFileText(dir_.file("calls.log"), "");
  for (const auto& [path, content] : kDefaultExport) changeExport(path, content);
  // The server's address is plain http, which the agent refuses unless insecure_skip_verify is
  // set. It carries no prefix_, so a test that sets one must extend server_url too.
  config_ = {{"server_url", server_.base()}, {"profile", kProfile},
             {"client_token", kToken},       {"signing_key", kKey},
             {"lgpo_path", lgpoPath()},      {"state_dir", dir_.file("state")},
             {"poll_interval", "15m"},       {"client_id", "pc-001"},
             {"insecure_skip_verify", true}, {"request_timeout", "30s"}};
}

void AgentTest::writeConfig() const {
  writeFileText(dir_.file("agent.json"), boost::json::serialize(config_));
}

std::unique_ptr<Process> AgentTest::startAgent(std::vector<std::string> args) {
  // Overwrites agent.json, so a test that needs its own file text or mode has to start the Process
  // itself.
  writeConfig();
  std::vector<std::string> argv{agentBinary(), "-config", dir_.file("agent.json")};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(
      argv, std::map<std::string, std::optional<std::string>>{{"SystemRoot", dir_.file("win")}},
      dir_.file("agent.out"));
}

AgentRun AgentTest::runAgent(std::vector<std::string> args) {
  auto process = startAgent(std::move(args));
  AgentRun run;
  // -2 stands for a run that gave no status within 60 s; it lies outside the 0 to 255 of an exit
  // status.
  run.status = process->wait(60s).value_or(-2);
  run.output = process->output();
  return run;
}

model::ResolvedPolicy AgentTest::artifact(const std::string& name, const std::string& payload) {
  const std::string bytes = varnel::testing::makeBackup(dir_, name + ".zip", payload);
  const std::string download = "/api/v1/artifacts/" + name + "/v1";
  // The route carries prefix_ but DownloadURL does not, so the download works only if the agent
  // joins it to the server URL's prefix. prefix_ must therefore be set before this call. Hash and
  // size are taken from the bytes served, while SemanticHash is the same fixed text for each
  // artifact.
  server_.route("GET " + prefix_ + download, {{"file", dir_.file(name + ".zip")}});
  return {.Name = name,
          .Version = "v1",
          .SHA256 = sha256Hex(bytes),
          .SemanticHash = std::string(64, 'a'),
          .Size = static_cast<std::int64_t>(bytes.size()),
          .DownloadURL = download};
}

std::string AgentTest::manifestPath() const {
  return prefix_ + "/api/v1/profiles/" + std::string(kProfile) + "/manifest";
}

std::string AgentTest::serveManifest(const std::vector<model::ResolvedPolicy>& entries,
                                     const std::string& generation) {
  model::Manifest m{.Profile = std::string(kProfile),
                    .ProfileUpdated = Time::FromUnixNano(1714557600'500000000),
                    .Generation = generation,
                    .Policies = entries};
  // Serialized once, so that the signature covers exactly the text that is served.
  const std::string body = model::toJSON(m);
  server_.manifest(manifestPath(), body, sign(body));
  return body;
}

std::vector<std::string> AgentTest::calls() const {
  return lines(readFileText(dir_.file("calls.log")));
}

void AgentTest::failCallsWith(const std::vector<std::string>& texts) const {
  std::string content;
  // grep reads one fixed text per line. An empty list leaves an empty file, which matches nothing
  // and lets calls succeed again; an empty text would match every call.
  for (const auto& t : texts) content += t + "\n";
  writeFileText(dir_.file("fail"), content);
}

void AgentTest::changeExport(const std::string& path, std::optional<std::string> content) const {
  const std::string file = dir_.file("export/" + path);
  if (!content) {
    ASSERT_EQ(std::remove(file.c_str()), 0) << file;
    return;
  }
  makeDirs(file.substr(0, file.rfind('/')), 0700).value();
  writeFileText(file, *content);
}

void AgentTest::hangCallsWith(const std::string& text) const {
  writeFileText(dir_.file("hang"), text + "\n");
}

// The script does not remove sleep.pid, so the process named here may have ended already;
// processEnds tells.
int AgentTest::hangingSleep() const {
  const std::string pid_file = dir_.file("sleep.pid");
  return varnel::testing::pathExists(pid_file) ? std::stoi(readFileText(pid_file)) : 0;
}

std::string AgentTest::stateFile(std::string_view name) const {
  return dir_.file("state") + "/" + std::string(name);
}

std::vector<std::string> AgentTest::stateEntries() const {
  // A state folder that was not created gives the same empty list as an empty one.
  if (!varnel::testing::pathExists(dir_.file("state"))) return {};
  return varnel::testing::listDir(dir_.file("state"));
}

}  // namespace varnel::agent::testing
