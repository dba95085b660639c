// The gallery's video records. For every published video the gallery service keeps a record and
// hands out the credentials with which the video host accepts the bytes over tus. These calls
// create, retry, complete and look up a record; every answer that does not carry the record
// becomes one VideoRefusal with the sentence the user will see next to the video.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gallery/gallery_access.h"
#include "util/http.h"

namespace tarnwick::gallery {

// The service's record of one video.
struct Video {
  std::string id;      // the service's video id
  std::string status;  // "uploading", "processing", "ready", "failed", or a word we do not know
  std::optional<std::string> error;
  bool operator==(const Video&) const = default;
};

// What the video host needs to accept the upload.
struct Credentials {
  std::string endpoint;  // the host's tus endpoint, checked before use by the tus client
  std::string library_id;
  std::string video_id;  // also the stream identity a stored tus address belongs to
  std::string signature;
  std::int64_t expire = 0;  // Unix seconds until which the signature is accepted
  bool operator==(const Credentials&) const = default;
};

// The answer to create and retry.
struct VideoUpload {
  Video video;
  std::optional<Credentials> upload;  // none when the service sent no upload details
  bool operator==(const VideoUpload&) const = default;
};

enum class RefusalKind {
  TryLater,     // no answer, or a passing condition at the service: nothing is recorded
  PlanHold,     // the plan does not include video publishing
  NotEnabled,   // video publishing is not switched on for the studio
  SignInEnded,  // the publish token is no longer accepted
  NotInStudio,  // the gallery or the video is not in the user's studio
  Refused,      // any other refusal, or a record that could not be read
};

struct VideoRefusal {
  RefusalKind kind = RefusalKind::TryLater;
  std::string message;      // PlanHold, NotEnabled, NotInStudio, Refused
  std::string upgrade_url;  // PlanHold: the studio page where the plan is changed
  bool operator==(const VideoRefusal&) const = default;
};

template <class T>
using VideoResult = std::expected<T, VideoRefusal>;

inline constexpr std::string_view kVideoNeedsPlan = "Video publishing is available on Pro and Studio.";
inline constexpr std::string_view kVideoNotInStudio = "This gallery or video isn't in your Plumeris studio.";
inline constexpr std::string_view kVideoNotEnabled = "Video isn't enabled on your Plumeris yet.";
inline constexpr std::string_view kUnreadableRecord = http::kBodyNotDecoded;

// What create sends besides the upload context.
struct CreateVideoRequest {
  std::string gallery_id;       // path segment
  std::string idempotency_key;  // the same for every create of one file into one gallery and collection
  std::string filename;
  std::string content_type;
  std::uint64_t bytes = 0;
  std::optional<std::string> collection_id;  // sent only when present, never as null
};

// "tarnwick:{gallery}:{collection, or unsorted}:{source digest}": stable across restarts and
// failed attempts, so the service recognises a repeated create of a video it already has.
std::string video_idempotency_key(std::string_view gallery_id, const std::optional<std::string>& collection_id,
                                  std::string_view source_digest);

// {"idempotencyKey", "filename", "contentType", "bytes"[, "collectionId"]}
std::string create_video_body(const CreateVideoRequest& request);

// "{server}/api/publish/galleries/{gallery}/videos", and below it "/{video}" with an optional
// "/{action}"; the ids form-encoded, so no id can reach another path.
std::string videos_url(std::string_view server, std::string_view gallery_id);
std::string video_url(std::string_view server, std::string_view gallery_id, std::string_view video_id,
                      std::string_view action = {});

// The four calls. Each sends the bearer token through the shared client and never follows a
// redirect with it. Blocking; any number may run at once. Every failure is a VideoRefusal.
VideoResult<VideoUpload> create_gallery_video(const GalleryAccess& access, const CreateVideoRequest& request);
VideoResult<VideoUpload> retry_gallery_video(const GalleryAccess& access, std::string_view gallery_id,
                                             std::string_view video_id);
VideoResult<Video> complete_gallery_video(const GalleryAccess& access, std::string_view gallery_id,
                                          std::string_view video_id);
VideoResult<Video> fetch_gallery_video(const GalleryAccess& access, std::string_view gallery_id,
                                       std::string_view video_id);

// The readers of the answers, given the outcome of sending and the service address (for the
// plan page of a plan hold). The first reads a VideoUpload; the second a Video, either wrapped
// as {"video": {...}} or bare.
VideoResult<VideoUpload> read_video_upload_response(const http::Outcome& outcome, std::string_view server);
VideoResult<Video> read_video_response(const http::Outcome& outcome, std::string_view server);

}  // namespace tarnwick::gallery
