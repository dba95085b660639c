/*
 * Checks how a job's flags hold a pipeline thread back and let it go: at the pause gate, during a
 * delay, and when choosing whether to take another pass. The gate and delay tests set the flags on
 * a JobControl and hand the call a FakeClock. Where a wait is expected, the call runs on a second
 * thread, and the test goes on only once the clock counts a waiter, so no wake-up or passing of
 * time can come too early.
 */
#include "pipeline/pause_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarnwick::pipeline {
namespace {

using namespace std::chrono_literals;

// Paused alone is left out of the table, as it is the one state that waits.
TEST(PauseGate, AnswersAtOnceUnlessOnlyPaused) {
  struct Case {
    bool paused;
    bool stopped;
    bool closing;  // the program asked its threads to stop
    bool go_on;
  };
  const Case cases[] = {
      {false, false, false, true},
      {false, true, false, false},
      {true, true, false, false},  // stopped wins over paused
      {false, false, true, false},
      {true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.paused << c.stopped << c.closing);
    jobs::JobControl control(1, "/card", std::nullopt);
    control.paused = c.paused;
    control.stopped = c.stopped;
    std::stop_source closing;
    if (c.closing) closing.request_stop();
    FakeClock clock;  // nothing may wait on it: a wait here would block the test for ever
    EXPECT_EQ(wait_while_paused(control, closing.get_token(), clock), c.go_on);
    EXPECT_EQ(pause_gate(control, closing.get_token(), clock), c.go_on);
  }
}

TEST(PauseGate, APausedGateWaitsForResumeOrStop) {
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resume" : "stop");
    jobs::JobControl control(1, "/card", std::nullopt);
    control.paused = true;
    FakeClock clock;
    // Starts as the opposite of the wanted answer, so a result that is never written fails the
    // check.
    bool answer = !resume;
    std::thread stage([&] { answer = wait_while_paused(control, {}, clock); });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // The flag changes first, then the wake-up, as the job commands do.
    if (resume) {
      control.paused = false;
    } else {
      control.stopped = true;
    }
    control.wake.notify_all();
    stage.join();
    EXPECT_EQ(answer, resume);
  }
}

TEST(WaitOrWake, EndsOnTheDelayOrAWakeUpButNotOnAPause) {
  {
    SCOPED_TRACE("a stopped job does not wait");
    jobs::JobControl control(1, "/card", std::nullopt);
    control.stopped = true;
    FakeClock clock;
    // Called on the test's own thread: nobody moves this clock, so a wait here would hang.
    wait_or_wake(1h, control, {}, clock);
    EXPECT_EQ(clock.waiters(), 0u);
  }
  {
    SCOPED_TRACE("a paused job waits the whole delay");
    jobs::JobControl control(1, "/card", std::nullopt);
    control.paused = true;
    FakeClock clock;
    std::thread waiting([&] { wait_or_wake(10s, control, {}, clock); });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(9s);
    // Nine of ten seconds have passed, and neither they nor the pause ended the wait.
    EXPECT_EQ(clock.waiters(), 1u);
    clock.advance(1s);
    waiting.join();
  }
  {
    SCOPED_TRACE("a resume or stop ends the wait early");
    jobs::JobControl control(1, "/card", std::nullopt);
    FakeClock clock;
    std::thread waiting([&] { wait_or_wake(1h, control, {}, clock); });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    control.wake.notify_all();
    waiting.join();
  }
}

TEST(NextPass, TakesARequestedRetryOnceElseFinishes) {
  jobs::JobControl control(1, "/card", std::nullopt);
  const jobs::PlanSwitches plan{true, db::VideoMode::PlanHeld};
  {
    // Both fields change under one lock, so a reader holding it sees the request with its plan.
    std::lock_guard lock(control.next_pass_mutex);
    control.retry_requested = true;
    control.pending_change = plan;
  }
  NextPass first = take_next_pass(control);
  EXPECT_TRUE(first.retry);
  EXPECT_EQ(first.replan, plan);
  EXPECT_FALSE(control.finishing);

  // The first call used the request up, so the same control now finishes.
  NextPass second = take_next_pass(control);
  EXPECT_FALSE(second.retry);
  EXPECT_EQ(second.replan, std::nullopt);
  EXPECT_TRUE(control.finishing);
  EXPECT_FALSE(control.retry_requested);
  EXPECT_EQ(control.pending_change, std::nullopt);
}

}  // namespace
}  // namespace tarnwick::pipeline
