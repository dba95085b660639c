// The digest of an original's working copy before it is archived.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.h"

namespace tarnwick::originals {

struct WorkingCopyDigest {
  std::string sha256;  // 64 lower-case hexadecimal digits: what the service checks the archive by
  // Set when a source digest was given and the working copy's XXH3-128 differs from it: the copy
  // on the drive is no longer the file that came off the card.
  bool differs_from_source = false;
};

// Reads the working copy once, in 4 MiB pieces, for its SHA-256 and, when `source_digest` (the
// file's recorded XXH3-128 as 32 lower-case hexadecimal digits) is given, its comparison with
// that digest, byte for byte. Fails with the file error when the copy cannot be opened or read.
// Blocks on the disk: run it where blocking is allowed.
Result<WorkingCopyDigest> hash_working_copy(const std::filesystem::path& working_copy,
                                            const std::optional<std::string>& source_digest);

}  // namespace tarnwick::originals
