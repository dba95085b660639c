// The two stages that gather the facts a reader of a source needs beyond its listing: "dates"
// (capture time and camera of every file) and "people" (one face count per photo group).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/file_kind.h"
#include "media/image.h"
#include "platform/app_handle.h"
#include "sources/filters.h"
#include "sources/walk.h"
#include "util/error.h"

namespace tarnwick {

class SourceFacts;

// The payload of "scan-progress": {"stage", "done", "total"}.
struct ScanProgress {
  std::string stage;  // "dates" or "people"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
void to_json(Json& j, const ScanProgress& progress);

using ProgressFn = std::function<void(const ScanProgress&)>;  // called from worker threads too
using CancelFn = std::function<bool()>;                       // true once superseded; stays true

// Counts the faces of one photo; nothing when it cannot tell (no model yet, an unreadable
// photo, a count that took too long). Safe from several threads.
using FaceCounter = std::function<std::optional<std::uint32_t>(const std::filesystem::path& photo, FileKind kind)>;

// Counts the faces in a decoded photo; nothing when it cannot tell. May take any time.
using FaceDetector = std::function<std::optional<std::uint32_t>(const Image& photo)>;

// How many face detections may run at once across the process. A detection that misses its
// time limit cannot be stopped and keeps its thread; the cap keeps a hung detector from
// piling up threads.
inline constexpr std::size_t kFaceThreadLimit = 4;

// A FaceCounter around `detector`: decodes the photo at a longest edge of 640 pixels, runs the
// detector on a thread of its own and waits at most `limit` for it. The answer (at most 100)
// is nothing when the photo cannot be decoded, the detector cannot tell, fails or runs late,
// or kFaceThreadLimit detections are already running (then at once). A late detection runs on
// in the background and its answer is dropped.
FaceCounter count_photo_faces(FaceDetector detector, std::chrono::milliseconds limit = std::chrono::seconds(8));

// How many detection threads of count_photo_faces have not yet ended.
std::size_t face_threads_running();

// The "dates" stage: the capture of every walked file, by relative path. Fails with "cancelled"
// when superseded (facts learned so far are kept).
Result<CaptureMap> read_capture_dates(const std::filesystem::path& root, const std::vector<SourceFile>& files,
                                      SourceFacts& facts, const ProgressFn& progress, const CancelFn& cancelled);

// What the filters need: the "dates" stage when a date range, events or cameras are set, the
// "people" stage when the people filter is "with" or "without"; nothing read otherwise.
Result<FilterFacts> count_source_faces(const std::filesystem::path& root, const std::vector<SourceFile>& files,
                                       const Filters& filters, SourceFacts& facts, const FaceCounter& counter,
                                       const ProgressFn& progress, const CancelFn& cancelled);

// Sends one "scan-progress" event; a failed delivery is ignored.
void emit_scan_progress(platform::AppHandle& handle, const ScanProgress& progress);

}  // namespace tarnwick
