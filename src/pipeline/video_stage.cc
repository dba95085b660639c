#include "pipeline/video_stage.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/publish.h"
#include "gallery/video.h"
#include "gallery/video_states.h"
#include "pipeline/copy_stage.h"
#include "pipeline/pause_gate.h"
#include "pipeline/publish_stage.h"
#include "pipeline/verified_copy.h"
#include "sources/source_open.h"
#include "tus/tus_client.h"
#include "util/blocking_task.h"
#include "util/text.h"

namespace tarnwick::pipeline {
namespace fs = std::filesystem;

namespace {

// Refused credentials are asked for again at most this often without a chunk taken in between.
constexpr int kMostRefreshes = 2;

// Whether the video is read from the card itself: when the job copies only its selects, or has
// no local destination. Otherwise it is read from its copy on the first local destination, which
// the job has verified.
bool reads_the_card(const VideoTask& task) {
  return task.job.select_first || !working_copy_index(task.destinations);
}

// The file the video is read from, by its path.
Result<fs::path> video_file(const VideoTask& task, const db::VideoUploadInfo& info) {
  if (reads_the_card(task)) return fs::path(task.job.source) / info.rel_path;
  const std::string_view name = info.dest_rel ? std::string_view(*info.dest_rel) : std::string_view(info.rel_path);
  return destination_file_path(task.destinations[*working_copy_index(task.destinations)], task.job, name,
                               FileKind::Video, std::nullopt);
}

// A refusal recorded by the video states: a passing one is tried again later, any other settles
// the video.
Result<VideoStep> after_refusal(const VideoTask& task, std::int64_t file_id, const gallery::VideoRefusal& refusal) {
  auto later = gallery::apply_video_refusal(*task.uploader.store, task.job.id, file_id, refusal);
  if (!later) return fail(later.error());
  return *later ? VideoStep::RetryLater : VideoStep::Next;
}

Result<VideoStep> after_state(const VideoTask& task, std::int64_t file_id, const gallery::Video& video) {
  auto r = gallery::map_video_state(*task.uploader.store, task.job.id, file_id, video.status, video.error);
  if (!r) return fail(r.error());
  return VideoStep::Next;
}

Result<VideoStep> failed_with(const VideoTask& task, std::int64_t file_id, std::string_view sentence) {
  auto r = db::set_video_status(*task.uploader.store, task.job.id, file_id, "failed", std::string(sentence));
  if (!r) return fail(r.error());
  return VideoStep::Next;
}

// What a card's video that could not be opened as the job listed it comes to. Another file at
// its path (or one that leads outside the card, or is no file) fails the video with its sentence,
// as one that is gone does: every attempt would meet the same. A card that cannot be read just
// now is tried again later, as a failed read is.
Result<VideoStep> refused_on_card(const VideoTask& task, std::int64_t file_id, const fs::path& card_path,
                                  const AppError& error) {
  if (error.kind() == ErrorKind::Msg || error.text() == kLeadsOutsideSource || error.text() == kNotARegularFile) {
    return failed_with(task, file_id, error.text());
  }
  std::error_code ec;
  if (!fs::exists(card_path, ec) && !ec) return failed_with(task, file_id, tus::kVideoFileGone);
  return VideoStep::RetryLater;
}

bool expires_soon(const gallery::Credentials& credentials, const Clock& clock) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return credentials.expire - now < tus::kExpiryMarginSeconds;
}

// The digest that names the video to the service. The first digest stored for the file is the one
// used, also when this attempt computed another, so that every attempt sends the same key.
// When the file cannot be hashed, the step to answer instead. `card_name` is the card's path of a
// video read through the file held open (`path`), as hash_file takes it; empty otherwise.
Result<std::variant<std::string, VideoStep>> source_digest(const VideoTask& task, std::int64_t file_id,
                                                           const fs::path& path, const fs::path& card_name) {
  db::Store& store = *task.uploader.store;
  auto stored = db::file_source_hash(store, task.job.id, file_id);
  if (!stored) return fail(stored.error());
  if (*stored) return **stored;
  // A hashing task that broke down (or a pool shutting down that dropped it) ends the stage: it
  // says nothing about the file, so the video is neither failed nor tried again as if it had.
  auto task_ended = run_blocking_task(task.uploader.blocking.get(), "Checksum task crashed: ",
                                      [&] { return Result<Result<std::string>>(hash_file(path, {}, card_name)); });
  if (!task_ended) return fail(task_ended.error());
  Result<std::string>& hashed = *task_ended;
  if (!hashed) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) {
      auto settled = failed_with(task, file_id, tus::kVideoFileGone);
      if (!settled) return fail(settled.error());
      return *settled;
    }
    return VideoStep::RetryLater;
  }
  if (auto r = db::record_source_hash(store, task.job.id, file_id, *hashed); !r) return fail(r.error());
  // What the store kept, which another reader of the file may have written first.
  auto kept = db::file_source_hash(store, task.job.id, file_id);
  if (!kept) return fail(kept.error());
  return kept->value_or(*hashed);
}

}  // namespace

std::string video_mime_type(std::string_view rel_path) {
  const auto slash = rel_path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (last == ".." || dot == std::string_view::npos || dot == 0) return "video/mp4";
  const std::string extension = ascii_lower(last.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"mov", "video/quicktime"}, {"m4v", "video/x-m4v"}, {"avi", "video/x-msvideo"},   {"mts", "video/mp2t"},
      {"m2ts", "video/mp2t"},     {"mxf", "video/mxf"},   {"mkv", "video/x-matroska"}, {"3gp", "video/3gpp"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (extension == ext) return std::string(type);
  }
  return "video/mp4";
}

Result<VideoStep> publish_video(const VideoTask& task, std::int64_t file_id, std::stop_token stop,
                                const Clock& clock) {
  db::Store& store = *task.uploader.store;
  const db::JobRecord& job = task.job;

  auto info = db::video_upload_info(store, job.id, file_id);
  if (!info) return fail(info.error());
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(info->size, 0));
  auto path = video_file(task, *info);
  if (!path) return failed_with(task, file_id, path.error().text());

  // Read from the card, the video is held open beneath it and must be the file the job listed, as
  // at every other read of the card: another card's video at the same path is not sent as this
  // job's, nor a file of the computer through a link put on the card after the walk. The digest,
  // the size and every chunk sent then come from the file held.
  std::optional<HeldSourceFile> held;
  fs::path card_name;
  if (reads_the_card(task)) {
    auto opened = open_listed_file(job.source, info->rel_path, {size, info->modified_ns}, "sent to the gallery");
    if (!opened) return refused_on_card(task, file_id, *path, opened.error());
    held = std::move(*opened);
    card_name = std::move(*path);
    path = held->path();
  }

  auto digest = source_digest(task, file_id, *path, card_name);
  if (!digest) return fail(digest.error());
  if (const VideoStep* step = std::get_if<VideoStep>(&*digest)) return *step;

  // A file that no longer holds its recorded bytes would fail the same way on every attempt; the
  // video fails now, before the service makes a record for it.
  std::error_code ec;
  const auto on_disk = fs::file_size(*path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return failed_with(task, file_id, tus::kVideoFileGone);
    return VideoStep::RetryLater;
  }
  if (on_disk < size) return failed_with(task, file_id, tus::kVideoFileShorter);

  const gallery::CreateVideoRequest request{
      job.gallery_id,
      gallery::video_idempotency_key(job.gallery_id, job.target_collection_id, std::get<std::string>(*digest)),
      tus::tus_file_name(info->dest_rel, info->rel_path),
      video_mime_type(info->rel_path),
      size,
      job.target_collection_id,
  };
  if (auto r = db::set_video_status(store, job.id, file_id, "uploading", std::nullopt); !r) return fail(r.error());

  auto created = gallery::create_gallery_video(task.gallery, request);
  if (!created) return after_refusal(task, file_id, created.error());
  gallery::VideoUpload current = std::move(*created);
  auto saved_id = store.with_conn([&](db::Connection& c) {
    return c.run("UPDATE files SET video_id = ?1 WHERE job_id = ?2 AND id = ?3", current.video.id, job.id, file_id);
  });
  if (!saved_id) return fail(saved_id.error());
  if (current.video.status == "failed") {
    auto retried = gallery::retry_gallery_video(task.gallery, job.gallery_id, current.video.id);
    if (!retried) return after_refusal(task, file_id, retried.error());
    if (retried->video.status != "uploading") return after_state(task, file_id, retried->video);
    // A retried video is a new upload: what the host held of the failed one is not resumed.
    if (auto r = gallery::save_video_upload(store, job.id, file_id, std::nullopt); !r) return fail(r.error());
    current = std::move(*retried);
  } else if (current.video.status != "uploading") {
    return after_state(task, file_id, current.video);
  }

  const tus::TusVideo video{job.id, file_id, *path, size, request.content_type, request.filename};
  int refreshes = 0;
  bool short_lived = false;
  const tus::TusGate gate{
      [&] { return wait_while_paused(task.control, stop, clock); },
      [&](Clock::Duration d) { wait_or_wake(d, task.control, stop, clock); },
      [&] { refreshes = 0; },
  };
  for (;;) {
    if (!current.upload) return failed_with(task, file_id, kNoUploadDetails);
    // The stored upload is read again each time: one made by this attempt under the same videoId
    // is resumed after a refresh rather than started over.
    auto kept = db::video_upload_info(store, job.id, file_id);
    if (!kept) return fail(kept.error());
    tus::StoredTusUpload stored{kept->video_upload_url, kept->video_upload_stream, std::nullopt,
                                static_cast<std::uint64_t>(std::max<std::int64_t>(kept->video_sent, 0))};
    if (kept->video_upload_length) stored.length = static_cast<std::uint64_t>(*kept->video_upload_length);
    if (kept->video_reach) stored.reach = static_cast<std::uint64_t>(std::max<std::int64_t>(*kept->video_reach, 0));

    auto sent = tus::tus_upload_video(task.uploader, video, *current.upload, short_lived, stored, gate,
                                      task.control.upload_bytes);
    if (sent) {
      if (*sent == tus::TusEnd::Unfinished) return VideoStep::Stop;
      break;
    }
    switch (sent.error().kind) {
      case tus::TusFailureKind::StaleCredentials: {
        if (refreshes >= kMostRefreshes) return VideoStep::RetryLater;
        ++refreshes;
        // The same request under the same key: the service answers the same record with fresh
        // credentials.
        auto fresh = gallery::create_gallery_video(task.gallery, request);
        if (!fresh) return after_refusal(task, file_id, fresh.error());
        if (fresh->video.status != "uploading") return after_state(task, file_id, fresh->video);
        current = std::move(*fresh);
        short_lived = current.upload && expires_soon(*current.upload, clock);
        continue;
      }
      case tus::TusFailureKind::Gone:
        if (auto r = gallery::save_video_upload(store, job.id, file_id, std::nullopt); !r) return fail(r.error());
        return VideoStep::RetryLater;
      case tus::TusFailureKind::Transient:
      case tus::TusFailureKind::Conflict:
        return VideoStep::RetryLater;
      case tus::TusFailureKind::Message:
        return failed_with(task, file_id, sent.error().message);
    }
  }

  auto completed = gallery::complete_gallery_video(task.gallery, job.gallery_id, current.video.id);
  if (!completed) return after_refusal(task, file_id, completed.error());
  if (completed->status == "uploading") return failed_with(task, file_id, kUploadNotAccepted);
  return after_state(task, file_id, *completed);
}

Result<void> video_publish_stage(const VideoTask& task, Receiver<std::int64_t> queue, std::stop_token stop,
                                 const Clock& clock) {
  db::Store& store = *task.uploader.store;
  const std::string& job_id = task.job.id;

  // Checked once per pass: a sign-out, or a discard, leaves every video as it is stored, so that
  // nothing goes up under another account or for a job the user threw away.
  if (!task.job.gallery_id.empty() && task.still_signed_in && !task.still_signed_in()) return {};
  auto now = db::load_job(store, job_id);
  if (!now) return fail(now.error());
  if (now->status == "discarded") return {};

  while (auto id = queue.recv(stop)) {
    Clock::Duration delay = task.uploader.retry_delay;
    for (;;) {
      if (!wait_while_paused(task.control, stop, clock)) return {};
      auto status = db::file_video_status(store, job_id, *id);
      if (!status) return fail(status.error());
      if (*status != "pending" && *status != "uploading") break;
      auto step = publish_video(task, *id, stop, clock);
      if (!step) return fail(step.error());
      if (*step == VideoStep::Stop) return {};
      if (*step == VideoStep::Next) {
        task.control.offline.exchange(false);
        break;
      }
      task.control.offline.exchange(true);
      wait_or_wake(delay, task.control, stop, clock);
      delay = std::min<Clock::Duration>(delay * 2, kPublishWaitCap);
    }
  }
  return {};
}

}  // namespace tarnwick::pipeline
