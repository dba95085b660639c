// The job progress snapshot: the one record from which the window learns everything about a
// job, sent as "job-progress" and answered by get_snapshot, and the "job-error" event.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/store.h"
#include "jobs/job_control.h"
#include "util/error.h"
#include "util/clock.h"
#include "util/json.h"

namespace tarnwick::platform {
class AppHandle;
}

namespace tarnwick::jobs {

struct JobsContext;

// The job's JobSummary as JSON. The job's row, its counts, its destinations and the verdicts
// on them (status, backupComplete) come from one consistent read (db::read_job_state); the
// attention items, recent previews and videos are read after it. `control` gives the run's
// flags (all false without one; `paused` also false for a discarded job) and "halting":
// "pausing" or "stopping" while a pause or stop is asked for and a copy still writes (a stop also
// while the run goes), else null; `rates` holds one bytes-per-second figure per destination, by
// index, then the photo-upload rate; missing figures read as 0. `now`, on the run's clock, tells
// how long the read-backs in hand have taken (see secondsLeft). Changes no row; the first summary
// of a job in a run counts its running totals (prepare_progress_totals).
//
// A destination row's "moving" says whether its copies go: the run goes unpaused, and the drive
// neither waits for Retry (a problem of the whole drive) nor has had its stage end. One that
// does not move has no rate and no time left ("bytesPerSec" 0, "secondsLeft" null). The time left
// of one that moves goes by the pace the ticker measured (DestinationPace): the copies still to
// come, one by one as its stage takes them; before a write and a read-back have ended there, by
// the rate.
Result<Json> build_job_summary(db::Store& store, std::string_view job_id, const JobControl* control,
                               std::span<const double> rates,
                               std::optional<Clock::SteadyTime> now = std::nullopt);

// Send "job-progress" with a summary, and "job-error" with {jobId, message}.
void emit_job_progress(platform::AppHandle& handle, const Json& summary);
void emit_job_error(platform::AppHandle& handle, std::string_view job_id, std::string_view message);

// For a job whose run is not going (its ticker reports the others): builds its summary without
// control or rates and sends it. A failure to build sends nothing.
void emit_progress_for_job(const JobsContext& state, platform::AppHandle& handle, std::string_view job_id);

// The command: starts a video follower for the job when it has videos still processing and
// none follows them, then builds the summary on the blocking pool with the registered control.
Result<Json> get_snapshot(const JobsContext& state, platform::AppHandle& handle, std::string job_id);

}  // namespace tarnwick::jobs
