/*
 * Checks how a quota text turns into a CPU count, and that the count follows the affinity mask.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include "internal/http/http.hpp"

namespace varnel::http {
namespace {

TEST(UsableCPUs, QuotaText) {
  // Quota divided by period, rounded up: 150000 / 100000 gives 2 and 50000 / 100000 gives 1. No
  // quota, a zero period or unreadable text gives no value.
  const std::pair<std::string_view, std::optional<unsigned>> cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u},      {"150000 100000", 2u},
      {"50000 100000\n", 1u},         {"100000 0\n", std::nullopt}, {"", std::nullopt},
      {"max", std::nullopt},          {"x 100000", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cpusOfQuota(text), want) << text;
}

// Restricted to one or two of its CPUs, the process counts only those.
TEST(UsableCPUs, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  EXPECT_LE(usableCPUs(), allowed.size());
  for (std::size_t n = 1; n <= std::min<std::size_t>(2, allowed.size()); ++n) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_LE(usableCPUs(), n);
    EXPECT_GE(usableCPUs(), 1u);
  }
  // Puts the first mask back, so that later tests in this program aren't left on one or two CPUs.
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace varnel::http
