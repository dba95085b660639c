// The browser sign-in that connects a cloud provider account: the OAuth 2.0 authorization-code
// flow with a loopback redirect (RFC 8252) and, where the provider uses it, PKCE with S256
// (RFC 7636). Also the provider's revocation request that a disconnect sends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/connections.h"
#include "db/store.h"
#include "platform/opener.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/http.h"
#include "util/owned_fd.h"

namespace tarnwick {

// The ports the redirect listener tries, in order; the first that binds serves the sign-in.
inline constexpr std::string_view kSignInPorts = "53682,53683,53684";
inline constexpr std::string_view kCallbackPath = "/oauth/callback";

// The comma-separated port numbers of `text`, white space around the whole and each piece
// trimmed; a piece that is not a decimal port from 0 to 65535 is skipped.
std::vector<std::uint16_t> parse_sign_in_ports(std::string_view text);

// The value of the first query pair of `address` whose form-decoded key is `name`, form-decoded
// ("+" is a space, percent escapes are bytes, invalid UTF-8 becomes U+FFFD); none without one.
std::optional<std::string> query_param(std::string_view address, std::string_view name);

// The self-contained HTML page the browser shows after the redirect. Title and message are
// escaped, so a provider's text in a message cannot become markup.
std::string oauth_result_page(std::string_view title, std::string_view message, bool success);

// 32 random bytes from two version-4 UUIDs, in unpadded base64url: 43 characters. Used for the
// state and for the PKCE code verifier.
std::string sign_in_secret();
// The PKCE S256 challenge of a verifier: SHA-256 of its bytes, unpadded base64url.
std::string code_challenge(std::string_view verifier);

// The loopback listener of one sign-in, bound to 127.0.0.1; closed when it goes.
struct SignInListener {
  std::unique_ptr<OwnedFd> fd;
  std::uint16_t port = 0;
  std::string redirect_uri() const;  // "http://127.0.0.1:<port>/oauth/callback"
};
// Binds the first port of `ports` that is free. Fails with "Couldn't start the browser sign-in:
// every sign-in port is in use by another app" when none binds.
Result<SignInListener> bind_sign_in_listener(std::span<const std::uint16_t> ports);

// What one request on the listener amounts to.
struct CallbackOutcome {
  enum class Kind { Code, Refused, NotFound };
  Kind kind = Kind::NotFound;
  std::string code;  // Code only
};
// Judges the bytes a connection sent up to the end of its first line (at most 8192, or what came
// before it closed its side): "GET <target>" whose path is exactly the callback path and whose
// state matches (an exact, constant-time comparison) is the callback, with a code (Code, even
// empty) or without (Refused); everything else is NotFound.
CallbackOutcome judge_callback_request(std::string_view request, std::string_view expected_state);

// The browser's connection that brought the code. Its answer waits until the sign-in knows
// whether the connection was made, so the browser never says "Connected" for a sign-in that then
// failed. Dropping it unanswered closes the connection.
class CallbackReply {
 public:
  CallbackReply() = default;
  explicit CallbackReply(std::unique_ptr<OwnedFd> connection) : connection_(std::move(connection)) {}
  // Writes the answer page (status 200) and closes the connection; a second call does nothing.
  void answer(std::string_view title, std::string_view message, bool success);

 private:
  std::unique_ptr<OwnedFd> connection_;
};

struct CallbackWait {
  CallbackOutcome outcome;  // Code or Refused
  CallbackReply reply;      // the open connection of a Code; a Refused has been answered already
};
inline constexpr std::string_view kSignInTimedOut = "The browser sign-in timed out. Try again.";
inline constexpr std::string_view kSignInCancelled = "Sign-in cancelled";

// Serves the listener until the callback with `expected_state` arrives, reading up to 16
// connections side by side as their bytes come (a 17th makes the oldest go unanswered), so no
// silent or slow connection holds up the callback. Other requests get the 404 page; a connection
// whose first line has not come within 5 s of its accept (on `clock`) is dropped unanswered.
// Fails with kSignInTimedOut 300 s (on `clock`) after the start, and with kSignInCancelled as
// soon as `cancel` is requested; every connection still open is closed then, and when the
// callback is taken. Blocks the calling thread.
Result<CallbackWait> wait_for_callback(SignInListener& listener, std::string_view expected_state,
                                       std::stop_token cancel, const Clock& clock = system_clock());

// The provider account's display name for the Record: the e-mail, else the display name the
// provider reports, cleaned of control characters and cut to 120 characters; "<provider>
// account" when the lookup fails in any way. Never fails.
std::string fetch_account_name(CloudState& cloud, TokenProvider& tokens, CloudProvider provider);

// The whole sign-in for the signed-in gallery account `account_key`: listener on the first free
// of `ports`, the authorize address opened with `opener`, the wait (ended early by
// cloud_cancel_connect or by a newer sign-in), the code exchange, the refresh token into the
// credential store, the Record into the settings, the connection's TokenProvider into "auths".
// Answers the provider's row of the connections list, or one sentence. Blocks the calling thread
// for as long as the user takes in the browser (at most 300 s).
Result<CloudConnection> oauth_sign_in(platform::Opener& opener, CloudState& cloud, db::Store& store,
                                      CloudProvider provider, std::string_view account_key,
                                      std::span<const std::uint16_t> ports, const Clock& clock = system_clock());

// Ends the sign-in that waits for the browser, if one does. Never fails.
void cancel_sign_in(CloudState& cloud);

// Asks the provider to revoke the application's access, once, without retry. True when the
// provider confirmed (2xx, 400 or 401), false after a transport failure, any other status or,
// for Dropbox without `access_token`, a refresh grant that failed. Dropbox revokes a bearer
// access token (one is fetched with the refresh token when none is given); Box and Google Drive
// revoke the refresh token itself.
bool revoke_access(const http::Client& client, const ProviderConfig& settings, std::string_view refresh_token,
                   std::optional<std::string> access_token);

}  // namespace tarnwick
