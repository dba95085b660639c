// Notify: "something changed, look again", for any number of watchers.
//
// It carries no data, only a generation number that every notify_all() bumps. A watcher
// reads the generation, looks at the state it cares about, and then waits for the
// generation to move past the one it read. A notify that lands between the look and the
// wait has already bumped the counter, so the wait returns at once instead of sleeping
// through the change, which a bare condition variable would do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/clock.h"

namespace tarnwick {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // The current generation; it starts at 0 and only grows. Read it before looking at the
  // watched state. Safe from several threads and never blocks.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Bumps the generation and wakes every waiter. Whatever the change was must be visible
  // before the call (made under its own lock, or before it in this thread), so a waiter that
  // sees the new generation also sees the change. Safe from several threads; never blocks
  // on waiters.
  void notify_all() {
    {
      std::lock_guard lock(mu_);
      generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    cv_.notify_all();
  }

  // Returns the current generation, at once if it already differs from `seen`; otherwise
  // once notify_all() bumps it, once `timeout` has passed on `clock` (no timeout waits
  // without end), or once a stop is requested on `stop`, whichever comes first. The caller
  // tells which by comparing the result with `seen` and checking `stop`. Safe from several
  // threads.
  std::uint64_t wait(std::uint64_t seen, std::stop_token stop, const Clock& clock,
                     std::optional<Clock::Duration> timeout = std::nullopt) {
    const Clock::SteadyTime deadline = timeout ? clock.deadline_after(*timeout) : Clock::kNever;
    std::unique_lock lock(mu_);
    clock.wait_until(lock, cv_, deadline, std::move(stop),
                     [&] { return generation_.load(std::memory_order_relaxed) != seen; });
    return generation_.load(std::memory_order_relaxed);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Written only under mu_ (so a waiter's check and its sleep are atomic with respect to a
  // bump); atomic so generation() needs no lock.
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tarnwick
