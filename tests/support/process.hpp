// Child processes of the tests: a program run to its end, or a process that
// runs beside the test with its output in a file; and the text of a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testing {

using namespace std::chrono_literals;

// Throws std::runtime_error "<what>: <errno's text>".
[[noreturn]] void throwErrno(const std::string& what);

std::string readFileText(const std::string& path);
// Runs argv (looked up in PATH) to its end, its output discarded, and gives
// its exit status.
int runCommand(const std::vector<std::string>& argv);

// A child process with standard output and error going to one file.
class Process {
 public:
  // env: variables to set (nullopt: remove) on top of this process's
  // environment, from which every VARNEL_SERVER_* variable is removed first.
  // Standard error goes to error_path when given, else with the output.
  Process(const std::vector<std::string>& argv,
          const std::map<std::string, std::optional<std::string>>& env,
          const std::string& output_path, const std::string& error_path = "");
  ~Process();  // kills a process that is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status once the process ended within timeout; -1 for a death
  // by signal; nullopt while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running() { return !wait(0ms).has_value(); }
  std::string output() const { return readFileText(output_path_); }
  // Waits until the output contains text or timeout passes.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_path_;
};

}  // namespace varnel::testing
