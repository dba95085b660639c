// Video publishing: each of a job's videos gets its record in the job's gallery, goes to the video
// host with the resumable tus upload while the card still copies, and is handed to the gallery
// service as finished; from then on the video follower watches it until it is ready. A passing
// failure (no answer, a busy service, an upload the host lost) is tried again after 2, 4, 8, 16 and
// then every 30 seconds for as long as the job runs, with the job's offline flag on meanwhile; a
// refusal or a broken file marks that video "failed" with its sentence and the stage goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "gallery/gallery_access.h"
#include "jobs/job_control.h"
#include "tus/job_uploader.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::pipeline {

inline constexpr std::string_view kNoUploadDetails = "Plumeris didn't send upload details for this video";
inline constexpr std::string_view kUploadNotAccepted =
    "Plumeris didn't accept the finished upload. Retry to send it again.";

// The answer of one attempt at one video.
enum class VideoStep {
  Next,        // the video is settled for this pass (uploaded and handed over, or its state recorded)
  RetryLater,  // a passing failure; nothing that ends the video was recorded
  Stop,        // the job was stopped during the upload; the stored upload stays for the next run
};

// What the pass hands its video stage; all of it outlives the stage.
struct VideoTask {
  // The service address and publish token saved when the run started, and the gallery client.
  const gallery::GalleryAccess& gallery;
  // The job's store, its client for the video host, the back-off base and the chunk size.
  const tus::JobUploader& uploader;
  const db::JobRecord& job;
  const std::vector<std::string>& destinations;  // the job's destination paths, by index
  jobs::JobControl& control;
  // Whether the account signed in now is still the one the run started with; empty: it is.
  std::function<bool()> still_signed_in;
};

// The content type sent for a video, from its path on the card: by the extension of the last
// component (compared without ASCII case), "video/mp4" for every extension not listed, for none,
// and for a name whose only dot leads it.
std::string video_mime_type(std::string_view rel_path);

// One attempt at one video: finds its digest (hashing the file when none is stored), creates (or
// finds again, by the idempotency key) its record, uploads what the host does not have yet,
// refreshing refused credentials at most twice without progress, and completes it. Records every
// state it reaches in the file's row. Blocking: runs on the stage's own thread, chunk reads
// included. An error only for a store failure.
Result<VideoStep> publish_video(const VideoTask& task, std::int64_t file_id, std::stop_token stop = {},
                                const Clock& clock = system_clock());

// The video stage of one pass. Takes file ids from `queue` one at a time until it has ended and is
// drained, passing the pause gate before every attempt; a video no longer "pending" or "uploading"
// is left as it is. Ends with success at once, leaving every video as stored, when the job has a
// gallery and its sign-in is no longer the run's, or when the job was discarded. Ends with success
// when the job is stopped or `stop` is requested (the video in hand keeps its status), with an
// error when the store fails.
Result<void> video_publish_stage(const VideoTask& task, Receiver<std::int64_t> queue, std::stop_token stop = {},
                                 const Clock& clock = system_clock());

}  // namespace tarnwick::pipeline
