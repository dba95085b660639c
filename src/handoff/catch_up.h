// The catch-up pass, run once a little after start-up: every culled job that is not queued,
// paused or running, and whose selects drive disagrees with the job's selection (a select without
// a verified copy there, or a verified copy of a photo that is no longer a select) or, once
// sorted, whose working drive disagrees with its records (a photo not where its record says, one look at the
// drive per photo; or one the last sort could not put in place), or whose sidecar writes were cut
// off or are owed (db::SidecarMark), is sorted again from fresh picks, and its selects mirror is
// started.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>

#include "cull/cull_state.h"
#include "db/store.h"
#include "handoff/handoff.h"
#include "util/clock.h"
#include "util/pool.h"

namespace tarnwick::handoff {

inline constexpr Clock::Duration kCatchUpDelay = std::chrono::seconds(3);

struct CatchUpInputs {
  std::shared_ptr<db::Store> store;
  std::shared_ptr<cull::CullState> cull;
  Handoff handoff;
  std::filesystem::path previews_dir;
  std::shared_ptr<ThreadPool> blocking;  // where each job's re-sort runs; the pass waits for it
};

// One pass over the culled jobs, newest first, one job at a time. Logs, emits and returns
// nothing: a job whose facts cannot be read is skipped, a failed sort is passed over, and an
// unreadable job list ends the pass.
void selects_catch_up_pass(const CatchUpInputs& inputs, std::stop_token stop = {});

// The start-up task: waits 3 s on `clock`, then runs the pass once, unless stopped first.
void culled_jobs_pass(const CatchUpInputs& inputs, const Clock& clock, std::stop_token stop);

}  // namespace tarnwick::handoff
