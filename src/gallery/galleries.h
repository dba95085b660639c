// What the signed-in user does with the studio's galleries from the application: create a gallery,
// list and create its collections, and read its client share link. Each call sends one request with
// the publish token, retries nothing and stores nothing; a failure is one sentence for the window.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gallery/account.h"
#include "util/error.h"
#include "util/http.h"
#include "util/json.h"

namespace tarnwick::gallery {

// Names and titles the user typed, without the Unicode white space around them.
std::string trim_typed(std::string_view text);

// One gallery as the service writes it, the whole text (white space around it allowed, nothing
// after it): {id, title, photoCount}; photoCount absent or null is none. The message says what did
// not fit.
std::expected<Gallery, std::string> parse_service_gallery(std::string_view text);

// The refusal body of a 403 to gallery creation: three optional texts.
struct GalleryDenied {
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<std::string> href;
};
// Nullopt when the body is not one JSON object whose three members are each absent, null or text.
std::optional<GalleryDenied> parse_gallery_denied(std::string_view text);

// {"status": "created", "gallery"} or {"status": "limitReached", "message", "upgradeUrl"}.
struct GalleryCreated {
  Gallery gallery;
};
struct GalleryLimitReached {
  std::string message;
  std::string upgrade_url;
};
using CreateGalleryResult = std::variant<GalleryCreated, GalleryLimitReached>;
Json create_gallery_result_json(const CreateGalleryResult& result);

// POST {server}/api/publish/galleries {"title"} with the trimmed title.
Result<CreateGalleryResult> create_gallery(const http::Client& client, const SignedIn& signed_in, std::string_view title);

// {id, name, photoCount}: one collection of a gallery.
struct GalleryCollection {
  std::string id;
  std::string name;
  std::uint64_t photo_count = 0;
  bool operator==(const GalleryCollection&) const = default;
};
// {collections, unsortedCount}: a gallery's collections in the service's order and the number of
// its photos in none of them.
struct Collections {
  std::vector<GalleryCollection> collections;
  std::uint64_t unsorted_count = 0;
  bool operator==(const Collections&) const = default;
};
Json collection_json(const GalleryCollection& collection);
Json collections_json(const Collections& collections);

// GET {server}/api/publish/galleries/{form-encoded id}/collections.
Result<Collections> list_collections(const http::Client& client, const SignedIn& signed_in, std::string_view gallery_id);
// POST the same address with {"name": trimmed name}; the new collection, its photo count 0.
Result<GalleryCollection> create_collection(const http::Client& client, const SignedIn& signed_in,
                                            std::string_view gallery_id, std::string_view name);

// The share link of a gallery: {"status": "link", url, expiresAt, passwordProtected, studioUrl},
// {"status": "off", studioUrl} or {"status": "missingScope"}.
struct ShareLink {
  std::string url;
  std::optional<std::string> expires_at;
  bool password_protected = false;
  std::string studio_url;
};
struct SharingOff {
  std::string studio_url;
};
struct ShareMissingScope {};
using ShareResult = std::variant<ShareLink, SharingOff, ShareMissingScope>;
Json share_result_json(const ShareResult& result);

// GET {server}/api/publish/galleries/{form-encoded id}/share. The caller has already asked whether
// the saved profile lists "gallery_share"; this is the request and the reading of its answer.
Result<ShareResult> read_share_link(const http::Client& client, const SignedIn& signed_in, std::string_view gallery_id);

}  // namespace tarnwick::gallery
