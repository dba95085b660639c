// The two originals calls that stand on their own: fresh part addresses for an upload in
// progress, and moving an archived original to a new archive path. Each records its own failures
// on the original before it returns, so the caller only decides whether to go on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.h"
#include "gallery/gallery_access.h"
#include "originals/messages.h"

namespace tarnwick::originals {

// Which original of which job a call is about.
struct OriginalRef {
  std::string_view job_id;
  std::string_view gallery_id;
  std::string_view key;  // the original's key in `originals`
};

// A JSON request to an originals endpoint as the signed-in user (bearer token, never redirected).
http::Request original_request(std::string method, std::string url, std::string body, std::string_view token);

// The number of parts of `size` bytes in parts of `part_size` (rounded up); 0 for a part size of 0.
std::uint64_t part_count(std::uint64_t size, std::uint64_t part_size);

// The lowest part number from 1 to the part count without a stored part; when every part is
// stored, or there are none, the part count but at least 1. `stored` is ascending.
std::int64_t first_missing_part(std::uint64_t size, std::uint64_t part_size,
                                const std::vector<db::UploadedPart>& stored);

// Asks the service for fresh addresses from the first missing part on. The list exactly as the
// service sent it (empty is a list), or none: when the stored parts cannot be read (nothing is
// sent), when no answer came or the answer was Retry, SignedOut or ChecksumMismatch (nothing is
// written), or when it was PlanRequired, Missing or Refused (recorded on this original only;
// a store error while recording is dropped).
std::optional<std::vector<UploadPart>> fetch_original_parts(db::Store& store, const gallery::GalleryAccess& access,
                                                            const OriginalRef& original, std::string_view original_id,
                                                            std::uint64_t size, std::uint64_t part_size);

// Moves an archived original: with no original id nothing is sent; a 2xx stores the new path
// (its body is not read); no answer leaves the old path for a later pass; PlanRequired, Missing
// and Refused are recorded on this original. Store errors are dropped: a later pass asks again.
void update_original_path(db::Store& store, const gallery::GalleryAccess& access, const OriginalRef& original,
                          std::string_view archive_path, const std::optional<std::string>& original_id);

}  // namespace tarnwick::originals
