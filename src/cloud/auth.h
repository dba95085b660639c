// Access tokens: one cache per connection, refreshed from the refresh token in the credential
// store when it runs out, and the two token-endpoint requests of OAuth 2.0.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/cloud_error.h"
#include "cloud/connections.h"
#include "util/clock.h"
#include "util/held_secrets.h"
#include "util/http.h"

namespace tarnwick {

// The token endpoint's answer.
struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds
};

// How long a token obtained at `obtained` stays in use: until 60 s before the stated expiry (at
// once when it states 60 s or less), 3540 s without a stated expiry. Saturates, never overflows.
Clock::SteadyTime token_expiry(Clock::SteadyTime obtained, std::optional<std::uint64_t> expires_in);

// "Your {0} connection has ended. Reconnect {0} in Settings → Connections, then retry."
std::string connection_ended_message(CloudProvider provider);

// One per connection for the whole run, shared by every handle of it. The refresh token is never
// kept here: it is read from the credential store at each refresh. Safe from many threads; at
// most one refresh of a connection runs at a time (the lock is held across it), and threads
// that wait behind a refresh then use the token it brought.
class TokenProvider {
 public:
  TokenProvider(std::string connection_key, std::optional<ProviderConfig> settings, std::shared_ptr<SecretStore> secrets,
                std::shared_ptr<http::Client> client, CloudProvider provider, const Clock& clock = system_clock());

  // A valid access token: the cached one while it lasts, else a refreshed one.
  CloudResult<std::string> access_token();
  // After the provider refused `refused` with 401: a token another request refreshed meanwhile,
  // else a refreshed one.
  CloudResult<std::string> force_refresh_access_token(std::string_view refused);
  // Caches a token the sign-in obtained (expiry by token_expiry from now).
  void cache(const Tokens& tokens);
  // Takes the cached token out (the disconnect revokes it).
  std::optional<std::string> take_cached_token();

  CloudProvider provider() const { return provider_; }
  const std::string& connection_key() const { return connection_key_; }
  const std::optional<ProviderConfig>& settings() const { return settings_; }

 private:
  CloudResult<std::string> refresh_tokens();  // the lock is held

  std::string connection_key_;
  std::optional<ProviderConfig> settings_;
  std::shared_ptr<SecretStore> secrets_;
  std::shared_ptr<http::Client> client_;
  CloudProvider provider_;
  const Clock& clock_;
  std::mutex lock_;
  std::optional<std::string> token_;
  Clock::SteadyTime expiry_{};
  // The access token last cached or refreshed, held for the masking until another replaces it
  // or the connection's provider goes (a token taken out for revocation is still held).
  HeldSecret held_token_;
};

// A failed token request. `transient`: the endpoint could not be reached or was busy (429, 5xx);
// trying again later may work. Otherwise the endpoint refused the grant (408 included) or
// answered 2xx unreadably, and `detail` holds the provider's OAuth error code, "rejected" or
// "unreadable token response", shown only by the sign-in.
struct TokenFailure {
  std::optional<std::string> detail;
  bool transient = false;
  // The endpoint's answer went past the client's limit (the limit), neither transient nor a
  // verdict on the grant.
  std::optional<std::uint64_t> too_large;
};

// The token request: the pairs, then client_id (and client_secret when the settings have one),
// form-encoded, POSTed to the token address. One attempt, never repeated by the transport.
std::expected<Tokens, TokenFailure> exchange_code(const http::Client& client, const ProviderConfig& settings,
                                                  std::vector<std::pair<std::string, std::string>> pairs);
std::expected<Tokens, TokenFailure> refresh_token_grant(const http::Client& client, const ProviderConfig& settings,
                                                        std::string_view refresh_token);

}  // namespace tarnwick
