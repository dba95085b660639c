/*
 * Refuses a new job's folder names, card number, destinations and roles when they break a rule,
 * and returns at the first failure with the message to show. The functions share no state: most
 * work on their arguments alone, while check_destinations and destination_filesystems also look at
 * the disk. Paths and roles travel as two lists matched by position, so order_destinations moves
 * both together and the role check reads them by the same index. has_cloud_prefix decides
 * throughout whether a text is treated as a cloud folder or a local path.
 */
#include "jobs/destination_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "db/cloud_destination.h"
#include "platform/filesystem_identity.h"
#include "rename/names.h"
#include "util/text.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Counted in UTF-8 bytes after trimming, not in letters: 64 ASCII letters fit, but only 32 letters
// of two bytes each.
constexpr std::size_t kMaxFolderNameBytes = 64;

// Works on code points so that white space of several bytes is trimmed whole. Text that is all
// white space gives an empty string, because the second loop stops at `begin`.
std::u32string trim_white_space(std::u32string text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_unicode_white_space(text[begin])) ++begin;
  std::size_t end = text.size();
  while (end > begin && is_unicode_white_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The canonical form of a local destination text. A relative text would resolve against
// whatever folder the program happens to run in, and a NUL would cut the path short inside
// the system call: neither names a folder the user chose.
std::optional<fs::path> resolve_local(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  const fs::path path(text);
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  // Follows symbolic links and fails when the path does not exist, so two spellings of one folder
  // come out equal and can be compared.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// Whole components: /media/card2 does not lie inside /media/card.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  // The four-iterator form stops at the end of the shorter path. Reaching the end of `folder`
  // means all its components matched, so a folder also counts as lying inside itself.
  auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

constexpr std::string_view kCloudNotSelects =
    "Cloud folders always take the full backup. Selects only is for a local drive or folder.";
constexpr std::string_view kFirstLocalNotSelects =
    "The first local destination holds the working copy. Choose another drive for Selects only.";

}  // namespace

Result<std::string> check_folder_name(std::string_view name) {
  const std::u32string trimmed = trim_white_space(decode_utf8_lossy(name));
  std::string out = encode_utf8(trimmed);
  // The emptiness test must come first: `trimmed.back()` on an empty string is undefined.
  const bool fits = !out.empty() && out.size() <= kMaxFolderNameBytes && out != "." && out != ".." &&
                    trimmed.back() != U'.' && std::ranges::none_of(trimmed, is_unsafe_in_name);
  if (!fits) return fail(AppError::msg(fmt::format("\"{}\" can't be used as a folder name", out)));
  return out;
}

bool same_folder_name(std::string_view a, std::string_view b) {
  // Folds A to Z only, without the locale, so the bytes of accented letters must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

Result<void> check_card_number(const std::optional<CardSubfolders>& card) {
  // The number is unsigned, so the lower bound refuses just 0.
  if (card && card->number && (*card->number < 1 || *card->number > 9999)) {
    return fail(AppError::msg("Card number must be 1\u20139999"));
  }
  return {};
}

Result<void> check_destinations(std::string_view source, const std::vector<std::string>& destinations) {
  std::error_code ec;
  // Resolved like the destinations below, so a destination that is a link into the source is still
  // recognised as inside it.
  const fs::path source_path = fs::canonical(fs::path(std::string(source)), ec);
  if (ec) return fail(AppError::io(fmt::format("Couldn't read {}: {}", source, ec.message())));

  std::vector<CloudDestination> clouds;
  std::vector<fs::path> locals;
  for (const std::string& text : destinations) {
    if (has_cloud_prefix(text)) {
      auto cloud = parse_cloud_destination(text);
      // A folder id with a step up would back the job up somewhere above the folder chosen.
      if (!cloud || !is_plain_folder_id(cloud->folder)) return fail(AppError::msg("Unknown cloud destination"));
      if (std::ranges::find(clouds, *cloud) != clouds.end()) {
        return fail(AppError::msg(
            fmt::format("{} \u00b7 {} is listed twice", provider_display_name(cloud->provider), cloud->label)));
      }
      clouds.push_back(std::move(*cloud));
      continue;
    }
    auto local = resolve_local(text);
    // A relative path, a NUL, a missing folder and a failed lookup all end in this one sentence.
    if (!local) return fail(AppError::msg(fmt::format("Destination not found: {}", text)));
    if (lies_inside(*local, source_path)) {
      return fail(AppError::msg(
          fmt::format("{} is on the source card. Originals are never written back to the card.", text)));
    }
    // Compares resolved paths, so a folder and a link to it count as the same destination.
    if (std::ranges::find(locals, *local) != locals.end()) {
      return fail(AppError::msg(fmt::format("{} is listed twice", text)));
    }
    locals.push_back(std::move(*local));
  }
  return {};
}

// Cloud A, local B, cloud C with the roles Full, Selects become B, A, C with Selects, Full, Full:
// B keeps its role as it moves ahead, and C, which has none, is filled in as Full.
OrderedDestinations order_destinations(const std::vector<std::string>& destinations,
                                       const std::vector<db::DestinationRole>& roles) {
  OrderedDestinations local;
  OrderedDestinations cloud;
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    OrderedDestinations& group = has_cloud_prefix(destinations[i]) ? cloud : local;
    group.paths.push_back(destinations[i]);
    group.roles.push_back(i < roles.size() ? roles[i] : db::DestinationRole::Full);
  }
  local.paths.insert(local.paths.end(), cloud.paths.begin(), cloud.paths.end());
  local.roles.insert(local.roles.end(), cloud.roles.begin(), cloud.roles.end());
  return local;
}

// The cull is tested first, so a request that lacks both the cull and a destination hears about
// the cull.
Result<void> check_select_first(const std::vector<std::string>& ordered, bool cull) {
  if (!cull) return fail(AppError::msg("Select first needs the AI cull: it is how you pick."));
  if (ordered.empty()) return fail(AppError::msg("Add a drive for your selects."));
  if (std::ranges::any_of(ordered, [](const std::string& d) { return has_cloud_prefix(d); })) {
    return fail(AppError::msg(
        "Cloud folders take a full backup. Select first copies your selects to a local drive or folder."));
  }
  return {};
}

Result<void> check_destination_roles(const std::vector<std::string>& ordered,
                                     const std::vector<db::DestinationRole>& roles, bool cull) {
  // Paths beyond the roles count as full backups and need no check; roles beyond the paths are
  // ignored.
  const std::size_t pairs = std::min(ordered.size(), roles.size());
  const auto first_local = std::ranges::find_if(ordered, [](const std::string& d) { return !has_cloud_prefix(d); });
  // With no local destination this equals `ordered.size()`, which the loop's index never reaches.
  const std::size_t first_local_index = static_cast<std::size_t>(first_local - ordered.begin());

  for (std::size_t i = 0; i < pairs; ++i) {
    if (roles[i] != db::DestinationRole::Selects) continue;
    if (has_cloud_prefix(ordered[i])) return fail(AppError::msg(std::string(kCloudNotSelects)));
    if (i == first_local_index) return fail(AppError::msg(std::string(kFirstLocalNotSelects)));
    // With the cull on, a later local drive may take the selects; without it the first such
    // destination decides.
    if (!cull) return fail(AppError::msg("Turn on the AI cull to add a Selects only destination."));
  }
  return {};
}

Result<std::vector<std::optional<std::string>>> destination_filesystems(const std::vector<std::string>& destinations) {
  std::vector<std::optional<std::string>> out;
  for (const std::string& destination : destinations) {
    if (has_cloud_prefix(destination)) {
      // An empty entry keeps the result in step with `destinations`, so position i describes
      // destination i in both.
      out.emplace_back();
      continue;
    }
    auto mark = platform::filesystem_mark(destination);
    if (!mark) {
      return fail(AppError::io(fmt::format("Couldn't read the destination {}: {}", destination, mark.error().text())));
    }
    out.push_back(platform::filesystem_identity(*mark));
  }
  return out;
}

}  // namespace tarnwick
