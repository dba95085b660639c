// A source's files split into events by breaks in capture time, so the user can tick which
// events a job copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sources/filters.h"
#include "sources/stages.h"
#include "sources/walk.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick {

class SourceFacts;

struct SourceEvent {
  std::uint64_t id = 0;     // position in time order, from 0; not stored anywhere
  std::int64_t start = 0;   // capture time of its first group
  std::int64_t end = 0;     // capture time of its last group
  std::uint64_t files = 0;  // media or not
  std::uint64_t bytes = 0;
  std::uint64_t photos = 0;  // jpeg, raw or image
  std::uint64_t raw = 0;
  std::uint64_t jpeg = 0;
  std::uint64_t videos = 0;   // by the wider video test
  std::uint64_t undated = 0;  // files placed by a modification time: their group has no better one
  std::vector<std::string> thumbs;   // the first and last sample photos (zero, one or two)
  std::vector<std::string> cameras;  // in order of first appearance
  bool operator==(const SourceEvent&) const = default;
};

struct SourceCamera {
  std::string name;  // empty for groups without a camera
  std::uint64_t files = 0;
  bool operator==(const SourceCamera&) const = default;
};

struct SourceEvents {
  std::vector<SourceEvent> events;
  std::vector<SourceCamera> cameras;  // over the whole source, most files first
  std::uint64_t undated = 0;          // files placed by a modification time, media or not
  std::vector<std::string> undated_files;  // the first kMaxUndatedFiles of them, in walk order
  std::int64_t gap_secs = 0;               // the gap that was used
  bool operator==(const SourceEvents&) const = default;
};
void to_json(Json& j, const SourceEvent& event);
void to_json(Json& j, const SourceCamera& camera);
void to_json(Json& j, const SourceEvents& events);

inline constexpr std::int64_t kDefaultEventGapSecs = 3 * 60 * 60;
inline constexpr std::int64_t kMinEventGapSecs = 60;
inline constexpr std::size_t kMaxUndatedFiles = 50;

// Nothing becomes three hours; anything below 61 seconds becomes a minute.
std::int64_t resolve_event_gap(std::optional<std::int64_t> gap_secs);

// The events of files in walk order whose captures the dates stage gave: groups ordered by
// capture time (then by pair key), a new event wherever a group follows the previous one by
// more than `gap_secs`. Reads nothing from disk.
SourceEvents build_source_events(const std::vector<SourceFile>& files, const CaptureMap& captures,
                                 std::int64_t gap_secs);

// The blocking work of one events call: walk, dates stage, then build_source_events. Fails with
// the walk's or the stage's error, "cancelled" when superseded while reading dates.
Result<SourceEvents> source_events_blocking(const std::string& path, std::int64_t gap_secs, SourceFacts& facts,
                                            const ProgressFn& progress, const CancelFn& cancelled);

}  // namespace tarnwick
