// The minimum request-body rate on simulated waits: when it would close the
// connection for clients of various speeds.
#include "internal/http/body_pace.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace varnel::http::detail {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A client that sends `bytes` after each `step` of waiting, from `from` on
// (silence before), for at most `total`: the waiting time at which the rule
// closes the connection, or nullopt.
struct Phase {
  ms from;
  ms step;
  std::size_t bytes;
};

std::optional<ms> cutAt(const std::vector<Phase>& phases, ms total,
                        ServerOptions::BodyRate rate = {}) {
  BodyPace pace(rate);
  for (ms t{0}; t < total;) {
    const Phase* phase = nullptr;
    for (const Phase& p : phases) {
      if (p.from <= t) phase = &p;
    }
    const ms step = phase ? phase->step : 1s;
    const auto allowed = pace.allowance();
    if (allowed < step) return t + std::chrono::duration_cast<ms>(allowed);
    pace.record(step, phase ? phase->bytes : 0);
    t += step;
  }
  return std::nullopt;
}

TEST(BodyPace, SlowClientsAreCutAndFastOnesNever) {
  struct Case {
    std::string label;
    std::vector<Phase> phases;
    ms earliest, latest;  // the cut lies in [earliest, latest]; latest 0: no cut
  };
  const std::vector<Case> cases = {
      {"2 KiB/s for five minutes", {{0ms, 100ms, 205}}, 0ms, 0ms},
      {"a little over 1 KiB/s", {{0ms, 1s, 1100}}, 0ms, 0ms},
      {"64 KiB blocks with gaps of 5 s", {{0ms, 5s, 64 << 10}}, 0ms, 0ms},
      {"silence", {}, 10s, 10s},
      {"a trickle of 100 B/s", {{0ms, 1s, 100}}, 10s, 10s},
      {"half the rate", {{0ms, 100ms, 51}}, 10s, 10s},
      {"one MiB, then silence", {{0ms, 100ms, 1 << 20}, {100ms, 1s, 0}}, 29s, 31s},
      {"a minute at 10 KiB/s, then a trickle", {{0ms, 1s, 10240}, {60s, 1s, 100}}, 80s, 90s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const auto cut = cutAt(tc.phases, 300s);
    if (tc.latest == 0ms) {
      EXPECT_EQ(cut, std::nullopt) << cut->count();
    } else {
      ASSERT_TRUE(cut);
      EXPECT_GE(*cut, tc.earliest);
      EXPECT_LE(*cut, tc.latest);
    }
  }
}

TEST(BodyPace, ScalesWithItsSettingsAndCanBeOff) {
  const ServerOptions::BodyRate quick{.bytes_per_second = 1000, .grace = 300ms, .window = 600ms};
  EXPECT_EQ(cutAt({}, 10s, quick), 300ms);
  EXPECT_EQ(cutAt({{0ms, 50ms, 100}}, 10s, quick), std::nullopt);  // 2000 B/s
  const ServerOptions::BodyRate off{.bytes_per_second = 0};
  EXPECT_EQ(cutAt({}, 3600s, off), std::nullopt);
  EXPECT_EQ(BodyPace(off).deadline(BodyPace::Clock::now()), BodyPace::Clock::time_point::max());
}

}  // namespace
}  // namespace varnel::http::detail
