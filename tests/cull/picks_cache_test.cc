#include <gtest/gtest.h>

#include <chrono>

#include "cull/picks.h"

namespace tarnwick::cull {
namespace {

CullPicks one_keeper(std::int64_t id) {
  CullPicks p;
  p.decisions.push_back(PickedPhoto{{}, id, 1.0, 0, 0, CullDecision::Keeper});
  p.stacks.push_back(PickStack{{id}, {id}, id});
  return p;
}

class PicksCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<CullState> cull_ = new_cull_state({}, models::new_models_state("/nowhere"));
  FakeClock clock_;
};

TEST_F(PicksCacheTest, AStaleEntryIsServedForTwoSecondsAfterItWasComputed) {
  store_picks(*cull_, "a", one_keeper(1), picks_generation(*cull_, "a"), clock_);
  ASSERT_TRUE(usable_cached_picks(*cull_, "a", clock_));
  mark_cull_picks_stale(*cull_, "a");
  clock_.advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(usable_cached_picks(*cull_, "a", clock_)) << "stale but younger than the refresh interval";
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(usable_cached_picks(*cull_, "a", clock_));
  EXPECT_FALSE(usable_cached_picks(*cull_, "b", clock_)) << "another job has no entry";
}

// Whoever decides from the picks (the cull's done stamp, the sort) is never served an entry a
// photo measured again has made stale, however young it is; the page that only shows them is.
TEST_F(PicksCacheTest, ADeciderIsNeverServedAStaleEntry) {
  store_picks(*cull_, "a", one_keeper(1), picks_generation(*cull_, "a"), clock_);
  ASSERT_TRUE(usable_cached_picks(*cull_, "a", clock_, PicksRead::Current)) << "fresh picks are served to anyone";
  mark_cull_picks_stale(*cull_, "a");
  EXPECT_FALSE(usable_cached_picks(*cull_, "a", clock_, PicksRead::Current));
  EXPECT_TRUE(usable_cached_picks(*cull_, "a", clock_, PicksRead::Recent));
}

TEST_F(PicksCacheTest, PicksDecidedFromRowsOlderThanAStaleMarkAreStoredStale) {
  // A recomputation reads the generation, then the rows; new signals arrive while it decides.
  const PicksGeneration seen = picks_generation(*cull_, "a");
  mark_cull_picks_stale(*cull_, "a");
  recompute_job_picks(*cull_, "a", {}, seen, clock_);
  ASSERT_TRUE(cached_entry(*cull_, "a"));
  EXPECT_TRUE(cached_entry(*cull_, "a")->stale) << "the newer mark is not overwritten";

  // One that saw every change stores fresh picks.
  recompute_job_picks(*cull_, "a", {}, picks_generation(*cull_, "a"), clock_);
  EXPECT_FALSE(cached_entry(*cull_, "a")->stale);

  // A drop during a recomputation counts as a change too.
  const PicksGeneration before_drop = picks_generation(*cull_, "a");
  drop_cull_picks(*cull_, "a");
  EXPECT_FALSE(cached_entry(*cull_, "a"));
  store_picks(*cull_, "a", one_keeper(2), before_drop, clock_);
  EXPECT_TRUE(cached_entry(*cull_, "a")->stale);
}

TEST_F(PicksCacheTest, MarksAndDropsTouchOnlyTheirJob) {
  store_picks(*cull_, "a", one_keeper(1), picks_generation(*cull_, "a"), clock_);
  store_picks(*cull_, "b", one_keeper(2), picks_generation(*cull_, "b"), clock_);
  mark_cull_picks_stale(*cull_, "a");
  drop_cull_picks(*cull_, "c");
  EXPECT_TRUE(cached_entry(*cull_, "a")->stale);
  EXPECT_FALSE(cached_entry(*cull_, "b")->stale);
  EXPECT_EQ(cached_entry(*cull_, "b")->picks.decisions.front().id, 2);
}

}  // namespace
}  // namespace tarnwick::cull
