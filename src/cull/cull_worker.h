// The cull of one photo: its capture facts, sharpness, faces and embedding measured and saved
// for the picks, and a small thumbnail for the cull page. Blocking; the cull stage and the
// background re-cull call it off the async threads, several photos at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/file_kind.h"
#include "cull/cull_state.h"
#include "db/records.h"
#include "db/store.h"
#include "media/image.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::cull {

// The longest side of the picture the cull measures, and of its thumbnail.
inline constexpr std::uint32_t kCullImageEdge = 1600;
inline constexpr std::uint32_t kCullThumbEdge = 480;
inline constexpr std::uint8_t kCullThumbQuality = 80;
// How long a photo waits for its faces.
inline constexpr Clock::Duration kCullFaceWait = std::chrono::milliseconds(3500);

inline constexpr std::string_view kCannotBeCulled = "This file can't be culled";

// Decodes a photo for culling, its longer side at most 1600 pixels (fitted with Catmull-Rom
// when larger). JPEG and RAW (its largest embedded JPEG) are decoded at a reduced scale where
// the decoder allows; other images whole, their format taken from `name`'s extension (the path
// itself may be a held file's descriptor path). Other kinds fail with kCannotBeCulled.
Result<Image> load_cull_image(const std::filesystem::path& path, FileKind kind);
Result<Image> load_cull_image(const std::filesystem::path& path, FileKind kind, const std::filesystem::path& name);

// previews / job id / "cull" / "{file id}.jpg".
std::filesystem::path cull_thumb_path(const std::filesystem::path& previews_dir, std::string_view job_id,
                                      std::int64_t file_id);

// What one cull did.
struct CullReport {
  bool waiting_model = false;   // no embedding: the cull model was not ready
  bool faces_measured = false;  // a face analysis arrived in time
};

// Culls one photo: decodes it, measures it, writes its thumbnail (under a temporary name, then
// renamed), fills in its face counts when none were stored (or the eyes were undetermined),
// saves its signals, marks the job's picks stale, then adds the embedding when the cull model
// is ready, saves again and marks the picks stale again. Its outcome is stored by the caller,
// with record_cull_outcome. Fails with the decode,
// thumbnail, store or embedding error; nothing is saved when the photo cannot be decoded or its
// thumbnail written.
Result<CullReport> cull_photo(db::Store& store, const db::JobRecord& job, const std::vector<std::string>& destinations,
                              const db::FileRow& file, CullState& state, const std::filesystem::path& previews_dir,
                              const Clock& clock = system_clock());

// Stores a photo's cull outcome (db::set_cull_status), then marks the job's picks stale and
// wakes the judge. In that order: the picks are decided from the photos whose cull is done, and
// the judge starts on a job only once none of its photos is pending; told before the outcome is
// stored, a reader would keep picks without the photo as current, and the judge would find the
// photo pending and sleep until its next wake period. Gives the JPEG halves that a failed RAW
// brought back for the caller to cull in its place (db::set_cull_status); fails with the
// store's error.
Result<std::vector<std::int64_t>> record_cull_outcome(db::Store& store, CullState& state, std::string_view job_id,
                                                      std::int64_t file_id, std::string_view status,
                                                      const std::optional<std::string>& error);

// cull_photo's answer as the cull stage takes it: true when the photo waits for the cull model.
Result<bool> cull_worker(db::Store& store, const db::JobRecord& job, const std::vector<std::string>& destinations,
                         const db::FileRow& file, CullState& state, const std::filesystem::path& previews_dir,
                         const Clock& clock = system_clock());

}  // namespace tarnwick::cull
