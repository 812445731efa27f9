// Metrics in the Prometheus text exposition format (version 0.0.4), and the
// per-thread counting that keeps them off the hot path.
//
// - PerThread<T> gives every thread a T of its own behind a lock of its own.
//   Only that thread takes the lock while it counts, and a scrape takes each
//   lock once to fold the values, so counting an event shares no cache line
//   between threads (no shared atomic per event).
// - Histogram: cumulative buckets over fixed bounds, with sum and count.
// - Exposition: the text of families and samples, label values escaped and
//   numbers formatted as the format says.
//
// Thread-safety: PerThread's methods may be called from any thread; a thread
// must not call into the same PerThread from inside its own update. Histogram
// and Exposition are plain values.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

// Upper bounds of a histogram's buckets, ascending; the +Inf bucket is implied.
using Bounds = std::span<const double>;

class Histogram {
 public:
  explicit Histogram(Bounds bounds) : bounds_(bounds), counts_(bounds.size() + 1) {}

  void observe(double value);
  // Adds other's observations; other has the same bounds.
  void merge(const Histogram& other);

  Bounds bounds() const { return bounds_; }
  // Observations in bucket i alone (value <= bounds()[i] and above the bound
  // before it); i == bounds().size() is the bucket above the last bound.
  std::uint64_t bucket(std::size_t i) const { return counts_[i]; }
  std::uint64_t count() const { return count_; }
  double sum() const { return sum_; }

 private:
  Bounds bounds_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

// A small number per thread, from 0 in the order threads first ask.
std::size_t threadIndex();

template <class T>
class PerThread {
 public:
  // Each thread's value starts as a copy of initial.
  explicit PerThread(T initial) : initial_(std::move(initial)) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // Calls fn(T&) with the calling thread's value.
  template <class Fn>
  void update(Fn&& fn) {
    Slot& slot = mine();
    std::lock_guard lock(slot.mu);
    fn(slot.value);
  }

  // Calls fn(const T&) with every thread's value, one after another.
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (const auto& entry : slots_) {
      const Slot* slot = entry.load(std::memory_order_acquire);
      if (slot == nullptr) continue;
      std::lock_guard lock(slot->mu);
      fn(slot->value);
    }
  }

 private:
  // Apart from its neighbours, so that two threads' counting never shares a
  // cache line.
  struct alignas(64) Slot {
    explicit Slot(const T& initial) : value(initial) {}
    mutable std::mutex mu;
    T value;
  };
  // Threads past this many share slots (correct, only no longer apart).
  static constexpr std::size_t kSlots = 256;

  Slot& mine() {
    auto& entry = slots_[threadIndex() % kSlots];
    if (Slot* slot = entry.load(std::memory_order_acquire)) return *slot;
    std::lock_guard lock(create_mu_);
    if (Slot* slot = entry.load(std::memory_order_relaxed)) return *slot;
    owned_.push_back(std::make_unique<Slot>(initial_));
    entry.store(owned_.back().get(), std::memory_order_release);
    return *owned_.back();
  }

  const T initial_;
  std::array<std::atomic<Slot*>, kSlots> slots_{};
  std::mutex create_mu_;  // guards owned_ and the creation of slots
  std::vector<std::unique_ptr<Slot>> owned_;
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The text of one scrape. A family starts with its HELP and TYPE lines; its
// samples follow.
class Exposition {
 public:
  // type is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, double value);
  // name_bucket with "le" after labels (cumulative counts up to +Inf), then
  // name_sum and name_count.
  void histogram(std::string_view name, Labels labels, const Histogram& h);

  const std::string& text() const { return text_; }

 private:
  void labelSet(Labels labels, std::string_view le);

  std::string text_;
};

// A sample value as the format writes it: shortest round-trip decimal,
// "+Inf", "-Inf", "NaN".
std::string formatValue(double value);

}  // namespace varnel::metrics
