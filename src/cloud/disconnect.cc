#include "cloud/disconnect.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "cloud/auth.h"
#include "cloud/oauth.h"
#include "db/cloud_destination.h"
#include "db/files.h"
#include "db/settings.h"

namespace tarnwick {
namespace {

// Whether a running job backs up to the provider; the store's error when a job's destinations
// cannot be read.
Result<bool> backing_up_to(db::Store& store, CloudProvider provider, std::span<const std::string> running_job_ids) {
  for (const auto& job_id : running_job_ids) {
    auto paths = db::destination_paths(store, job_id);
    if (!paths) return fail(paths.error());
    for (const auto& path : *paths) {
      auto destination = parse_cloud_destination(path);
      if (destination && destination->provider == provider) return true;
    }
  }
  return false;
}

}  // namespace

Result<void> cloud_disconnect(CloudState& cloud, db::Store& store, CloudProvider provider, std::string_view account_key,
                              std::span<const std::string> running_job_ids) {
  auto busy = backing_up_to(store, provider, running_job_ids);
  if (!busy) return fail(busy.error());
  if (*busy) {
    return fail(AppError::msg(fmt::format("A running job is backing up to {}. Stop it first.",
                                          provider_display_name(provider))));
  }

  const std::string key = connection_key(provider, account_key);
  std::shared_ptr<TokenProvider> tokens;
  {
    std::lock_guard lock(cloud.auths_mutex);
    if (auto it = cloud.auths.find(key); it != cloud.auths.end()) {
      tokens = std::move(it->second);
      cloud.auths.erase(it);
    }
  }
  auto settings = provider_config(provider);
  if (!tokens && settings) {
    // For this call only: never entered in "auths".
    tokens = std::make_shared<TokenProvider>(key, settings, cloud.secrets, cloud.client, provider);
  }

  bool revoked = true;
  Result<void> removed;
  CloudProvider named = provider;
  if (tokens) {
    named = tokens->provider();
    // The cached token first: that waits for a refresh of this provider under way, so the
    // refresh token read next is the one it may have rotated to, and that one is revoked. A
    // refresh of another provider of the connection never writes its token back once it is
    // removed (the secret store replaces only the token the refresh read).
    std::optional<std::string> access = tokens->take_cached_token();
    // A saved token that cannot be read is treated as none: the connection is forgotten all the
    // same, and there is nothing to send.
    auto saved = cloud.secrets->read_saved_secret(tokens->connection_key());
    std::optional<std::string> refresh = saved ? std::move(*saved) : std::nullopt;
    if (refresh && tokens->settings()) {
      revoked = revoke_access(*cloud.client, *tokens->settings(), *refresh, std::move(access));
    }
    removed = cloud.secrets->remove_saved_secret(tokens->connection_key());
    tokens.reset();
  } else {
    removed = cloud.secrets->remove_saved_secret(key);
  }

  if (auto deleted = db::set_setting(store, connection_settings_key(provider, account_key), std::nullopt); !deleted) {
    return fail(deleted.error());
  }
  if (!removed) return fail(removed.error());
  if (!revoked) {
    const std::string_view name = provider_display_name(named);
    return fail(AppError::msg(fmt::format(
        "Disconnected on this computer, but {0} couldn't be reached to revoke access. Remove Tarnwick from your {0} "
        "account's connected apps.",
        name)));
  }
  return {};
}

}  // namespace tarnwick
