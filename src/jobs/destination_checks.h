// The refusals a new job meets before anything is stored: folder names it would create, the
// card number, the destinations it writes to and the roles they play. Each gives the one
// sentence the page shows unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/records.h"
#include "util/error.h"

namespace tarnwick {

// The card subfolder a job's files go into, inside the job folder.
struct CardSubfolders {
  std::optional<std::uint32_t> number;  // nothing: the planner picks the next free one
  std::optional<std::string> name;      // nothing or empty: the folder is "Card {n}"
  bool operator==(const CardSubfolders&) const = default;
};

// The name trimmed of white space at both ends, when it can be one folder on any destination:
// 1 to 64 bytes, not "." or "..", not ending in a full stop, no control character and none of
// < > : " / \ | ? *. Otherwise "\"{trimmed}\" can't be used as a folder name".
Result<std::string> check_folder_name(std::string_view name);

// ASCII letters compared without case, every other byte as it is.
bool same_folder_name(std::string_view a, std::string_view b);

// "Card number must be 1–9999" for a given number outside that range; no record or no number
// passes.
Result<void> check_card_number(const std::optional<CardSubfolders>& card);

// Looks at the disk: the source must resolve (its file error otherwise), every cloud
// destination must parse, carry a plain folder id (is_plain_folder_id) and appear once, every
// local destination must be an absolute path that resolves, lie outside the source, and name a
// folder no earlier destination names.
// The first failing destination decides the sentence.
Result<void> check_destinations(std::string_view source, const std::vector<std::string>& destinations);

// The destinations with their roles, local ones first, each group in the given order. A
// destination without a role entry is a full backup.
struct OrderedDestinations {
  std::vector<std::string> paths;
  std::vector<db::DestinationRole> roles;  // one per path
};
OrderedDestinations order_destinations(const std::vector<std::string>& destinations,
                                       const std::vector<db::DestinationRole>& roles);

// For a job that copies only the selects: needs the cull, a destination, and no cloud folder.
Result<void> check_select_first(const std::vector<std::string>& ordered, bool cull);

// A "Selects only" destination needs the cull, must be local, and must not be the first local
// destination (which holds the working copy the cull reads).
Result<void> check_destination_roles(const std::vector<std::string>& ordered,
                                     const std::vector<db::DestinationRole>& roles, bool cull);

// What a new job records of its destinations, by position: the identity of the filesystem each
// local folder is on (platform::filesystem_identity), nothing for a cloud folder. Each pass checks
// it before it writes there, so the copies of a drive that was removed never land on the disk
// below its mount point. Fails with "Couldn't read the destination <path>: <system text>".
Result<std::vector<std::optional<std::string>>> destination_filesystems(const std::vector<std::string>& destinations);

}  // namespace tarnwick
