#include "tests/varnelctl/ctl.hpp"

#include <boost/json.hpp>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "internal/model/model.hpp"

namespace varnel::testing {

namespace {

// Without VARNEL_SOURCE the path is relative to the current folder, so the tests must then start
// at the top of the source tree.
std::string source(std::string_view file) {
  const char* dir = std::getenv("VARNEL_SOURCE");
  return std::string(dir != nullptr ? dir : ".") + "/" + std::string(file);
}

std::string ctlBinary() {
  const char* dir = std::getenv("VARNEL_BIN");
  return std::string(dir != nullptr ? dir : "build/bin") + "/varnelctl";
}

}  // namespace

CtlRun runCtl(const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env,
              const std::string& err_path) {
  TempDir dir;
  // Removes a token or proxy set on the developer's machine, which could change the outcome. The
  // caller's env is merged afterwards and can put any of them back.
  std::map<std::string, std::optional<std::string>> child_env = {
      {"VARNEL_ADMIN_TOKEN", std::nullopt}, {"http_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},         {"https_proxy", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},        {"ALL_PROXY", std::nullopt},
      {"all_proxy", std::nullopt},
  };
  for (const auto& [name, value] : env) child_env[name] = value;
  std::vector<std::string> argv = {ctlBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string err = err_path.empty() ? dir.file("err") : err_path;
  // Declared after dir and so destroyed before it: a child that outlived the wait is killed before
  // its folder goes.
  Process child(argv, child_env, dir.file("out"), err);
  CtlRun run;
  run.status = child.wait(120s);
  run.out = readFileText(dir.file("out"));
  // With an err_path of the caller's own, the text stays in that file and run.err is not filled.
  if (err_path.empty()) run.err = readFileText(err);
  return run;
}

// The first match wins; nullopt tells an absent header from an empty one.
std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiEqualFold(k, name)) return v;
  }
  return std::nullopt;
}

FakeApi::FakeApi() {
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/python3", source("tests/varnelctl/fake_api.py"),
                               dir_.path()},
      std::map<std::string, std::optional<std::string>>{}, dir_.file("fake.out"));
  // Waiting for the newline makes sure the port has been written in full.
  if (!process_->waitForOutput("\n", 10s)) throw std::runtime_error("fake API did not start");
  const std::string out = process_->output();
  // Takes what lies between '=' and the newline: in "x=40123\n" they are at 1 and 7, so 7 - 1 - 1
  // = 5 characters from position 2 give "40123".
  url_ = "http://127.0.0.1:" + out.substr(out.find('=') + 1, out.find('\n') - out.find('=') - 1);
}

void FakeApi::answer(int status, std::string_view body) const {
  writeFileText(dir_.file("status"), std::to_string(status));
  writeFileText(dir_.file("body"), body);
}

// Parses the log from its start on each call, one JSON object per line; an absent or empty log
// gives no requests. Bodies are base64url there because JSON strings cannot hold arbitrary bytes.
std::vector<Recorded> FakeApi::requests() const {
  std::vector<Recorded> out;
  std::istringstream lines(readFileText(dir_.file("requests.jsonl")));
  for (std::string line; std::getline(lines, line);) {
    const boost::json::object o = boost::json::parse(line).as_object();
    Recorded r;
    r.method = o.at("method").as_string();
    r.path = o.at("path").as_string();
    r.body = base64urlDecode(std::string(o.at("body").as_string())).value();
    r.chunked = o.at("chunked").as_bool();
    for (const auto& h : o.at("headers").as_array()) {
      // Kept as a list of pairs so that order and repeated names survive.
      r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace varnel::testing
