// Job records: the job rows of ingest.db.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/store.h"

namespace tarnwick::db {

// Sets the job's status word. A job id that matches no row is not an error.
Result<void> set_job_status(Store& store, std::string_view job_id, std::string_view status);

// Ids of the jobs a previous run left "running", "paused" or "queued": the process that drove
// them is gone, so start-up marks them "stopped" before anything else can see them.
Result<std::vector<std::string>> interrupted_job_ids(Store& store);

}  // namespace tarnwick::db
