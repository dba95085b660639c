// The one listing of a source (a card's root or a chosen folder): every file with its path
// relative to the source, size and modification time, and the folders that could not be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

struct SourceWalk {
  std::vector<SourceFile> files;        // sorted by rel, bytewise
  std::vector<std::string> unreadable;  // folders (and names) that could not be read, sorted
};

// Lists the source depth-first, skipping housekeeping names, following links without looping,
// taking only regular files and folders. Fails only when the root itself cannot be listed.
Result<SourceWalk> walk_source(const std::filesystem::path& root);

}  // namespace tarnwick
