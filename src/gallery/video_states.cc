/*
 * Writes the results of the video calls into the job's rows and decides whether a stored tus
 * address may be used again. The bool results say whether the video is to be tried later, and a
 * failed write comes back as an error instead.
 */
#include "gallery/video_states.h"

#include <fmt/format.h>

#include "db/publish.h"

namespace tarnwick::gallery {

Result<bool> apply_video_refusal(db::Store& store, std::string_view job_id, std::int64_t file_id,
                                 const VideoRefusal& refusal) {
  // Starts out as success, and the switch has no default: a new RefusalKind without its own case
  // would return false with nothing written.
  Result<void> stored;
  switch (refusal.kind) {
    case RefusalKind::TryLater:
      return true;
    case RefusalKind::PlanHold:
      stored = db::hold_videos(store, job_id, "plan", refusal.message, refusal.upgrade_url);
      break;
    case RefusalKind::NotEnabled:
      stored = db::hold_videos(store, job_id, "off", refusal.message, std::nullopt);
      break;
    case RefusalKind::SignInEnded:
      // read_refusal gives SignInEnded no message, so the sentence comes from the constant here.
      stored = db::set_video_status(store, job_id, file_id, "failed", std::string(kVideoSignInEnded));
      break;
    case RefusalKind::NotInStudio:
    case RefusalKind::Refused:
      stored = db::set_video_status(store, job_id, file_id, "failed", refusal.message);
      break;
  }
  if (!stored) return fail(stored.error());
  return false;
}

Result<bool> map_video_state(db::Store& store, std::string_view job_id, std::int64_t file_id,
                             std::string_view status, const std::optional<std::string>& error) {
  Result<void> stored;
  if (status == "processing" || status == "ready") {
    stored = db::set_video_status(store, job_id, file_id, status, std::nullopt);
  } else if (status == "failed") {
    stored = db::set_video_status(store, job_id, file_id, "failed", error.value_or(std::string(kVideoNotProcessed)));
  } else {
    // "uploading" ends here too and fails the file, so this function must not be called while the
    // service still waits for the bytes.
    stored = db::set_video_status(store, job_id, file_id, "failed",
                                  fmt::format("Plumeris reported an unexpected video state ({})", status));
  }
  if (!stored) return fail(stored.error());
  return false;
}

Result<void> save_video_upload(db::Store& store, std::string_view job_id, std::int64_t file_id,
                               const std::optional<StoredUpload>& upload) {
  std::optional<std::string> url, stream;
  std::optional<std::int64_t> length;
  // With no upload the three values stay empty, and the update below binds them as NULL.
  if (upload) {
    url = upload->url;
    stream = upload->stream;
    if (upload->length) length = static_cast<std::int64_t>(*upload->length);
  }
  return store.with_conn([&](db::Connection& c) {
    // The address and both counters change in one statement, so a row never pairs a new address
    // with the progress of the old one.
    return c.run(
        "UPDATE files SET video_upload_url = ?1, video_upload_stream = ?2, video_upload_length = ?3, video_sent = 0, "
        "video_reach = 0 WHERE job_id = ?4 AND id = ?5",
        url, stream, length, job_id, file_id);
  });
}

std::optional<std::string> reuse_upload_url(const std::optional<std::string>& stored_url,
                                            const std::optional<std::string>& stored_stream,
                                            const std::optional<std::string>& current_stream) {
  // Each optional is checked before the streams are dereferenced. Stored stream "a1" against
  // current "a2" gives nothing, even though an address is stored. The stored length plays no part
  // in this test.
  if (!stored_url || !stored_stream || !current_stream || *stored_stream != *current_stream) return std::nullopt;
  return stored_url;
}

}  // namespace tarnwick::gallery
