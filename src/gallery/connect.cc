#include "gallery/connect.h"

#include <fmt/format.h>

#include <array>

#include "gallery/connection.h"
#include "gallery/profile.h"
#include "util/text.h"

namespace tarnwick::gallery {

namespace {

bool plain_visible(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// The picture's media type for the data URL, or nullopt when the answer is not a picture we show.
// Only the four raster formats a browser draws without running anything: an SVG or HTML answer
// would land in the page as an image source.
std::optional<std::string> picture_type(const http::Response& answer) {
  auto header = answer.header("Content-Type");
  if (!header || !plain_visible(*header)) return std::string("image/jpeg");
  std::string_view value = *header;
  if (value.empty()) return std::nullopt;
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  static constexpr std::array<std::string_view, 4> kShown{"image/png", "image/jpeg", "image/gif", "image/webp"};
  for (auto shown : kShown)
    if (value == shown) return std::string(shown);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> fetch_avatar(const http::Client& client, std::string_view server, std::string_view token) {
  std::string bytes;
  bool too_large = false;
  http::Request request;
  request.url = std::string(server) + "/api/publish/me/avatar";
  request.headers = {http::bearer(token)};
  request.credentials = true;
  request.on_body = [&](std::string_view piece) {
    if (bytes.size() + piece.size() > kMaxAvatarBytes) {
      too_large = true;
      return false;
    }
    bytes.append(piece);
    return true;
  };
  auto answer = client.send(request);
  // Only a 2xx answer is the picture; anything else (a redirect that was not followed included)
  // is a page about it.
  if (!answer || !answer->success() || answer->body_error || too_large) return std::nullopt;
  auto type = picture_type(*answer);
  if (!type) return std::nullopt;
  return fmt::format("data:{};base64,{}", *type, base64_encode(bytes));
}

Result<Account> connect_account(const http::Client& client, db::Store& store, std::string_view server,
                                std::string_view token, std::optional<Profile> fallback) {
  auto connection = fetch_connection(client, server, token);
  if (!connection) return fail(connection.error());

  std::optional<Profile> profile;
  if (auto fetched = fetch_profile(client, server, token); fetched.kind == ProfileFetch::Kind::Fetched) {
    profile = profile_from_me(*fetched.me);
    if (profile->has_avatar) profile->avatar = fetch_avatar(client, server, token);
  } else {
    profile = std::move(fallback);
  }

  Account account;
  account.server = std::string(server);
  account.workspace = std::move(connection->workspace);
  account.galleries = std::move(connection->galleries);
  account.manage = connection->manage;
  account.offline = false;
  if (profile) account.plan = profile->plan;
  account.profile = std::move(profile);

  if (auto saved = save_account(store, account); !saved) return fail(saved.error());
  return account;
}

}  // namespace tarnwick::gallery
