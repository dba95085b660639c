// The one listing of a source (a card's root or a chosen folder): every file with its path
// relative to the source, size and modification time, and the folders that could not be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnwick {

using FileTime = std::chrono::system_clock::time_point;

struct SourceFile {
  std::string rel;  // components joined by "/", never empty, never starting with "/"
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
  bool operator==(const SourceFile&) const = default;
};

// An entry of the source that the walk saw and did not take, with the sentence that says why.
struct SkippedEntry {
  std::string rel;
  std::string reason;
  bool operator==(const SkippedEntry&) const = default;
};

// Why a link on the card was not followed: its target lies outside the source, and following
// it would copy, thumbnail and publish a file of the computer as if it were the card's.
inline constexpr std::string_view kLinkToFileOutside = "Links to a file outside the source, so it was not copied";
inline constexpr std::string_view kLinkToFolderOutside = "Links to a folder outside the source, so it was not copied";

// Why nothing in a folder was taken: the folder could not be listed.
inline constexpr std::string_view kFolderUnreadable = "Couldn't be read, so nothing in this folder was copied";

struct SourceWalk {
  // Sorted by rel, bytewise. A rel holds the names' bytes as the file system gives them, valid
  // UTF-8 or not, so that the copy opens and names exactly that file; text for people is made
  // from it where it is shown.
  std::vector<SourceFile> files;
  std::vector<std::string> unreadable;  // folders that could not be listed, sorted
  std::vector<SkippedEntry> skipped;    // links leading outside the source, sorted by rel
};

// Lists the source depth-first, skipping housekeeping names, following links whose target lies
// inside the source without looping, and taking only regular files and folders. Links whose
// target lies outside the source are reported in `skipped`. Fails only when the root itself
// cannot be listed.
Result<SourceWalk> walk_source(const std::filesystem::path& root);

}  // namespace tarnwick
