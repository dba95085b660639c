// Whether the search model's files on disk are the ones whose digests were checked. Checking
// reads about 316 MB, so it is done once after the files change and remembered in a marker file
// next to them: each file's digest and the fingerprint (device, inode, size, modification and
// change times) of the bytes that matched it. A file replaced or rewritten since, even at the
// same size and with its old modification time, no longer matches its marker entry and is
// hashed again before it is used.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "models/registry.h"
#include "util/error.h"

namespace tarnwick {

// The marker's name in the model folder.
inline constexpr std::string_view kVerifiedMarker = "verified.json";

// The fingerprints the marker holds for the files of `spec`, in order, when it names every file
// with that entry's digest (which must not be empty) and every file still has that fingerprint.
std::optional<std::vector<models::FileFingerprint>> verified_marker_prints(const std::filesystem::path& model_dir,
                                                                           const models::ModelSpec& spec);
bool verified_marker_matches(const std::filesystem::path& model_dir, const models::ModelSpec& spec);

// Records the files of `spec` as checked: `prints` holds, for each file in order, the
// fingerprint of the bytes whose digest just matched (as check_model_file gives it). Written
// through a temporary file and a rename.
Result<void> write_verified_marker(const std::filesystem::path& model_dir, const models::ModelSpec& spec,
                                   const std::vector<models::FileFingerprint>& prints);

// Drops the marker (a missing one is fine).
void remove_verified_marker(const std::filesystem::path& model_dir);

}  // namespace tarnwick
