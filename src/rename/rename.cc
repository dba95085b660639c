#include "rename/rename.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "rename/names.h"
#include "util/path_names.h"
#include "util/text.h"

namespace tarnwick {
namespace {

template <class T>
using Read = std::expected<T, std::string>;

// ---- Reading ------------------------------------------------------------------------------

constexpr std::array<Word<RenamePartKind>, 6> kKinds{{{"text", RenamePartKind::Text},
                                                      {"name", RenamePartKind::Name},
                                                      {"sequence", RenamePartKind::Sequence},
                                                      {"date", RenamePartKind::Date},
                                                      {"original", RenamePartKind::Original},
                                                      {"number", RenamePartKind::Number}}};
constexpr std::array<Word<DateFormat>, 2> kFormats{{{"compact", DateFormat::Compact}, {"dashed", DateFormat::Dashed}}};

std::string too_long(std::size_t length) {
  return fmt::format("invalid length {}, expected fewer elements in array", length);
}

// The one further field of a part kind, if it has one, and the name its messages use.
struct VariantField {
  std::string_view key;
  std::string_view type_name;
};
std::optional<VariantField> variant_field(RenamePartKind kind) {
  switch (kind) {
    case RenamePartKind::Text: return VariantField{"value", "struct variant Part::Text"};
    case RenamePartKind::Sequence: return VariantField{"digits", "struct variant Part::Sequence"};
    case RenamePartKind::Date: return VariantField{"format", "struct variant Part::Date"};
    default: return std::nullopt;
  }
}

Read<void> read_variant_field(RenamePart& part, const Json& v) {
  switch (part.kind) {
    case RenamePartKind::Text: {
      auto value = read_string(v);
      if (!value) return std::unexpected(value.error());
      part.value = std::move(*value);
      return {};
    }
    case RenamePartKind::Sequence: {
      auto digits = read_u8(v);
      if (!digits) return std::unexpected(digits.error());
      part.digits = *digits;
      return {};
    }
    case RenamePartKind::Date: {
      auto format = read_word(v, kFormats);
      if (!format) return std::unexpected(format.error());
      part.format = *format;
      return {};
    }
    default: return {};
  }
}

// A part is an object tagged by `kind`, wherever that key stands; the array form takes the kind
// first and the kind's field after it.
Read<RenamePart> read_part(const Json& v) {
  const bool object = v.is_object();
  if (!object && !v.is_array()) return std::unexpected(invalid_type(v, "internally tagged enum Part"));
  const Json* tag = nullptr;
  if (object) {
    auto it = v.find("kind");
    if (it != v.end()) tag = &*it;
  } else if (!v.empty()) {
    tag = &v[0];
  }
  if (tag == nullptr) return std::unexpected("missing field `kind`");
  auto kind = read_word(*tag, kKinds);
  if (!kind) return std::unexpected(kind.error());

  RenamePart part;
  part.kind = *kind;
  const auto field = variant_field(part.kind);
  if (object) {
    if (!field) return part;  // a kind without a field ignores every other key
    auto it = v.find(field->key);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", field->key));
    if (auto r = read_variant_field(part, *it); !r) return std::unexpected(r.error());
    return part;
  }
  const std::size_t given = v.size() - 1;
  const std::size_t wanted = field ? 1 : 0;
  if (given < wanted) {
    return std::unexpected(fmt::format("invalid length 0, expected {} with 1 element", field->type_name));
  }
  if (field) {
    if (auto r = read_variant_field(part, v[1]); !r) return std::unexpected(r.error());
  }
  if (given > wanted) return std::unexpected(too_long(given));
  return part;
}

Read<std::vector<RenamePart>> read_parts(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<RenamePart> parts;
  parts.reserve(v.size());
  for (const auto& item : v) {
    auto part = read_part(item);
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
  }
  return parts;
}

// Reads one of the template's three fields; positions in the array form follow this order.
constexpr std::array<std::string_view, 3> kRenameKeys{"parts", "name", "start"};

Read<void> read_rename_field(Rename& rename, std::string_view key, const Json& v) {
  if (key == "parts") {
    auto parts = read_parts(v);
    if (!parts) return std::unexpected(parts.error());
    rename.parts = std::move(*parts);
  } else if (key == "name") {
    auto name = read_string(v);
    if (!name) return std::unexpected(name.error());
    rename.name = std::move(*name);
  } else if (key == "start") {
    auto start = read_u32(v);
    if (!start) return std::unexpected(start.error());
    rename.start = *start;
  }
  return {};
}

// ---- Names ----------------------------------------------------------------------------------

// In place: GCC 12 misreads the inlined move of a returned u32string as an overrun and warns.
void trim_end(std::u32string& text) {
  while (!text.empty() && is_unicode_white_space(text.back())) text.pop_back();
}

std::u32string trim_both(std::u32string text) {
  trim_end(text);
  const auto begin = std::ranges::find_if_not(text, is_unicode_white_space);
  return std::u32string(begin, text.end());
}

// A relative path cut into what naming needs: its folder, stem and extension.
struct SplitPath {
  std::string_view folder;
  std::string_view stem;
  std::optional<std::string_view> extension;  // none when the stem is the whole file name
};

SplitPath split_path(std::string_view rel_path) {
  SplitPath p;
  std::string_view file = rel_path;
  if (auto slash = rel_path.rfind('/'); slash != std::string_view::npos) {
    p.folder = rel_path.substr(0, slash);
    file = rel_path.substr(slash + 1);
  }
  const auto dot = file.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".hidden" keeps its whole name.
  if (dot == std::string_view::npos || dot == 0) {
    p.stem = file;
  } else {
    p.stem = file.substr(0, dot);
    p.extension = file.substr(dot + 1);
  }
  return p;
}

std::string trailing_digits(std::string_view stem) {
  std::size_t begin = stem.size();
  while (begin > 0 && stem[begin - 1] >= '0' && stem[begin - 1] <= '9') --begin;
  return std::string(stem.substr(begin));
}

// Wall-clock seconds are civil time counted as if UTC, so whole days of 86,400 seconds give the
// camera's calendar date.
std::string date_text(std::optional<std::int64_t> at, DateFormat format) {
  if (!at) return "undated";
  using namespace std::chrono;
  std::int64_t day = *at / 86400;
  if (*at % 86400 < 0) --day;
  static const std::int64_t first = sys_days(year::min() / January / 1).time_since_epoch().count();
  static const std::int64_t last = sys_days(year::max() / December / 31).time_since_epoch().count();
  if (day < first || day > last) return "undated";
  const year_month_day ymd{sys_days(days(day))};
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month());
  const unsigned d = static_cast<unsigned>(ymd.day());
  // Four digits at least, the sign counted in the width for years before year 0.
  const std::string year_text = y < 0 ? fmt::format("{:05}", y) : fmt::format("{:04}", y);
  return format == DateFormat::Dashed ? fmt::format("{}-{:02}-{:02}", year_text, m, d)
                                      : fmt::format("{}{:02}{:02}", year_text, m, d);
}

constexpr std::size_t kMaxNameChars = 150;

// Cut by characters, never bytes, so a multi-byte character is never split; the cut may expose
// white space that would look like a typo at the end of the name.
std::string cut_name(std::string name) {
  std::u32string text = decode_utf8_lossy(name);
  if (text.size() <= kMaxNameChars) return name;
  text.resize(kMaxNameChars);
  trim_end(text);
  return encode_utf8(text);
}

struct NamingGroup {
  std::vector<std::size_t> files;  // positions in the file list, in list order
  bool has_kind = false;
  std::optional<std::int64_t> time;
  std::string sort_name;
};

struct PlanContext {
  const Rename& rename;
  std::string trimmed_name;
};

std::string render(const PlanContext& ctx, const SplitPath& rep, std::uint32_t number,
                   std::optional<std::int64_t> time) {
  std::string out;
  for (const RenamePart& part : ctx.rename.parts) {
    switch (part.kind) {
      case RenamePartKind::Text: out += part.value; break;
      case RenamePartKind::Name: out += ctx.trimmed_name; break;
      case RenamePartKind::Sequence: {
        const int width = part.digits == 0 ? 1 : std::min<int>(part.digits, 8);
        out += fmt::format("{:0{}}", number, width);
        break;
      }
      case RenamePartKind::Date: out += date_text(time, part.format); break;
      case RenamePartKind::Original: out += rep.stem; break;
      case RenamePartKind::Number: out += trailing_digits(rep.stem); break;
    }
  }
  return out;
}

std::string dest_rel_for(std::string_view folder, std::string_view name, std::optional<std::string_view> extension) {
  std::string file(name);
  if (extension && !extension->empty()) {
    file += '.';
    file += *extension;
  }
  if (folder.empty()) return file;
  return fmt::format("{}/{}", folder, file);
}

}  // namespace

std::expected<Rename, std::string> read_rename(const Json& value) {
  Rename rename;
  if (value.is_object()) {
    bool has_parts = false;
    // Fields are read in the order they stand, so the first faulty one is the one reported.
    for (const auto& [key, v] : value.items()) {
      if (auto r = read_rename_field(rename, key, v); !r) return std::unexpected(r.error());
      has_parts = has_parts || key == "parts";
    }
    if (!has_parts) return std::unexpected("missing field `parts`");
    return rename;
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected("invalid length 0, expected struct Rename with 3 elements");
    const std::size_t read = std::min(value.size(), kRenameKeys.size());
    for (std::size_t i = 0; i < read; ++i) {
      if (auto r = read_rename_field(rename, kRenameKeys[i], value[i]); !r) return std::unexpected(r.error());
    }
    if (value.size() > kRenameKeys.size()) return std::unexpected(too_long(value.size()));
    return rename;
  }
  return std::unexpected(invalid_type(value, "struct Rename"));
}

Result<void> check_rename_template(const Rename& rename) {
  if (rename.parts.empty()) return fail(AppError::msg("The file name template is empty"));
  const bool name_gives_text = !sanitize_name(rename.name).empty();
  const bool gives_text = std::ranges::any_of(rename.parts, [&](const RenamePart& part) {
    switch (part.kind) {
      case RenamePartKind::Text: return !sanitize_name(part.value).empty();
      case RenamePartKind::Name: return name_gives_text;
      default: return true;
    }
  });
  if (!gives_text) return fail(AppError::msg("The file name template makes an empty name"));
  const bool uses_name =
      std::ranges::any_of(rename.parts, [](const RenamePart& part) { return part.kind == RenamePartKind::Name; });
  if (uses_name && !name_gives_text) return fail(AppError::msg("Enter the name used in the file names"));
  return {};
}

void plan_renames(const Rename& rename, std::vector<db::NewJobFile>& files, const CaptureTimeOf& capture_time) {
  std::vector<SplitPath> splits;
  splits.reserve(files.size());
  for (const auto& f : files) splits.push_back(split_path(f.rel_path));

  // A RAW file, its JPEG and any sidecar of the same shot share folder and stem; the ordered map
  // makes the order of equal-ranked groups independent of the file list's order.
  std::map<std::pair<std::string, std::string>, NamingGroup> by_key;
  for (std::size_t i = 0; i < files.size(); ++i) {
    NamingGroup& g = by_key[{ascii_lower(splits[i].folder), ascii_lower(splits[i].stem)}];
    g.files.push_back(i);
    g.has_kind = g.has_kind || files[i].kind.has_value();
    if (auto at = capture_time(files[i].rel_path)) g.time = g.time ? std::min(*g.time, *at) : *at;
    std::string lowered = ascii_lower(files[i].rel_path);
    if (g.files.size() == 1 || lowered < g.sort_name) g.sort_name = std::move(lowered);
  }

  // Files that belong to no media capture keep their own names and take no number.
  std::vector<NamingGroup*> groups;
  for (auto& [key, g] : by_key) {
    if (g.has_kind) groups.push_back(&g);
  }
  std::ranges::stable_sort(groups, [](const NamingGroup* a, const NamingGroup* b) {
    if (a->time.has_value() != b->time.has_value()) return a->time.has_value();
    if (a->time && *a->time != *b->time) return *a->time < *b->time;
    return a->sort_name < b->sort_name;
  });

  const std::u32string name_chars = trim_both(decode_utf8_lossy(rename.name));
  const PlanContext ctx{rename, encode_utf8(name_chars)};

  std::set<std::pair<std::string, std::string>> taken;
  // The lowest suffix not yet tried for each base name: once given, a name stays taken, so a
  // search can resume there instead of walking every earlier suffix again.
  std::map<std::pair<std::string, std::string>, std::uint64_t> next_suffix;

  std::uint64_t counter = 0;
  for (const NamingGroup* g : groups) {
    const SplitPath& rep = splits[g->files.front()];

    // Every planned path must stay inside the job's folder on the destination; a group whose
    // names cannot keeps its source names, which the store then checks like any other path.
    auto fits = [&](std::string_view name) {
      if (!is_plain_name(name)) return false;
      return std::ranges::all_of(g->files, [&](std::size_t i) {
        return is_safe_relative_path(dest_rel_for(rep.folder, name, splits[i].extension));
      });
    };

    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();
    const auto number = static_cast<std::uint32_t>(std::min(rename.start + counter, kLargest));
    std::string name = cut_name(sanitize_name(render(ctx, rep, number, g->time)));
    if (name.empty() || !fits(name)) name = std::string(rep.stem);
    if (!fits(name)) continue;
    ++counter;

    const std::string folder_key = ascii_lower(rep.folder);
    std::pair<std::string, std::string> base{folder_key, ascii_lower(name)};
    if (!taken.contains(base)) {
      taken.insert(std::move(base));
    } else {
      std::uint64_t& k = next_suffix.try_emplace(base, 2).first->second;
      std::string candidate;
      for (;; ++k) {
        candidate = fmt::format("{}-{}", name, k);
        if (taken.insert({folder_key, ascii_lower(candidate)}).second) break;
      }
      ++k;
      name = std::move(candidate);
    }

    for (std::size_t i : g->files) files[i].dest_rel = dest_rel_for(rep.folder, name, splits[i].extension);
  }
}

}  // namespace tarnwick
