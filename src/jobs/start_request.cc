/*
 * Turns the JSON request to start a job into a StartJob and holds the checks for several of its
 * values. read_start_job splits the request into one slot per key, reads the slots by position and
 * gives either a whole StartJob or a single plain message. The functions after it take values
 * already read and answer with an AppError instead. read_start_job calls none of them, so a
 * request that reads well can still carry a preview size, pair mode, folder pair or role that they
 * refuse.
 */
#include "jobs/start_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "jobs/folder_plan.h"
#include "jobs/record_fields.h"

namespace tarnwick {
namespace {

// A failed read carries a bare message, not the AppError that the checks further down return
// through Result.
template <class T>
using Read = std::expected<T, std::string>;

Read<TargetGallery> read_target_gallery(const Json& value) {
  static constexpr std::array<std::string_view, 3> kKeys{"id", "title", "collectionId"};
  auto f = record::fields(value, kKeys, "struct TargetGallery");
  if (!f) return std::unexpected(f.error());
  auto id = record::required((*f)[0], "id", read_string);
  if (!id) return std::unexpected(id.error());
  auto title = record::required((*f)[1], "title", read_string);
  if (!title) return std::unexpected(title.error());
  auto collection = record::nullable((*f)[2], "collectionId", read_string);
  if (!collection) return std::unexpected(collection.error());
  return TargetGallery{std::move(*id), std::move(*title), std::move(*collection)};
}

Read<db::SplitFolders> read_split_folders(const Json& value) {
  static constexpr std::array<std::string_view, 2> kKeys{"raw", "jpeg"};
  auto f = record::fields(value, kKeys, "struct SplitFolders");
  if (!f) return std::unexpected(f.error());
  auto raw = record::required((*f)[0], "raw", read_string);
  if (!raw) return std::unexpected(raw.error());
  auto jpeg = record::required((*f)[1], "jpeg", read_string);
  if (!jpeg) return std::unexpected(jpeg.error());
  return db::SplitFolders{std::move(*raw), std::move(*jpeg)};
}

// The keys in field order; the array form reads its values by these positions.
constexpr std::array<std::string_view, 19> kKeys{
    "source",   "sourceLabel", "destinations", "destinationRoles", "gallery",        "previewLongEdge", "previewQuality",
    "pairMode", "splitFolders", "review",      "filters",          "jobNumber",      "jobName",         "cardSubfolders",
    "queue",    "cull",         "originals",   "rename",           "selectFirst"};

}  // namespace

// Each index into v must match the key's place in kKeys, so a key put in the middle shifts every
// index after it here.
std::expected<StartJob, std::string> read_start_job(const Json& value) {
  auto f = record::fields(value, kKeys, "struct StartJob");
  if (!f) return std::unexpected(f.error());
  const std::vector<const Json*>& v = *f;
  StartJob job;
  // Empty stands for "nothing has failed yet", so a failing read must bring a message that is not
  // empty.
  std::string error;
  // Each read moves its value into the field, or keeps the first message; later reads are
  // skipped once one has failed.
  auto take = [&error](auto read, auto& field) {
    // The read is an argument and has already run by now; what is skipped is storing its value or
    // message. So the message kept belongs to the first failing key in the order of the calls
    // below.
    if (!error.empty()) return;
    if (read) {
      field = std::move(*read);
    } else {
      error = std::move(read.error());
    }
  };
  take(record::required(v[0], kKeys[0], read_string), job.source);
  take(record::required(v[1], kKeys[1], read_string), job.source_label);
  take(record::required(v[2], kKeys[2], record::string_list), job.destinations);
  // The empty list used as the default makes every destination Full in read_destination_roles.
  take(record::defaulted(v[3], kKeys[3], record::string_list, std::vector<std::string>{}), job.destination_roles);
  take(record::nullable(v[4], kKeys[4], read_target_gallery), job.gallery);
  take(record::required(v[5], kKeys[5], read_u32), job.preview_long_edge);
  take(record::required(v[6], kKeys[6], read_u8), job.preview_quality);
  take(record::required(v[7], kKeys[7], read_string), job.pair_mode);
  take(record::nullable(v[8], kKeys[8], read_split_folders), job.split_folders);
  take(record::defaulted(v[9], kKeys[9], read_bool, false), job.review);
  take(record::defaulted(v[10], kKeys[10], deserialize_filters, Filters{}), job.filters);
  take(record::defaulted(v[11], kKeys[11], read_string, std::string()), job.job_number);
  take(record::defaulted(v[12], kKeys[12], read_string, std::string()), job.job_name);
  take(record::nullable(v[13], kKeys[13], read_card_subfolders), job.card_subfolders);
  take(record::defaulted(v[14], kKeys[14], read_bool, false), job.queue);
  take(record::defaulted(v[15], kKeys[15], read_bool, false), job.cull);
  take(record::defaulted(v[16], kKeys[16], read_string, std::string()), job.originals);
  take(record::nullable(v[17], kKeys[17], read_rename), job.rename);
  take(record::defaulted(v[18], kKeys[18], read_bool, false), job.select_first);
  if (!error.empty()) return std::unexpected(std::move(error));
  return job;
}

// Both ends of each range are allowed: 512 and 4096 pass, as do 50 and 95, while 511 or 96 is
// refused.
Result<void> check_preview_size(std::uint32_t long_edge, std::uint8_t quality) {
  if (long_edge < 512 || long_edge > 4096 || quality < 50 || quality > 95) {
    return fail(AppError::msg("Preview size must be 512\u20134096 px and quality 50\u201395"));
  }
  return {};
}

// The match is exact, so "JPEG" or an empty text is an error, not a default.
Result<PairMode> read_pair_mode(std::string_view text) {
  if (text == "jpeg") return PairMode::Jpeg;
  if (text == "raw") return PairMode::Raw;
  if (text == "both") return PairMode::Both;
  return fail(AppError::msg("Unknown RAW+JPEG option"));
}

// The names compared and returned are the ones check_folder_name gives back, so callers should go
// on with the result and not with `folders`. When both names are bad, the RAW one's error is
// reported.
Result<db::SplitFolders> check_split_folders(const db::SplitFolders& folders) {
  auto raw = check_folder_name(folders.raw);
  if (!raw) return fail(raw.error());
  auto jpeg = check_folder_name(folders.jpeg);
  if (!jpeg) return fail(jpeg.error());
  if (same_folder_name(*raw, *jpeg)) return fail(AppError::msg("RAW and JPEG folders need different names"));
  return db::SplitFolders{std::move(*raw), std::move(*jpeg)};
}

// Gives exactly one role per destination, in the same order. Three destinations with the roles
// {"selects"} give Selects, Full, Full; roles beyond the last destination are ignored without
// being checked.
Result<std::vector<db::DestinationRole>> read_destination_roles(const std::vector<std::string>& destinations,
                                                                const std::vector<std::string>& roles) {
  std::vector<db::DestinationRole> out;
  out.reserve(destinations.size());
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    const std::string_view text = i < roles.size() ? std::string_view(roles[i]) : std::string_view();
    if (text.empty() || text == "full") {
      out.push_back(db::DestinationRole::Full);
    } else if (text == "selects") {
      out.push_back(db::DestinationRole::Selects);
    } else {
      return fail(AppError::msg(fmt::format("Unknown destination role: {}", text)));
    }
  }
  return out;
}

}  // namespace tarnwick
