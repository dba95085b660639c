// Checking a minisign signature of an update package in process, against the update-signing
// public key built into the application.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::updater {

// Verifies `signature` (the text of a .minisig file, or that text in base64 as a release feed
// carries it) over `package` with `public_key` (a minisign public-key file, its base64 text, or
// its key line alone). Both the prehashed ("ED", BLAKE2b-512 of the package) and the legacy
// ("Ed", the package itself) signatures are accepted. The key ids of signature and key must
// match, and the global signature over the signature and its trusted comment must hold.
//
// The trusted comment must name the version it was signed for as one field "version:<version>"
// (fields are separated by tabs or spaces, as in "timestamp:1797566920\tversion:1.2.3"), and that
// version must be `version`: a correctly signed package of another release is refused, so an old
// package cannot be passed off as a new one. Fails with a lower-case phrase saying what was wrong.
Result<void> verify_minisign(std::string_view package, std::string_view signature, std::string_view public_key,
                             std::string_view version);

// The same check over the package file at `package`, read in pieces through one descriptor: a
// prehashed signature never needs the package in memory. A legacy one signs the bytes themselves,
// which are then read whole, up to `legacy_limit` bytes (a larger package is refused).
Result<void> verify_minisign_file(const std::filesystem::path& package, std::string_view signature,
                                  std::string_view public_key, std::string_view version, std::uint64_t legacy_limit);

}  // namespace tarnwick::updater
