// How the stages of a running job read its control: the pause gate each stage passes before it
// takes its next item, the interruptible wait between retries, and the runner's half of the
// "next pass" hand-over (the retry command holds the other half).
//
// Every wait here registers on the control's `wake` before it reads a flag, so a resume or a
// stop that lands between the read and the wait ends the wait instead of being slept through.
// Nothing here holds a lock while it waits.
#pragma once

#include <optional>
#include <stop_token>

#include "jobs/job_control.h"
#include "util/clock.h"

namespace tarnwick::pipeline {

// The pause gate. True: take the next item. False: the job was stopped (or `stop` was
// requested: the program is closing), take no new item. While the job is paused it waits until
// a resume or a stop fires `wake`. Stopped wins over paused. Safe from any number of threads.
bool wait_while_paused(jobs::JobControl& control, std::stop_token stop = {}, const Clock& clock = system_clock());

// The same gate under the name the cloud stage and the cloud uploads use; the same answer.
bool pause_gate(jobs::JobControl& control, std::stop_token stop = {}, const Clock& clock = system_clock());

// Waits `delay` on `clock`, returning early when `wake` fires (a resume, a stop, a failing
// stage) or `stop` is requested; returns at once when the job is already stopped. A pause does
// not shorten the wait. Reports nothing: the caller passes the gate again before going on.
void wait_or_wake(Clock::Duration delay, jobs::JobControl& control, std::stop_token stop = {},
                  const Clock& clock = system_clock());

// What the runner does after a pass, decided under "next pass".
struct NextPass {
  bool retry = false;                        // run another pass over the reset failed items
  std::optional<jobs::PlanSwitches> replan;  // with a retry only: re-plan the gallery items first
};

// The runner's half of the hand-over. A retry asked for during the pass is taken (and cleared,
// with its re-plan); otherwise `finishing` is set in the same hold of the lock, so a retry
// arriving later is refused by the command instead of waiting for a pass that never comes.
NextPass take_next_pass(jobs::JobControl& control);

}  // namespace tarnwick::pipeline
