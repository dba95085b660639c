// The scan of a source ahead of a job: what the card or folder holds and how much of it the
// user's filters select.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sources/filters.h"
#include "sources/stages.h"
#include "sources/walk.h"
#include "sources/warm.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick {

class SourceFacts;

// The counts of one scan. "Selected" files are those the filters keep.
struct SourceScan {
  std::string path;  // the source as the command received it
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t photos = 0;  // jpeg, raw or image
  std::uint64_t unsupported = 0;
  std::uint64_t raw = 0;
  std::uint64_t jpeg = 0;
  std::uint64_t images = 0;
  std::uint64_t other = 0;              // no media kind and not a video either
  std::vector<std::string> unreadable;  // every unreadable folder, whatever the filters
  std::uint64_t pairs = 0;              // selected RAW files whose selected group holds a JPEG
  std::uint64_t raw_only = 0;
  std::uint64_t video = 0;               // by the wider video test (insv and lrv included)
  std::uint64_t video_publishable = 0;   // of the video kind
  std::vector<std::string> formats;      // upper-cased photo extensions, most frequent first
  std::uint64_t source_files = 0;        // before the filters
  std::uint64_t source_bytes = 0;
  std::uint64_t undated = 0;         // dated by their modification time (dates stage only)
  std::uint64_t faces_unknown = 0;   // photos whose group's faces could not be counted
  std::vector<SkippedEntry> skipped;  // links the walk did not follow, whatever the filters
  bool operator==(const SourceScan&) const = default;
};
void to_json(Json& j, const SourceScan& scan);

// "The start of a date range must come before its end" for the first reversed range, events in
// list order first and then the range; equal ends pass.
Result<void> check_filter_dates(const Filters& filters);

// The counts over a walk, its keep flags (one per file) and the facts the filters used.
// Reads nothing from disk.
SourceScan count_source_scan(std::string path, const SourceWalk& walk, const std::vector<bool>& keep,
                             const FilterFacts& facts);

// Whether two source paths name the same folder by their text: component by component, with
// repeated and trailing "/" and "." components making no difference and letter case mattering.
bool same_source_path(std::string_view a, std::string_view b);
// Whether every component of `prefix` begins `path`, compared as same_source_path does.
bool path_starts_with(std::string_view path, std::string_view prefix);

// How long a scan sleeps between looks at a running warm-up of its source.
inline constexpr auto kWarmUpPollInterval = std::chrono::milliseconds(150);

// Waits while a warm-up of the same source reads the facts this scan needs, so the card is not
// read twice: not at all when the filters need no facts, until the warm-up's dates are ready
// when they need only dates, until the warm-up ends when they need face counts. Ends early
// once `cancelled` says so. Takes each "warming" lock only to look at one slot.
void wait_for_warm_up(const std::filesystem::path& source, const Filters& filters, WarmState& warm,
                      const CancelFn& cancelled, const Clock& clock);

// The blocking work of one scan numbered `number`: walk, wait for a warm-up, gather the facts
// the filters need, filter, count. Superseded (the generation moved past `number`) while
// gathering facts, it fails with "cancelled". `filters` have already had their people part
// cleared when face detection is off.
Result<SourceScan> scan_source_blocking(const std::string& path, const Filters& filters, std::uint64_t number,
                                        SourceFacts& facts, WarmState& warm,
                                        const std::atomic<std::uint64_t>& scan_generation,
                                        const FaceCounter& counter, const ProgressFn& progress, const Clock& clock);

}  // namespace tarnwick
