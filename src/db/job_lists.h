// Queries over many jobs: the unfinished ones, the job folder names used on destinations, and
// the card folder check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "db/store.h"

namespace tarnwick::db {

// Jobs "running", "paused", "stopped" or "queued" (hidden ones included), newest first.
Result<std::vector<UnfinishedJob>> list_unfinished_jobs(Store& store);

// The distinct (folder name, card number) pairs of the jobs stored with each destination text
// (exact match), destination by destination, each pair once.
Result<std::vector<FolderNamePair>> folder_names_on_destination(Store& store,
                                                                const std::vector<std::string>& destinations);

// The card folder already used: "This card folder is already used. Choose another card name,
// or resume the existing job."
inline constexpr std::string_view kCardFolderUsed =
    "This card folder is already used. Choose another card name, or resume the existing job.";

// What the destination disks say about one card folder, gathered without the store lock: for
// each local destination, whether the card folder is taken on disk and its canonical path (for
// matching stored rows that name the same folder by another text).
struct CardFolderDiskFacts {
  struct Destination {
    std::string text;
    bool cloud = false;
    bool taken_on_disk = false;
    std::optional<std::filesystem::path> canonical;
  };
  std::vector<Destination> destinations;
};

// Looks at the disks for the card folder check: fails with kCardFolderUsed when the folder (or
// an entry of that name in any letter case) exists in the job folder of a local destination,
// with a file error when a disk cannot be read. Takes no lock.
Result<CardFolderDiskFacts> look_at_card_folder_on_disks(std::string_view job_folder, std::string_view card_folder,
                                                         const std::vector<std::string>& destinations);

// The database half of the card folder check, on a connection the caller has locked: fails
// with kCardFolderUsed when an earlier job (whatever its status) used the same job folder and
// card folder (Unicode case-insensitively) on the same destination. Canonical paths of stored
// rows are resolved only for rows whose names match.
Result<void> check_card_folder_rows(Connection& conn, std::string_view job_folder, std::string_view card_folder,
                                    const CardFolderDiskFacts& disks);

// The whole card folder check: the disks first, then the stored jobs under the store lock.
Result<void> list_card_folders(Store& store, std::string_view job_folder, std::string_view card_folder,
                               const std::vector<std::string>& destinations);

}  // namespace tarnwick::db
