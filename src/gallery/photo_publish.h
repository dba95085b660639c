// Publishing one photo into a gallery: the finished preview goes to POST /api/lightroom/publish
// with the gallery and the photo's identity in the query, and the service answers with the id of
// the asset it made (or already had for that photo). The call decides only how an attempt ended;
// the photo publish stage decides what to wait for and what to record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "gallery/gallery_access.h"
#include "util/http.h"

namespace tarnwick::gallery {

// The collection the service files every photo from Tarnwick under, per gallery.
inline constexpr std::string_view kPublishCollectionName = "Tarnwick";

struct ClosedEyes {
  std::uint32_t count = 0;  // faces with both eyes closed
  bool main = false;        // one of the main faces has its eyes closed
  bool operator==(const ClosedEyes&) const = default;
};

// What one photo is published with besides its JPEG bytes.
struct PhotoPublishRequest {
  std::string gallery_id;
  std::optional<std::string> target_collection_id;
  std::string photo_id;  // the source file's digest: the same photo always has the same id
  std::string filename;  // the name the gallery shows, ending in ".jpg"
  std::optional<std::uint32_t> face_count;
  std::optional<ClosedEyes> closed_eyes;
};

// "{server}/api/lightroom/publish?" and the form-encoded pairs galleryId, collectionId
// ("tarnwick:" + gallery), collectionName, photoId, filename, then targetCollectionId, faceCount,
// eyesClosedCount and eyesClosedMain only when present, in that order.
std::string photo_publish_url(std::string_view server, const PhotoPublishRequest& request);

// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// How one attempt ended.
struct PhotoPublished {
  std::string asset_id;
  bool operator==(const PhotoPublished&) const = default;
};
// No answer, a busy or failing service (408, 429, 5xx), or a success answer whose body broke off:
// the photo may or may not have arrived, and sending it again is safe because the service knows
// it by its photo id.
struct PublishLater {
  bool operator==(const PublishLater&) const = default;
};
// A success status with a whole body that is not the asset record (no JSON, or not the shape
// above): the service is there and answered, in a form this version cannot read. Sending again is
// as safe as after PublishLater, but unlike a busy service, one that answers so will not mend
// itself while the job waits.
struct PublishUnreadable {
  bool operator==(const PublishUnreadable&) const = default;
};
// 401: the service no longer knows the token (it forgot its sessions, or the sign-in was
// revoked). Not the photo's fault: it goes once the photographer has signed in again.
struct PublishSignInEnded {
  bool operator==(const PublishSignInEnded&) const = default;
};
// Any other answer: the service's sentence (read_error_body). Sending the same photo again would
// get the same answer.
struct PublishRefused {
  std::string sentence;
  bool operator==(const PublishRefused&) const = default;
};
using PublishAttempt =
    std::variant<PhotoPublished, PublishLater, PublishUnreadable, PublishSignInEnded, PublishRefused>;

// Reads an answer: 200..299 with {"assetId": "..."} (other members ignored) or ["..."] is
// published.
PublishAttempt read_publish_answer(const http::Outcome& outcome);

// One attempt: POST of the JPEG with the bearer token, "content-type" "image/jpeg" and
// "x-sha256", through the shared client, which never follows a redirect with the token (a
// redirect is a refusal like any other status). An address that libcurl cannot parse is refused
// with the parser's sentence. Blocking; safe from several threads.
PublishAttempt publish_photo(const GalleryAccess& access, const PhotoPublishRequest& request,
                             std::span<const std::uint8_t> jpeg);

}  // namespace tarnwick::gallery
