// The stop request, host name and path joining on Windows.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>

#include "internal/agent/platform.hpp"
#include "internal/base/win32.hpp"

namespace varnel::agent {

namespace {

// The source of the StopSignals object that is alive, if any. The handler runs
// on a thread of the system's, so it takes a copy under the lock.
std::mutex handler_mu;
std::optional<std::stop_source> handler_source;
// Whether the process runs in session 0 (a service, a service wrapper, or a
// task that runs whether or not a user is logged on): it has no interactive
// console.
bool non_interactive = false;

bool inSessionZero() {
  DWORD session = 0;
  return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
}

BOOL WINAPI onControl(DWORD event) {
  // Session 0 receives the log-off event whenever any user logs off, which
  // says nothing about this process: it goes on to the default handling,
  // which leaves a non-interactive process running.
  if (event == CTRL_LOGOFF_EVENT && non_interactive) return FALSE;
  std::optional<std::stop_source> source;
  {
    std::lock_guard lock(handler_mu);
    source = handler_source;
  }
  if (!source) return FALSE;
  source->request_stop();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Close, log-off and shut-down end the process as soon as a handler
  // returns; holding on lets the program wind down and exit by itself within
  // the time the system grants.
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

struct StopSignals::State {};

StopSignals::StopSignals(std::stop_source source) : state_(new State) {
  non_interactive = inSessionZero();
  {
    std::lock_guard lock(handler_mu);
    handler_source = std::move(source);
  }
  SetConsoleCtrlHandler(onControl, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(onControl, FALSE);
  std::lock_guard lock(handler_mu);
  handler_source.reset();
  delete state_;
}

std::string hostName() {
  wchar_t name[256];
  DWORD size = std::size(name);
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) return "";
  return win32::narrow(std::wstring_view(name, size));
}

}  // namespace varnel::agent
