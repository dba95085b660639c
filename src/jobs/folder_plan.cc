/*
 * Turns a typed job number and name into a cleaned folder name, then looks for clashes among
 * stored rows and on local disks and settles on a free folder name or a free card number.
 * plan_job_folder_blocking runs the whole chain: clean the name, fetch the stored names, choose
 * folder and number, form the card folder's name, and have the store check it last. Nothing is
 * kept between calls, so an answer holds only for the rows and disk entries seen at that moment.
 * The JSON readers build the query for this chain, and to_json writes its answer.
 */
#include "jobs/folder_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <limits>
#include <system_error>

#include "db/cloud_destination.h"
#include "db/job_lists.h"
#include "jobs/name_claims.h"
#include "jobs/record_fields.h"
#include "rename/names.h"
#include "util/text.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Counted in decoded characters, not bytes. A " (2)" that unique_job_folder_name adds comes after
// the cut, so a final name can be longer than this.
constexpr std::size_t kJobFolderChars = 120;
constexpr std::size_t kCardNameChars = 60;

// The first `chars` characters, then trailing white space, trailing full stops and trailing
// white space once more; nothing when only full stops would be left.
std::optional<std::string> cut_name(std::string_view name, std::size_t chars) {
  // Decoding first keeps the cut from splitting a multi-byte UTF-8 sequence.
  std::u32string text = decode_utf8_lossy(name);
  if (text.size() > chars) text.resize(chars);
  auto drop_back = [&text](auto pred) {
    while (!text.empty() && pred(text.back())) text.pop_back();
  };
  // The second white space pass is needed because removing full stops can bare a space: "Shoot ."
  // loses its stop, leaving "Shoot ", and then the space.
  drop_back(is_unicode_white_space);
  drop_back([](char32_t c) { return c == U'.'; });
  drop_back(is_unicode_white_space);
  // ". . x" cut before the x leaves ". ." -> ".." once trimmed: a name that climbs out of the
  // destination root instead of naming a folder in it.
  if (std::ranges::all_of(text, [](char32_t c) { return c == U'.'; })) return std::nullopt;
  // The test above also holds for an empty text, so a name returned here has at least one
  // character that is not a full stop.
  return encode_utf8(text);
}

// Destinations whose folders can be looked at. Cloud strings name no folder on this computer,
// and a relative text would be looked up wherever the program happens to run.
bool is_local_folder(const std::string& destination) {
  // A system call would end the path at an embedded NUL and so examine a different folder than the
  // text names.
  return !has_cloud_prefix(destination) && destination.find('\0') == std::string::npos &&
         fs::path(destination).is_absolute();
}

bool ascii_iequal(std::string_view a, std::string_view b) { return same_folder_name(a, b); }

// "Card 7 Alice" gives 7: the text after the first space is cut at the next one, or kept whole
// when there is none. "Card 7b" gives nothing, and neither does "Card" with two spaces before the
// number, since the digits are then empty. "Card 007" counts as 7.
std::optional<std::uint32_t> card_number_of(std::string_view entry) {
  const std::size_t space = entry.find(' ');
  if (space == std::string_view::npos || !ascii_iequal(entry.substr(0, space), "card")) return std::nullopt;
  std::string_view digits = entry.substr(space + 1);
  digits = digits.substr(0, digits.find(' '));
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number beyond 32 bits, such as 4294967296, makes from_chars report an error, so that entry
  // is ignored rather than wrapped to a small number.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

constexpr std::string_view kNoCardNumberLeft =
    "No card number is left in this job folder. Enter a card number, or choose another job name.";

}  // namespace

std::optional<std::string> job_folder_name(std::string_view job_number, std::string_view job_name) {
  const std::string name = sanitize_name(job_name);
  if (name.empty()) return std::nullopt;
  const std::string number = sanitize_name(job_number);
  auto folder = cut_name(number.empty() ? name : fmt::format("{} {}", number, name), kJobFolderChars);
  if (!folder) return std::nullopt;
  // Tested after the cut, because trimming can itself leave a device name.
  if (is_device_name(*folder)) folder->push_back('_');
  return folder;
}

std::string default_job_folder_name(std::string_view title, std::string_view job_id, Clock::WallTime now) {
  std::string t = sanitize_name(title);
  if (t.empty()) t = "Ingest";
  const std::time_t instant = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // Falls back to the UTC date when the local time cannot be worked out.
  if (::localtime_r(&instant, &local) == nullptr) ::gmtime_r(&instant, &local);
  return fmt::format("{:04}-{:02}-{:02} {} ({})", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, t,
                     job_id.substr(0, 6));
}

std::vector<std::uint32_t> card_numbers_in_folder(const fs::path& folder) {
  std::vector<std::uint32_t> numbers;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return numbers;
  // A failed increment turns the iterator into the end iterator, so an error midway ends the loop
  // and the numbers found so far are returned. Entries of every type count, plain files included.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto n = card_number_of(it->path().filename().native())) numbers.push_back(*n);
  }
  return numbers;
}

bool folder_name_taken(std::string_view candidate, const std::vector<db::FolderNamePair>& used,
                       const std::vector<std::string>& destinations) {
  // Stored rows are asked before any disk, and they count even when their folder is not on the
  // disk.
  if (std::ranges::any_of(used, [&](const auto& row) { return ascii_iequal(row.folder_name, candidate); })) {
    return true;
  }
  const fs::path name{std::string(candidate)};
  return std::ranges::any_of(destinations, [&](const std::string& destination) {
    if (!is_local_folder(destination)) return false;
    // A root that cannot be examined counts as not holding the name. Counting errors as taken
    // would keep the numbering loop in unique_job_folder_name from ever ending on such a disk.
    std::error_code ec;
    // The entry itself, a dangling link included: creating a folder there would fail too.
    return fs::symlink_status(fs::path(destination) / name, ec).type() != fs::file_type::not_found && !ec;
  });
}

std::vector<std::uint32_t> used_card_numbers(const std::vector<std::string>& destinations, std::string_view folder,
                                             const std::vector<db::FolderNamePair>& used) {
  std::vector<std::uint32_t> numbers;
  for (const std::string& destination : destinations) {
    if (!is_local_folder(destination)) continue;
    fs::path job_folder(destination);
    // With no job folder the card folders lie straight in the destination root, so the root itself
    // is scanned.
    if (!folder.empty()) job_folder /= fs::path(std::string(folder));
    auto found = card_numbers_in_folder(job_folder);
    numbers.insert(numbers.end(), found.begin(), found.end());
  }
  // A card with its own name gets a folder without a number in it (see planned_card_folder), so
  // the disk scan can miss its number and only the stored row tells it.
  for (const auto& row : used) {
    if (row.card_number && ascii_iequal(row.folder_name, folder)) numbers.push_back(*row.card_number);
  }
  return numbers;
}

Result<PlannedFolder> unique_job_folder_name(const std::string& name, const std::optional<CardSubfolders>& card,
                                             const std::vector<std::string>& destinations,
                                             const std::vector<db::FolderNamePair>& used) {
  if (!card) {
    if (name.empty() || !folder_name_taken(name, used, destinations)) return PlannedFolder{name, {}, {}};
    // Finite: every taken candidate is a stored row or an entry on a disk.
    for (std::uint64_t k = 2;; ++k) {
      // The search starts at 2 each time and fills gaps: with "Shoot" and "Shoot (3)" taken, the
      // answer is "Shoot (2)".
      std::string candidate = fmt::format("{} ({})", name, k);
      if (!folder_name_taken(candidate, used, destinations)) return PlannedFolder{std::move(candidate), {}, {}};
    }
  }

  std::vector<std::uint32_t> numbers = used_card_numbers(destinations, name, used);
  // Both back() as the highest number and the binary search below rely on this order.
  std::ranges::sort(numbers);
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  // With 1, 2 and 5 used and no number requested, the result is 6, so gaps are not filled. A
  // request for 2 moves up to 3, and a request for 0 is treated as 1.
  std::uint32_t number = 1;
  if (card->number) {
    number = std::max<std::uint32_t>(*card->number, 1);
  } else if (!numbers.empty()) {
    // Staying at the top avoids wrapping to 0; the loop below then finds that number used and
    // fails.
    number = numbers.back() == kTop ? kTop : numbers.back() + 1;
  }
  while (std::ranges::binary_search(numbers, number)) {
    // Nothing above the top of the range: a folder "Card 4294967295" must not make the search
    // wrap around or spin.
    if (number == kTop) return fail(AppError::msg(std::string(kNoCardNumberLeft)));
    ++number;
  }

  // A card name with nothing left after cleaning becomes no name, so the folder falls back to
  // "Card {n}". The number is returned in either case.
  std::optional<std::string> card_name = cut_name(sanitize_name(card->name.value_or("")), kCardNameChars);
  if (card_name && card_name->empty()) card_name.reset();
  return PlannedFolder{name, std::move(card_name), number};
}

std::string planned_card_folder(const PlannedFolder& plan) {
  if (plan.card_name) return *plan.card_name;
  return fmt::format("Card {}", plan.card_number.value_or(0));
}

std::expected<CardSubfolders, std::string> read_card_subfolders(const Json& value) {
  // The indexes used below follow the order of these keys, so the two must change together.
  static constexpr std::array<std::string_view, 2> kKeys{"number", "name"};
  auto fields = record::fields(value, kKeys, "struct CardSubfolders");
  if (!fields) return std::unexpected(fields.error());
  CardSubfolders card;
  auto number = record::nullable((*fields)[0], "number", read_u32);
  if (!number) return std::unexpected(number.error());
  auto name = record::nullable((*fields)[1], "name", read_string);
  if (!name) return std::unexpected(name.error());
  card.number = *number;
  card.name = std::move(*name);
  return card;
}

std::expected<FolderQuery, std::string> read_folder_query(const Json& value) {
  static constexpr std::array<std::string_view, 4> kKeys{"destinations", "jobNumber", "jobName", "cardSubfolders"};
  // Anything but an object is refused before record::fields sees it; read_card_subfolders leaves
  // that decision to record::fields.
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct FolderQuery"));
  auto fields = record::fields(value, kKeys, "struct FolderQuery");
  if (!fields) return std::unexpected(fields.error());
  FolderQuery query;
  auto destinations = record::required((*fields)[0], "destinations", record::string_list);
  if (!destinations) return std::unexpected(destinations.error());
  auto number = record::required((*fields)[1], "jobNumber", read_string);
  if (!number) return std::unexpected(number.error());
  auto name = record::required((*fields)[2], "jobName", read_string);
  if (!name) return std::unexpected(name.error());
  auto card = record::nullable((*fields)[3], "cardSubfolders", read_card_subfolders);
  if (!card) return std::unexpected(card.error());
  query.destinations = std::move(*destinations);
  query.job_number = std::move(*number);
  query.job_name = std::move(*name);
  query.card_subfolders = std::move(*card);
  return query;
}

void to_json(Json& j, const FolderPlan& plan) {
  j = Json::object();
  j["folder"] = plan.folder ? Json(*plan.folder) : Json(nullptr);
  j["cardFolder"] = plan.card_folder ? Json(*plan.card_folder) : Json(nullptr);
  j["cardNumber"] = plan.card_number ? Json(*plan.card_number) : Json(nullptr);
}

Result<FolderPlan> plan_job_folder_blocking(db::Store& store, const FolderQuery& query) {
  const std::optional<std::string> name = job_folder_name(query.job_number, query.job_name);
  // Without a name but with destinations the work goes on with an empty folder name, since card
  // folders can still be numbered in the roots.
  if (!name && query.destinations.empty()) return FolderPlan{};

  // The same stored names the start will count: those of every spelling of these folders.
  auto spellings = jobs::stored_spellings_of(store, query.destinations);
  if (!spellings) return fail(spellings.error());
  auto used = db::folder_names_on_destination(store, *spellings);
  if (!used) return fail(used.error());
  auto plan = unique_job_folder_name(name.value_or(""), query.card_subfolders, query.destinations, *used);
  if (!plan) return fail(plan.error());

  FolderPlan answer{plan->folder, std::nullopt, std::nullopt};
  if (plan->card_number) {
    const std::string card_folder = planned_card_folder(*plan);
    // Only failure matters here and the list itself is dropped. unique_job_folder_name keeps
    // numbers apart but does not compare a card's own name with others, so a card folder already
    // in use is caught by this call.
    if (auto free = db::list_card_folders(store, plan->folder, card_folder, query.destinations); !free) {
      return fail(free.error());
    }
    answer.card_folder = card_folder;
    answer.card_number = plan->card_number;
  }
  return answer;
}

}  // namespace tarnwick
