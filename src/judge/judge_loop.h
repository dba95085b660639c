// The background loop that keeps the photos of culled jobs judged: a judge pass whenever the
// judge model is ready, and the judge server stopped once nobody has used it for three minutes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "judge/judge_pass.h"
#include "llama/llama_server.h"
#include "models/registry.h"
#include "util/clock.h"

namespace tarnwick::judge {

// The longest wait between two rounds, counted from when the wait begins.
inline constexpr Clock::Duration kJudgeWakePeriod = std::chrono::seconds(15);
// The server is stopped once its last use lies at least this far back.
inline constexpr Clock::Duration kJudgeIdleLimit = std::chrono::seconds(180);
// How often a wait looks at the models' change signal while it sleeps on the cull's wake-up.
inline constexpr Clock::Duration kJudgeModelsLook = std::chrono::seconds(1);

struct JudgeLoopInput {
  JudgePassInput pass;  // its cull state's `judge_wakeup` also wakes the loop
  std::shared_ptr<LlamaServer> llama;
  std::shared_ptr<models::ModelsState> models;
  // Whether an ingest job runs; asked once before each pass.
  std::function<bool()> any_job_active;
};

// Runs until `stop`: a round at once, then one after each wait. A round runs a judge pass on
// this thread when the judge model is ready (writing "judge: N verdicts in C cycles" when it
// stored some), then stops the judge server when it has been idle for kJudgeIdleLimit. `stop`
// also ends a pass under way. The wait ends on the cull's judge wake-up, a
// change of the models or kJudgeWakePeriod; signals given during a round are not kept. A pass
// that left a job at its cycle limit with photos still to judge (JudgePassResult::more) is
// followed by the next round without a wait. A pass
// that throws is written as "judge: worker crashed: {}" and the loop goes on.
void judge_loop(const JudgeLoopInput& input, const Clock& clock, std::stop_token stop);

}  // namespace tarnwick::judge
