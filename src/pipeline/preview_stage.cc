#include "pipeline/preview_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "db/cull.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/publish.h"
#include "media/photo_decode.h"
#include "pipeline/pause_gate.h"
#include "pipeline/verified_copy.h"
#include "sources/source_open.h"
#include "util/task_set.h"
#include "util/text.h"

namespace tarnwick::pipeline {
namespace fs = std::filesystem;

namespace {

struct Edits {
  std::uint8_t rotate = 0;  // quarter turns clockwise, taken modulo 4
  float straighten = 0;     // degrees
};

Result<Edits> read_edits(db::Store& store, std::string_view job_id, std::int64_t file_id) {
  return store.with_conn([&](db::Connection& c) -> Result<Edits> {
    Edits edits;
    auto r = c.one_row(
        "SELECT rotate, straighten FROM files WHERE job_id = ?1 AND id = ?2",
        [&](const db::Statement& row) -> Result<void> {
          db::RowReader read(row);
          edits.rotate = read.next<std::uint8_t>();
          edits.straighten = static_cast<float>(read.next<double>());
          return read.status();
        },
        job_id, file_id);
    if (!r) return fail(r.error());
    return edits;
  });
}

// The preview's path as stored text: a name that is not valid UTF-8 is kept readable.
std::string path_text(const fs::path& path) { return encode_utf8(decode_utf8_lossy(path.native())); }

// make_preview with anything it throws (out of memory, a library fault) turned into the worker's
// own failure: such a fault is not the photo's, so the photo stays pending for the next pass
// instead of being marked failed.
Result<Result<fs::path>> run_make_preview(const GalleryTask& task, const db::FileRow& file, const Clock& clock) {
  try {
    return Result<Result<fs::path>>(
        std::in_place, make_preview(task.context, task.job, task.destinations, file, clock, task.preview_memory));
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Preview task crashed: {}", e.what())));
  } catch (...) {
    return fail(AppError::msg("Preview task crashed: unknown exception"));
  }
}

// The photo's stored file size and, when its capture facts measured it, its size in pixels.
Result<PreviewLoad> photo_load(db::Store& store, std::string_view job_id, std::int64_t file_id) {
  return store.with_conn([&](db::Connection& c) -> Result<PreviewLoad> {
    PreviewLoad load;
    auto r = c.one_row(
        "SELECT f.size, s.width * s.height FROM files f "
        "LEFT JOIN cull_signals s ON s.job_id = f.job_id AND s.file_id = f.id WHERE f.job_id = ?1 AND f.id = ?2",
        [&](const db::Statement& row) -> Result<void> {
          db::RowReader read(row);
          load.file_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(read.next<std::int64_t>(), 0));
          const auto pixels = read.next<std::optional<std::int64_t>>();
          if (pixels && *pixels > 0) load.pixels = static_cast<std::uint64_t>(*pixels);
          return read.status();
        },
        job_id, file_id);
    if (!r) return fail(r.error());
    return load;
  });
}

// What a preview takes from the pass's memory before its file is read, when the photo's size is
// not known yet: as much as the largest preview measured so far in the pass, and the whole
// budget for the first, until its header tells.
std::uint64_t guessed_peak(const MemoryBudget& memory, std::uint64_t file_bytes) {
  const std::uint64_t largest = memory.largest();
  if (largest == 0) return memory.total();
  return std::max(largest, preview_peak_bytes({0, file_bytes}));
}

}  // namespace

std::size_t preview_worker_count(unsigned processors) {
  if (processors == 0) return 2;
  return std::clamp<std::size_t>(processors / 2, 1, 4);
}

std::uint64_t preview_peak_bytes(const PreviewLoad& load) {
  // A preview was measured to take 3.46 bytes a pixel beside its file at 12, 24 and 48
  // megapixels: the frame's 3, and the decoder's, the resampler's and the encoder's buffers.
  // Counted as 3.6, a fifth more than the frame.
  const std::uint64_t pixels = std::min(load.pixels.value_or(kUnknownPhotoPixels), UINT64_MAX / 8);
  const std::uint64_t frame = pixels * 3;
  return frame + frame / 5 + std::min(load.file_bytes, UINT64_MAX / 4);
}

std::size_t preview_worker_count(unsigned processors, const PreviewLoad& load) {
  if (!load.pixels) return preview_worker_count(processors);
  const std::uint64_t fit = kPreviewMemoryBudget / std::max<std::uint64_t>(preview_peak_bytes(load), 1);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, preview_worker_count(processors)));
}

Result<PreviewLoad> preview_load(db::Store& store, std::string_view job_id) {
  return store.with_conn([&](db::Connection& c) -> Result<PreviewLoad> {
    PreviewLoad load;
    auto r = c.one_row(
        "SELECT COALESCE(MAX(f.size), 0), COALESCE(MAX(s.width * s.height), 0), "
        "COUNT(*) - COUNT(s.width * s.height) "
        "FROM files f LEFT JOIN cull_signals s ON s.job_id = f.job_id AND s.file_id = f.id "
        "WHERE f.job_id = ?1 AND f.kind IN ('jpeg', 'raw', 'image') AND f.preview_status IN ('pending', 'done', 'plan')",
        [&](const db::Statement& row) -> Result<void> {
          db::RowReader read(row);
          load.file_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(read.next<std::int64_t>(), 0));
          const auto pixels = read.next<std::int64_t>();
          const auto unknown = read.next<std::int64_t>();
          if (unknown == 0) load.pixels = static_cast<std::uint64_t>(std::max<std::int64_t>(pixels, 0));
          return read.status();
        },
        job_id);
    if (!r) return fail(r.error());
    return load;
  });
}

std::optional<db::FaceCounts> face_counts_in_time(const Image& preview, FaceSwitches switches,
                                                  const SummariseFaces& summarise, const Clock& clock) {
  if (!summarise) return std::nullopt;
  auto [count_out, count_in] = make_channel<std::uint32_t>();
  auto [eyes_out, eyes_in] = make_channel<std::optional<EyesSummary>>();
  FaceSummaryRequest request{std::move(count_out), std::move(eyes_out), preview, switches.eyes};
  try {
    // The measurement runs on the face engine's own threads; a late answer goes into channels
    // nobody reads any more.
    summarise(std::move(request));
  } catch (...) {
    // Not handed off: the request's senders are gone and the waits below end at once.
  }

  db::FaceCounts counts;
  auto faces = count_in.recv_for(kFaceCountWait, clock, {});
  if (!faces) return counts;
  if (switches.count) counts.face_count = *faces;
  if (switches.eyes) {
    auto eyes = eyes_in.recv_for(kClosedEyesWait, clock, {});
    if (eyes && *eyes) counts.eyes = db::EyesClosed{(*eyes)->closed, (*eyes)->main_closed};
  }
  return counts;
}

Result<fs::path> make_preview(const GalleryStageContext& context, const db::JobRecord& job,
                              const std::vector<std::string>& destinations, const db::FileRow& file,
                              const Clock& clock, MemoryBudget* memory) {
  db::Store& store = *context.store;
  auto source = photo_source_path(job, destinations, file);
  if (!source) return fail(source.error());
  // Read from the card, the photo is held open beneath the source, so that a link swapped in
  // after the walk cannot put a file of the computer into the previews and the gallery; the
  // digest and the picture then come from that one file.
  std::optional<HeldSourceFile> held;
  fs::path card_name;
  if (*source == fs::path(job.source) / file.rel_path) {
    auto opened = open_listed_file(job.source, file.rel_path, {file.size, file.modified_ns});
    if (!opened) return fail(opened.error());
    held = std::move(*opened);
    card_name = std::move(*source);
    source = held->path();
  }

  // A photo read from the source has no digest yet; the one taken here is what the gallery
  // knows the photo by, and the first digest recorded stays the reference for every copy of the
  // card's file under that name. So it is looked at by that name too once read: a file renamed
  // over it meanwhile leaves the held one as it was (through exfat-fuse not even its change time
  // moves), and the card now holds another photo under the name.
  auto stored = db::file_source_hash(store, job.id, file.id);
  if (!stored) return fail(stored.error());
  if (!*stored) {
    auto digest = hash_file(*source, context.digest_read, card_name);
    if (!digest) return fail(digest.error());
    if (auto r = db::record_source_hash(store, job.id, file.id, *digest); !r) return fail(r.error());
  }

  auto edits = read_edits(store, job.id, file.id);
  if (!edits) return fail(edits.error());
  if (!file.kind) return fail(AppError::msg("Unsupported format"));

  // The decode's memory is taken before the file is read, sized by what is known of the photo,
  // and put right once its header tells the real size: a grown need is a fresh take after giving
  // the guess back, so two workers never each hold part while waiting for more.
  MemoryBudget::Hold hold;
  PhotoSizeSeen size_seen;
  if (memory != nullptr) {
    auto load = photo_load(store, job.id, file.id);
    if (!load) return fail(load.error());
    const std::uint64_t file_bytes = load->file_bytes;
    if (*file.kind == FileKind::Image) {
      // No header is read ahead for these: counted as the largest photo cameras make.
      hold = memory->take(preview_peak_bytes({kUnknownPhotoPixels, file_bytes}));
    } else {
      hold = load->pixels ? memory->take(preview_peak_bytes(*load))
                          : memory->take(guessed_peak(*memory, file_bytes), MemoryBudget::Size::guessed);
      size_seen = [&hold, memory, file_bytes](std::uint32_t width, std::uint32_t height) {
        const std::uint64_t real = preview_peak_bytes({std::uint64_t{width} * height, file_bytes});
        if (real <= hold.bytes()) {
          hold.shrink_to(real);
        } else {
          hold.release();
          hold = memory->take(real);
        }
      };
    }
  }
  auto preview = open_photo_for_preview(*source, *file.kind, job.preview_long_edge, job.preview_quality,
                                        edits->straighten, edits->rotate, size_seen);
  hold.release();
  if (!preview) return fail(preview.error());

  const fs::path path = join_preview_path(context.previews_dir, job.id, file.id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(AppError::io(ec.message()));
  if (auto saved = save_image(path, std::move(preview->jpeg)); !saved) return fail(saved.error());

  if (context.faces.count || context.faces.eyes) {
    if (auto counts = face_counts_in_time(preview->image, context.faces, context.summarise_faces, clock)) {
      if (auto r = db::set_face_counts(store, job.id, file.id, *counts); !r) return fail(r.error());
    }
  }
  return path;
}

Result<void> preview_stage(const GalleryTask& task, Receiver<std::int64_t> queue, Sender<std::int64_t> publish,
                           std::stop_token stop, const Clock& clock) {
  db::Store& store = *task.context.store;
  while (auto id = queue.recv(stop)) {
    if (!wait_while_paused(task.control, stop, clock)) return {};
    auto found = task.files.find(*id);
    if (found == task.files.end()) {
      return fail(AppError::msg(fmt::format("File {} of this job is missing from the pass's file list", *id)));
    }
    auto made = run_make_preview(task, found->second, clock);
    if (!made) return fail(made.error());
    if (*made) {
      if (auto r = db::set_preview_status(store, task.job.id, *id, "done", path_text(**made), std::nullopt); !r) {
        return r;
      }
      // With review on the photo waits for the user's approval, which sends it on itself.
      if (!task.job.review) publish.send(*id);
    } else {
      if (auto r = db::set_preview_status(store, task.job.id, *id, "failed", std::nullopt, made->error().text()); !r) {
        return r;
      }
    }
  }
  return {};
}

}  // namespace tarnwick::pipeline
