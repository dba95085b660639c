// What tells the card (or folder) a job was made from from another one found at the same place
// later. Every card of one camera maker mounts under the same label, with the same folders and
// file names: the second body's card, put in the reader in place of the first, looks the same by
// its path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Where the card (or the folder on it) whose identity is `identity` is mounted now, when it is
// no longer at `path`: a card pulled and put back in comes back at another mount point beside
// the old one when that is still there (a desktop then mounts it as "EOS_DIGITAL1" in the same
// folder). Looks at the mounted volumes (pseudo and network filesystems passed over, as the card
// list does) in the folder of the card's old mount point: for a `whole_volume` the path itself,
// whose new mount must be a whole volume again; for a folder inside a volume each ancestor of
// the path, with the folder at the same place below the new mount point and never its root. Of
// the places whose card_identity is `identity` the one nearest `path` by their common beginning
// wins. Nothing when the card is not there. Reads the mount table and looks at each candidate:
// call it when the card is missing, not per file.
std::optional<std::filesystem::path> find_card_elsewhere(const std::filesystem::path& path, std::string_view identity,
                                                         bool whole_volume);

}  // namespace tarnwick
