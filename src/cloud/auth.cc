#include "cloud/auth.h"

#include <fmt/format.h>

#include <limits>

#include "util/json.h"

namespace tarnwick {
namespace {

// About a century: further than any token lives, near enough that adding it cannot overflow the
// steady clock's 64-bit nanoseconds.
constexpr std::uint64_t kLongestLifetimeSeconds = 100ull * 366 * 24 * 3600;

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body += '&';
    body += http::form_encode(name);
    body += '=';
    body += http::form_encode(value);
  }
  return body;
}

std::optional<Tokens> read_tokens(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Tokens tokens;
  auto access = parsed->find("access_token");
  if (access == parsed->end() || !access->is_string()) return std::nullopt;
  tokens.access_token = access->get<std::string>();
  if (auto refresh = parsed->find("refresh_token"); refresh != parsed->end() && !refresh->is_null()) {
    if (!refresh->is_string()) return std::nullopt;
    tokens.refresh_token = refresh->get<std::string>();
  }
  if (auto expires = parsed->find("expires_in"); expires != parsed->end() && !expires->is_null()) {
    auto seconds = read_u64(*expires);
    if (!seconds) return std::nullopt;
    tokens.expires_in = *seconds;
  }
  return tokens;
}

}  // namespace

Clock::SteadyTime token_expiry(Clock::SteadyTime obtained, std::optional<std::uint64_t> expires_in) {
  std::uint64_t seconds = 3540;
  if (expires_in) seconds = *expires_in <= 60 ? 0 : *expires_in - 60;
  seconds = std::min(seconds, kLongestLifetimeSeconds);
  return obtained + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::string connection_ended_message(CloudProvider provider) {
  const std::string_view name = provider_display_name(provider);
  return fmt::format("Your {} connection has ended. Reconnect {} in Settings \u2192 Connections, then retry.", name, name);
}

TokenProvider::TokenProvider(std::string connection_key, std::optional<ProviderConfig> settings,
                             std::shared_ptr<SecretStore> secrets, std::shared_ptr<http::Client> client,
                             CloudProvider provider, const Clock& clock)
    : connection_key_(std::move(connection_key)),
      settings_(std::move(settings)),
      secrets_(std::move(secrets)),
      client_(std::move(client)),
      provider_(provider),
      clock_(clock) {}

CloudResult<std::string> TokenProvider::access_token() {
  std::lock_guard lock(lock_);
  if (token_ && clock_.steady_now() < expiry_) return *token_;
  return refresh_tokens();
}

CloudResult<std::string> TokenProvider::force_refresh_access_token(std::string_view refused) {
  std::lock_guard lock(lock_);
  // Another request refreshed while this one waited: its token is the answer.
  if (token_ && *token_ != refused && clock_.steady_now() < expiry_) return *token_;
  return refresh_tokens();
}

void TokenProvider::cache(const Tokens& tokens) {
  std::lock_guard lock(lock_);
  token_ = tokens.access_token;
  held_token_.hold(*token_);
  expiry_ = token_expiry(clock_.steady_now(), tokens.expires_in);
}

std::optional<std::string> TokenProvider::take_cached_token() {
  std::lock_guard lock(lock_);
  return std::exchange(token_, std::nullopt);
}

CloudResult<std::string> TokenProvider::refresh_tokens() {
  if (!settings_ || !secrets_ || !client_) return std::unexpected(CloudError::reconnect(connection_ended_message(provider_)));
  auto saved = secrets_->read_saved_secret(connection_key_);
  if (!saved) return std::unexpected(CloudError::failed(saved.error().text()));
  if (!*saved) return std::unexpected(CloudError::reconnect(connection_ended_message(provider_)));
  auto answer = refresh_token_grant(*client_, *settings_, **saved);
  if (!answer) {
    if (answer.error().too_large) {
      return std::unexpected(
          CloudError::failed(http::too_large_sentence(provider_display_name(provider_), *answer.error().too_large)));
    }
    // A busy or unreachable token endpoint is no verdict on the connection: try again later.
    if (answer.error().transient) return std::unexpected(CloudError::retry());
    return std::unexpected(CloudError::reconnect(connection_ended_message(provider_)));
  }
  if (answer->refresh_token && *answer->refresh_token != **saved) {
    // The provider rotated the refresh token; the old one may already be dead, so the new one
    // must be stored before its access token is used. It replaces the one this refresh read and
    // nothing else: a disconnect that removed it meanwhile stays done, and a newer sign-in's
    // token stays in place.
    auto replaced = secrets_->replace_saved_secret(connection_key_, **saved, *answer->refresh_token);
    if (!replaced) return std::unexpected(CloudError::failed(replaced.error().text()));
    if (!*replaced) {
      auto now_saved = secrets_->read_saved_secret(connection_key_);
      if (now_saved && !*now_saved) return std::unexpected(CloudError::reconnect(connection_ended_message(provider_)));
      return std::unexpected(CloudError::retry());
    }
  }
  token_ = answer->access_token;
  held_token_.hold(*token_);
  expiry_ = token_expiry(clock_.steady_now(), answer->expires_in);
  return *token_;
}

std::expected<Tokens, TokenFailure> exchange_code(const http::Client& client, const ProviderConfig& settings,
                                                  std::vector<std::pair<std::string, std::string>> pairs) {
  pairs.emplace_back("client_id", settings.client_id);
  if (settings.client_secret) pairs.emplace_back("client_secret", *settings.client_secret);
  http::Request request{
      .method = "POST",
      .url = settings.token_url,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
      .body = form_body(pairs),
      .credentials = true,
  };
  // Never sent twice by the transport: a grant that rotates the refresh token, sent again, would
  // be refused with the token the first one used up.
  request.once = true;
  auto answer = client.send(request);
  if (!answer && answer.error().too_large) return std::unexpected(TokenFailure{.too_large = answer.error().too_large});
  if (!answer) return std::unexpected(TokenFailure{.transient = true});
  const long status = answer->status;
  if (status == 429 || (status >= 500 && status <= 599)) return std::unexpected(TokenFailure{.transient = true});
  if (answer->success()) {
    if (!answer->body_error) {
      if (auto tokens = read_tokens(answer->body)) return std::move(*tokens);
    }
    // The grant may have gone through (and used up a rotating refresh token) without anything
    // usable coming back. Trying again would go on for as long as the endpoint answers so, with
    // every request of the connection waiting behind it; the user reconnects instead.
    return std::unexpected(TokenFailure{.detail = "unreadable token response"});
  }
  // Any other answer, 408 among them, is the endpoint's verdict on the grant.
  auto parsed = parse_json_strict(answer->body_error ? std::string_view() : std::string_view(answer->body));
  if (parsed && parsed->is_object()) {
    if (auto error = parsed->find("error"); error != parsed->end() && error->is_string())
      return std::unexpected(TokenFailure{.detail = error->get<std::string>()});
  }
  return std::unexpected(TokenFailure{.detail = "rejected"});
}

std::expected<Tokens, TokenFailure> refresh_token_grant(const http::Client& client, const ProviderConfig& settings,
                                                        std::string_view refresh_token) {
  return exchange_code(client, settings, {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}});
}

}  // namespace tarnwick
