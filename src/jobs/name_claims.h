// The names a new job takes on its destinations are claimed one job start at a time. Two starts
// that each read the stored jobs and the disks and then stored their own job could both take the
// same job folder, card folder or file name; each would then fail half its copies, since the
// verified copy never overwrites.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "db/store.h"
#include "jobs/destination_names.h"
#include "util/error.h"

namespace tarnwick::jobs {

// The process-wide lock of name claims: held by a job start from its first reading of the names
// already taken until its job and files are stored. Held across the looks at the destination
// disks and the store calls that naming and storing a job make; never across a network call.
std::mutex& name_claims_lock();

// The paths below each local destination of a new job (keyed by its text as given) that stored
// jobs not discarded still owe a copy to ("pending" or "failed"): a stopped, paused, queued or
// "attention" job can still be resumed or retried and will then write there. A stored
// destination counts when it is the same folder in canonical form; one that does not resolve
// now (a drive not attached) is matched by its text. Fails with the store's error.
Result<HeldTargets> targets_held_by_unfinished_jobs(db::Store& store,
                                                    const std::vector<std::string>& destinations);

// The stored destination texts that name one of these local folders in canonical form (the
// texts themselves included), so stored folder names are found whatever spelling of the path a
// job was given.
Result<std::vector<std::string>> stored_spellings_of(db::Store& store, const std::vector<std::string>& destinations);

}  // namespace tarnwick::jobs
