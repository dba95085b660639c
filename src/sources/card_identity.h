// What tells the card (or folder) a job was made from from another one found at the same place
// later. Every card of one camera maker mounts under the same label, with the same folders and
// file names: the second body's card, put in the reader in place of the first, looks the same by
// its path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.h"

namespace tarnwick {

struct CardIdentity {
  std::string text;                        // stored with the job, compared as text
  std::optional<std::uint64_t> capacity;   // the volume's size in bytes, when the source is a whole volume
};

// The identity of the source at `path` (links followed):
//  - a whole volume (the source is the root of its mount): its filesystem's identity, the UUID or
//    serial of a card's filesystem (platform::filesystem_identity), which a remount keeps and
//    another card does not share;
//  - a folder inside a volume: the same, and the folder's own inode ("folder:<n>"), so another
//    folder put in its place is not it; but on FAT and exFAT, whose drivers number folders
//    afresh at every mount, the volume alone.
// Fails with the system's words when the source cannot be looked at. Reads the mount table and
// the source's superblock: call it once per pass, not per file. Safe from several threads.
Result<CardIdentity> card_identity(const std::filesystem::path& path);

}  // namespace tarnwick
