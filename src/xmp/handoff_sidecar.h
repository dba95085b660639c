// Writing the cull result of a job's placed RAW photos into XMP sidecars beside them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cull/photo_pick.h"
#include "db/records.h"
#include "db/store.h"

namespace tarnwick::platform {
class HeldFolder;
}

namespace tarnwick {

// The most a sidecar may hold. A camera's or Lightroom's sidecar holds kilobytes, a heavily
// edited one a few megabytes; one past this is refused rather than read, since merging into it
// holds several copies of its text at once.
inline constexpr std::uint64_t kSidecarLimit = 32'000'000;

// "{subject} is 200 MB, more than the 32 MB a sidecar may be": the reason a photo's sidecar of
// `size` bytes is neither merged nor copied.
std::string sidecar_too_large_text(std::string_view subject, std::uint64_t size);

// The sidecar of a photo: its extension replaced by "xmp" (".xmp" appended when the name has
// no extension), so a RAW file and a JPEG of one stem share one sidecar.
std::filesystem::path sidecar_path(const std::filesystem::path& photo);

// Writes or merges the sidecar of every RAW photo in `files` that has a cull place and a pick,
// on the destination at `destination_root`, held as `root_folder` (each sidecar is written in its
// photo's folder reached from it without following a link or crossing a mount). Each photo's
// failure is appended to `problems` as "{rel_path}: couldn't write its XMP sidecar ({error})"; the
// other photos are still done. Returns once every sidecar written is on the disk (flushed, under
// its name, its folder flushed), never torn under its name at any point; false when a sidecar it
// wrote could not be made so (its flush, rename or folder's flush failed), which is then a
// problem line too.
bool write_handoff_sidecar(db::Store& store, const db::JobRecord& job, const std::vector<db::FileRow>& files,
                           const std::vector<PhotoPick>& picks, const std::filesystem::path& destination_root,
                           const platform::HeldFolder& root_folder, std::vector<std::string>& problems);

}  // namespace tarnwick
