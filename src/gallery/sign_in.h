// Getting a publish token: the password sign-in (login, memberships, token, logout, on a client of
// its own with an empty cookie store) and the browser approval (start, poll, approval page).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gallery/account.h"
#include "platform/opener.h"
#include "util/http.h"

namespace tarnwick::gallery {

inline constexpr std::string_view kNoPublishToken = "Plumeris did not return a publish token";

// The service handed out a publish token; `user` is the login answer's profile when it could be read.
struct PasswordSigned {
  std::optional<Profile> user;
  std::string token;
};
// Several studios may be published to and none was named: the caller asks the user and signs in
// again with the chosen id. No token was requested.
struct ChooseStudio {
  std::vector<Workspace> workspaces;  // in the service's order
};
using PasswordSignIn = std::variant<PasswordSigned, ChooseStudio>;

// Logs in with the e-mail address and password (sent as given), lists the memberships, keeps those
// of kind "studio" with role "owner" or "editor", picks `workspace_id` (or the only one), asks for
// a token labelled "Tarnwick", and logs out again whenever the login succeeded. Failures are one
// sentence each; a token that is missing, not text or empty is "Plumeris did not return a publish
// token". None of these requests follows a redirect.
Result<PasswordSignIn> password_sign_in(std::string_view server, std::string_view email, std::string_view password,
                                        std::optional<std::string_view> workspace_id);

// The start answer of a browser approval: {deviceCode, userCode, expiresAt}, all required text.
struct BrowserSignIn {
  std::string device_code;
  std::string user_code;
  std::string expires_at;
  bool operator==(const BrowserSignIn&) const = default;
};
Json browser_sign_in_json(const BrowserSignIn& started);

// POST {server}/api/lightroom/connect {"action":"start","client":"tarnwick","scopes":["gallery_share"]}.
// Fails with could_not_reach_plainly's sentence, the read_error_body text or "Unexpected Plumeris
// response: {}". Does not open the approval page: the caller does with open_browser_sign_in.
Result<BrowserSignIn> start_browser_approval(const http::Client& client, std::string_view server);

// POST {server}/api/lightroom/connect {"action":"poll","deviceCode":...}: the token once approved
// (exactly 200), nullopt while pending (exactly 202). Every other status is the read_error_body
// text; a 200 that is not {token: text} is "Unexpected Plumeris response: {}", an empty token
// "Plumeris did not return a publish token".
Result<std::optional<std::string>> poll_browser_approval(const http::Client& client, std::string_view server,
                                                         std::string_view device_code);

// The approval page {server}/studio/lightroom/connect?code={form-encoded user code}.
Result<std::string> browser_sign_in_page(std::string_view server, std::string_view user_code);
// Opens that page with the opener. Fails with the URL parser's description when the address does
// not parse, and with "Could not open the browser: {}" when the opener fails.
Result<void> open_browser_sign_in(platform::Opener& opener, std::string_view server, std::string_view user_code);

}  // namespace tarnwick::gallery
