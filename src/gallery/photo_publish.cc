/*
 * Sends one finished JPEG to the gallery service and reduces whatever comes back to one
 * PublishAttempt. The photo's identity travels in the query, the bytes form the body, and the
 * token and digest go in the headers. publish_photo builds the address, has libcurl parse it
 * before anything is sent, and hands the client's outcome to read_publish_answer, which itself
 * sends nothing. No state is kept between attempts, so waiting and repeating are left to the
 * caller.
 */
#include "gallery/photo_publish.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "gallery/service.h"
#include "util/digest.h"
#include "util/json.h"

namespace tarnwick::gallery {
namespace {

// The address as libcurl will send it, or the parser's sentence. The saved service address was
// checked when the user signed in, so this fails only for a stored address edited by hand.
std::optional<std::string> address_problem(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return std::string("Out of memory");
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) return std::string(curl_url_strerror(code));
  return std::nullopt;
}

// The asset id of a success answer: {"assetId": "..."} or a list holding just the id.
std::optional<std::string> read_asset_id(std::string_view body) {
  auto json = parse_json_strict(body);
  if (!json) return std::nullopt;
  // Points into `json`, so the string must be copied out before this function returns.
  const Json* id = nullptr;
  if (json->is_object()) {
    auto it = json->find("assetId");
    if (it != json->end()) id = &*it;
  } else if (json->is_array() && json->size() == 1) {
    // A list counts only with exactly one entry: ["a1"] gives a1, while ["a1","a2"] leaves `id`
    // null and the caller reports PublishUnreadable.
    id = &(*json)[0];
  }
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

std::string photo_publish_url(std::string_view server, const PhotoPublishRequest& request) {
  std::vector<std::pair<std::string_view, std::string>> pairs{
      {"galleryId", request.gallery_id},
      {"collectionId", "tarnwick:" + request.gallery_id},
      {"collectionName", std::string(kPublishCollectionName)},
      {"photoId", request.photo_id},
      {"filename", request.filename},
  };
  if (request.target_collection_id) pairs.emplace_back("targetCollectionId", *request.target_collection_id);
  if (request.face_count) pairs.emplace_back("faceCount", fmt::format("{}", *request.face_count));
  // Count and flag go together. A present record with count 0 still sends eyesClosedCount=0 and
  // eyesClosedMain=false, which differs from sending neither.
  if (request.closed_eyes) {
    pairs.emplace_back("eyesClosedCount", fmt::format("{}", request.closed_eyes->count));
    pairs.emplace_back("eyesClosedMain", request.closed_eyes->main ? "true" : "false");
  }
  std::string url = fmt::format("{}/api/lightroom/publish", server);
  // The first pair follows '?', later ones '&', as in ?galleryId=g1&collectionId=...
  char separator = '?';
  for (const auto& [key, value] : pairs) {
    url += separator;
    url += http::form_encode(key);
    url += '=';
    url += http::form_encode(value);
    separator = '&';
  }
  return url;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest;
  digest.update(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
  return digest.text();
}

PublishAttempt read_publish_answer(const http::Outcome& outcome) {
  if (!outcome) return PublishLater{};
  const http::Response& answer = *outcome;
  if (answer.success()) {
    // A body that broke off or does not name the asset leaves open whether the photo arrived.
    if (answer.body_error) return PublishLater{};
    if (auto id = read_asset_id(answer.body)) return PhotoPublished{std::move(*id)};
    return PublishUnreadable{};
  }
  // Must come before the refusal below: 503 becomes PublishLater, while 404 is not Transient and
  // ends as PublishRefused.
  if (classify_status(answer.status) == StatusClass::Transient) return PublishLater{};
  if (answer.status == 401) return PublishSignInEnded{};
  return PublishRefused{read_error_body(answer)};
}

PublishAttempt publish_photo(const GalleryAccess& access, const PhotoPublishRequest& request,
                             std::span<const std::uint8_t> jpeg) {
  http::Request call;
  call.method = "POST";
  call.url = photo_publish_url(access.server, request);
  if (auto problem = address_problem(call.url)) return PublishRefused{std::move(*problem)};
  // The digest is taken over the same span that is copied into the body below, so header and body
  // agree.
  call.headers = {http::bearer(access.token), {"content-type", "image/jpeg"}, {"x-sha256", sha256_hex(jpeg)}};
  call.body.assign(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  // Marks the call as carrying a sign-in, so a redirect comes back as an answer and ends as
  // PublishRefused.
  call.credentials = true;
  return read_publish_answer(access.client->send(call));
}

}  // namespace tarnwick::gallery
