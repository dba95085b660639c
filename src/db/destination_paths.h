// Where a job's file lands on a destination: root, job folder, card folder, place folder,
// RAW/JPEG folder, then the file's name. Derived, never stored, so every feature looks for a
// file exactly where it was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/file_kind.h"
#include "db/records.h"
#include "util/error.h"

namespace tarnwick {

// The stored card folder name when there is one (even empty); else "Card {n} {name}" for a
// non-empty card name; else "Card {n}".
std::string card_folder_name(std::uint32_t number, const std::optional<std::string>& card_name,
                             const std::optional<std::string>& fixed_name);

// The file's path on a destination. `name` is the file's dest_rel, else its rel_path; `place`
// is "selects", "others" or "unselected" (capitalised on disk; any other word is used as it is).
// An empty root gives the path relative to a destination. Fails, without touching the disk,
// when a folder name is not one plain name or the file name is not a plain relative path: the
// result could otherwise leave the destination's folder.
Result<std::filesystem::path> destination_file_path(const std::filesystem::path& root, const db::JobRecord& job,
                                                    std::string_view name, std::optional<FileKind> kind,
                                                    std::optional<std::string_view> place);

// A place folder itself ("Selects", "Others"): root, job folder, card folder, folder.
Result<std::filesystem::path> place_folder_path(const std::filesystem::path& root, const db::JobRecord& job,
                                                std::string_view folder);

// The working copy's destination: the lowest index whose path does not begin with "cloud:".
std::optional<std::size_t> working_copy_index(const std::vector<std::string>& destinations);

// The file a photo is read from for its preview and its cull: its copy at the working copy's
// destination (the first local one in destination order, at the photo's destination name and
// cull place); the file on the source when the job selects first, has no destinations, or has
// only cloud folders, which keep no copy that could be read back here.
Result<std::filesystem::path> photo_source_path(const db::JobRecord& job,
                                                const std::vector<std::string>& destinations,
                                                const db::FileRow& file);

}  // namespace tarnwick
