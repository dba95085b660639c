// A whole sort of a large job moves every photo first and records their places after, in one
// write; on a busy machine the store may be held by another long write meanwhile. What the page
// reads beside it (the hand-off poll, the status, the progress snapshot) answers all the same,
// and says the job waits for the sort instead of planning from photos moved but not recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "culled_job.h"
#include "cull/cull_state.h"
#include "cull/picks.h"
#include "db/files.h"
#include "db/jobs.h"
#include "handoff/handoff.h"
#include "handoff/kept_status.h"
#include "jobs/snapshot.h"
#include "models/registry.h"
#include "testing/settles.h"
#include "testing/store_fixture.h"

namespace tarnwick::handoff {
namespace {

namespace fs = std::filesystem;

class BesideSortTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (int i = 0; i < 8; ++i) {
      photos_.push_back({"IMG_" + std::to_string(100 + i) + ".JPG", FileKind::Jpeg, i % 2 == 1 ? "keeper" : "reject"});
    }
    testing::add_culled_job(*store_, "j", drive(), photos_);
    job_ = *db::load_job(*store_, "j");
    destinations_ = *db::destination_paths(*store_, "j");
  }

  fs::path drive() const { return dir_ / "work"; }
  // Where the photo goes once every decision is turned round: the odd ones were the keepers.
  fs::path turned_target(int i) const {
    return drive() / "Wedding" / (i % 2 == 1 ? "Others" : "Selects") / photos_[static_cast<std::size_t>(i)].rel_path;
  }

  // Of the members, so the threads of a test may each hold one.
  HandoffJob job() { return HandoffJob{*store_, destinations_, job_, *cull_, previews_}; }

  HandoffStatus poll() {
    const StartRefresh later = [this](Refresh refresh) {
      refreshes_.push_back(std::move(refresh));
      return true;
    };
    auto status = poll_status(kept_, job(), handoff_status, clock_, later);
    EXPECT_TRUE(status) << status.error().text();
    return status ? *status : HandoffStatus{};
  }

  void run_refreshes() {
    auto waiting = std::move(refreshes_);
    refreshes_.clear();
    for (auto& refresh : waiting) (void)refresh(job());
  }

  std::vector<testing::CulledFile> photos_;
  std::shared_ptr<cull::CullState> cull_ = cull::new_cull_state({}, models::new_models_state("/nowhere"));
  FakeClock clock_;
  KeptStatuses kept_;
  std::vector<Refresh> refreshes_;
  db::JobRecord job_;
  std::vector<std::string> destinations_;
  fs::path previews_ = dir_ / "previews";
};

// Something holds the store's writing connection (a long write) while the sort runs: the sort
// plans and moves every photo, then waits to record their places. Meanwhile the status says the
// job waits for the sort (no photo's place is taken from the drive before the sort records it),
// the poll answers the "sorted" status it kept as waiting for the sort, and the snapshot answers
// with the job's counts. Once the store is free the sort ends, and the polls settle on "sorted".
TEST_F(BesideSortTest, ThePagesReadsAnswerWhileASortWaitsToRecordItsPlaces) {
  // Sorted once, then every decision turned round: the next sort moves every photo.
  auto first = sort_into_places(job());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->state, "sorted");
  sql("UPDATE files SET cull_override = CASE cull_override WHEN 'keeper' THEN 'reject' ELSE 'keeper' END "
      "WHERE job_id = 'j'");
  cull::drop_cull_picks(*cull_, "j");
  ASSERT_EQ(poll().state, "sorted") << "nothing moved yet: the next sort would sort it";
  run_refreshes();
  const HandoffStatus kept = poll();
  ASSERT_EQ(kept.state, "sorted");
  ASSERT_TRUE(kept.sort_pending);

  auto before = jobs::build_job_summary(*store_, "j", nullptr, {});
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_EQ((*before)["destinations"][0]["verified"], 8);

  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] {
    return store_->with_conn([&](db::Connection&) {
      held.set_value();
      released.wait();
    });
  });
  held.get_future().wait();
  auto sorted = std::async(std::launch::async, [&] { return sort_into_places(job()); });
  // Let the store go, whatever the test found, before it leaves.
  struct Release {
    std::promise<void>& release;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~Release() { now(); }
  } let_go{release};

  const auto give_up = std::chrono::steady_clock::now() + testing::kHang;
  const auto all_moved = [&] {
    for (int i = 0; i < 8; ++i) {
      if (!fs::exists(turned_target(i))) return false;
    }
    return true;
  };
  while (!all_moved() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(all_moved()) << "the sort planned and moved nothing while a write held the store";

  auto beside = std::async(std::launch::async, [&] { return handoff_status(job()); });
  ASSERT_EQ(beside.wait_for(testing::kHang), std::future_status::ready) << "the status waited for the write";
  auto status = beside.get();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, "waiting");
  EXPECT_EQ(status->waiting_for, "sort");
  EXPECT_EQ(status->selects->photos, 4U) << "the places as recorded before the sort";
  EXPECT_EQ(status->others->photos, 4U);
  EXPECT_EQ(status->problems, std::vector<std::string>{});
  EXPECT_FALSE(status->sort_pending) << "no other sort is to start beside this one";

  auto polled = std::async(std::launch::async, [&] { return poll(); });
  ASSERT_EQ(polled.wait_for(testing::kHang), std::future_status::ready) << "the poll waited for the write";
  const HandoffStatus answered = polled.get();
  EXPECT_EQ(answered.state, "waiting");
  EXPECT_EQ(answered.waiting_for, "sort");
  EXPECT_FALSE(answered.sort_pending);
  EXPECT_EQ(refreshes_.size(), 1U) << "a new status is made off the poll's thread";
  run_refreshes();
  const HandoffStatus remade = poll();
  EXPECT_EQ(remade, *status) << "the status made off the poll's thread is the one a status gives now";

  auto snapshot = std::async(std::launch::async, [&] { return jobs::build_job_summary(*store_, "j", nullptr, {}); });
  ASSERT_EQ(snapshot.wait_for(testing::kHang), std::future_status::ready) << "the snapshot waited for the write";
  auto summary = snapshot.get();
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ((*summary)["counts"], (*before)["counts"]) << "counted as stored, the sort's places not yet";
  EXPECT_EQ((*summary)["destinations"], (*before)["destinations"]);

  let_go.now();
  ASSERT_TRUE(holder.get());
  auto done = sorted.get();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->state, "sorted");

  EXPECT_EQ(poll().state, "waiting") << "the kept status is made again off the poll's thread";
  run_refreshes();
  const HandoffStatus settled = poll();
  EXPECT_EQ(settled.state, "sorted");
  EXPECT_EQ(settled.not_sorted, 0U);
  EXPECT_FALSE(settled.sort_pending);
  EXPECT_EQ(settled, *handoff_status(job()));
}

}  // namespace
}  // namespace tarnwick::handoff
