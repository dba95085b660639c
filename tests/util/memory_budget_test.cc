#include "util/memory_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>

#include "testing/settles.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::kHang;

// A take on its own thread; the hold comes back through the future.
std::future<MemoryBudget::Hold> take_async(MemoryBudget& budget, std::uint64_t bytes) {
  return std::async(std::launch::async, [&budget, bytes] { return budget.take(bytes); });
}

TEST(MemoryBudget, TakesThatFitRunTogetherAndAreGivenBackWhenTheHoldEnds) {
  MemoryBudget budget(100);
  {
    auto a = budget.take(40);
    auto b = budget.take(60);
    EXPECT_EQ(budget.used(), 100u);
    MemoryBudget::Hold moved = std::move(a);
    EXPECT_EQ(moved.bytes(), 40u);
    EXPECT_EQ(budget.used(), 100u) << "moving a hold gives nothing back";
  }
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.most_used(), 100u);
  EXPECT_EQ(budget.largest(), 60u);
}

TEST(MemoryBudget, ATakeThatDoesNotFitWaitsUntilEnoughIsGivenBack) {
  MemoryBudget budget(100);
  auto first = budget.take(60);
  auto second = take_async(budget, 50);
  // It cannot be granted while the first is held; a short look only ever sees it waiting.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(budget.largest(), 60u);
  first.release();
  ASSERT_EQ(second.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(second.get().bytes(), 50u);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudget, AGuessShrunkToItsKnownSizeLetsAWaitingTakeIn) {
  MemoryBudget budget(100);
  auto guessed = budget.take(100, MemoryBudget::Size::guessed);
  EXPECT_EQ(budget.largest(), 0u) << "a guess is no measure";
  auto waiting = take_async(budget, 70);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  guessed.shrink_to(30);
  ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
  auto other = waiting.get();
  EXPECT_EQ(guessed.bytes(), 30u);
  EXPECT_EQ(budget.used(), 100u);
  guessed.shrink_to(50);
  EXPECT_EQ(guessed.bytes(), 30u) << "shrinking never grows a hold";
  EXPECT_EQ(budget.largest(), 70u);
  guessed.release();
  other.release();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudget, ATakeLargerThanTheWholeBudgetRunsAloneOnceNothingElseIsHeld) {
  MemoryBudget budget(100);
  auto small = budget.take(10);
  auto huge = take_async(budget, 500);
  EXPECT_EQ(huge.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(budget.largest(), 500u);
  small.release();
  ASSERT_EQ(huge.wait_for(kHang), std::future_status::ready);
  auto held = huge.get();
  EXPECT_EQ(budget.used(), 500u);
  // While it runs, even the smallest take waits.
  auto after = take_async(budget, 1);
  EXPECT_EQ(after.wait_for(50ms), std::future_status::timeout);
  held.release();
  ASSERT_EQ(after.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(after.get().bytes(), 1u);
}

}  // namespace
}  // namespace tarnwick
