// Small JPEGs of photos on a card or folder, made once per version of the file and kept in the
// previews folder, where the window's asset door may serve them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "capture/file_kind.h"
#include "util/error.h"

namespace tarnwick {

inline constexpr std::uint32_t kSourceThumbEdge = 320;
inline constexpr std::uint8_t kSourceThumbQuality = 75;

// previews / "source-thumbs".
std::filesystem::path source_thumbs_folder(const std::filesystem::path& previews_dir);

// The file a relative path names on a source: `rel` joined onto `source` (an absolute `rel`
// replaces it). "Not a file on this source" when `rel` has a ".." segment (split at "/" and
// "\") or the joined path does not lie under `source`, compared component by component.
// Touches nothing on disk.
Result<std::filesystem::path> source_file_path(const std::string& source, const std::string& rel);

// The cache key of one version of a file: path text, size and modification time in whole
// seconds (0 before 1970), joined by "|"; and the thumbnail's name, the key's XXH3-64 digest
// as 16 lower-case hexadecimal digits plus ".jpg".
std::string source_thumb_key(const std::filesystem::path& file, std::uint64_t size,
                             std::chrono::system_clock::time_point modified);
std::string source_thumb_name(const std::string& key);

// The thumbnail of `file` in `folder`, made when this version of the file has none yet. The
// thumbnail is written under a temporary name and renamed into place, so a file under a
// thumbnail's name is always whole. Fails with the file's error, "Unsupported format" for a
// file that is not a JPEG, RAW or other decodable image, or the image work's error; no
// thumbnail is written then. Blocking; safe from several threads, also for the same file.
// The bytes come from `read_from` when given (the same file held open beneath its source),
// while `file` still names the thumbnail in the cache.
Result<std::filesystem::path> make_source_thumb(const std::filesystem::path& file, std::optional<FileKind> kind,
                                                const std::filesystem::path& folder,
                                                const std::filesystem::path& read_from = {});

}  // namespace tarnwick
