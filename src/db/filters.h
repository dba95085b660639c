// Which files of a source a scan counts and a job copies, and the JSON form of that choice.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace tarnwick {

enum class FileTypesFilter { All, Raw, Jpeg };
enum class PeopleFilter { All, With, Without };

// Both ends inclusive, in capture-time seconds (the camera's wall clock counted as UTC).
struct TimeRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool operator==(const TimeRange&) const = default;
};

struct Filters {
  FileTypesFilter file_types = FileTypesFilter::All;
  std::optional<std::vector<TimeRange>> events;
  std::optional<TimeRange> range;
  std::optional<std::vector<std::string>> cameras;
  PeopleFilter people = PeopleFilter::All;
  bool operator==(const Filters&) const = default;
};

// Reads an object (keys in any order, others ignored, missing ones default) or an array of at
// most five values in field order. The error is the reader's message.
std::expected<Filters, std::string> deserialize_filters(const Json& value);

// The five keys always, in the order fileTypes, events, range, cameras, people, with null for
// absent values: {"fileTypes":"all","events":null,"range":null,"cameras":null,"people":"all"}.
Json filters_to_json(const Filters& filters);
std::string serialize_filters(const Filters& filters);

}  // namespace tarnwick
