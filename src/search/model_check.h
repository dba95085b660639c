// Whether the search model's files on disk are the ones whose digests were checked. Checking
// reads about 316 MB, so it is done once after the files change and remembered in a marker file
// next to them: each file's digest, size and modification time at the moment it matched. A file
// replaced or damaged since (even at the same size) no longer matches its marker entry and is
// hashed again before it is used.
#pragma once

#include <filesystem>

#include "models/registry.h"
#include "util/error.h"

namespace tarnwick {

// The marker's name in the model folder.
inline constexpr std::string_view kVerifiedMarker = "verified.json";

// True when the marker names every file of `spec` with that entry's digest (which must not be
// empty) and the file still has the recorded size and modification time.
bool verified_marker_matches(const std::filesystem::path& model_dir, const models::ModelSpec& spec);

// Records the files of `spec` as they are now; call it only right after their digests matched.
// Written through a temporary file and a rename.
Result<void> write_verified_marker(const std::filesystem::path& model_dir, const models::ModelSpec& spec);

// Drops the marker (a missing one is fine).
void remove_verified_marker(const std::filesystem::path& model_dir);

}  // namespace tarnwick
