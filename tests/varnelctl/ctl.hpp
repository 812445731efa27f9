// Helpers of the varnelctl tests: running the program, and a fake admin API
// (fake_api.py) that records each request and gives a canned answer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/blackbox.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::testing {

struct CtlRun {
  std::optional<int> status;  // nullopt: still running after the time limit
  std::string out, err;
};

// Runs varnelctl to its end with args. Its environment holds no proxy
// settings and no VARNEL_SERVER_URL or VARNEL_ADMIN_TOKEN unless env sets
// them. err_path: where standard error goes (a terminal, for instance);
// CtlRun::err stays empty then.
CtlRun runCtl(const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env = {},
              const std::string& err_path = "");

struct Recorded {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
  // The first value of a header (name without regard to case); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeApi {
 public:
  FakeApi();
  // "http://127.0.0.1:<port>"
  const std::string& url() const { return url_; }
  // The answer to every following request.
  void answer(int status, std::string_view body) const;
  // Every request so far, in arrival order.
  std::vector<Recorded> requests() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string url_;
};

}  // namespace varnel::testing
