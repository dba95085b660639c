// The store's side of review before upload: the conditional moves of a photo under review, and
// the one look-up the review commands make before they let a job id near a path.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/store.h"
#include "util/error.h"

namespace tarnwick::db {

// Whether a `jobs` row with this id exists. A database error fails the call.
Result<bool> job_exists(Store& store, std::string_view job_id);

// Stores the photo's rotation and straightening (widened to a double) only while its upload
// status is still "review": true when the row was changed, false when the photo is not (or no
// longer) under review, so an edit that lost the race with an approval stores nothing.
Result<bool> set_review_edits(Store& store, std::string_view job_id, std::int64_t file_id, std::uint8_t rotate,
                              float straighten);

// Moves the photo from "review" to "pending": true when this call moved it; false when it is not
// in "review" (any more), belongs to another job or does not exist. The condition makes approval
// idempotent: of two calls approving one photo only the first moves it, so the photo enters the
// publish queue once.
Result<bool> approve_review_file(Store& store, std::string_view job_id, std::int64_t file_id);

}  // namespace tarnwick::db
