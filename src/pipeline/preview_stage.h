// Gallery previews: every photo of a job that publishes to a gallery gets a small JPEG in the
// previews cache folder (one folder per job, "{file id}.jpg"), fitted into the job's preview
// size, upright, with the user's quarter turns and straightening. The preview is read from the
// job's working copy, so what the gallery shows is what was verified on the user's disk.
//
// A preview is written under a temporary name and renamed into place: the asset scope and the
// publish stage never see half a JPEG under a preview's name, and a rebuilt preview replaces
// the old one whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "db/store.h"
#include "pipeline/gallery_context.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::pipeline {

// How long a preview waits for its face count, and then for the closed eyes.
inline constexpr Clock::Duration kFaceCountWait = face::kSummaryWait;
inline constexpr Clock::Duration kClosedEyesWait = std::chrono::milliseconds(1500);

// How many preview workers a machine with this many logical processors (0: unknown) can keep
// busy: half of them, at least 1 and at most 4; 2 when unknown.
std::size_t preview_worker_count(unsigned processors);

// A job is to stay under 512 MiB in all. A preview decodes its photo at full size, so its
// workers get the largest share; 128 MiB is kept for the rest: the copy buffers, the reduced
// decodes of culling, the uploads' chunks and the store.
inline constexpr std::uint64_t kJobMemoryBudget = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kPreviewMemoryBudget = kJobMemoryBudget - (std::uint64_t{128} << 20);

// The photo assumed for an image whose size is not read ahead of its decode (PNG, TIFF, WebP):
// 61 megapixels, as large as the biggest full-frame cameras make.
inline constexpr std::uint64_t kUnknownPhotoPixels = 9504 * 6336;

// The largest photo of a pass, which its preview workers' count is made for.
struct PreviewLoad {
  std::optional<std::uint64_t> pixels;  // the most of any photo; absent when some photo's size is unknown
  std::uint64_t file_bytes = 0;         // the largest file, which a preview holds whole while it decodes
};

// The most memory one preview of the load's largest photo can take: the file it reads whole,
// plus the full-size frame (3 bytes a pixel), plus what the decoder, the resampler and the
// encoder keep beside them (a fifth more, from the peaks bench/preview_bench.sh measures).
std::uint64_t preview_peak_bytes(const PreviewLoad& load);

// How many preview workers a pass starts: as many as the processors can keep busy, but, when
// the load's largest photo is known, no more than kPreviewMemoryBudget holds previews of it;
// always at least one. When it is not known the workers' shared budget alone keeps their
// decodes within kPreviewMemoryBudget (see make_preview).
std::size_t preview_worker_count(unsigned processors, const PreviewLoad& load);

// The load of the job's photos that a pass may preview (those whose preview is pending or
// made, and the RAW files a plan holds back, which it may release during the pass): the
// largest file, and the largest size the store knows (from the photos' measured
// capture facts), absent when any of those photos has none.
Result<PreviewLoad> preview_load(db::Store& store, std::string_view job_id);

// Hands the faces of a finished preview to the face measurement and waits at most
// kFaceCountWait for the count, then at most kClosedEyesWait for the closed eyes (only when the
// eyes switch is on). Gives what arrived in time: the count only when the count switch is on;
// the closed eyes only when they arrived with a summary. Nothing when `summarise` is empty (no
// face models in this build): nothing was measured. A late answer is dropped.
std::optional<db::FaceCounts> face_counts_in_time(const Image& preview, FaceSwitches switches,
                                                  const SummariseFaces& summarise, const Clock& clock);

// Builds one photo's preview and gives its path: records the digest of the file read as the
// photo's source digest when none is stored yet, renders the preview with the stored rotation
// and straightening, writes it atomically to previews/{job}/{file id}.jpg (making the folders),
// and, when a face switch is on, stores the face counts that arrived in time. Does not write the
// preview columns; its caller does. Blocks on the disk and on the face wait; also used to
// rebuild a preview after the user turned or straightened the photo.
// With `memory`, the full-size decode first takes its estimated peak from it (waiting while
// other previews hold too much of it) and gives it back once the preview is encoded.
Result<std::filesystem::path> make_preview(const GalleryStageContext& context, const db::JobRecord& job,
                                           const std::vector<std::string>& destinations, const db::FileRow& file,
                                           const Clock& clock = system_clock(), MemoryBudget* memory = nullptr);

// One preview worker of a pass. Takes file ids from `queue` until it is closed and drained,
// passes the pause gate before each, builds the preview and records "done" with its path or
// "failed" with the sentence; a done photo goes on to `publish` unless the job waits for review.
// Ends with success when the queue ends, the job is stopped or `stop` is requested (an id just
// taken is left as it was). Ends with an error only when the preview columns cannot be written,
// an id is not in the pass's files, or building a preview throws ("Preview task crashed: " and
// the cause). Blocks: run it on a thread of its own.
Result<void> preview_stage(const GalleryTask& task, Receiver<std::int64_t> queue, Sender<std::int64_t> publish,
                           std::stop_token stop = {}, const Clock& clock = system_clock());

}  // namespace tarnwick::pipeline
