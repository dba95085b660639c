#include "util/clock.h"

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/settles.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

using testing::kHang;
using testing::settles;

TEST(FakeClock, TimeStandsStillUntilMoved) {
  FakeClock clock;
  const Clock::WallTime wall = clock.now();
  const Clock::SteadyTime steady = clock.steady_now();
  EXPECT_EQ(wall, Clock::WallTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)));
  EXPECT_EQ(clock.now(), wall);
  EXPECT_EQ(clock.steady_now(), steady);

  clock.advance(90s);
  EXPECT_EQ(clock.now(), wall + 90s);
  EXPECT_EQ(clock.steady_now(), steady + 90s);

  // The user setting the system time moves the wall clock only.
  clock.set_now(wall - 24h);
  EXPECT_EQ(clock.now(), wall - 24h);
  EXPECT_EQ(clock.steady_now(), steady + 90s);

  EXPECT_THROW(clock.advance(-1ns), std::invalid_argument);
  EXPECT_EQ(clock.steady_now(), steady + 90s);
}

TEST(FakeClock, AdvanceWakesExactlyTheSleepersItMakesDue) {
  FakeClock clock;
  std::stop_source rescue;
  std::array<std::future<bool>, 3> sleepers;
  for (int i = 0; i < 3; ++i) {
    sleepers[i] = std::async(std::launch::async, [&clock, &rescue, i] {
      return clock.sleep_for(std::chrono::seconds(i + 1), rescue.get_token());
    });
  }
  ASSERT_TRUE(clock.wait_for_waiters(3));

  // Each step passes one more deadline (1 s, 2 s, 3 s); the rest keep sleeping.
  const std::array<Clock::Duration, 3> steps = {1500ms, 500ms, 1s};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    clock.advance(steps[i]);
    ASSERT_TRUE(settles(sleepers[i], rescue));
    EXPECT_TRUE(sleepers[i].get()) << "a sleep ended by time reports the full time passed";
    EXPECT_EQ(clock.waiters(), static_cast<std::size_t>(2 - i));
  }
}

TEST(FakeClock, WaitWithADeadlineAlreadyReachedDoesNotBlock) {
  FakeClock clock;
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready);
    std::stop_source rescue;
    auto wait = std::async(std::launch::async, [&] {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      return clock.wait_until(lock, cv, clock.steady_now(), rescue.get_token(),
                              [ready] { return ready; });
    });
    ASSERT_TRUE(settles(wait, rescue));
    EXPECT_EQ(wait.get(), ready);
    EXPECT_FALSE(rescue.stop_requested());
  }
}

// A stop must cut a sleep short at once on either clock, whether it comes before the sleep
// starts or while it is under way.
TEST(Clock, StopEndsASleepPromptly) {
  FakeClock fake;
  struct Case {
    const char* name;
    Clock& clock;
    bool stop_first;
  };
  const Case cases[] = {
      {"fake clock, stop while sleeping", fake, false},
      {"fake clock, stop before sleeping", fake, true},
      {"system clock, stop while sleeping", system_clock(), false},
      {"system clock, stop before sleeping", system_clock(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stop_first) stop.request_stop();
    auto sleeper =
        std::async(std::launch::async, [&] { return c.clock.sleep_for(1h, stop.get_token()); });
    if (&c.clock == &fake && !c.stop_first) {
      ASSERT_TRUE(fake.wait_for_waiters(1));
    }
    stop.request_stop();
    ASSERT_EQ(sleeper.wait_for(kHang), std::future_status::ready);
    EXPECT_FALSE(sleeper.get());
  }
  EXPECT_EQ(fake.waiters(), 0u);
}

TEST(SystemClock, ShortSleepAndTimedWaitRunTheirCourse) {
  Clock& clock = system_clock();
  const Clock::SteadyTime start = clock.steady_now();
  EXPECT_TRUE(clock.sleep_for(1ms, {}));
  EXPECT_GE(clock.steady_now() - start, 1ms);

  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const Clock::SteadyTime deadline = clock.deadline_after(1ms);
  EXPECT_FALSE(clock.wait_until(lock, cv, deadline, {}, [] { return false; }));
  EXPECT_GE(clock.steady_now(), deadline);
  EXPECT_TRUE(lock.owns_lock());
}

TEST(Clock, DeadlineAfterSaturatesInsteadOfOverflowing) {
  FakeClock clock;
  EXPECT_EQ(clock.deadline_after(Clock::Duration::max()), Clock::kNever);
  EXPECT_EQ(clock.deadline_after(5s), clock.steady_now() + 5s);
}

// The hard case: whatever ends a wait lands at an arbitrary point relative to a waiter
// checking its predicate and blocking. A lost wake-up leaves the waiter asleep for ever.
// The waiters stay alive across many short rounds and are released together by a barrier
// just before the wait is ended, so the ending lands close to their check-then-block again
// and again; a window of a few instructions is hit within a few hundred rounds.
TEST(FakeClock, NoWakeUpIsLostWhenItRacesTheWaiters) {
  struct Round {
    Clock::SteadyTime deadline = Clock::kNever;
    std::stop_source stop;  // the case's trigger, or the rescue when a wake-up was lost
    std::mutex mu;
    std::condition_variable_any cv;
    bool ready = false;
  };
  struct Case {
    const char* name;
    bool finite_deadline;
    bool expected;
    std::function<void(FakeClock&, Round&)> end_wait;
  };
  const Case cases[] = {
      {"an advance reaches the deadline", true, false,
       [](FakeClock& clock, Round&) { clock.advance(1ms); }},
      {"a notify makes the predicate true", false, true,
       [](FakeClock&, Round& r) {
         {
           std::lock_guard lock(r.mu);
           r.ready = true;
         }
         r.cv.notify_all();
       }},
      {"a stop is requested", false, false, [](FakeClock&, Round& r) { r.stop.request_stop(); }},
  };
  constexpr int kWaiters = 4;
  constexpr int kRounds = 2000;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    std::barrier start(kWaiters + 1);
    std::unique_ptr<Round> round;  // replaced by the main thread while waiters are parked
    bool quit = false;
    std::mutex results_mu;
    std::condition_variable results_cv;
    int finished = 0;
    int unexpected = 0;

    std::vector<std::jthread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
      waiters.emplace_back([&] {
        for (;;) {
          start.arrive_and_wait();  // publishes `round` and `quit`
          if (quit) return;
          Round& r = *round;
          std::unique_lock lock(r.mu);
          const bool result = clock.wait_until(lock, r.cv, r.deadline, r.stop.get_token(),
                                               [&r] { return r.ready; });
          lock.unlock();
          std::lock_guard results_lock(results_mu);
          ++finished;
          if (result != c.expected) ++unexpected;
          results_cv.notify_all();
        }
      });
    }

    for (int i = 0; i < kRounds; ++i) {
      round = std::make_unique<Round>();
      if (c.finite_deadline) round->deadline = clock.steady_now() + 1ms;
      start.arrive_and_wait();
      for (int spin = 0; spin < i % 8; ++spin) std::this_thread::yield();
      c.end_wait(clock, *round);

      std::unique_lock results_lock(results_mu);
      auto all_done = [&] { return finished == kWaiters * (i + 1); };
      if (!results_cv.wait_for(results_lock, kHang, all_done)) {
        ADD_FAILURE() << "lost wake-up in round " << i;
        round->stop.request_stop();
        results_cv.wait(results_lock, all_done);
        break;
      }
    }
    quit = true;
    start.arrive_and_wait();
    waiters.clear();
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(clock.waiters(), 0u);
  }
}

}  // namespace
}  // namespace tarnwick
