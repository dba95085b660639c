// Which files of a source a scan counts and a job copies, and the JSON form of that choice.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/capture.h"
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

// ---- Evaluation over a source's files -------------------------------------------------------

struct SourceFile;

// Capture facts by a file's relative path.
using CaptureMap = std::unordered_map<std::string, CaptureInfo>;

// The facts the stages gathered for the filters: captures by relative path (empty when the
// "dates" stage did not run) and face counts by pair key (empty when "people" did not run; an
// absent count means the photo's faces could not be counted).
struct FilterFacts {
  CaptureMap captures;
  std::unordered_map<std::string, std::optional<std::uint32_t>> faces;
};

// The files that share a pair key (a RAW file and its JPEG twin), judged together.
struct CaptureGroup {
  std::string key;                   // pair_key of its files
  std::vector<std::size_t> members;  // indexes into the file list, in list order
};

// Groups in order of their first files.
std::vector<CaptureGroup> capture_groups(const std::vector<SourceFile>& files);
// The group's capture: the best origin (exif, video, modified), the earliest time within it,
// and the camera of the first member that has one.
std::optional<CaptureInfo> group_capture(const CaptureGroup& group, const std::vector<SourceFile>& files,
                                         const CaptureMap& captures);
// The time and camera parts of the filters for one group capture.
bool filters_match(const Filters& filters, const std::optional<CaptureInfo>& capture);
// One keep flag per file, in file order.
std::vector<bool> apply_source_filters(const std::vector<SourceFile>& files, const Filters& filters,
                                       const FilterFacts& facts);

}  // namespace tarnwick
