#include "cull/cull_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/capture.h"
#include "cull/embedding.h"
#include "cull/picks.h"
#include "cull/sharpness.h"
#include "cull/shot_facts.h"
#include "db/cull.h"
#include "db/destination_paths.h"
#include "media/image_codecs.h"
#include "media/photo_decode.h"
#include "media/resample.h"
#include "sources/source_open.h"
#include "util/atomic_file.h"
#include "util/read_file.h"
#include "util/task_set.h"
#include "util/text.h"

namespace tarnwick::cull {
namespace fs = std::filesystem;

namespace {

std::optional<ImageFormat> format_from_extension(const fs::path& name) {
  const std::string ext = ascii_lower(name.extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return ImageFormat::Jpeg;
  if (ext == ".png") return ImageFormat::Png;
  if (ext == ".tif" || ext == ".tiff") return ImageFormat::Tiff;
  if (ext == ".webp") return ImageFormat::Webp;
  return std::nullopt;
}

Image fit_within(Image image, std::uint32_t edge) {
  if (std::max(image.width, image.height) <= edge) return image;
  return resize_catmull_rom(image, fit_size(image.width, image.height, edge));
}

// Waits at most kCullFaceWait for the face engine's analysis of the photo. The engine runs on a
// detached thread of its own, which holds a share of the picture (nobody changes it): a late
// answer goes into a channel nobody reads any more.
std::optional<face::FaceAnalysis> analyse_in_time(const CullState& state, const std::shared_ptr<const Image>& photo,
                                                  const Clock& clock) {
  if (!state.analyse_faces) return std::nullopt;
  auto [out, in] = make_channel<face::FaceAnalysis>();
  try {
    std::thread([analyse = state.analyse_faces, request = face::FaceAnalysisRequest{std::move(out), photo}]() mutable {
      try {
        analyse(std::move(request));
      } catch (...) {
        // A failed analysis is a missing one.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the sender went with the request, and the wait below ends at once.
  }
  return in.recv_for(kCullFaceWait, clock, {});
}

// The counts to store: the analysis's, when none were stored or the stored eyes were
// undetermined and these are not; otherwise nothing (counts measured earlier win).
std::optional<db::FaceCounts> counts_to_store(const db::FaceCounts& stored,
                                              const std::optional<face::FaceAnalysis>& analysis) {
  db::FaceCounts fresh;
  if (analysis) {
    fresh.face_count = analysis->count;
    if (analysis->eyes) fresh.eyes = db::EyesClosed{analysis->eyes->closed, analysis->eyes->main_closed};
  }
  if (!stored.face_count || (!stored.eyes && fresh.eyes)) return fresh;
  return std::nullopt;
}

Result<void> write_thumbnail(const Image& photo, const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(AppError::io(ec.message()));
  // Fitted straight from the photo: a copy of the whole photo made first only to be resized
  // cost more than the thumbnail's own encoding.
  std::optional<Image> fitted;
  if (std::max(photo.width, photo.height) > kCullThumbEdge) {
    fitted = resize_catmull_rom(photo, fit_size(photo.width, photo.height, kCullThumbEdge));
  }
  const Image& small = fitted ? *fitted : photo;
  auto jpeg = small.channels == 3 ? encode_jpeg(small, kCullThumbQuality)
                                  : encode_jpeg(to_rgb8(small), kCullThumbQuality);
  if (!jpeg) return fail(jpeg.error());
  // Under a temporary name of its own, then renamed: the cull page never shows half a
  // thumbnail, and two culls of the same photo cannot write into one file.
  return write_file_atomically(path, std::as_bytes(std::span(*jpeg)), FileReaders::owner_only);
}

}  // namespace

Result<Image> load_cull_image(const fs::path& path, FileKind kind) { return load_cull_image(path, kind, path); }

Result<Image> load_cull_image(const fs::path& path, FileKind kind, const fs::path& name) {
  // A JPEG or RAW comes fitted already: its reduced-scale frame is fitted as it is decoded.
  if (kind == FileKind::Jpeg || kind == FileKind::Raw) return load_photo_image_fitted(path, kind, kCullImageEdge);
  Result<Image> image = fail(AppError::msg(std::string(kCannotBeCulled)));
  if (kind == FileKind::Image) {
    auto format = format_from_extension(name);
    if (!format) return fail(AppError::image("Unsupported format"));
    auto bytes = read_regular_file(path);
    if (!bytes) {
      if (bytes.error().not_regular) return fail(AppError::io(std::string(kNotARegularFile)));
      return fail(AppError::io(std::error_code(bytes.error().err, std::generic_category()).message()));
    }
    image = decode_image(*bytes, *format);
  }
  if (!image) return image;
  return fit_within(std::move(*image), kCullImageEdge);
}

fs::path cull_thumb_path(const fs::path& previews_dir, std::string_view job_id, std::int64_t file_id) {
  return previews_dir / std::string(job_id) / "cull" / fmt::format("{}.jpg", file_id);
}

Result<CullReport> cull_photo(db::Store& store, const db::JobRecord& job, const std::vector<std::string>& destinations,
                              const db::FileRow& file, CullState& state, const fs::path& previews_dir,
                              const Clock& clock) {
  if (!file.kind) return fail(AppError::msg(std::string(kCannotBeCulled)));
  const FileKind kind = *file.kind;
  auto source = photo_source_path(job, destinations, file);
  if (!source) return fail(source.error());
  // Read from the card, the photo is held open beneath the source, so that a link swapped in
  // after the walk cannot bring a file of the computer into the cull.
  std::optional<HeldSourceFile> held;
  const fs::path name = *source;
  if (*source == fs::path(job.source) / file.rel_path) {
    auto opened = open_within_source(job.source, file.rel_path);
    if (!opened) return fail(opened.error());
    held = std::move(*opened);
    source = held->path();
  }
  const fs::path& path = *source;

  auto decoded = load_cull_image(path, kind, name);
  if (!decoded) return fail(decoded.error());
  const auto shared_photo = std::make_shared<const Image>(to_rgb8(std::move(*decoded)));
  const Image& photo = *shared_photo;

  const CaptureInfo capture = read_capture_info(path, kind);
  const ShotFacts facts = gather_shot_facts(path, kind);

  const GreyImage grey = to_grey(photo);
  db::CullSignals signals;
  signals.captured_at = capture.at;
  signals.camera = capture.camera;
  signals.sharp = frame_sharpness(grey);
  signals.peak = peak_sharpness(grey);
  signals.width = photo.width;
  signals.height = photo.height;
  signals.lens = facts.lens;
  signals.focal_mm = facts.focal_mm;
  signals.f_number = facts.f_number;
  signals.exposure = facts.exposure;
  signals.iso = facts.iso;

  const std::optional<face::FaceAnalysis> analysis = analyse_in_time(state, shared_photo, clock);
  if (analysis) {
    // Faces come largest first; the largest one's sharpness stands for the photo's subject.
    std::vector<db::FaceSignal> faces;
    for (const face::FaceBox& f : analysis->faces) {
      faces.push_back(db::FaceSignal{f.box, f.area, f.blink, f.smile, face_sharpness(grey, f.rect)});
    }
    if (!faces.empty()) signals.face_sharp = faces.front().sharp;
    signals.faces = std::move(faces);
  }
  // Without an analysis the faces stay unmeasured (not "no faces"), so the background re-cull
  // knows the photo still owes them.

  if (auto r = write_thumbnail(photo, cull_thumb_path(previews_dir, job.id, file.id)); !r) return fail(r.error());

  auto stored = db::face_counts(store, job.id, file.id);
  if (!stored) return fail(stored.error());
  if (auto counts = counts_to_store(*stored, analysis)) {
    if (auto r = db::set_face_counts(store, job.id, file.id, *counts); !r) return fail(r.error());
  }

  if (auto r = db::save_cull_signals(store, job.id, file.id, signals); !r) return fail(r.error());
  mark_cull_picks_stale(state, job.id);

  auto session = cull_embedder(state);
  if (!session) return fail(session.error());
  CullReport report{!*session, analysis.has_value()};
  if (*session) {
    auto embedding = embed_for_cull(**session, photo);
    if (!embedding) return fail(embedding.error());
    signals.embedding = std::move(*embedding);
    signals.model = std::string(models::kCullModelId);
  }
  if (auto r = db::save_cull_signals(store, job.id, file.id, signals); !r) return fail(r.error());
  mark_cull_picks_stale(state, job.id);
  return report;
}

Result<std::vector<std::int64_t>> record_cull_outcome(db::Store& store, CullState& state, std::string_view job_id,
                                                      std::int64_t file_id, std::string_view status,
                                                      const std::optional<std::string>& error) {
  auto taking_over = db::set_cull_status(store, job_id, file_id, status, error);
  if (!taking_over) return fail(taking_over.error());
  mark_cull_picks_stale(state, job_id);
  state.judge_wakeup.notify_all();
  return taking_over;
}

Result<bool> cull_worker(db::Store& store, const db::JobRecord& job, const std::vector<std::string>& destinations,
                         const db::FileRow& file, CullState& state, const fs::path& previews_dir,
                         const Clock& clock) {
  auto report = cull_photo(store, job, destinations, file, state, previews_dir, clock);
  if (!report) return fail(report.error());
  return report->waiting_model;
}

}  // namespace tarnwick::cull
