#include "util/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string_view>

namespace tarnwick {
namespace {

TEST(CgroupQuota, ProcessorsAreTheQuotaOverThePeriodRoundedUp) {
  struct Case {
    std::string_view cpu_max;
    std::optional<unsigned> processors;
  };
  for (const Case& c : {Case{"200000 100000", 2u}, Case{"150000 100000", 2u}, Case{"50000 100000", 1u},
                        Case{"400000 100000", 4u}, Case{"max 100000", std::nullopt}, Case{"", std::nullopt},
                        Case{"200000", std::nullopt}, Case{"100000 0", std::nullopt},
                        Case{"-1 100000", std::nullopt}, Case{"2e5 1e5", std::nullopt}}) {
    EXPECT_EQ(cgroup_processor_quota(c.cpu_max), c.processors) << c.cpu_max;
  }
}

// A program started on one processor of a larger machine sizes its threads for that one.
TEST(UsableProcessors, AreThoseOfTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned seen = count_usable_processors();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(seen, 1u) << "the machine has " << CPU_COUNT(&all) << " processors this test may use";
}

}  // namespace
}  // namespace tarnwick
