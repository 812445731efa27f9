// The stop request, host name and path joining on POSIX.
#include <limits.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/agent/platform.hpp"

namespace varnel::agent {

namespace {

constexpr std::array<int, 2> kStopSignals = {SIGINT, SIGTERM};

// Posted by the signal handler, the one thing it does: sem_post is
// async-signal-safe, and a semaphore that lives as long as the process leaves
// no descriptor that a late handler could write to after it was closed.
// Initialised once, before the handler is first installed.
sem_t stop_semaphore;

void initStopSemaphore() {
  static std::once_flag once;
  std::call_once(once, [] { sem_init(&stop_semaphore, 0, 0); });
}

extern "C" void onStopSignal(int) {
  const int saved = errno;
  sem_post(&stop_semaphore);
  errno = saved;
}

}  // namespace

// The handler only posts the semaphore; the thread waiting on it requests the
// stop, so stop callbacks never run inside a signal handler.
struct StopSignals::State {
  std::stop_source source;
  std::atomic<bool> closing{false};
  std::array<struct sigaction, kStopSignals.size()> previous{};
  std::thread waiter;
};

StopSignals::StopSignals(std::stop_source source) {
  initStopSemaphore();
  // Posts left by a signal during an earlier object's teardown are not ours.
  while (sem_trywait(&stop_semaphore) == 0) {
  }
  std::unique_ptr<State> state(new State{.source = std::move(source)});
  state->waiter = std::thread([state = state.get()] {
    for (;;) {
      if (sem_wait(&stop_semaphore) != 0) continue;  // EINTR
      if (state->closing) return;
      state->source.request_stop();
    }
  });
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    sigaction(kStopSignals[i], &action, &state->previous[i]);
  }
  state_ = state.release();
}

// The earlier handling (the default, in the program) comes back before the
// waiter ends, so a signal from then on is handled as it was before.
StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    sigaction(kStopSignals[i], &state_->previous[i], nullptr);
  }
  state_->closing = true;
  sem_post(&stop_semaphore);
  state_->waiter.join();
  delete state_;
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace varnel::agent
