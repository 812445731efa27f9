#include "internal/http/body_pace.hpp"

#include <algorithm>

namespace varnel::http::detail {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t nanoseconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

BodyPace::BodyPace(const ServerOptions::BodyRate& rate)
    : rate_(rate.window.count() > 0 ? std::max<std::int64_t>(rate.bytes_per_second, 0) : 0),
      grace_(std::max<std::int64_t>(nanoseconds(rate.grace), 0)),
      window_(nanoseconds(rate.window)),
      bucket_(std::max<std::int64_t>(window_ / kBuckets, 1)) {}

void BodyPace::record(Clock::duration waited, std::size_t bytes) {
  waited_ += std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count(), 0);
  const std::int64_t index = waited_ / bucket_;
  for (std::int64_t i = last_ + 1; i <= std::min(index, last_ + kBuckets); ++i) {
    bytes_[i % kBuckets] = 0;
  }
  last_ = std::max(last_, index);
  bytes_[index % kBuckets] += static_cast<std::int64_t>(bytes);
}

std::int64_t BodyPace::bytesIn(std::int64_t from, std::int64_t to) const {
  std::int64_t sum = 0;
  for (std::int64_t i = std::max({from, last_ - kBuckets + 1, std::int64_t{0}});
       i <= std::min(to, last_); ++i) {
    sum += bytes_[i % kBuckets];
  }
  return sum;
}

BodyPace::Clock::duration BodyPace::allowance() const {
  if (rate_ == 0) return Clock::duration::max();
  // Without further bytes the window's sum only falls and the bytes due only
  // grow, so the first moment the rule breaks is found by walking the
  // buckets ahead: in each the sum is fixed. The bytes due are those of the
  // waiting time in the window less one bucket, so that a client sending in
  // bursts at the rate is not cut between two of them.
  auto due = [this](std::int64_t t) {
    const std::int64_t span = std::max<std::int64_t>(std::min(t, window_) - bucket_, 0);
    return static_cast<double>(rate_) * static_cast<double>(span) / kSecond;
  };
  const std::int64_t start = std::max(waited_, grace_);
  const std::int64_t first = start / bucket_;
  // By the last bucket every byte recorded has left the window.
  for (std::int64_t k = first; k <= first + kBuckets; ++k) {
    const std::int64_t from = std::max(start, k * bucket_);
    const std::int64_t to = (k + 1) * bucket_;
    if (from >= to) continue;
    const auto held = static_cast<double>(bytesIn(k - kBuckets + 1, k));
    std::int64_t breaks = -1;
    if (due(from) > held) {
      breaks = from;
    } else if (from < window_) {
      // Within the first window the bytes due grow until they pass held.
      const auto at =
          static_cast<std::int64_t>(held * kSecond / static_cast<double>(rate_)) + bucket_ + 1;
      if (at < std::min(to, window_)) breaks = std::max(at, from);
    }
    if (breaks >= 0) {
      return std::chrono::duration_cast<Clock::duration>(
          std::chrono::nanoseconds(breaks - waited_));
    }
  }
  return Clock::duration::zero();
}

BodyPace::Clock::time_point BodyPace::deadline(Clock::time_point now) const {
  const Clock::duration allowed = allowance();
  if (allowed >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + allowed;
}

}  // namespace varnel::http::detail
