// Recording a failed originals request on the stored originals.
#pragma once

#include <string_view>

#include "db/store.h"
#include "originals/answers.h"

namespace tarnwick::originals {

// Records one failure: Missing and Refused mark this original "failed" with the message;
// PlanRequired holds it with the message and upgrade address, or, with `whole_job`, holds every
// "pending" or "uploading" original of the job at once; Retry, SignedOut and ChecksumMismatch
// write nothing. Fails with the store error.
Result<void> hold_originals(db::Store& store, std::string_view job_id, std::string_view key,
                            const OriginalFailure& failure, bool whole_job);

}  // namespace tarnwick::originals
