// What the video calls' outcomes leave in the job's files rows: a refusal, the service's state
// of a video, and the tus upload address kept between attempts, so that an interrupted upload is
// resumed only under the credentials it was made with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/store.h"
#include "gallery/video.h"
#include "util/error.h"

namespace tarnwick::gallery {

inline constexpr std::string_view kVideoSignInEnded = "Your Plumeris connection has ended. Sign in again, then retry.";
inline constexpr std::string_view kVideoNotProcessed = "Plumeris couldn't process this video";

// Records a refusal. True only for TryLater: nothing was stored and the video is to be tried
// again later. A plan hold and video-not-enabled hold every waiting ("pending" or "uploading")
// video of the job, not only this one; the others fail this one file with their sentence.
Result<bool> apply_video_refusal(db::Store& store, std::string_view job_id, std::int64_t file_id,
                                 const VideoRefusal& refusal);

// Records the service's state of a video that needs nothing more from the caller: "processing"
// and "ready" as they are, "failed" with the service's error (or kVideoNotProcessed), any other
// word as failed with "Plumeris reported an unexpected video state ({})". Gives false.
Result<bool> map_video_state(db::Store& store, std::string_view job_id, std::int64_t file_id,
                             std::string_view status, const std::optional<std::string>& error);

// A tus upload address and the credentials' videoId it was made under.
struct StoredUpload {
  std::string url;
  std::string stream;
  // The Upload-Length the address was created with; none for an address stored before lengths
  // were kept, which is then never resumed.
  std::optional<std::uint64_t> length;
};
// Stores the file's upload address with its stream and length, or clears all three, and sets the bytes sent
// and the reach of the bytes sent back to 0 either way.
Result<void> save_video_upload(db::Store& store, std::string_view job_id, std::int64_t file_id,
                               const std::optional<StoredUpload>& upload);

// The stored address when it may be resumed: all three are present and the stored stream equals
// the current credentials' videoId byte for byte. Otherwise nothing, and a new upload starts, so
// an address is never resumed under credentials for another video.
std::optional<std::string> reuse_upload_url(const std::optional<std::string>& stored_url,
                                            const std::optional<std::string>& stored_stream,
                                            const std::optional<std::string>& current_stream);

}  // namespace tarnwick::gallery
