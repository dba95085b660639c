// The upload context of one running job: what its publishing stages share to reach the gallery
// service and the video host. Built once when the job starts (and by the video follower), then
// only read, by any number of stages at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/store.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/http.h"
#include "util/pool.h"

namespace tarnwick::tus {

// The video host's upload host name: the only host to which a tus endpoint sent by the gallery
// service may point.
inline constexpr std::string_view kVideoUploadHost = "video.bunnycdn.com";
// The environment variable that points the video uploads at another host ("host" or
// "host:port"), for a local stand-in of the video host.
inline constexpr std::string_view kVideoUploadHostVariable = "TARNWICK_VIDEO_UPLOAD_HOST";

// The environment variable naming the certificate authority file that the job's client for the
// video host trusts, for a local stand-in of the video host with a
// certificate of its own; it then takes the place of the system's authorities. Unset or blank:
// the system's authorities.
inline constexpr std::string_view kVideoUploadCaVariable = "TARNWICK_VIDEO_UPLOAD_CA";

inline constexpr std::uint64_t kTusChunkSize = 8 * 1024 * 1024;

struct JobUploader {
  // The signed-in account's service address and publish token; both empty for a job that
  // publishes to no gallery.
  std::string server;
  std::string token;
  std::shared_ptr<db::Store> store;
  // This job's own client for the video host: see job_upload_client_settings.
  std::shared_ptr<const http::Client> client;
  // First wait of the stages' retry back-off, and the unit of the tus offset re-sync waits.
  std::chrono::milliseconds retry_delay{2000};
  // How often the video follower asks the service about videos still processing.
  std::chrono::milliseconds follow_interval{5000};
  // The largest PATCH body; a chunk is held in memory only while it is sent.
  std::uint64_t tus_chunk_size = kTusChunkSize;
  // The host (with ":port" when it is not 443) that tus endpoints must name; see
  // video_upload_host.
  std::string upload_host{kVideoUploadHost};
  bool face_count = false;
  bool eyes_state = false;
  // Where "now" comes from for the credentials' expiry and the waits of an attempt.
  const Clock* clock = &system_clock();
  // Where a video is hashed before its record is made; none: on the stage's own thread.
  std::shared_ptr<ThreadPool> blocking;
};

// The video host's upload host: the environment's override when set and not blank, else
// kVideoUploadHost. Lower-cased, as a parsed address has it.
std::string video_upload_host();

// The settings of a job's client for the video host: connect limit 15 s, a 90 s stall limit (no
// byte going out or coming in for that long), no whole-request limit, so that an 8 MiB chunk on a
// slow line is never cut off while it still moves; and no redirects followed, since a tus request
// carries the upload's signature and a redirect could take it, or the video, to another server.
// The authority file of kVideoUploadCaVariable when it is set.
http::ClientSettings job_upload_client_settings();

// Builds a job's uploader: its own client, the defaults above, and the capability switches read
// from the saved account when the job publishes to a gallery (both false otherwise). Fails only
// when the client cannot be built.
Result<std::shared_ptr<const JobUploader>> new_job_uploader(std::shared_ptr<db::Store> store, std::string server,
                                                            std::string token, bool without_gallery);

}  // namespace tarnwick::tus
