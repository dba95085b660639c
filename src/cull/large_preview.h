// Large previews for the cull screen's tiles and single-photo viewer: one photo fitted to a long
// edge and turned by its stored rotation, made once and kept in the previews cache under
// previews/{job}/large/{file}_{edge}_r{turns}.jpg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/store.h"
#include "util/error.h"

namespace tarnwick::cull {

inline constexpr std::uint32_t kLargePreviewMinEdge = 320;
inline constexpr std::uint32_t kLargePreviewMaxEdge = 5120;
inline constexpr std::uint8_t kLargePreviewQuality = 85;
inline constexpr std::string_view kUnknownPhoto = "Unknown photo";

// The asked edge held to 320 ... 5120 pixels.
std::uint32_t large_preview_edge(std::uint32_t edge);

// "{file}_{edge}_r{turns}.jpg".
std::string large_preview_name(std::int64_t file_id, std::uint32_t edge, std::uint8_t quarter_turns);

// The path of the photo's large preview at the (clamped) edge and its stored rotation, made first
// when the cache has no such file. The job must exist (its id is checked against the store before
// it names any folder) and the photo must belong to it ("Unknown photo"). The photo is read from
// the working copy, or from the source for a select-first job or one without a local destination.
// The file is written under a temporary name of its own and renamed into place, so concurrent
// requests never share a temporary file and a failed write leaves no file under the cache name.
// Blocking: decodes and encodes the photo on a miss.
Result<std::filesystem::path> large_preview(db::Store& store, const std::filesystem::path& previews_dir,
                                            std::string_view job_id, std::int64_t file_id, std::uint32_t edge);

}  // namespace tarnwick::cull
