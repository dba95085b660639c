/*
 * Converts a job's filters between JSON and the Filters struct. Reading accepts an object keyed by
 * name or an array whose positions follow kKeys, and both forms hand each value to read_field, so
 * they share the same rules and error wording. The first value that cannot be read ends the read
 * with a message, and no partly filled Filters is returned. Writing produces the object form with
 * all five keys, using the same word tables as reading.
 */
#include "db/filters.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tarnwick {
namespace {

template <class T>
using Read = std::expected<T, std::string>;

// The keys in field order; the array form reads its values by these positions.
constexpr std::array<std::string_view, 5> kKeys{"fileTypes", "events", "range", "cameras", "people"};

// The first entry is also what word_text falls back to, so "all" has to stay in front here and in
// kPeople.
constexpr std::array<Word<FileTypesFilter>, 3> kFileTypes{{
    {"all", FileTypesFilter::All}, {"raw", FileTypesFilter::Raw}, {"jpeg", FileTypesFilter::Jpeg}}};
constexpr std::array<Word<PeopleFilter>, 3> kPeople{{
    {"all", PeopleFilter::All}, {"with", PeopleFilter::With}, {"without", PeopleFilter::Without}}};

// A value that is in no entry is written as the table's first word, so the table must not be
// empty.
template <class E, std::size_t N>
std::string_view word_text(E value, const std::array<Word<E>, N>& words) {
  for (const auto& w : words) {
    if (w.value == value) return w.text;
  }
  return words[0].text;
}

// Takes {"from": 10, "to": 20} or [10, 20], both giving 10 to 20. Other keys in the object are
// ignored, while an array of any length but 2 is refused. The two ends are not compared, so a
// range with from above to passes through as given.
Read<TimeRange> read_time_range(const Json& v) {
  const Json* from = nullptr;
  const Json* to = nullptr;
  if (v.is_object()) {
    auto f = v.find("from");
    if (f == v.end()) return std::unexpected("missing field `from`");
    auto t = v.find("to");
    if (t == v.end()) return std::unexpected("missing field `to`");
    from = &*f;
    to = &*t;
  } else if (v.is_array()) {
    if (v.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected a time range of 2 elements", v.size()));
    from = &v[0];
    to = &v[1];
  } else {
    return std::unexpected(invalid_type(v, "a time range"));
  }
  auto from_value = read_i64(*from);
  if (!from_value) return std::unexpected(from_value.error());
  auto to_value = read_i64(*to);
  if (!to_value) return std::unexpected(to_value.error());
  return TimeRange{*from_value, *to_value};
}

// Null gives no list and [] gives an empty one; filters_to_json keeps the two apart. One bad item
// fails the whole list.
Read<std::optional<std::vector<TimeRange>>> read_events(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<TimeRange> events;
  events.reserve(v.size());
  for (const auto& item : v) {
    auto range = read_time_range(item);
    if (!range) return std::unexpected(range.error());
    events.push_back(*range);
  }
  return events;
}

Read<std::optional<std::vector<std::string>>> read_cameras(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> cameras;
  cameras.reserve(v.size());
  for (const auto& item : v) {
    auto camera = read_string(item);
    if (!camera) return std::unexpected(camera.error());
    cameras.push_back(std::move(*camera));
  }
  return cameras;
}

// Reads the value of one key into its field; the message names the key.
Read<void> read_field(Filters& filters, std::string_view key, const Json& v) {
  std::string error;
  auto take = [&error](auto read, auto& field) {
    if (read) {
      field = std::move(*read);
    } else {
      error = std::move(read.error());
    }
  };
  // A key listed in kKeys but without a branch here would be accepted and its value dropped, so a
  // new key needs both, and a line in filters_to_json.
  if (key == "fileTypes") {
    take(read_word(v, kFileTypes), filters.file_types);
  } else if (key == "events") {
    take(read_events(v), filters.events);
  } else if (key == "range") {
    // read_time_range refuses null, so the cleared range is handled before calling it.
    if (v.is_null()) {
      filters.range.reset();
    } else {
      take(read_time_range(v), filters.range);
    }
  } else if (key == "cameras") {
    take(read_cameras(v), filters.cameras);
  } else if (key == "people") {
    take(read_word(v, kPeople), filters.people);
  }
  // For {"range": {"from": 1}} this gives "missing field `to` (in `range`)".
  if (!error.empty()) return std::unexpected(fmt::format("{} (in `{}`)", error, key));
  return {};
}

Json time_range_json(const TimeRange& range) { return Json{{"from", range.from}, {"to", range.to}}; }

}  // namespace

// Keys absent from an object, and positions past the end of a short array, keep the defaults of
// Filters; unknown object keys are ignored. For example ["raw", null, [5, 9]] sets the file types,
// no events and the range 5 to 9, and leaves cameras and people at their defaults.
std::expected<Filters, std::string> deserialize_filters(const Json& value) {
  Filters filters;
  if (value.is_object()) {
    for (std::string_view key : kKeys) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      if (auto read = read_field(filters, key, *it); !read) return std::unexpected(read.error());
    }
    return filters;
  }
  if (value.is_array()) {
    // Keeps kKeys[i] in bounds below. The 5 in the message is written out, so it must change along
    // with kKeys.
    if (value.size() > kKeys.size())
      return std::unexpected(fmt::format("invalid length {}, expected filters of at most 5 elements", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto read = read_field(filters, kKeys[i], value[i]); !read) return std::unexpected(read.error());
    }
    return filters;
  }
  return std::unexpected(invalid_type(value, "struct Filters"));
}

Json filters_to_json(const Filters& filters) {
  Json events = nullptr;
  if (filters.events) {
    // Made an array before the loop, since an empty list would otherwise stay null and read back
    // as no list.
    events = Json::array();
    for (const auto& range : *filters.events) events.push_back(time_range_json(range));
  }
  Json cameras = nullptr;
  if (filters.cameras) {
    cameras = Json::array();
    for (const auto& camera : *filters.cameras) cameras.push_back(camera);
  }
  Json out = Json::object();
  out["fileTypes"] = std::string(word_text(filters.file_types, kFileTypes));
  out["events"] = std::move(events);
  out["range"] = filters.range ? time_range_json(*filters.range) : Json(nullptr);
  out["cameras"] = std::move(cameras);
  out["people"] = std::string(word_text(filters.people, kPeople));
  return out;
}

std::string serialize_filters(const Filters& filters) {
  // Camera names come from file metadata and may hold bytes that are not UTF-8; writing them
  // replaced keeps the job's filters storable instead of throwing mid-insert.
  return to_json_text(filters_to_json(filters));
}

}  // namespace tarnwick
