// Where a job's files go below each destination root: the job folder made from what the user
// typed, kept apart from folders that earlier jobs or other programs made, and, when the job
// sorts cards into subfolders, the card's number and folder inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "db/store.h"
#include "jobs/destination_checks.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick {

// The job folder of a job number and name: "{number} {name}" (or the name alone) cleaned with
// sanitize_name, cut to 120 characters, trailing white space and full stops removed, and "_"
// appended after a Windows device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9) so the folder can
// be opened on every system. Nothing when the cleaned name is empty, whatever the number, or
// when nothing but full stops would be left (a folder "." or ".." is no folder of its own).
std::optional<std::string> job_folder_name(std::string_view job_number, std::string_view job_name);

// The name of a job with neither job name nor destination: "{local date} {title} ({first six
// digits of the job id})", the title cleaned and "Ingest" when nothing is left of it.
std::string default_job_folder_name(std::string_view title, std::string_view job_id, Clock::WallTime now);

// The numbers of a folder's entries named "Card {n}" or "Card {n} {name}" ("card" in any ASCII
// case, n plain digits within 32 bits). A folder that cannot be read holds none.
std::vector<std::uint32_t> card_numbers_in_folder(const std::filesystem::path& folder);

// Whether a candidate job folder is used: by a stored job on one of the destinations (ASCII
// case ignored) or by any entry of that name in a local destination's root.
bool folder_name_taken(std::string_view candidate, const std::vector<db::FolderNamePair>& used,
                       const std::vector<std::string>& destinations);

// The card numbers already used in the job folder on the destinations, from their entries and
// from the stored jobs; unsorted, possibly repeated.
std::vector<std::uint32_t> used_card_numbers(const std::vector<std::string>& destinations, std::string_view folder,
                                             const std::vector<db::FolderNamePair>& used);

struct PlannedFolder {
  std::string folder;  // empty: files go straight into each destination root
  std::optional<std::string> card_name;
  std::optional<std::uint32_t> card_number;
  bool operator==(const PlannedFolder&) const = default;
};

// Without card subfolders: the name, or "{name} ({k})" with the first free k from 2, when the
// name is taken. With them: the name unchanged (cards of one shoot share it) and the requested
// card number, or the one after the highest used, moved up past used numbers. Fails with a
// sentence when every number from there up to the top of the range is used.
Result<PlannedFolder> unique_job_folder_name(const std::string& name, const std::optional<CardSubfolders>& card,
                                             const std::vector<std::string>& destinations,
                                             const std::vector<db::FolderNamePair>& used);

// The folder a planned card's files go into: its name, else "Card {n}".
std::string planned_card_folder(const PlannedFolder& plan);

// What the new-job page asks while the user types.
struct FolderQuery {
  std::vector<std::string> destinations;
  std::string job_number;
  std::string job_name;
  std::optional<CardSubfolders> card_subfolders;
};
std::expected<FolderQuery, std::string> read_folder_query(const Json& value);
std::expected<CardSubfolders, std::string> read_card_subfolders(const Json& value);

// {"folder", "cardFolder", "cardNumber"}; null where the job has no such folder.
struct FolderPlan {
  std::optional<std::string> folder;
  std::optional<std::string> card_folder;
  std::optional<std::uint32_t> card_number;
  bool operator==(const FolderPlan&) const = default;
};
void to_json(Json& j, const FolderPlan& plan);

// The plan the page shows: reads the stored jobs and the destinations' disks, reserves
// nothing. Fails with the store's or the disk's error, or when the card folder is already used.
Result<FolderPlan> plan_job_folder_blocking(db::Store& store, const FolderQuery& query);

}  // namespace tarnwick
