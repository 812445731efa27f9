// The run loop: one synchronization, or one at every tick of the interval.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/agent/access.hpp"
#include "internal/agent/agent.hpp"

namespace varnel::agent {

Status Runner::Run(std::stop_token stop, bool once) {
  auto repaired = secureStateDir(cfg_.StateDir);
  if (!repaired) return fail(repaired.error());
  logRestricted(*logger_, *repaired);
  if (once) return Sync(stop);

  // Ticks fall on whole multiples of the interval after the start; a
  // synchronization that overruns is followed by the next one at once, and
  // the ticks it missed do not pile up beyond that one.
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(interval_);
  auto next_tick = Clock::now() + period;
  std::mutex mu;
  std::condition_variable_any wake;
  for (;;) {
    if (auto st = Sync(stop, /*loop=*/true); !st) logger_->logf("sync failed: {}", st.error());
    std::unique_lock lock(mu);
    wake.wait_until(lock, stop, next_tick, [] { return false; });
    if (stop.stop_requested()) return fail(ErrCanceled);
    const auto now = Clock::now();
    while (next_tick <= now) next_tick += period;
  }
}

}  // namespace varnel::agent
