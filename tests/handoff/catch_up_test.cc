/*
 * Checks which culled jobs a catch-up pass sorts again, in what order, and when the delayed task
 * runs that pass. Most tests fill the store through add_job, hand the pass the recording callbacks
 * from inputs(), and then read asked_ to see what was called. Those callbacks move no photo, so
 * the outcome rests on the rows alone. The timed tests run the task on a thread of its own against
 * clock_, which moves only when told to. The last test leaves the callbacks out and calls the
 * hand-off functions directly.
 */
#include "handoff/catch_up.h"

#include <gtest/gtest.h>

#include <future>

#include "cull/picks.h"
#include "db/jobs.h"
#include "testing/settles.h"
#include "testing/store_fixture.h"

namespace tarnwick::cull {
namespace {

// A hand-off that records what the pass asked of it.
struct Asked {
  // The callbacks lock this because the pass is given a thread pool and, in the timed tests, runs
  // off the test's thread.
  std::mutex mu;
  std::vector<std::string> sorted;
  std::vector<std::string> mirrored;
  std::vector<bool> picks_cached_at_sort;  // whether the job still had cached picks when sorted
};

class CatchUpTest : public tarnwick::testing::StoreTest {
 protected:
  // A culled job with one photo at `place`, a full destination and selects destinations whose
  // copy of the photo has the given statuses; jobs listed later are newer.
  void add_job(const std::string& id, const std::string& status, std::optional<std::string> place,
               std::vector<std::string> selects_copies, bool cull = true) {
    db::NewJob job;
    job.id = id;
    job.source = "/card";
    job.source_label = "EOS";
    job.folder_name = id;
    job.cull = cull;
    job.destinations = {(dir_ / "work").string()};
    job.destination_roles = {db::DestinationRole::Full};
    for (std::size_t i = 0; i < selects_copies.size(); ++i) {
      job.destinations.push_back((dir_ / ("selects" + std::to_string(i))).string());
      job.destination_roles.push_back(db::DestinationRole::Selects);
    }
    ASSERT_TRUE(db::insert_job(*store_, job, {{"IMG_0001.JPG", std::nullopt, 10, FileKind::Jpeg}}));
    // The counter becomes the seconds, so the third job added gets 10:00:02. Padding keeps text
    // order equal to time order, where a bare "10" would sort before "9". A test must stay within
    // 60 jobs for the times to be valid.
    sql("UPDATE jobs SET status = '" + status + "', created_at = '2026-01-01T10:00:" + fmt_two(jobs_++) +
        "Z' WHERE id = '" + id + "'");
    if (place) sql("UPDATE files SET cull_place = '" + *place + "' WHERE job_id = '" + id + "'");
    for (std::size_t i = 0; i < selects_copies.size(); ++i) {
      // Index 0 is the full destination, so selects_copies[0] belongs to dest_idx 1.
      sql("UPDATE copies SET status = '" + selects_copies[i] + "' WHERE job_id = '" + id +
          "' AND dest_idx = " + std::to_string(i + 1));
    }
    // Gives each job a cached entry, so a test can tell whether the pass dropped it or left it
    // alone.
    store_picks(*cull_, id, CullPicks{}, picks_generation(*cull_, id), clock_);
  }

  static std::string fmt_two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

  handoff::CatchUpInputs inputs() {
    handoff::Handoff h;
    h.status = [](const handoff::HandoffJob&) -> Result<handoff::HandoffStatus> {
      ADD_FAILURE() << "the pass does not ask the status";
      return handoff::HandoffStatus{.state = "sorted"};
    };
    h.sort = [this](const handoff::HandoffJob& job) -> Result<handoff::HandoffStatus> {
      std::lock_guard lock(asked_.mu);
      asked_.sorted.push_back(job.job.id);
      // Looked up inside the sort call, since a look after the pass could not tell a drop before
      // the sort from one after it.
      asked_.picks_cached_at_sort.push_back(cached_entry(*cull_, job.job.id).has_value());
      // two_selects has one full and two selects destinations, which makes 3; the other jobs
      // expected here have one of each.
      EXPECT_EQ(job.destinations.size(), job.job.id == "two_selects" ? 3U : 2U) << "every destination";
      // The job is recorded before this failure, so it still shows in the sorted list.
      if (job.job.id == "sort_fails") return fail(AppError::msg("The working drive is gone."));
      return handoff::HandoffStatus{.state = "sorted", .mirror_pending = true};
    };
    h.start_mirror = [this](std::shared_ptr<db::Store>, std::vector<std::string>, db::JobRecord job,
                            std::shared_ptr<CullState>, std::filesystem::path) {
      std::lock_guard lock(asked_.mu);
      asked_.mirrored.push_back(job.id);
    };
    // The callbacks hold this fixture by pointer, so the inputs must not be used after the test
    // ends.
    return handoff::CatchUpInputs{store_, cull_, h, dir_ / "previews", blocking_};
  }

  std::shared_ptr<CullState> cull_ = new_cull_state({}, models::new_models_state("/nowhere"));
  std::shared_ptr<ThreadPool> blocking_ = std::make_shared<ThreadPool>("test-blocking", 2);
  FakeClock clock_;
  Asked asked_;
  int jobs_ = 0;
};

TEST_F(CatchUpTest, OutOfStepJobsThatAreNotActiveAreSortedAgainNewestFirst) {
  // Oldest first here; the pass goes newest first.
  add_job("verified_other", "complete", "others", {"verified"});
  // A photo placed in "selects" whose copy is not verified is out of step, as is one in "others"
  // whose copy is.
  add_job("pending_select", "stopped", "selects", {"pending"});
  add_job("failed_select", "attention", "selects", {"failed"});
  add_job("never_sorted", "discarded", std::nullopt, {"verified"});
  add_job("sort_fails", "complete", "others", {"verified"});
  add_job("in_step", "complete", "selects", {"verified"});
  // A pending copy is right for a photo placed in "others", so nothing needs doing.
  add_job("in_step_other", "complete", "others", {"pending"});
  add_job("no_selects_drive", "complete", "others", {});
  // This job and the next two differ from verified_other only in status, so an active status alone
  // must keep them out.
  add_job("running", "running", "others", {"verified"});
  add_job("paused", "paused", "others", {"verified"});
  add_job("queued", "queued", "others", {"verified"});
  add_job("not_culled", "complete", "others", {"verified"}, false);
  // One destination out of step is enough, and the job is still sorted once, not once per
  // destination.
  add_job("two_selects", "complete", "selects", {"verified", "pending"});

  selects_catch_up_pass(inputs());

  const std::vector<std::string> expected{"two_selects",   "sort_fails",     "never_sorted",
                                          "failed_select", "pending_select", "verified_other"};
  EXPECT_EQ(asked_.sorted, expected) << "one re-sort each, newest first; a failed sort does not stop the pass";
  EXPECT_EQ(asked_.mirrored, expected) << "the mirror starts whatever the sort answered";
  EXPECT_EQ(asked_.picks_cached_at_sort, std::vector<bool>(expected.size(), false))
      << "each job's picks are dropped before its sort";
  for (const std::string id : {"in_step", "in_step_other", "no_selects_drive", "running", "not_culled"}) {
    EXPECT_TRUE(cached_entry(*cull_, id)) << id << " keeps its cached picks";
  }
}

TEST_F(CatchUpTest, AnUnreadableJobListEndsThePassAndAQuestionThatFailsCountsAsInStep) {
  add_job("out_of_step", "complete", "others", {"verified"});
  // Makes reads of the copies fail while the job list still reads. The job is out of step, so with
  // the table in place it would be sorted.
  sql("ALTER TABLE copies RENAME TO copies_away");
  selects_catch_up_pass(inputs());
  EXPECT_TRUE(asked_.sorted.empty()) << "a destination whose copies cannot be read counts as in step";
  sql("ALTER TABLE copies_away RENAME TO copies");

  sql("ALTER TABLE jobs RENAME TO jobs_away");
  selects_catch_up_pass(inputs());
  EXPECT_TRUE(asked_.sorted.empty());
  sql("ALTER TABLE jobs_away RENAME TO jobs");
}

TEST_F(CatchUpTest, TheTaskWaitsThreeSecondsThenPassesOnce) {
  add_job("out_of_step", "complete", "others", {"verified"});
  std::promise<void> finished;
  std::future<void> ended = finished.get_future();
  // The promise is declared before the thread, so it outlives it: the jthread joins when
  // destroyed.
  std::jthread task([this, in = inputs(), &finished](std::stop_token stop) {
    culled_jobs_pass(in, clock_, stop);
    finished.set_value();
  });
  std::stop_source rescue = task.get_stop_source();
  // Advancing before the task waits would move the clock before its three seconds begin, and 2999
  // + 1 ms would then fall short.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(std::chrono::milliseconds(2999));
  // An advance unlists, before it returns, every wait it makes due. A task still listed was not
  // woken; one that was is let finish its pass, so the look below sees what it did.
  if (clock_.waiters() == 0) {
    EXPECT_TRUE(tarnwick::testing::settles(ended, rescue));
  }
  EXPECT_TRUE(asked_.sorted.empty()) << "sorted before its three seconds";
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(tarnwick::testing::settles(ended, rescue));
  EXPECT_EQ(asked_.sorted, std::vector<std::string>{"out_of_step"});
}

TEST_F(CatchUpTest, StoppedBeforeItsTimeTheTaskTouchesNothing) {
  add_job("out_of_step", "complete", "others", {"verified"});
  std::jthread task([this, in = inputs()](std::stop_token stop) { culled_jobs_pass(in, clock_, stop); });
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  task.request_stop();
  // The clock never moves here, so only the stop request can end the wait. Joining first means
  // nothing can be recorded after the check.
  task.join();
  EXPECT_TRUE(asked_.sorted.empty());
}

TEST_F(CatchUpTest, AJobWithoutCullOrWithoutAWorkingDriveIsOffAndNeverSorted) {
  const std::filesystem::path previews = "/nowhere/previews";
  struct Case {
    bool cull;
    std::vector<std::string> destinations;
  };
  // In turn: cull off with a drive, cull on with only a cloud destination, and cull on with no
  // destination.
  for (const Case& c : {Case{false, {"/media/work"}}, Case{true, {"cloud:box:1"}}, Case{true, {}}}) {
    db::JobRecord job;
    job.cull = c.cull;
    const handoff::HandoffJob request{*store_, c.destinations, job, *cull_, previews};
    auto status = handoff::handoff_status(request);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "off");
    EXPECT_FALSE(status->mirror_pending);
    // "off" comes back as a successful answer, not an error, from the sort as well as from the
    // status.
    auto sorted = handoff::sort_into_places(request);
    ASSERT_TRUE(sorted) << sorted.error().text();
    EXPECT_EQ(sorted->state, "off");
  }
}

}  // namespace
}  // namespace tarnwick::cull
