// The front end's lists of jobs: the runs going and the jobs queued, the unfinished jobs nothing
// works on, and the history.
#pragma once

#include <string>
#include <vector>

#include "db/store.h"
#include "jobs/registry.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::jobs {

// The ids of the runs going, then the queued ids in queue order. The two locks are taken one
// after the other, never together.
std::vector<std::string> running_and_queued_job_ids(const JobsContext& state);

// Jobs stored as "running", "paused", "stopped" or "queued" that no run and no queue place
// belongs to, newest first: the jobs the user may resume or discard.
Result<Json> unfinished_jobs(const JobsContext& state);

// Every job not hidden, newest first, with its counts of files, full destinations, the drives
// these are on (folders on one filesystem count once), verified and published files, and failed
// steps (each failed copy, preview, upload, video, cull and original, as the job lists them).
Result<Json> job_history(db::Store& store);

// Takes the job out of the history. Fails with "Stop this job before removing it from history"
// while a run or a queue place holds the job (nothing is written), and with "This job is no
// longer in history" for a missing or already hidden job.
Result<void> hide_job(const JobsContext& state, std::string job_id);

}  // namespace tarnwick::jobs
