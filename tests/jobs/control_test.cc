#include "jobs/control.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "db/files.h"
#include "jobs/queue.h"
#include "jobs_fixture.h"

namespace tarnwick::testing {
namespace {

enum class State { Going, Paused, Queued, Stopped, Ended, Unknown };

const char* name_of(State s) {
  static const char* names[] = {"going", "paused", "queued", "stopped", "ended", "unknown"};
  return names[static_cast<int>(s)];
}

class ControlTest : public JobsTest {
 protected:
  // A job in the state, on a card of its own (a queued one waits behind a blocker).
  std::string job_in(State s) {
    const std::string source = card("card" + std::to_string(++cards_));
    if (s == State::Unknown) return "no-such-job";
    const std::string id = add_job({.source = source});
    switch (s) {
      case State::Going: start(id); break;
      case State::Paused:
        start(id);
        EXPECT_TRUE(jobs::pause_job(*state_, id));
        break;
      case State::Queued:
        start(add_job({.source = source}));
        EXPECT_TRUE(jobs::queue_job(*state_, events_, id));
        break;
      case State::Stopped: sql("UPDATE jobs SET status = 'stopped' WHERE id = '" + id + "'"); break;
      case State::Ended:
        start(id);
        runner_.finish(id, "complete");
        EXPECT_TRUE(runner_.wait_ended(id));
        break;
      case State::Unknown: break;
    }
    return id;
  }
  int cards_ = 0;
};

// Every command against a job in every state: its answer, and the stored status once the
// command's effects have settled ("" for no job).
TEST_F(ControlTest, EachCommandInEachState) {
  const std::string kNotRunning(jobs::kNotRunning), kBusy(jobs::kSourceBusy);
  const std::string kStopFirst(jobs::kStopBeforeDiscard), kFinished(jobs::kNoLongerUnfinished);
  const std::string kAnyError = "*";
  struct Case {
    const char* command;
    State state;
    std::string error;  // empty: success
    std::string status;
    int new_runs = 0;  // runs started by the command
  };
  const Case cases[] = {
      {"pause_job", State::Going, "", "paused"},
      {"pause_job", State::Paused, "", "paused"},
      {"pause_job", State::Queued, kNotRunning, "queued"},
      {"pause_job", State::Stopped, kNotRunning, "stopped"},
      {"pause_job", State::Ended, kNotRunning, "complete"},
      {"pause_job", State::Unknown, kNotRunning, ""},
      {"stop_job", State::Going, "", "stopped"},
      {"stop_job", State::Paused, "", "stopped"},
      {"stop_job", State::Queued, "", "stopped"},
      {"stop_job", State::Stopped, kNotRunning, "stopped"},
      {"stop_job", State::Ended, kNotRunning, "complete"},
      {"stop_job", State::Unknown, kNotRunning, ""},
      {"resume_job", State::Going, "", "running"},
      {"resume_job", State::Paused, "", "running"},
      {"resume_job", State::Queued, kBusy, "queued"},
      {"resume_job", State::Stopped, "", "running", 1},
      {"resume_job", State::Ended, "", "running", 1},
      {"resume_job", State::Unknown, kAnyError, ""},
      {"retry_failed", State::Going, "", "running"},
      {"retry_failed", State::Paused, "", "paused"},
      {"retry_failed", State::Queued, kBusy, "queued"},
      {"retry_failed", State::Stopped, "", "running", 1},
      {"retry_failed", State::Ended, "", "running", 1},
      {"retry_failed", State::Unknown, kAnyError, ""},
      {"discard_job", State::Going, kStopFirst, "running"},
      {"discard_job", State::Paused, kStopFirst, "paused"},
      {"discard_job", State::Queued, "", "discarded"},
      {"discard_job", State::Stopped, "", "discarded"},
      {"discard_job", State::Ended, kFinished, "complete"},
      {"discard_job", State::Unknown, kFinished, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " on a " + name_of(c.state) + " job");
    const std::string id = job_in(c.state);
    const int runs = runner_.started(id);
    auto answer = call(c.command, {{"jobId", id}});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(answer->is_null());
    } else {
      ASSERT_FALSE(answer);
      if (c.error != kAnyError) {
        EXPECT_EQ(answer.error(), c.error);
      }
    }
    if (std::string(c.command) == "stop_job" && (c.state == State::Going || c.state == State::Paused)) {
      ASSERT_TRUE(runner_.wait_ended(id));
    }
    if (c.new_runs) {
      ASSERT_TRUE(runner_.wait_started(id, runs + c.new_runs));
    }
    EXPECT_EQ(runner_.started(id), runs + c.new_runs);
    if (!c.status.empty()) {
      EXPECT_EQ(status(id), c.status);
    }
    if (c.state == State::Queued) {
      const bool stays = !c.error.empty();
      const auto waiting = queue();
      EXPECT_EQ(std::count(waiting.begin(), waiting.end(), id), stays ? 1 : 0);
    }
  }
}

TEST_F(ControlTest, StoppingAQueuedJobSendsItsSummary) {
  const std::string id = job_in(State::Queued);
  ASSERT_TRUE(jobs::stop_job(*state_, events_, id));
  EXPECT_TRUE(events_.wait_for("job-progress", [&](const Json& s) {
    return s["jobId"] == id && s["status"] == "stopped" && s["running"] == false;
  }));
}

// The runner stores the final status between the command's look at the run and its write: the
// write must not turn a finished job back into "paused" or "running".
TEST_F(ControlTest, PauseAndResumeNeverOverwriteAFinalStatus) {
  for (const char* command : {"pause_job", "resume_job"}) {
    for (const char* final_status : {"complete", "attention", "stopped"}) {
      SCOPED_TRACE(std::string(command) + " after " + final_status);
      const std::string id = job_in(State::Paused);
      sql("UPDATE jobs SET status = '" + std::string(final_status) + "' WHERE id = '" + id + "'");
      auto answer = call(command, {{"jobId", id}});
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(status(id), final_status);
    }
  }
}

TEST_F(ControlTest, RetryOfAGoingRunIsOneRequestWithTheLatestPlanUnlessItIsFinishing) {
  account_->video_publish = true;
  const std::string id = add_job({.source = card("EOS"), .gallery = true});
  start(id);
  auto control = jobs::job_control(*state_, id);
  account_->plan = jobs::GalleryPlan{true, true};
  ASSERT_TRUE(jobs::retry_failed(*state_, events_, id));
  account_->plan = jobs::GalleryPlan{false, false};
  ASSERT_TRUE(jobs::retry_failed(*state_, events_, id));
  {
    std::lock_guard lock(control->next_pass_mutex);
    EXPECT_TRUE(control->retry_requested);
    EXPECT_EQ(control->pending_change, (jobs::PlanSwitches{false, db::VideoMode::PlanHeld}));
    control->retry_requested = false;
    control->finishing = true;
  }
  auto refused = jobs::retry_failed(*state_, events_, id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), jobs::kJustFinishing);
  std::lock_guard lock(control->next_pass_mutex);
  EXPECT_FALSE(control->retry_requested);
}

TEST_F(ControlTest, RetryAfterTheRunEndedResetsTheFailedItemsAndRunsAgain) {
  const std::string id = job_in(State::Ended);
  sql("UPDATE copies SET status = 'failed', error = 'Input/output error' WHERE job_id = '" + id + "'");
  ASSERT_TRUE(jobs::retry_failed(*state_, events_, id));
  ASSERT_TRUE(runner_.wait_started(id, 2));
  auto copy = db::copy_status(*state_->store, id, 0, 0);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, "pending");
}

}  // namespace
}  // namespace tarnwick::testing
