#include "util/clock.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tarnwick {

bool Clock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                     Duration timeout, std::stop_token stop,
                     const std::function<bool()>& ready) const {
  return wait_until(lock, cv, deadline_after(timeout), std::move(stop), ready);
}

bool Clock::sleep_for(Duration d, std::stop_token stop) const {
  // Nobody else can see this cv, so only the deadline or the stop can end the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  wait_until(lock, cv, deadline_after(d), stop, [] { return false; });
  return !stop.stop_requested();
}

Clock::SteadyTime Clock::deadline_after(Duration d) const {
  const SteadyTime start = steady_now();
  if (d > Duration::zero() && d >= kNever - start) return kNever;
  return start + d;
}

Clock::WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

Clock::SteadyTime SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             SteadyTime deadline, std::stop_token stop,
                             const std::function<bool()>& ready) const {
  // An untimed wait for kNever keeps the far-future time out of the kernel's arithmetic.
  if (deadline == kNever) return cv.wait(lock, std::move(stop), std::cref(ready));
  return cv.wait_until(lock, std::move(stop), deadline, std::cref(ready));
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

namespace {

Clock::WallTime new_year_2024() {
  using namespace std::chrono;
  return Clock::WallTime(sys_days(year(2024) / January / 1));
}

}  // namespace

FakeClock::FakeClock() : FakeClock(new_year_2024()) {}

FakeClock::FakeClock(WallTime start)
    : wall_(start), steady_(SteadyTime(std::chrono::hours(1000))) {}

Clock::WallTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::SteadyTime FakeClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

// How a wait avoids losing a wake-up from advance():
//
// The caller's condition variable can be woken by the caller's own notify, by a stop on
// the caller's token, or by time. The first two are the ordinary condition_variable_any
// contract. For time, each round of waiting makes a private stop_source `wake` and blocks
// on the cv with wake's token; condition_variable_any guarantees that a stop requested on
// that token, even just before the wait begins, ends the wait. The caller's stop is
// forwarded into `wake` by a stop_callback, and advance() requests `wake` for every
// listed waiter whose deadline it reaches. The waiter lists itself and compares its
// deadline with the current time under mu_, the same mutex advance() holds while it moves
// time and walks the list; so either the waiter sees the advanced time and does not
// block, or advance() sees the waiter and wakes it. Unlisting also takes mu_, so
// advance() never touches a `wake` whose owner has returned.
//
// Lock order: the caller's mutex, then mu_, then the cv's internal mutex. advance() takes
// only the last two, and `ready` is never called with mu_ held, so a predicate may read
// this clock.
bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                           SteadyTime deadline, std::stop_token stop,
                           const std::function<bool()>& ready) const {
  for (;;) {
    if (ready()) return true;
    if (stop.stop_requested()) return false;

    std::stop_source wake;
    std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    Waiter self{deadline, &wake};
    bool due;
    {
      std::lock_guard clock_lock(mu_);
      due = steady_ >= deadline;
      if (!due) waiters_.push_back(&self);
    }
    if (due) return ready();
    waiters_changed_.notify_all();

    cv.wait(lock, wake.get_token(), std::cref(ready));

    {
      std::lock_guard clock_lock(mu_);
      // advance() unlists the waiters it releases; only a wake by notify or stop leaves
      // this one listed.
      auto it = std::find(waiters_.begin(), waiters_.end(), &self);
      if (it != waiters_.end()) waiters_.erase(it);
    }
    waiters_changed_.notify_all();
    // Loop: re-check the predicate, the stop and the deadline with `lock` held.
  }
}

void FakeClock::advance(Duration d) {
  if (d < Duration::zero()) throw std::invalid_argument("FakeClock cannot move back in time");
  {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    steady_ += d;
    release_due_waiters();
  }
  waiters_changed_.notify_all();
}

void FakeClock::set_now(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

std::size_t FakeClock::waiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool FakeClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mu_);
  return waiters_changed_.wait_for(lock, real_limit, [&] { return waiters_.size() >= count; });
}

bool FakeClock::wait_for_timed_waiters(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mu_);
  return waiters_changed_.wait_for(lock, real_limit, [&] {
    return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                                  [](const Waiter* w) { return w->deadline != kNever; })) >= count;
  });
}

void FakeClock::release_due_waiters() {
  auto due = [this](const Waiter* w) { return w->deadline <= steady_; };
  for (Waiter* w : waiters_) {
    // Runs the cv's own stop callback, which only notifies the cv; nothing in it takes mu_.
    if (due(w)) w->wake->request_stop();
  }
  std::erase_if(waiters_, due);
}

}  // namespace tarnwick
