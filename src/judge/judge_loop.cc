#include "judge/judge_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "util/allocator.h"

namespace tarnwick::judge {
namespace {

// Stops the judge server when its last use lies kJudgeIdleLimit or more in the past. A last use
// in the future (a clock that moved under it) counts as now.
void stop_idle_server(LlamaServer& llama, const Clock& clock) {
  const Clock::SteadyTime last = llama_last_use(llama);
  const Clock::SteadyTime now = clock.steady_now();
  const Clock::Duration idle = now > last ? now - last : Clock::Duration::zero();
  if (std::chrono::duration_cast<std::chrono::seconds>(idle) >= kJudgeIdleLimit) stop_llama_server(llama);
}

// Waits for the cull's wake-up, a change of the models or the wake period, whichever comes
// first. Both generations are read here, so a signal given before the wait began is not seen.
void wait_for_work(const JudgeLoopInput& input, const Clock& clock, const std::stop_token& stop) {
  Notify& wakeup = input.pass.cull->judge_wakeup;
  const std::uint64_t wake_seen = wakeup.generation();
  const std::uint64_t models_seen = input.models->changed.generation();
  const Clock::SteadyTime deadline = clock.deadline_after(kJudgeWakePeriod);
  // The wait sleeps on the wake-up, which comes after every culled photo, and looks at the
  // rarer models' signal between slices.
  while (!stop.stop_requested()) {
    const Clock::SteadyTime now = clock.steady_now();
    if (now >= deadline) return;
    const Clock::Duration slice = std::min<Clock::Duration>(kJudgeModelsLook, deadline - now);
    if (wakeup.wait(wake_seen, stop, clock, slice) != wake_seen) return;
    if (input.models->changed.generation() != models_seen) return;
  }
}

}  // namespace

void judge_loop(const JudgeLoopInput& input, const Clock& clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    bool more = false;
    if (models::model_is_ready(*input.models, models::kJudgeModelId)) {
      const bool job_active = input.any_job_active ? input.any_job_active() : false;
      try {
        const JudgePassResult result = judge_pass(input.pass, job_active, stop);
        more = result.more;
        if (result.verdicts > 0) {
          fmt::print(stderr, "judge: {} verdicts in {} {}\n", result.verdicts, result.cycles,
                     result.cycles == 1 ? "cycle" : "cycles");
          // The photos the pass read for the judge leave their buffers free in the heap, which
          // keeps them while the app sits idle after its jobs.
          release_free_memory();
        }
      } catch (const std::exception& e) {
        fmt::print(stderr, "judge: worker crashed: {}\n", e.what());
      } catch (...) {
        fmt::print(stderr, "judge: worker crashed: unknown exception\n");
      }
    }
    stop_idle_server(*input.llama, clock);
    // A job the pass left with photos to judge goes on at once: nothing would wake the wait for
    // it, and the photographer would look at "waiting for the judge" for a whole period.
    if (!more) wait_for_work(input, clock, stop);
  }
}

}  // namespace tarnwick::judge
