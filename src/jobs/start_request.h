// The new-job form as the page sends it to `start_job`, and the checks that look at the request
// alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/cloud_provider.h"
#include "db/filters.h"
#include "db/records.h"
#include "jobs/destination_checks.h"
#include "media/photo_decode.h"
#include "rename/rename.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick {

// The gallery a job publishes to; no collection means the gallery's unsorted photos.
struct TargetGallery {
  std::string id;
  std::string title;
  std::optional<std::string> collection_id;
  bool operator==(const TargetGallery&) const = default;
};

struct StartJob {
  std::string source;
  std::string source_label;
  std::vector<std::string> destinations;       // local folder paths or cloud destination strings
  std::vector<std::string> destination_roles;  // by position: "full", "selects" or empty
  std::optional<TargetGallery> gallery;
  std::uint32_t preview_long_edge = 0;
  std::uint8_t preview_quality = 0;
  std::string pair_mode;  // "jpeg", "raw" or "both"
  std::optional<db::SplitFolders> split_folders;
  bool review = false;
  Filters filters;
  std::string job_number;
  std::string job_name;
  std::optional<CardSubfolders> card_subfolders;
  bool queue = false;  // wait for a busy source instead of refusing
  bool cull = false;
  std::string originals;  // "full", "split", "selects"; anything else is off
  std::optional<Rename> rename;
  bool select_first = false;
};

// An object with the keys above in camelCase (others ignored), or an array of the 19 values in
// field order. Missing required fields, wrong types, nulls where none is allowed and numbers
// out of range are refused with the reader's message.
std::expected<StartJob, std::string> read_start_job(const Json& value);

// "Preview size must be 512–4096 px and quality 50–95".
Result<void> check_preview_size(std::uint32_t long_edge, std::uint8_t quality);

// Exactly "jpeg", "raw" or "both"; else "Unknown RAW+JPEG option".
Result<PairMode> read_pair_mode(std::string_view text);

// Both names through check_folder_name, then "RAW and JPEG folders need different names" when
// they are the same folder name. Gives the trimmed names.
Result<db::SplitFolders> check_split_folders(const db::SplitFolders& folders);

// One role per destination, by position: a missing or empty entry is full; anything but "full"
// and "selects" fails with "Unknown destination role: {}".
Result<std::vector<db::DestinationRole>> read_destination_roles(const std::vector<std::string>& destinations,
                                                                const std::vector<std::string>& roles);

}  // namespace tarnwick
