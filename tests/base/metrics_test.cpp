/*
 * Checks the text that metrics are exposed as, and the counting that feeds them from several
 * threads. Histograms sort observed values into buckets, and an Exposition writes them and plain
 * samples as text in the order of the calls. PerThread gives each thread a value to update and
 * lets a reader visit them all, so totals come from merging the parts.
 */
#include "internal/base/metrics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>
#include <vector>

namespace varnel::metrics {
namespace {

TEST(Exposition, FamiliesSamplesAndEscapes) {
  static constexpr std::array<double, 2> kBounds{0.5, 2};
  Histogram h(kBounds);
  // A bound belongs to its bucket, so 0.5 counts under le="0.5". Buckets are cumulative: 2 values
  // up to 0.5, 3 up to 2 and all 4 up to +Inf, with the sum 8.6.
  for (double v : {0.1, 0.5, 1.0, 7.0}) h.observe(v);
  Exposition out;
  // Help text escapes backslashes and newlines but leaves quotes alone; label values escape quotes
  // as well, since they stand between quotes.
  out.family("x_total", "counter", "Help with \\ and\nbreak \"quoted\".");
  out.sample("x_total", {{"route", "a\"b\\c\nd"}, {"code", "200"}}, 3);
  out.sample("x_total", {}, 1e21);
  out.family("y", "histogram", "Y.");
  out.histogram("y", {{"route", "/r"}}, h);
  out.family("z", "gauge", "Z.");
  out.sample("z", {}, 0.25);
  out.sample("z", {}, INFINITY);
  out.sample("z", {}, NAN);
  EXPECT_EQ(out.text(),
            "# HELP x_total Help with \\\\ and\\nbreak \"quoted\".\n"
            "# TYPE x_total counter\n"
            "x_total{route=\"a\\\"b\\\\c\\nd\",code=\"200\"} 3\n"
            "x_total 1e+21\n"
            "# HELP y Y.\n"
            "# TYPE y histogram\n"
            "y_bucket{route=\"/r\",le=\"0.5\"} 2\n"
            "y_bucket{route=\"/r\",le=\"2\"} 3\n"
            "y_bucket{route=\"/r\",le=\"+Inf\"} 4\n"
            "y_sum{route=\"/r\"} 8.6\n"
            "y_count{route=\"/r\"} 4\n"
            "# HELP z Z.\n"
            "# TYPE z gauge\n"
            "z 0.25\n"
            "z +Inf\n"
            "z NaN\n");
}

// Every thread counts into its own value; folding them loses nothing.
TEST(PerThread, FoldsEveryThreadsCounts) {
  static constexpr std::array<double, 1> kBounds{10};
  struct Counts {
    std::uint64_t events = 0;
    Histogram sizes{kBounds};
  };
  PerThread<Counts> counts{Counts{}};
  constexpr int kThreads = 8, kEach = 20000;
  {
    // Declared in an inner block because the jthread destructors join there, so the totals below
    // are read after the last update.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&counts, t] {
        for (int i = 0; i < kEach; ++i) {
          // Both counters change within one update, so a concurrent reader must see them agree.
          // Splitting this into two updates would break the check below.
          counts.update([&](Counts& c) {
            ++c.events;
            c.sizes.observe(t);
          });
        }
      });
    }
    // Folding while the threads count sees a consistent value of each.
    for (int i = 0; i < 100; ++i) {
      counts.forEach([](const Counts& c) { EXPECT_EQ(c.events, c.sizes.count()); });
    }
  }
  std::uint64_t events = 0;
  Histogram sizes(kBounds);
  counts.forEach([&](const Counts& c) {
    events += c.events;
    sizes.merge(c.sizes);
  });
  EXPECT_EQ(events, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(sizes.count(), events);
  // Thread t observes the value t 20000 times, so the sum is 20000 times 28, or 560000. Whole
  // numbers of this size are exact in a double, which allows the comparison with ==.
  EXPECT_EQ(sizes.sum(), double{kEach} * (kThreads * (kThreads - 1) / 2));
}

}  // namespace
}  // namespace varnel::metrics
