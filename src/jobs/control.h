// What the user can do to a job once it exists: pause, stop, resume, retry its failed items,
// discard it. They act on the run's control while the run goes, else on the stored job or
// through a new run; the runner and its stages carry the effects out.
#pragma once

#include <string>
#include <string_view>

#include "jobs/registry.h"
#include "util/error.h"

namespace tarnwick::jobs {

inline constexpr std::string_view kNotRunning = "Job is not running";
inline constexpr std::string_view kJustFinishing = "The job is just finishing. Try again in a moment.";
inline constexpr std::string_view kStopBeforeDiscard = "Stop this job before discarding it";
inline constexpr std::string_view kNoLongerUnfinished = "This job is no longer unfinished";

// Removes every occurrence of the id from the queue; gives whether there was one.
bool take_from_queue(const JobsContext& state, std::string_view job_id);

// Sets `paused` on a going run and stores "paused" while the stored status is still "running"
// or "paused" (a final status the runner stored meanwhile stays).
Result<void> pause_job(const JobsContext& state, std::string job_id);

// A queued job leaves the queue and is stored "stopped" (with one "job-progress"); a going run
// is told to stop and its runner stores "stopped" once its stages have stopped.
Result<void> stop_job(const JobsContext& state, platform::AppHandle& handle, std::string job_id);

// A going run: clears `paused`, wakes the stages and stores "running" while the stored status
// is still "running" or "paused". Otherwise (the job taken out of the queue first) a new run
// with the account's current plan.
Result<void> resume_job(const JobsContext& state, platform::AppHandle& handle, std::string job_id);

// A going run: asks its runner for another pass over the failed items (with the plan switches
// of a gallery job), unless it is already finishing. Otherwise (the job taken out of the queue
// first) the failed items are reset now and a new run starts.
Result<void> retry_failed(const JobsContext& state, platform::AppHandle& handle, std::string job_id);

// Marks a job that is not running and not finished "discarded" (taking it out of the queue),
// with its local destinations owing a sweep in the same write (db::discard_job_owing_sweep): a
// store that cannot take both takes neither, and the discard fails with its error. Nothing on the
// destinations is touched here. Against a resume or a start of the same job at the
// same moment exactly one wins: the run, and the discard answers kStopBeforeDiscard, or the
// discard, and the start answers kDiscarded.
Result<void> discard_job(const JobsContext& state, platform::AppHandle& handle, std::string job_id);

}  // namespace tarnwick::jobs
