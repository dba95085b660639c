/*
 * Turns a job's stop, pause and retry flags into decisions for its workers, who sleep on the
 * control's wake between looks.
 */
#include "pipeline/pause_gate.h"

#include <mutex>
#include <utility>

namespace tarnwick::pipeline {

bool wait_while_paused(jobs::JobControl& control, std::stop_token stop, const Clock& clock) {
  for (;;) {
    // Read afresh each round: a wake that leaves `paused` set sends the loop back to wait for the
    // next one.
    const auto seen = control.wake.generation();
    if (control.stopped.load() || stop.stop_requested()) return false;
    if (!control.paused.load()) return true;
    control.wake.wait(seen, stop, clock);
  }
}

bool pause_gate(jobs::JobControl& control, std::stop_token stop, const Clock& clock) {
  return wait_while_paused(control, std::move(stop), clock);
}

void wait_or_wake(Clock::Duration delay, jobs::JobControl& control, std::stop_token stop, const Clock& clock) {
  const auto seen = control.wake.generation();
  if (control.stopped.load() || stop.stop_requested()) return;
  // No loop here, so a wake for another reason also cuts the delay short.
  control.wake.wait(seen, std::move(stop), clock, delay);
}

NextPass take_next_pass(jobs::JobControl& control) {
  std::lock_guard lock(control.next_pass_mutex);
  NextPass next;
  if (control.retry_requested) {
    control.retry_requested = false;
    next.retry = true;
    // Emptied as it is taken, so a later retry doesn't repeat this re-plan.
    next.replan = std::exchange(control.pending_change, std::nullopt);
  } else {
    control.finishing = true;
  }
  return next;
}

}  // namespace tarnwick::pipeline
