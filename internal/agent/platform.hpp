// The agent's platform seam: everything that differs between Linux and
// Windows behind one small interface. platform_posix.cpp and process_posix.cpp
// implement it here; the Windows build swaps in *_windows.cpp units.
//
// Thread-safety: every function may be called from any thread; StopSignals is
// created once by the program's entry.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"

namespace varnel::agent {

// How a child process ended.
struct ProcessOutcome {
  // Set when the program could not be started (the system's error, or
  // ErrCanceled itself when the stop request came before the start).
  std::optional<Error> start_error;
  int exit_status = 0;  // a killed program counts as status 1
  bool killed = false;  // killed because the stop request arrived
  std::string output;   // standard output and standard error, in write order
};

// Runs program with args and waits for it to end. Standard input is the null
// device; standard output and standard error share one pipe, so the output
// holds both in the order written. When stop is requested while it runs, the
// program and every process it started are killed.
ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args,
                          std::stop_token stop);

// Requests stop on source when the process is asked to stop: SIGINT or
// SIGTERM here; Ctrl+C, Ctrl+Break, console close, log-off or shut-down on
// Windows. The default handling returns when the object is destroyed.
class StopSignals {
 public:
  explicit StopSignals(std::stop_source source);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct State;
  State* state_;
};

// The machine's host name; "" when it cannot be read.
std::string hostName();

// gpupdate.exe: $SystemRoot/System32/gpupdate.exe, or the relative
// System32/gpupdate.exe when SystemRoot is unset.
std::string gpupdatePath();

// $ProgramData/Varnel/agent.json, or the relative Varnel/agent.json when
// ProgramData is unset.
std::string defaultConfigPath();

}  // namespace varnel::agent
