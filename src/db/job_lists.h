// Queries over many jobs: the unfinished ones, the job folder names used on destinations, and
// the card folder check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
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

// The card folder check, in two halves so that no disk is looked at while the store is locked.
struct CardFolderCheck {
  std::string folder_key;  // the job folder, Unicode lower-cased
  std::string card_key;    // the card folder, Unicode lower-cased
  struct Destination {
    std::string text;
    std::optional<std::filesystem::path> canonical;  // local destinations that resolve
  };
  std::vector<Destination> destinations;
  // Canonical paths of stored destination texts (nothing: it does not resolve, e.g. a drive
  // that is not attached).
  std::unordered_map<std::string, std::optional<std::filesystem::path>> resolved;
};

// Without the store lock: fails with kCardFolderUsed when the card folder (or an entry of that
// name in any letter case) is already in the job folder of a local destination, or with a file
// error when a disk cannot be read; then reads the stored jobs with card numbers under a short
// lock and resolves the paths of those whose names match.
Result<CardFolderCheck> prepare_card_folder_check(Store& store, std::string_view job_folder,
                                                  std::string_view card_folder,
                                                  const std::vector<std::string>& destinations);

// On a connection the caller has locked: fails with kCardFolderUsed when an earlier job
// (whatever its status) used the same job folder and card folder on the same destination. A
// matching row whose path was not resolved beforehand is listed in `unresolved` and the check
// then gives no verdict (resolve them and ask again); with `unresolved` null it is resolved here.
Result<void> check_card_folder_rows(Connection& conn, const CardFolderCheck& check,
                                    std::vector<std::string>* unresolved);

// Resolves stored destination texts into the check, without any lock.
void resolve_destination_paths(CardFolderCheck& check, const std::vector<std::string>& paths);

// The whole check for one planned card folder.
Result<void> list_card_folders(Store& store, std::string_view job_folder, std::string_view card_folder,
                               const std::vector<std::string>& destinations);

}  // namespace tarnwick::db
