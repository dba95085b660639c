/*
 * Sends the window's gallery requests and turns each answer into a typed result or one sentence.
 * Every call runs the same ladder: no answer, then the statuses with a meaning of their own, then
 * other refusals, then a body that broke off, and only then the parsing. The parsers name the
 * member that did not fit, but the calls replace that detail with the general sentence from
 * unreadable. Outcomes the window has to act on, such as a plan limit or a missing scope, are
 * variant alternatives and not errors, and the *_json functions write them out under a "status"
 * key. No state is kept between calls.
 */
#include "gallery/galleries.h"

#include "gallery/pages.h"
#include "gallery/service.h"
#include "util/json.h"
#include "util/secret_mask.h"
#include "util/text.h"

namespace tarnwick::gallery {
namespace {

// Used by both create calls when a 404 comes with a web page, which is how a service without the
// endpoint answers.
constexpr std::string_view kNewerPlumeris = "This needs a newer Plumeris. Create it in Plumeris for now.";
constexpr std::string_view kRefusedGallery = "Plumeris refused to create the gallery.";
// Stands in when the limit refusal has no message or one made of white space only.
constexpr std::string_view kDefaultLimit =
    "Your Plumeris plan has reached its gallery limit. Archive or delete a gallery, or upgrade your plan.";
constexpr std::string_view kCollectionsNeedNewer =
    "Collections need a newer Plumeris. Photos will go to the gallery's unsorted photos.";

AppError message(std::string_view text) { return AppError::msg(std::string(text)); }

// Request bodies carry texts the window sent; a byte that is not UTF-8 is replaced rather than
// failing the whole request.
const Json* member(const Json& object, std::string_view key) {
  // The pointer leads into `object` and is good only while that object lives unchanged. A member
  // that is present but null gives a pointer to the null value, so callers can tell it from an
  // absent one.
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A required text member; the message names what was wrong.
std::expected<std::string, std::string> text_member(const Json& object, std::string_view key) {
  // Only absence is handled here; a null member goes on to read_string like any other value.
  const Json* v = member(object, key);
  if (v == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
  return read_string(*v);
}

std::expected<std::uint64_t, std::string> count_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
  return read_u64(*v);
}

// A text member that may be absent or null.
std::expected<std::optional<std::string>, std::string> optional_text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // Absent and null both become an empty optional inside a successful result. The outer error is
  // kept for a member that is there with a value read_string refuses, so callers must test the
  // outer layer before using the inner one.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  auto text = read_string(*v);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The common entry for answer bodies that must be one object. The member helpers look keys up with
// find, so the object check has to come before them.
std::expected<Json, std::string> parse_object(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return std::unexpected(json.error().message);
  if (!json->is_object()) return std::unexpected(invalid_type(*json, "a map"));
  return std::move(*json);
}

// The sentence for a 2xx answer whose body did not arrive whole or is not the record expected.
AppError unreadable(const http::Response& answer) { return AppError::msg(broken_answer(answer)); }

// The id is encoded so that it stays one path segment: "a/b" becomes "a%2Fb" and does not add a
// level to the address.
std::string collections_address(const SignedIn& signed_in, std::string_view gallery_id) {
  return signed_in.server + "/api/publish/galleries/" + http::form_encode(gallery_id) + "/collections";
}

// A prefix test, so "text/html; charset=utf-8" counts too. Without a Content-Type the value is
// empty and the answer is not taken for a web page.
bool is_html(const http::Response& answer) {
  // Compared byte for byte: a service without the endpoint answers with its web page.
  return answer.header("Content-Type").value_or("").starts_with("text/html");
}

std::expected<GalleryCollection, std::string> read_collection(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  auto id = text_member(v, "id");
  if (!id) return std::unexpected(id.error());
  auto name = text_member(v, "name");
  if (!name) return std::unexpected(name.error());
  // Required here, while the photoCount of a gallery record may be absent.
  auto count = count_member(v, "photoCount");
  if (!count) return std::unexpected(count.error());
  return GalleryCollection{std::move(*id), std::move(*name), *count};
}

// All or nothing: one collection that does not fit fails the whole list, so the window never shows
// part of it as if it were complete. {"collections": [], "unsortedCount": 3} is a valid answer
// with no collections and 3 unsorted photos; without unsortedCount the same body is refused.
std::expected<Collections, std::string> parse_collections(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::unexpected(object.error());
  const Json* list = member(*object, "collections");
  if (list == nullptr) return std::unexpected("missing field `collections`");
  if (!list->is_array()) return std::unexpected(invalid_type(*list, "a sequence"));
  Collections out;
  for (const Json& item : *list) {
    auto collection = read_collection(item);
    if (!collection) return std::unexpected(collection.error());
    out.collections.push_back(std::move(*collection));
  }
  auto unsorted = count_member(*object, "unsortedCount");
  if (!unsorted) return std::unexpected(unsorted.error());
  out.unsorted_count = *unsorted;
  return out;
}

// The share record as the service sends it. `enabled` and `url` are kept apart because either can
// come without the other; read_share_link decides what the pair means.
struct Share {
  bool enabled = false;
  std::optional<std::string> url;
  std::string studio_url;
  std::optional<std::string> expires_at;
  bool password_protected = false;
};

// `enabled` and `studioUrl` must be present, and `url` and `expiresAt` may be absent or null.
std::expected<Share, std::string> parse_share(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::unexpected(object.error());
  Share share;
  const Json* enabled = member(*object, "enabled");
  if (enabled == nullptr) return std::unexpected("missing field `enabled`");
  auto on = read_bool(*enabled);
  if (!on) return std::unexpected(on.error());
  share.enabled = *on;
  auto url = optional_text_member(*object, "url");
  if (!url) return std::unexpected(url.error());
  share.url = std::move(*url);
  auto studio = text_member(*object, "studioUrl");
  if (!studio) return std::unexpected(studio.error());
  share.studio_url = std::move(*studio);
  auto expires = optional_text_member(*object, "expiresAt");
  if (!expires) return std::unexpected(expires.error());
  share.expires_at = std::move(*expires);
  // May be absent, which leaves false. A null is not treated as absent here, since it is handed to
  // read_bool.
  if (const Json* pw = member(*object, "passwordProtected")) {
    auto protected_ = read_bool(*pw);
    if (!protected_) return std::unexpected(protected_.error());
    share.password_protected = *protected_;
  }
  return share;
}

GalleryLimitReached limit_notice(std::string_view server, const GalleryDenied& denied) {
  GalleryLimitReached notice;
  // Trimming serves only the test for blankness: "   " gives the default sentence, while " Limit
  // reached " is passed on with its spaces.
  notice.message = denied.message && !trim_typed(*denied.message).empty() ? *denied.message : std::string(kDefaultLimit);
  notice.upgrade_url = upgrade_page_address(server, denied.href);
  return notice;
}

}  // namespace

// Works on code points and not bytes, so that a multi-byte space such as U+00A0 is recognised
// whole. The text is decoded and encoded again even if nothing is trimmed, so invalid bytes come
// out replaced.
std::string trim_typed(std::string_view text) {
  std::u32string chars = decode_utf8_lossy(text);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_unicode_white_space(chars[begin])) ++begin;
  while (end > begin && is_unicode_white_space(chars[end - 1])) --end;
  // The second loop stops at `begin`, so the length cannot go below zero; text that is all white
  // space gives an empty string.
  return encode_utf8(std::u32string_view(chars).substr(begin, end - begin));
}

std::expected<Gallery, std::string> parse_service_gallery(std::string_view text) {
  auto gallery = parse_gallery(text);
  if (!gallery) return std::unexpected(gallery.error());
  return std::move(*gallery);
}

// Nullopt makes create_gallery fall back to its general refusal sentence. An empty object is still
// a valid refusal, with all three texts empty.
std::optional<GalleryDenied> parse_gallery_denied(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::nullopt;
  GalleryDenied denied;
  // Pairs each key with the field it fills. One member of the wrong type discards the whole
  // refusal, even if the others were readable.
  for (auto [key, slot] : {std::pair{"error", &denied.error}, std::pair{"message", &denied.message},
                           std::pair{"href", &denied.href}}) {
    auto value = optional_text_member(*object, key);
    if (!value) return std::nullopt;
    *slot = std::move(*value);
  }
  // The service's own words, which may echo what the request carried.
  if (denied.message) denied.message = mask_secrets(*denied.message);
  return denied;
}

Json create_gallery_result_json(const CreateGalleryResult& result) {
  Json out = Json::object();
  if (const auto* created = std::get_if<GalleryCreated>(&result)) {
    out["status"] = "created";
    out["gallery"] = gallery_json(created->gallery);
  } else {
    // The variant has two alternatives, so once get_if has found no GalleryCreated this std::get
    // matches.
    const auto& limit = std::get<GalleryLimitReached>(result);
    out["status"] = "limitReached";
    out["message"] = limit.message;
    out["upgradeUrl"] = limit.upgrade_url;
  }
  return out;
}

Result<CreateGalleryResult> create_gallery(const http::Client& client, const SignedIn& signed_in, std::string_view title) {
  Json body = Json::object();
  body["title"] = trim_typed(title);
  auto sent = client.post_json(signed_in.server + "/api/publish/galleries", to_json_text(body), {http::bearer(signed_in.token)});
  if (!sent) return fail(AppError::msg(could_not_reach(sent.error())));
  const http::Response& answer = *sent;
  // A 404 of another media type is not taken as a sign of an older service and goes on to
  // read_error_body.
  if (answer.status == 404 && is_html(answer)) return fail(message(kNewerPlumeris));
  if (answer.status == 403) {
    // A body that broke off is not parsed, so half a refusal is never taken for the service's
    // reason.
    auto denied = answer.body_error ? std::nullopt : parse_gallery_denied(answer.body);
    if (!denied) return fail(message(kRefusedGallery));
    // Returned as a result and not as a failure, so that the window gets the upgrade address along
    // with the message. Any other 403 becomes an error with the service's message, if it sent one.
    if (denied->error == "gallery_limit_reached") return limit_notice(signed_in.server, *denied);
    return fail(message(denied->message ? *denied->message : std::string(kRefusedGallery)));
  }
  if (!answer.success()) return fail(AppError::msg(read_error_body(answer)));
  if (answer.body_error) return fail(unreadable(answer));
  auto gallery = parse_service_gallery(answer.body);
  // The service has already answered 2xx, so the gallery may exist although this call reports a
  // failure.
  if (!gallery) return fail(unreadable(answer));
  return GalleryCreated{std::move(*gallery)};
}

Json collection_json(const GalleryCollection& collection) {
  Json out = Json::object();
  out["id"] = collection.id;
  out["name"] = collection.name;
  out["photoCount"] = collection.photo_count;
  return out;
}

Json collections_json(const Collections& collections) {
  // Starts as an array so that a gallery without collections is written as [] and not as null.
  Json list = Json::array();
  for (const auto& c : collections.collections) list.push_back(collection_json(c));
  Json out = Json::object();
  out["collections"] = std::move(list);
  out["unsortedCount"] = collections.unsorted_count;
  return out;
}

Result<Collections> list_collections(const http::Client& client, const SignedIn& signed_in, std::string_view gallery_id) {
  auto sent = client.get(collections_address(signed_in, gallery_id), {http::bearer(signed_in.token)});
  if (!sent) return fail(AppError::msg(could_not_reach(sent.error())));
  const http::Response& answer = *sent;
  // Any 404 gives this sentence whatever its media type, unlike the create calls, which look for a
  // web page first.
  if (answer.status == 404) return fail(message(kCollectionsNeedNewer));
  if (!answer.success()) return fail(AppError::msg(read_error_body(answer)));
  if (answer.body_error) return fail(unreadable(answer));
  auto collections = parse_collections(answer.body);
  if (!collections) return fail(unreadable(answer));
  return std::move(*collections);
}

Result<GalleryCollection> create_collection(const http::Client& client, const SignedIn& signed_in,
                                            std::string_view gallery_id, std::string_view name) {
  Json body = Json::object();
  body["name"] = trim_typed(name);
  auto sent = client.post_json(collections_address(signed_in, gallery_id), to_json_text(body), {http::bearer(signed_in.token)});
  if (!sent) return fail(AppError::msg(could_not_reach(sent.error())));
  const http::Response& answer = *sent;
  if (answer.status == 404 && is_html(answer)) return fail(message(kNewerPlumeris));
  if (!answer.success()) return fail(AppError::msg(read_error_body(answer)));
  if (answer.body_error) return fail(unreadable(answer));
  auto object = parse_object(answer.body);
  if (!object) return fail(unreadable(answer));
  auto id = text_member(*object, "id");
  auto created_name = text_member(*object, "name");
  // Only id and name are needed from the answer; a photoCount in it is not read. The name returned
  // is the service's, which can differ from the one typed.
  if (!id || !created_name) return fail(unreadable(answer));
  return GalleryCollection{std::move(*id), std::move(*created_name), 0};
}

Json share_result_json(const ShareResult& result) {
  Json out = Json::object();
  if (const auto* link = std::get_if<ShareLink>(&result)) {
    out["status"] = "link";
    out["url"] = link->url;
    // The key is written even without an expiry, as null, so the link object has the same members
    // each time.
    out["expiresAt"] = link->expires_at ? Json(*link->expires_at) : Json(nullptr);
    out["passwordProtected"] = link->password_protected;
    out["studioUrl"] = link->studio_url;
  } else if (const auto* off = std::get_if<SharingOff>(&result)) {
    out["status"] = "off";
    out["studioUrl"] = off->studio_url;
  } else {
    out["status"] = "missingScope";
  }
  return out;
}

Result<ShareResult> read_share_link(const http::Client& client, const SignedIn& signed_in, std::string_view gallery_id) {
  std::string address = signed_in.server + "/api/publish/galleries/" + http::form_encode(gallery_id) + "/share";
  auto sent = client.get(address, {http::bearer(signed_in.token)});
  if (!sent) return fail(AppError::msg(could_not_reach_plainly(sent.error())));
  const http::Response& answer = *sent;
  // Only 200 goes on to the parsing. Another 2xx, such as 204, takes the default branch and is
  // reported as a refusal.
  switch (answer.status) {
    case 200: break;
    case 401: return fail(message("Your Plumeris connection has ended. Sign in again."));
    case 403: {
      if (!answer.body_error) {
        if (auto object = parse_object(answer.body)) {
          auto error = optional_text_member(*object, "error");
          // An empty optional compares unequal to the text, so a 403 without an "error" member
          // falls through to the access sentence below.
          if (error && *error == "missing_scope") return ShareMissingScope{};
        }
      }
      return fail(message("You don't have access to this gallery's share link."));
    }
    case 404: return fail(message("This gallery isn't in your Plumeris studio."));
    case 429: return fail(message("Plumeris is busy. Try again in a moment."));
    default: return fail(AppError::msg(read_error_body(answer)));
  }
  if (answer.body_error) return fail(unreadable(answer));
  auto share = parse_share(answer.body);
  if (!share) return fail(unreadable(answer));
  // Both are needed for a link: sharing that is enabled with a null url reads as off, and a url
  // sent with enabled false is dropped.
  if (share->enabled && share->url) {
    return ShareLink{std::move(*share->url), std::move(share->expires_at), share->password_protected,
                     std::move(share->studio_url)};
  }
  return SharingOff{std::move(share->studio_url)};
}

}  // namespace tarnwick::gallery
