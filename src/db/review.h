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

// Moves each photo of the list from "review" to "pending", one statement each, on one hold of the
// store lock, in list order. Gives the ids whose row this call moved (each at most once, in list
// order). A photo that is not in "review", belongs to another job or does not exist is skipped.
// When a statement fails the moves made so far stay committed; `moved` then holds them and the
// error is returned.
Result<void> approve_review_files(Store& store, std::string_view job_id, const std::vector<std::int64_t>& file_ids,
                                  std::vector<std::int64_t>& moved);

}  // namespace tarnwick::db
