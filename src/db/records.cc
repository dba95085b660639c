/*
 * Turns the job store's records into the JSON the page reads, and the two mode enums into and out
 * of their text form. Each to_json builds one whole object and replaces whatever the target held.
 * Absent optionals go through or_null, so every key is present whether or not it has a value.
 * Nothing here touches the database or keeps state. A field added to a record reaches the page
 * only once its key is added here too.
 */
#include "db/records.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace tarnwick::db {
namespace {

// Absent optionals travel to the page as null.
template <class T>
Json or_null(const std::optional<T>& v) {
  // Only an absent value becomes null: a present empty string stays "" and a present 0 stays 0.
  return v ? Json(*v) : Json(nullptr);
}

// A 32-bit float in the shortest decimal form that reads back to the same float (1.1, not
// 1.100000023841858); null when it is not finite.
Json float32_json(float v) {
  // JSON has no number for NaN or the infinities.
  if (!std::isfinite(v)) return Json(nullptr);
  // The text is parsed as a double because a plain widening of the float would carry its binary
  // error into the page: 0.3 would arrive as 0.30000001192092896.
  return Json(std::strtod(fmt::format("{}", v).c_str(), nullptr));
}

}  // namespace

std::string_view to_text(OriginalsMode mode) {
  // There is no default case, so a compiler can warn when a new mode is missing here. Off leaves
  // the switch and shares the final return.
  switch (mode) {
    case OriginalsMode::Full: return "full";
    case OriginalsMode::Split: return "split";
    case OriginalsMode::Selects: return "selects";
    case OriginalsMode::Off: break;
  }
  return "off";
}

// The match is exact, so "Full" gives Off. A mode added to to_text but not here would read back as
// Off with no error.
OriginalsMode originals_mode_from_text(std::string_view text) {
  if (text == "full") return OriginalsMode::Full;
  if (text == "split") return OriginalsMode::Split;
  if (text == "selects") return OriginalsMode::Selects;
  return OriginalsMode::Off;
}

std::string_view to_text(DestinationRole role) { return role == DestinationRole::Selects ? "selects" : "full"; }

// Unknown text falls to Full, the role that copies every file, so an unreadable role never narrows
// a destination to the selects.
DestinationRole destination_role_from_text(std::string_view text) {
  return text == "selects" ? DestinationRole::Selects : DestinationRole::Full;
}

void to_json(Json& j, const UnfinishedJob& job) {
  // Every inner pair must begin with a string key: that is what makes the braces build an object
  // and not an array.
  j = Json{{"id", job.id},
           {"createdAt", job.created_at},
           {"sourceLabel", job.source_label},
           {"galleryTitle", job.gallery_title},
           {"status", job.status},
           {"jobNumber", or_null(job.job_number)},
           {"jobName", or_null(job.job_name)},
           {"files", job.files},
           {"destinations", job.destinations},
           {"verified", job.verified},
           {"forGallery", job.for_gallery},
           {"published", job.published}};
}

void to_json(Json& j, const JobCounts& c) {
  j = Json{{"totalFiles", c.total_files},
           {"photos", c.photos},
           {"previewsDone", c.previews_done},
           {"previewsFailed", c.previews_failed},
           {"unsupported", c.unsupported},
           {"uploadsDone", c.uploads_done},
           {"uploadsFailed", c.uploads_failed},
           {"paired", c.paired},
           {"reviewWaiting", c.review_waiting},
           {"planHeld", c.plan_held},
           {"videos", c.videos},
           {"videosReady", c.videos_ready},
           {"videosProcessing", c.videos_processing},
           {"videosFailed", c.videos_failed},
           {"videosHeld", c.videos_held},
           {"videoBytes", c.video_bytes},
           {"videoBytesSent", c.video_bytes_sent},
           {"cullDone", c.cull_done},
           {"cullWaiting", c.cull_waiting},
           {"cullFailed", c.cull_failed}};
}

void to_json(Json& j, const AttentionItem& item) {
  // A problem without a file sends fileId 0, while one without a destination sends destIdx null,
  // since 0 can be a destination's index.
  j = Json{{"fileId", item.file_id},
           {"relPath", item.rel_path},
           {"stage", item.stage},
           {"reason", item.reason},
           {"destIdx", or_null(item.dest_idx)},
           {"previewLive", item.preview_live},
           {"upgradeUrl", or_null(item.upgrade_url)}};
}

void to_json(Json& j, const OriginalsProgress& p) {
  // The mode is already text in this record, so it doesn't pass through to_text.
  j = Json{{"mode", p.mode},       {"total", p.total},   {"uploaded", p.uploaded}, {"pending", p.pending},
           {"held", p.held},       {"failed", p.failed}, {"message", or_null(p.message)}};
}

void to_json(Json& j, const VideoProgress& v) {
  j = Json{{"fileId", v.file_id}, {"relPath", v.rel_path}, {"status", v.status}, {"bytes", v.bytes}, {"sent", v.sent}};
}

void to_json(Json& j, const ReviewItem& item) {
  j = Json{{"fileId", item.file_id},
           {"name", item.name},
           {"previewPath", or_null(item.preview_path)},
           {"basePath", or_null(item.base_path)},
           {"approved", item.approved},
           {"rotate", item.rotate},
           {"straighten", float32_json(item.straighten)}};
}

}  // namespace tarnwick::db
