#include "pipeline/publish_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/cull.h"
#include "db/files.h"
#include "db/publish.h"
#include "gallery/photo_publish.h"
#include "media/photo_decode.h"
#include "pipeline/pause_gate.h"
#include "util/read_file.h"
#include "util/text.h"

namespace tarnwick::pipeline {
namespace fs = std::filesystem;

namespace {

// The preview's bytes, or the sentence for a preview that cannot be read (the system's own text).
Result<std::vector<std::uint8_t>> read_preview(const fs::path& path) {
  auto bytes = read_regular_file(path);
  if (bytes) return std::move(*bytes);
  const int err = bytes.error().not_regular ? EISDIR : bytes.error().err;
  return fail(AppError::io(fmt::format("Couldn't read the preview: {}", std::strerror(err))));
}

bool valid_utf8(std::string_view text) { return encode_utf8(decode_utf8_lossy(text)) == text; }

// How often a stage whose sign-in ended looks for a new one, besides the wake a sign-in sends.
constexpr Clock::Duration kSignInLook = std::chrono::seconds(5);

// Waits until a sign-in other than the ended one is saved for the run's service and studio and
// takes it; false when the job was stopped (or the program is closing) first.
bool wait_for_new_sign_in(const GalleryTask& task, gallery::GalleryAccess& access, const std::stop_token& stop,
                          const Clock& clock) {
  for (;;) {
    if (stop.stop_requested() || task.control.stopped.load()) return false;
    if (task.context.current_sign_in) {
      if (auto now = task.context.current_sign_in(); now && now->token != access.token) {
        access = std::move(*now);
        return true;
      }
    }
    wait_or_wake(kSignInLook, task.control, stop, clock);
  }
}

}  // namespace

std::string upload_file_name(std::string_view name) {
  // The last component, with empty and "." components skipped as a path reader does.
  std::string_view last;
  for (std::size_t begin = 0; begin <= name.size();) {
    std::size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(begin, end - begin);
    if (!part.empty() && part != ".") last = part;
    begin = end + 1;
  }
  std::string_view stem = last;
  if (const auto dot = last.rfind('.'); dot != std::string_view::npos && dot > 0) stem = last.substr(0, dot);
  if (last.empty() || last == ".." || !valid_utf8(stem)) stem = "photo";
  return std::string(stem) + ".jpg";
}

Result<void> photo_publish_stage(const GalleryTask& task, Receiver<std::int64_t> queue, std::stop_token stop,
                                 const Clock& clock) {
  const GalleryStageContext& context = task.context;
  db::Store& store = *context.store;
  const std::string& job_id = task.job.id;
  // The run's sign-in, until the service says it has ended and a new one takes its place.
  gallery::GalleryAccess access = context.gallery;
  PublishingState own_state;
  PublishingState& shared = task.publishing != nullptr ? *task.publishing : own_state;

  while (auto id = queue.recv(stop)) {
    auto found = task.files.find(*id);
    if (found == task.files.end()) {
      return fail(AppError::msg(fmt::format("File {} of this job is missing from the pass's file list", *id)));
    }
    const db::FileRow& file = found->second;
    // The service answers nothing readable: the photo keeps its status, and a retry sends it.
    if (shared.unreadable.load()) continue;

    auto digest = db::file_source_hash(store, job_id, *id);
    if (!digest) return fail(digest.error());
    if (!*digest) return fail(AppError::msg(std::string(kQueuedBeforeVerified)));

    // A preview that went missing (a cleared cache) is this photo's problem, not the job's: the
    // photo fails here, and a retry makes its preview again before publishing it.
    auto jpeg = read_preview(join_preview_path(context.previews_dir, job_id, *id));
    if (!jpeg) {
      if (auto r = db::set_upload_status(store, job_id, *id, "failed", std::nullopt, jpeg.error().text()); !r) return r;
      continue;
    }

    auto faces = db::face_counts(store, job_id, *id);
    if (!faces) return fail(faces.error());
    gallery::PhotoPublishRequest request;
    request.gallery_id = task.job.gallery_id;
    request.target_collection_id = task.job.target_collection_id;
    request.photo_id = **digest;
    request.filename = upload_file_name(file.dest_rel ? *file.dest_rel : file.rel_path);
    if (context.faces.count) request.face_count = faces->face_count;
    if (context.faces.eyes && faces->eyes) request.closed_eyes = gallery::ClosedEyes{faces->eyes->count, faces->eyes->main};

    Clock::Duration wait = context.retry_base;
    std::uint32_t unreadable = 0;
    const std::uint64_t published_before = shared.published.load();
    for (bool settled = false; !settled;) {
      if (!wait_while_paused(task.control, stop, clock)) return {};
      // Another worker found the service's answers unreadable meanwhile: this photo waits with
      // the rest, untried, for the retry that item asks for.
      if (shared.unreadable.load()) break;
      auto attempt = gallery::publish_photo(access, request, *jpeg);
      if (std::holds_alternative<gallery::PublishSignInEnded>(attempt)) {
        // Every photo would get the same answer: this one and the rest wait, pending, until the
        // photographer signs in again, instead of each failing with the service's words.
        task.control.sign_in_ended.store(true);
        if (!wait_for_new_sign_in(task, access, stop, clock)) return {};
        task.control.sign_in_ended.store(false);
        continue;
      }
      if (auto* published = std::get_if<gallery::PhotoPublished>(&attempt)) {
        task.control.offline.exchange(false);
        task.control.upload_bytes.fetch_add(jpeg->size());
        if (auto r = db::set_upload_status(store, job_id, *id, "done", published->asset_id, std::nullopt); !r) return r;
        shared.published.fetch_add(1);
        settled = true;
      } else if (auto* refused = std::get_if<gallery::PublishRefused>(&attempt)) {
        if (auto r = db::set_upload_status(store, job_id, *id, "failed", std::nullopt, refused->sentence); !r) return r;
        settled = true;
      } else if (std::holds_alternative<gallery::PublishUnreadable>(attempt) &&
                 ++unreadable >= kUnreadableAnswersPerPhoto) {
        std::string_view sentence = kPhotoAnswersUnreadable;
        if (shared.published.load() == published_before) {
          // No photo got through while this one was tried: the service, not the photo, is at
          // fault. The first worker to find that out says so, in one item; the others leave
          // their photos as they are.
          if (shared.unreadable.exchange(true)) break;
          sentence = kUploadAnswersUnreadable;
        }
        if (auto r = db::set_upload_status(store, job_id, *id, "failed", std::nullopt, std::string(sentence)); !r) {
          return r;
        }
        settled = true;
      } else {
        task.control.offline.exchange(true);
        wait_or_wake(wait, task.control, stop, clock);
        wait = std::min(wait * 2, kPublishWaitCap);
      }
    }
  }
  return {};
}

}  // namespace tarnwick::pipeline
