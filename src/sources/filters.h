// Which of a source's files a job's filters keep: the files grouped by capture (a RAW file with
// its JPEG twin), each group judged by its capture time, camera and faces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/capture.h"
#include "db/filters.h"

namespace tarnwick {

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
