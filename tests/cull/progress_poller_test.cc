#include "cull/progress_poller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "db/jobs.h"
#include "testing/settles.h"
#include "testing/store_fixture.h"

namespace tarnwick::cull {
namespace {

using Events = std::vector<std::string>;

class CullProgressTest : public tarnwick::testing::StoreTest {
 protected:
  // A job with `files` photos; created_at orders the jobs, newest first in the list.
  void add_culled_job(const std::string& id, const std::string& created_at, int files, bool cull = true) {
    db::NewJob job;
    job.id = id;
    job.source = "/card";
    job.source_label = "EOS";
    job.folder_name = id;
    job.cull = cull;
    job.destinations = {(dir_ / "backup").string()};
    std::vector<db::NewJobFile> list;
    for (int i = 0; i < files; ++i) list.push_back({"IMG_" + std::to_string(i) + ".JPG", std::nullopt, 10, FileKind::Jpeg});
    ASSERT_TRUE(db::insert_job(*store_, job, list));
    sql("UPDATE jobs SET created_at = '" + created_at + "' WHERE id = '" + id + "'");
    sql("UPDATE files SET cull_status = 'pending' WHERE job_id = '" + id + "'");
  }

  // Sets the first `culled` photos done, and the first `judged` of them judged.
  void set_counts(const std::string& id, int culled, int judged) {
    sql("UPDATE files SET cull_status = CASE WHEN id < " + std::to_string(culled) +
        " THEN 'done' ELSE 'pending' END, judge_status = CASE WHEN id < " + std::to_string(judged) +
        " THEN 'done' ELSE NULL END WHERE job_id = '" + id + "'");
  }

  Events take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

  void SetUp() override {
    StoreTest::SetUp();
    poller_.emplace(*store_, [this](const std::string& id) {
      std::lock_guard lock(mu_);
      events_.push_back(id);
    });
  }

  std::mutex mu_;
  Events events_;
  std::optional<CullProgressPoller> poller_;
};

TEST_F(CullProgressTest, CountsOnlyTheCulledPhotosDoneAndJudged) {
  add_culled_job("j", "2026-01-01T10:00:00Z", 5);
  set_counts("j", 3, 2);
  sql("UPDATE files SET cull_status = 'n/a', judge_status = 'done' WHERE job_id = 'j' AND id = 4");
  auto counts = cull_progress_counts(*store_, "j");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (CullProgressCounts{3, 2}));
  auto none = cull_progress_counts(*store_, "no-such-job");
  ASSERT_TRUE(none) << "no rows sum to NULL, which counts as nothing";
  EXPECT_EQ(*none, (CullProgressCounts{0, 0}));

  // A photo that cannot be read, culled again after "Retry failed", fails again: that is news
  // for the page too, though neither other count moves.
  sql("UPDATE files SET cull_status = 'failed' WHERE job_id = 'j' AND id = 3");
  counts = cull_progress_counts(*store_, "j");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (CullProgressCounts{3, 2, 1}));
  sql("UPDATE files SET judge_status = 'failed' WHERE job_id = 'j' AND id = 0");
  counts = cull_progress_counts(*store_, "j");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->failed, 2);
}

TEST_F(CullProgressTest, AJobIsRecordedSilentlyAndAnnouncedOncePerChange) {
  add_culled_job("a", "2026-01-01T10:00:00Z", 12);
  add_culled_job("b", "2026-01-02T10:00:00Z", 4);
  add_culled_job("plain", "2026-01-03T10:00:00Z", 4, false);
  set_counts("a", 12, 5);
  poller_->counts_pass();
  EXPECT_EQ(take(), Events{}) << "first sight only records";

  set_counts("a", 12, 6);  // judged rises
  poller_->counts_pass();
  EXPECT_EQ(take(), Events{"a"});
  poller_->counts_pass();
  EXPECT_EQ(take(), Events{}) << "unchanged counts say nothing";

  set_counts("a", 11, 6);  // a fall is a change too
  set_counts("b", 1, 0);
  sql("UPDATE files SET cull_status = 'done' WHERE job_id = 'plain'");
  poller_->counts_pass();
  EXPECT_EQ(take(), (Events{"b", "a"})) << "newest first; a job without cull is never watched";
}

TEST_F(CullProgressTest, AJobThatLeavesTheListIsSeenAfreshWhenItComesBack) {
  add_culled_job("a", "2026-01-01T10:00:00Z", 3);
  poller_->counts_pass();
  sql("UPDATE jobs SET cull = 0 WHERE id = 'a'");
  poller_->counts_pass();
  EXPECT_TRUE(poller_->last_seen().empty());
  set_counts("a", 2, 0);
  sql("UPDATE jobs SET cull = 1 WHERE id = 'a'");
  poller_->counts_pass();
  EXPECT_EQ(take(), Events{}) << "its return is a first sight";
}

TEST_F(CullProgressTest, AWakeUpAnnouncesEveryCulledJobAndTheNextCountsPassIsSilent) {
  add_culled_job("a", "2026-01-01T10:00:00Z", 3);
  add_culled_job("b", "2026-01-02T10:00:00Z", 0);
  poller_->counts_pass();
  poller_->wake_pass();
  EXPECT_EQ(take(), (Events{"b", "a"})) << "also jobs at (0, 0) and unchanged ones";
  EXPECT_TRUE(poller_->last_seen().empty());
  set_counts("a", 1, 0);
  poller_->counts_pass();
  EXPECT_EQ(take(), Events{}) << "a woken job is recorded again without an event";
}

TEST_F(CullProgressTest, AStoreThatCannotBeReadAnnouncesAndForgetsNothing) {
  add_culled_job("a", "2026-01-01T10:00:00Z", 3);
  add_culled_job("b", "2026-01-02T10:00:00Z", 3);
  poller_->counts_pass();
  sql("UPDATE files SET cull_status = 'done' WHERE job_id = 'a'");
  sql("UPDATE files SET judge_status = 'done', cull_status = 'done' WHERE job_id = 'b'");
  // With the files table out of the way every counts read fails: each job keeps its entry.
  sql("ALTER TABLE files RENAME TO files_away");
  poller_->counts_pass();
  EXPECT_EQ(take(), Events{});
  EXPECT_EQ(poller_->last_seen().size(), 2U);
  sql("ALTER TABLE files_away RENAME TO files");
  // Without the job list neither pass announces or forgets anything.
  sql("ALTER TABLE jobs RENAME TO jobs_away");
  poller_->counts_pass();
  poller_->wake_pass();
  EXPECT_EQ(take(), Events{});
  EXPECT_EQ(poller_->last_seen().size(), 2U);
  sql("ALTER TABLE jobs_away RENAME TO jobs");
  poller_->counts_pass();
  EXPECT_EQ(take(), (Events{"b", "a"})) << "the changes are seen once the store reads again";
}

class RecordingHandle : public platform::AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(event), payload);
    }
    emitted.notify_all();
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
  // True once at least `count` events have come, false if they did not within kHang.
  bool wait_for_events(std::size_t count) {
    std::unique_lock lock(mu);
    return emitted.wait_for(lock, tarnwick::testing::kHang, [&] { return events.size() >= count; });
  }
  std::mutex mu;
  std::condition_variable emitted;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(CullProgressTest, TheTaskPollsEveryTwoSecondsAndRunsOneWakePassForManyRaises) {
  add_culled_job("a", "2026-01-01T10:00:00Z", 3);
  add_culled_job("b", "2026-01-02T10:00:00Z", 3);
  FakeClock clock;
  Notify wake;
  RecordingHandle handle;
  // Raised three times before the task first waits: they count as one pending wake-up.
  wake.notify_all();
  wake.notify_all();
  wake.notify_all();
  std::jthread task([&](std::stop_token stop) { cull_progress_poller(store_, handle, wake, clock, stop); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  {
    std::lock_guard lock(handle.mu);
    ASSERT_EQ(handle.events.size(), 2U) << "one wake pass, one event per culled job";
    EXPECT_EQ(handle.events[0].first, "cull-progress");
    EXPECT_EQ(to_json_text(handle.events[0].second), R"({"jobId":"b"})");
    EXPECT_EQ(to_json_text(handle.events[1].second), R"({"jobId":"a"})");
  }

  // An advance unlists, before it returns, every wait it makes due, so once the task is listed
  // again after an advance it has run whatever passes that advance woke it for.
  set_counts("a", 2, 1);
  clock.advance(std::chrono::milliseconds(1999));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(handle.size(), 2U) << "not before two seconds";
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  ASSERT_EQ(handle.size(), 3U);
  EXPECT_EQ(to_json_text(handle.events[2].second), R"({"jobId":"a"})");

  // A raise wakes the task without time, so its wait stays listed until it runs. It unlists that
  // wait before the wake pass emits, so once both events are in, the next listing is the wait
  // after the counts pass that follows.
  wake.notify_all();
  ASSERT_TRUE(handle.wait_for_events(5));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(handle.size(), 5U) << "one wake pass for the raise, and a silent counts pass after it";
}

}  // namespace
}  // namespace tarnwick::cull
