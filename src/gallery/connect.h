// Turning a publish token into the signed-in account: studio and galleries, profile, picture; the
// result is saved before it is returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/store.h"
#include "gallery/account.h"
#include "util/http.h"

namespace tarnwick::gallery {

// Largest picture kept in the account; a bigger one is not read past this size and is left out.
inline constexpr std::size_t kMaxAvatarBytes = 2 * 1024 * 1024;

// The user's picture as "data:{type};base64,{bytes}" from GET {server}/api/publish/me/avatar, or
// nullopt when there is none to show: no answer, a status other than 2xx, a media type other than
// image/png, image/jpeg, image/gif or image/webp (a missing or unprintable Content-Type counts as
// image/jpeg), a body that breaks off or is larger than kMaxAvatarBytes. Never reports why.
std::optional<std::string> fetch_avatar(const http::Client& client, std::string_view server, std::string_view token);

// Builds the account for `server` and `token` and saves it (save_account):
//  - fetch_connection gives workspace, galleries and manage; its failure is returned unchanged and
//    nothing is saved;
//  - fetch_profile gives the profile; on any other outcome than Fetched, `fallback` (possibly none)
//    stands in, silently, with the picture it came with;
//  - a fetched profile whose user has a picture gets it from fetch_avatar;
//  - plan is a copy of the profile's plan, offline is false.
// The token is not touched in the credential store. Requests are made one after the other, each
// once; the store is only written after the last one.
Result<Account> connect_account(const http::Client& client, db::Store& store, std::string_view server,
                                std::string_view token, std::optional<Profile> fallback);

}  // namespace tarnwick::gallery
