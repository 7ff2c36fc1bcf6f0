#include "kit/sys/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace kestrel::sys {
namespace {

TEST(QuotaCpusTest, ReadsTheQuotaRoundedUp) {
  const struct {
    const char* text;
    std::optional<int> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},  // no quota
      {"100000 100000\n", 1},
      {"150000 100000\n", 2},  // 1.5 CPUs: the loops may use the second one in part
      {"50000 100000", 1},
      {"800000 100000\n", 8},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"0 100000", std::nullopt},
      {"abc 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotaCpus(c.text), c.cpus) << c.text;
}

// The count follows the affinity mask, which Linux keeps per thread: a
// thread limited to one CPU counts one.
TEST(UsableCpusTest, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_LE(UsableCpus(), CPU_COUNT(&all));
  EXPECT_GE(UsableCpus(), 1);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  int seen = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    seen = UsableCpus();
  }).join();
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace kestrel::sys
