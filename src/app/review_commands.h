// Commands of the review screen: the photos of a job held back for review, their rotation and
// straightening, their approval, and level suggestions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> review_commands();

// The job's review items: [{"fileId", "name", "previewPath", "basePath", "approved", "rotate",
// "straighten"}] by file id.
Result<Json> review_items(AppState& state, std::string job_id);
// Sets one photo's absolute rotation (quarter turns) and straightening (degrees), renders its
// preview again and answers its refreshed review item.
Result<Json> edit_photo(AppState& state, std::string job_id, std::int64_t file_id, std::uint8_t rotate,
                        double straighten);
// Lets the photos still under review go on to the gallery; answers null.
Result<void> approve_photos(AppState& state, std::string job_id, std::vector<std::int64_t> file_ids);
// [{"fileId", "angle"}] per requested photo, in order: the straightening that levels it, or null.
Result<Json> suggest_level(AppState& state, std::string job_id, std::vector<std::int64_t> file_ids);

}  // namespace tarnwick
