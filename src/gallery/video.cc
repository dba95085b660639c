/*
 * Builds the HTTP requests that create, retry, complete and look up a video record, and turns what
 * comes back into either that record or one VideoRefusal. Each call goes out through
 * send_video_call, and its outcome passes through read_answer, which sorts it by transport
 * failure, success and refusal status. The JSON readers work in std::expected: the first member
 * that cannot be read ends the reading and its error goes up. The service's error and message
 * texts pass through mask_secrets before they enter a record or a refusal. Nothing is kept here
 * between calls.
 */
#include "gallery/video.h"

#include <fmt/format.h>

#include <utility>

#include "gallery/service.h"
#include "gallery/pages.h"
#include "gallery/record_reading.h"
#include "util/json.h"
#include "util/secret_mask.h"
#include "util/text.h"

namespace tarnwick::gallery {
namespace {

using reading::nullable;
using reading::required;

std::expected<Video, JsonRead> read_video(const Json& v) {
  if (auto ok = reading::expect_object(v, "struct Video"); !ok) return std::unexpected(ok.error());
  auto id = required(v, "id", read_string);
  if (!id) return std::unexpected(id.error());
  auto status = required(v, "status", read_string);
  if (!status) return std::unexpected(status.error());
  auto error = nullable(v, "error", read_string);
  // Two layers: an empty expected means the member could not be read and fails the record, while
  // an expected holding an empty optional means the video has no error. Hence the double
  // dereference when the text is masked.
  if (!error) return std::unexpected(error.error());
  // Kept as the video's problem: the service's words, which may echo what it was sent.
  if (*error) *error = mask_secrets(**error);
  return Video{std::move(*id), std::move(*status), std::move(*error)};
}

std::expected<Credentials, JsonRead> read_credentials(const Json& v) {
  if (auto ok = reading::expect_object(v, "struct Credentials"); !ok) return std::unexpected(ok.error());
  Credentials c;
  // Each JSON key is paired with the address of the field it fills, so a new text member needs one
  // more pair and no further code. Any failure returns before c does, so half-filled credentials
  // never leave this function.
  for (auto [key, field] : {std::pair{"endpoint", &c.endpoint}, std::pair{"libraryId", &c.library_id},
                            std::pair{"videoId", &c.video_id}, std::pair{"signature", &c.signature}}) {
    auto text = required(v, key, read_string);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  // A fraction or a number outside the signed 64-bit range is no expiry time.
  auto expire = required(v, "expire", read_i64);
  if (!expire) return std::unexpected(expire.error());
  c.expire = *expire;
  return c;
}

// Only an empty optional from nullable means that there are no upload details. Credentials that
// fail to read fail the whole record, so they are not mistaken for an answer without any.
std::expected<VideoUpload, JsonRead> read_upload_record(const Json& v) {
  if (auto ok = reading::expect_object(v, "struct VideoUpload"); !ok) return std::unexpected(ok.error());
  auto video = required(v, "video", read_video);
  if (!video) return std::unexpected(video.error());
  auto upload = nullable(v, "upload", read_credentials);
  if (!upload) return std::unexpected(upload.error());
  return VideoUpload{std::move(*video), std::move(*upload)};
}

// Complete and status answer with the record wrapped as {"video": {...}} or bare; the wrapped
// shape is tried first.
std::expected<Video, JsonRead> read_video_body(const Json& v) {
  if (v.is_object()) {
    if (const Json* inner = reading::member(v, "video")) {
      if (auto wrapped = read_video(*inner)) return wrapped;
    }
  }
  // Also reached when a "video" member exists but does not read as a Video. The error returned
  // then describes the outer value, and the one from the wrapped attempt is dropped. A value that
  // is no object is turned down by read_video itself.
  return read_video(v);
}

// The refusal body: all three members, or none when it is not that object.
struct Denied {
  std::optional<std::string> error;
  std::optional<std::string> message;  // only when it holds more than white space
  std::optional<std::string> href;
};

// Decodes before testing, because white space beyond ASCII takes several bytes in UTF-8 and a test
// byte by byte would miss it. Empty text counts as blank.
bool blank(std::string_view text) {
  for (char32_t c : decode_utf8_lossy(text)) {
    if (!is_unicode_white_space(c)) return false;
  }
  return true;
}

Denied read_denied(std::string_view body) {
  auto json = parse_json_strict(body);
  if (!json || !json->is_object()) return {};
  auto error = nullable(*json, "error", read_string);
  auto message = nullable(*json, "message", read_string);
  auto href = nullable(*json, "href", read_string);
  // One unreadable member discards the other two as well. A 409 whose error is "video_not_enabled"
  // but whose message cannot be read therefore loses its code too, and read_refusal ends at the
  // general Refused.
  if (!error || !message || !href) return {};
  Denied d{std::move(*error), std::move(*message), std::move(*href)};
  // The service's own words, which may echo what the request carried.
  if (d.error) d.error = mask_secrets(*d.error);
  if (d.message) d.message = mask_secrets(*d.message);
  // A blank message is removed so that the fallbacks in read_refusal apply; left in place, it
  // would win over them and the user would see an empty sentence.
  if (d.message && blank(*d.message)) d.message.reset();
  return d;
}

VideoRefusal refusal(RefusalKind kind, std::string message = {}, std::string upgrade_url = {}) {
  return VideoRefusal{kind, std::move(message), std::move(upgrade_url)};
}

// Expects a status that read_answer has not already taken as success or as a passing condition.
// The order of the tests matters: the 403 with the plan code must come before the general 403,
// which would otherwise swallow it.
VideoRefusal read_refusal(const http::Response& answer, std::string_view server) {
  const long status = answer.status;
  // A body that broke off reads as no body at all.
  const Denied denied = answer.body_error ? Denied{} : read_denied(answer.body);
  auto message_or = [&](std::string_view fallback) {
    if (denied.message) return *denied.message;
    if (denied.error) return *denied.error;
    return std::string(fallback);
  };
  if (status == 401) return refusal(RefusalKind::SignInEnded);
  // An absent error compares unequal to the code, so no separate check is needed. The text here
  // comes from the message or the constant and not from message_or, which could fall back to the
  // bare code "video_requires_paid_plan" as the user's sentence.
  if (status == 403 && denied.error == "video_requires_paid_plan") {
    return refusal(RefusalKind::PlanHold, denied.message.value_or(std::string(kVideoNeedsPlan)),
                   upgrade_page_address(server, denied.href));
  }
  if (status == 403 || status == 404) return refusal(RefusalKind::NotInStudio, message_or(kVideoNotInStudio));
  if (status == 409 && denied.error == "video_not_enabled") {
    return refusal(RefusalKind::NotEnabled, denied.message.value_or(std::string(kVideoNotEnabled)));
  }
  // Also takes a 409 with any other code. A 422 without a readable body gives "Plumeris refused
  // the video (HTTP 422)".
  return refusal(RefusalKind::Refused, message_or(fmt::format("Plumeris refused the video (HTTP {})", status)));
}

// The path shared by all four calls; read_record supplies the one part that differs, the shape of
// the record. Its JsonRead error is not passed on: whatever made the body unreadable, the refusal
// carries the same kUnreadableRecord text.
template <class T>
VideoResult<T> read_answer(const http::Outcome& outcome, std::string_view server,
                           std::expected<T, JsonRead> (*read_record)(const Json&)) {
  if (!outcome) return std::unexpected(refusal(RefusalKind::TryLater));
  const http::Response& answer = *outcome;
  if (answer.success()) {
    // A success whose body is broken or unreadable is Refused and not TryLater, so
    // apply_video_refusal marks the file as failed instead of leaving it to be tried again.
    if (answer.body_error) return std::unexpected(refusal(RefusalKind::Refused, broken_answer(answer)));
    auto json = parse_json_strict(answer.body);
    if (json) {
      if (auto record = read_record(*json)) return std::move(*record);
    }
    return std::unexpected(refusal(RefusalKind::Refused, unexpected_response(kUnreadableRecord)));
  }
  // Timeouts, rate limits and server errors are settled before the body is looked at, so a 503
  // stays TryLater whatever code or message it carries.
  if (answer.status == 408 || answer.status == 429 || answer.status >= 500) {
    return std::unexpected(refusal(RefusalKind::TryLater));
  }
  return std::unexpected(read_refusal(answer, server));
}

http::Outcome send_video_call(const GalleryAccess& access, std::string method, std::string url,
                              std::optional<std::string> json_body) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {http::bearer(access.token)};
  // Without a body the request gets no Content-Type either; retry, complete and the lookup are
  // sent this way.
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*json_body);
  }
  request.credentials = true;
  return access.client->send(request);
}

}  // namespace

// Built from its arguments alone, with no time, random part or attempt count. Gallery "g1", no
// collection and digest "ab12" always give "tarnwick:g1:unsorted:ab12". Changing the format would
// give files that were already created a new key.
std::string video_idempotency_key(std::string_view gallery_id, const std::optional<std::string>& collection_id,
                                  std::string_view source_digest) {
  return fmt::format("tarnwick:{}:{}:{}", gallery_id, collection_id ? *collection_id : "unsorted", source_digest);
}

// The gallery id is not a member of this body, since it travels in the path that videos_url
// builds.
std::string create_video_body(const CreateVideoRequest& request) {
  Json body = Json::object();
  body["idempotencyKey"] = request.idempotency_key;
  body["filename"] = request.filename;
  body["contentType"] = request.content_type;
  body["bytes"] = request.bytes;
  if (request.collection_id) body["collectionId"] = *request.collection_id;
  return to_json_text(body);
}

// The format adds the slash after server, so server should not end in one.
std::string videos_url(std::string_view server, std::string_view gallery_id) {
  return fmt::format("{}/api/publish/galleries/{}/videos", server, http::form_encode(gallery_id));
}

std::string video_url(std::string_view server, std::string_view gallery_id, std::string_view video_id,
                      std::string_view action) {
  std::string url = videos_url(server, gallery_id) + "/" + http::form_encode(video_id);
  // The action is appended without encoding, unlike the ids; the callers here pass only the
  // literals "retry" and "complete". An empty action leaves the address of the record itself.
  if (!action.empty()) url += "/" + std::string(action);
  return url;
}

VideoResult<VideoUpload> read_video_upload_response(const http::Outcome& outcome, std::string_view server) {
  return read_answer<VideoUpload>(outcome, server, &read_upload_record);
}

VideoResult<Video> read_video_response(const http::Outcome& outcome, std::string_view server) {
  return read_answer<Video>(outcome, server, &read_video_body);
}

VideoResult<VideoUpload> create_gallery_video(const GalleryAccess& access, const CreateVideoRequest& request) {
  auto outcome =
      send_video_call(access, "POST", videos_url(access.server, request.gallery_id), create_video_body(request));
  return read_video_upload_response(outcome, access.server);
}

// Answers with a VideoUpload as create does, because a new attempt may come with credentials;
// complete and the lookup give the Video alone.
VideoResult<VideoUpload> retry_gallery_video(const GalleryAccess& access, std::string_view gallery_id,
                                             std::string_view video_id) {
  auto outcome = send_video_call(access, "POST", video_url(access.server, gallery_id, video_id, "retry"), std::nullopt);
  return read_video_upload_response(outcome, access.server);
}

VideoResult<Video> complete_gallery_video(const GalleryAccess& access, std::string_view gallery_id,
                                          std::string_view video_id) {
  auto outcome =
      send_video_call(access, "POST", video_url(access.server, gallery_id, video_id, "complete"), std::nullopt);
  return read_video_response(outcome, access.server);
}

VideoResult<Video> fetch_gallery_video(const GalleryAccess& access, std::string_view gallery_id,
                                       std::string_view video_id) {
  auto outcome = send_video_call(access, "GET", video_url(access.server, gallery_id, video_id), std::nullopt);
  return read_video_response(outcome, access.server);
}

}  // namespace tarnwick::gallery
