#include "jobs/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <latch>
#include <random>
#include <thread>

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
// The last copy to stop stores "paused" for a paused run; a copy of an ended run that was left
// to end on its own (a write that hung) stores nothing over the next run's status.
TEST(CopyMoves, TheLastCopyToStopSaysPausedOnlyWhileItsRunGoes) {
  struct Case {
    const char* what;
    bool paused;
    bool running;
    int stored;
  };
  const Case cases[] = {
      {"a paused run", true, true, 1},
      {"a run going on", false, true, 0},
      {"a run that ended paused", true, false, 0},
  };
  for (const Case& c : cases) {
    jobs::JobControl control(1, "/card", std::nullopt);
    int stored = 0;
    control.store_paused = [&] { ++stored; };
    control.paused.store(c.paused);
    jobs::copy_moves(control);
    jobs::copy_moves(control);
    jobs::copy_stops(control);
    EXPECT_EQ(stored, 0) << c.what << ": another copy still moves";
    control.running.store(c.running);
    jobs::copy_stops(control);
    EXPECT_EQ(stored, c.stored) << c.what;
  }
}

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

// A discarded job never runs again, so only the sweep its discard owes takes away what its
// cut-off copies left on its drives. A store that would not take that mark takes no discard
// either: the command says why, and the job stays as it was until a discard is stored whole.
TEST_F(ControlTest, ADiscardIsStoredOnlyWithTheSweepItOwes) {
  const std::string id = job_in(State::Stopped);
  // Away, so no sweep can reach it and clear the mark before it is read.
  const auto destinations = db::destination_paths(*state_->store, id);
  ASSERT_TRUE(destinations) << destinations.error().text();
  for (const std::string& path : *destinations) std::filesystem::remove_all(path);
  sql("CREATE TRIGGER refuse_sweep BEFORE UPDATE OF sweep_owed ON destinations "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto refused = call("discard_job", {{"jobId", id}});
  ASSERT_FALSE(refused) << "a discard whose sweep is not owed";
  EXPECT_NE(refused.error().find("refused by test"), std::string::npos) << refused.error();
  EXPECT_EQ(status(id), "stopped");

  sql("DROP TRIGGER refuse_sweep");
  auto discarded = call("discard_job", {{"jobId", id}});
  ASSERT_TRUE(discarded) << discarded.error();
  EXPECT_EQ(status(id), "discarded");
  auto owed = db::destinations_owing_sweep(*state_->store);
  ASSERT_TRUE(owed) << owed.error().text();
  EXPECT_EQ(*owed, (std::vector<std::pair<std::string, std::int64_t>>{{id, 0}}));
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

// Resume and discard of one stopped job, sent at the same instant from two threads: exactly one
// is taken, the other answers why not, and the job is then what the winner said: a discarded job
// never runs, a resumed one runs and ends as it is stopped. A resume does more before it
// registers its run than a discard does before it looks, so the discard sets off later by a lead
// that follows the rounds: longer after it won, shorter after it lost, with some jitter. Most
// rounds then meet at the instant the resume registers.
TEST_F(ControlTest, ResumeAndDiscardAtOnceOneWinsAndTheJobIsWhatItSaid) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::microseconds;
  constexpr int kRounds = 300;
  std::mt19937 jitter(7);
  std::uniform_int_distribution<int> spread(-20, 20);
  microseconds lead{0};
  int resumed = 0, discarded = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = job_in(State::Stopped);
    const microseconds wait = std::max(microseconds{0}, lead + microseconds{round == 0 ? 0 : spread(jitter)});
    Result<void> resume, discard;
    Clock::duration resume_took{};
    std::latch go(2);
    std::thread resumer([&] {
      go.arrive_and_wait();
      const auto t0 = Clock::now();
      resume = jobs::resume_job(*state_, events_, id);
      resume_took = Clock::now() - t0;
    });
    std::thread discarder([&] {
      go.arrive_and_wait();
      for (const auto until = Clock::now() + wait; Clock::now() < until;) {
      }
      discard = jobs::discard_job(*state_, events_, id);
    });
    resumer.join();
    discarder.join();

    // A run that was registered either reaches the runner or ends without running.
    auto control = jobs::job_control(*state_, id);
    for (const auto deadline = Clock::now() + kHang;
         control && control->running.load() && runner_.started(id) == 0 && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool ran = runner_.started(id) > 0;
    const std::string seen = status(id);
    if (ran) {
      EXPECT_TRUE(jobs::stop_job(*state_, events_, id));
      EXPECT_TRUE(runner_.wait_ended(id));
    }
    // Lets the run's ticker see that it ended.
    clock_.advance(jobs::kTickPeriod);

    EXPECT_NE(resume.has_value(), discard.has_value()) << "resume and discard were both taken, or neither";
    if (resume && !discard) {
      ++resumed;
      EXPECT_EQ(discard.error().text(), jobs::kStopBeforeDiscard);
      EXPECT_TRUE(ran) << "the resumed job never ran";
      EXPECT_EQ(seen, "running");
      EXPECT_EQ(status(id), "stopped");
    } else if (discard && !resume) {
      ++discarded;
      EXPECT_EQ(resume.error().text(), jobs::kDiscarded);
      EXPECT_FALSE(ran) << "the discarded job ran";
      EXPECT_EQ(status(id), "discarded");
    }
    // The first round, with no lead, shows how long a resume takes to reach its registration.
    if (round == 0) {
      lead = std::chrono::duration_cast<microseconds>(resume_took);
    } else {
      lead += discard && !resume ? microseconds{20} : microseconds{-20};
    }
  }
  // Both sides won rounds: the lead really swept across the instant the two meet.
  EXPECT_GT(resumed, 0);
  EXPECT_GT(discarded, 0);
}

}  // namespace
}  // namespace tarnwick::testing
