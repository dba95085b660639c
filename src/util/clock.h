// The one door through which the program reads the time, sleeps and waits with a time-out.
//
// Nothing else calls std::chrono::*_clock::now(), std::this_thread::sleep_for or a timed
// condition-variable wait directly. Production code takes a `const Clock&` (usually
// system_clock()); tests hand in a FakeClock and move time by hand, so a five-minute retry
// back-off is checked in microseconds and no test depends on how busy the machine is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tarnwick {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // A deadline that never comes; waits with it end only on the predicate or on stop.
  static constexpr SteadyTime kNever = SteadyTime::max();

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // The wall-clock time, for stamps a person reads (file dates, log lines, "taken at").
  // It may jump when the user changes the system time, so never measure intervals with it.
  // Safe from several threads.
  virtual WallTime now() const = 0;

  // A monotonic time for intervals and deadlines; it never goes backwards.
  // Safe from several threads.
  virtual SteadyTime steady_now() const = 0;

  // Blocks on `cv` until `ready()` holds, `deadline` (on this clock) is reached, or a stop
  // is requested on `stop`, whichever comes first, and returns ready()'s final value.
  //
  // `lock` must own the mutex that guards everything `ready` reads, and whoever makes
  // `ready` true must change that state under the same mutex and then notify `cv`; that is
  // what makes the wake-up impossible to lose. `ready` is always called with `lock` held
  // and may be called any number of times. `lock` is held again on return.
  //
  // A deadline already reached, or a stop already requested, returns at once without
  // blocking. A stop requested while blocked wakes the call promptly.
  //
  // Safe from several threads, including many threads waiting on one cv.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          SteadyTime deadline, std::stop_token stop,
                          const std::function<bool()>& ready) const = 0;

  // wait_until with the deadline `timeout` from now on this clock.
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                Duration timeout, std::stop_token stop, const std::function<bool()>& ready) const;

  // Sleeps for `d` on this clock. Returns true when the whole time passed and false when a
  // stop was requested, before or during the sleep; a stop wakes the sleeper promptly.
  // Stop wins a tie, so `while (clock.sleep_for(period, stop)) { ... }` ends on stop.
  // Safe from several threads.
  bool sleep_for(Duration d, std::stop_token stop) const;

  // steady_now() + d, saturating at kNever rather than overflowing for huge time-outs.
  SteadyTime deadline_after(Duration d) const;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  WallTime now() const override;
  SteadyTime steady_now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  SteadyTime deadline, std::stop_token stop,
                  const std::function<bool()>& ready) const override;
};

// The process-wide SystemClock. It lives as long as the process. Safe from several threads.
Clock& system_clock();

// A clock for tests: time stands still until the test moves it.
//
// advance() wakes every sleeper and timed wait whose deadline it reaches, and only those.
// A wait that is about to block while another thread advances is never missed: the waiter
// registers its deadline under the clock's mutex, checking the current time in the same
// step, so an advance either happened before (the waiter sees the new time and does not
// block) or happens after (it finds the waiter in its list and wakes it).
//
// All members are safe from several threads.
class FakeClock final : public Clock {
 public:
  // Starts with the wall clock at `start` (2024-01-01 00:00:00 UTC by default) and the
  // steady clock at an arbitrary fixed point.
  FakeClock();
  explicit FakeClock(WallTime start);

  WallTime now() const override;
  SteadyTime steady_now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  SteadyTime deadline, std::stop_token stop,
                  const std::function<bool()>& ready) const override;

  // Moves both the wall and the steady clock forward by `d` and wakes the waits it makes
  // due. Throws std::invalid_argument for a negative `d`: steady time never goes back, and
  // a test that tries is wrong.
  void advance(Duration d);

  // Sets the wall clock alone, as when a user changes the system time. Steady deadlines
  // are unaffected, exactly as with the real clocks, so no wait wakes.
  void set_now(WallTime t);

  // How many waits are blocked on this clock and not yet released by an advance. A test
  // uses it to know that a thread has committed to waiting before it moves time.
  std::size_t waiters() const;

  // Blocks, in real time, until at least `count` waits are blocked on this clock. Returns
  // false if that did not happen within `real_limit`, so a broken test fails instead of
  // hanging.
  bool wait_for_waiters(std::size_t count,
                        std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

  // Blocks, in real time, until at least `count` of the blocked waits have a deadline; a wait
  // for kNever does not count. A test uses it to know that a thread idling until it is told
  // something has been told and is now timing a wait. False after `real_limit`, as above.
  bool wait_for_timed_waiters(std::size_t count,
                              std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    SteadyTime deadline;
    std::stop_source* wake;  // requested when the deadline is reached
  };

  // Wakes and unlists every waiter whose deadline has been reached; mu_ must be held.
  void release_due_waiters();

  mutable std::mutex mu_;
  mutable std::condition_variable waiters_changed_;
  WallTime wall_;
  SteadyTime steady_;
  mutable std::vector<Waiter*> waiters_;
};

}  // namespace tarnwick
