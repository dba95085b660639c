// The Lightroom hand-off request: a small JSON file, named after the job, that tells Lightroom's
// side of the hand-off where a job's "Selects" and "Others" folders are. This application only
// writes it; whoever takes the request removes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::handoff {

struct LightroomRequest {
  std::string created_at;  // local RFC 3339 time with its offset
  std::string job_id;
  std::string job_name;
  std::optional<std::string> others;  // none when the job has no Others folder on the drive
  std::string selects;
};

// The request's compact JSON text with the keys createdAt, jobId, jobName, others, selects,
// smartPreviews (true) and version (1), in that order. Fails with "Couldn't write the Lightroom
// request: {}" when a text cannot be written as JSON (it is not UTF-8).
Result<std::string> lightroom_request_text(const LightroomRequest& request);

// Whether a job id can name the request file: not empty, and only ASCII letters, digits, "-"
// and "_".
bool usable_as_request_name(std::string_view job_id);

// Writes the text whole to "<job id>.json.tmp" in the folder, flushes it to the disk, and renames
// it over "<job id>.json", replacing an earlier request of the job. A failure to write gives the
// file error's text; a failed rename removes the temporary file and gives "Couldn't place the
// Lightroom request: {}". The folder must exist.
Result<void> place_lightroom_request(const std::filesystem::path& folder, std::string_view job_id,
                                     std::string_view text);

}  // namespace tarnwick::handoff
