// The minimum transfer rate of a request body (internal to package http):
// ServerOptions::min_body_rate measured on a clock that runs only while the
// server waits for the client's bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "internal/http/http.hpp"

namespace varnel::http::detail {

class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BodyPace(const ServerOptions::BodyRate& rate);

  // One wait for the client and the body bytes it brought.
  void record(Clock::duration waited, std::size_t bytes);
  // How long the next wait may last before the body falls below the rate,
  // should nothing more arrive; duration::max() when the rule is off.
  Clock::duration allowance() const;
  // now + allowance(), or time_point::max().
  Clock::time_point deadline(Clock::time_point now) const;

 private:
  // The window in buckets of window/kBuckets of waiting time each.
  static constexpr std::int64_t kBuckets = 30;

  // Bytes recorded in buckets from..to (indices), both included.
  std::int64_t bytesIn(std::int64_t from, std::int64_t to) const;

  const std::int64_t rate_;                     // bytes per second
  const std::int64_t grace_;                    // nanoseconds of waiting
  const std::int64_t window_;                   // nanoseconds of waiting
  const std::int64_t bucket_;                   // nanoseconds of waiting per bucket
  std::int64_t waited_ = 0;                     // nanoseconds of waiting so far
  std::int64_t last_ = 0;                       // the bucket of the latest record
  std::array<std::int64_t, kBuckets> bytes_{};  // by bucket index modulo kBuckets
};

}  // namespace varnel::http::detail
