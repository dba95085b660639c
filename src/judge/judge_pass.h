// One run of the photo judge over every culled job: for each job whose cull signals are all in,
// the photos its picks put forward (the keepers and the best of every stack without one) that
// have no verdict from the current judge model are judged, the picks are decided again with the
// verdicts, and this repeats while verdicts keep coming. The sorted folders and the selects
// drive are brought in step when the picks moved, and a job with nothing left to ask about gets
// its cull times stamped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "cull/cull_state.h"
#include "db/cull.h"
#include "db/store.h"
#include "handoff/handoff.h"
#include "judge/judge_worker.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::judge {

// Judging cycles per job and pass; a job that still gets verdicts after them goes on next pass.
inline constexpr int kJudgeCyclesPerPass = 64;

// What a pass works with; the loop hands over the same for every pass.
struct JudgePassInput {
  std::shared_ptr<db::Store> store;
  std::shared_ptr<cull::CullState> cull;
  handoff::Handoff handoff;
  std::filesystem::path previews_dir;
  // Asks the judge about one photo; blocking, called from up to two threads at once.
  JudgePhoto judge;
  const Clock* clock = &system_clock();
  // Called with the job after the pass sorted its folders again. RAW originals archived by their
  // place wait for a sort, and the one the judge makes may be the last the job gets. May be empty.
  std::function<void(const db::JobRecord&)> sorted;
};

struct JudgePassResult {
  std::size_t verdicts = 0;  // verdicts from a reply stored by jobs that ended without an error
  // Judging cycles of every job, those of jobs that ended with an error included: how many times
  // the pass asked the judge, stored and decided the picks again, which is what it costs beside
  // the verdicts.
  std::size_t cycles = 0;
  // A job stopped at kJudgeCyclesPerPass while verdicts still came: its photos the picks put
  // forward wait for the next pass, which need not wait for a wake-up to come.
  bool more = false;
};

// Runs one pass, newest job first; blocks until it is over. With `job_active` (an ingest job ran
// when the pass began) one photo is judged at a time instead of two. Every failure of a job or a
// photo is written to standard error and skipped; a photo the judge could not answer for gets
// its "failed" verdict. `stop` (quitting) ends the pass after the photos being judged, storing
// nothing for those it cut short. Throws only when a worker thread cannot be started or a worker
// threw; the verdicts stored before stay stored.
JudgePassResult judge_pass(const JudgePassInput& input, bool job_active, std::stop_token stop = {});

}  // namespace tarnwick::judge
