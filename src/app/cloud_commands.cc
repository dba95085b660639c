/*
 * Decodes the page's cloud arguments, checks that this run can serve them, and passes the work to
 * the cloud functions, turning what comes back into JSON or one sentence. The commands that reach
 * a provider pass cloud_ready before they dereference the store or the cloud state. Connecting and
 * disconnecting then need a signed-in gallery account, while the folder commands ask for the
 * provider's authorisation instead. The sign-in and its cancel meet in the shared cloud state.
 */
#include "app/cloud_commands.h"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "cloud/cloud_error.h"
#include "cloud/connections.h"
#include "cloud/disconnect.h"
#include "cloud/oauth.h"
#include "cloud/provider_files.h"
#include "gallery/account.h"
#include "jobs/destination_checks.h"
#include "jobs/registry.h"

namespace tarnwick {

std::expected<CloudProvider, std::string> ArgReader<CloudProvider>::read(const Json& v) {
  static constexpr std::array<Word<CloudProvider>, 3> kWords = {{{"dropbox", CloudProvider::Dropbox},
                                                                 {"box", CloudProvider::Box},
                                                                 {"googleDrive", CloudProvider::GoogleDrive}}};
  return read_word(v, kWords);
}

std::expected<CloudFolderId, std::string> ArgReader<CloudFolderId>::read(const Json& v) {
  auto text = read_string(v);
  if (!text) return std::unexpected(std::move(text.error()));
  // An id such as "/Clients/../Private" is refused here, while the arguments are decoded, so the
  // folder commands can pass on the id they get without checking it again.
  if (!is_plain_folder_id(*text)) {
    return std::unexpected("invalid value: " + describe_json_value(v) + ", expected a folder id without a . or .. step");
  }
  return CloudFolderId{std::move(*text)};
}

namespace {

// Start-up builds the cloud state with the store; a state built without it (a door or a test
// without the cloud feature) answers with a sentence instead of failing on a null pointer.
Result<void> cloud_ready(const AppState& state) {
  // Both pointers are tested together because the callers dereference both afterwards. The opener
  // is left to cloud_connect, the one command here that uses it.
  if (!state.store || !state.cloud) return fail(AppError::msg("Cloud connections are not available in this run of Tarnwick."));
  return {};
}

// Call it after cloud_ready, since the store is dereferenced without a test. Whatever the reason
// for having no key, the user gets the same request to sign in.
Result<std::string> signed_in_account(AppState& state) {
  auto key = gallery::account_key(*state.store);
  if (!key) return fail(AppError::msg(std::string(kSignInToPlumerisFirst)));
  return std::move(*key);
}

// Waiting and trying again is the user's to do here: the transient kinds all read the same.
AppError folder_failure(CloudProvider provider, const CloudError& error) {
  // For a transient failure the provider's own message is dropped and its display name put into a
  // fixed sentence; other failures keep their message unchanged.
  if (error.transient()) {
    return AppError::msg(fmt::format("Couldn't reach {}. Check the connection and try again.",
                                     provider_display_name(provider)));
  }
  return AppError::msg(error.message);
}

// Only an absent id stands for the top folder; an id that is present is passed on as it is.
std::string parent_or_top(CloudProvider provider, const std::optional<CloudFolderId>& parent_id) {
  return parent_id ? parent_id->text : std::string(top_folder_id(provider));
}

}  // namespace

Json cloud_connections(AppState& state) {
  Json rows = Json::array();
  if (!state.store) return rows;
  // Being signed out is no failure here, unlike in signed_in_account: the empty key is looked up
  // and the list still answered. Only a state without a store gives an empty array.
  const std::string key = gallery::account_key(*state.store).value_or("");
  for (const auto& row : list_cloud_connections(*state.store, key)) rows.push_back(serialize_cloud_connection(row));
  return rows;
}

Result<Json> cloud_connect(AppState& state, CloudProvider provider) {
  if (auto ready = cloud_ready(state); !ready) return fail(ready.error());
  auto key = signed_in_account(state);
  if (!key) return fail(key.error());
  // The last check before the sign-in starts, so a refusal for any of these reasons leaves no
  // sign-in waiting.
  if (!state.opener) return fail(AppError::msg("Couldn't open the browser: no browser is known to this run of Tarnwick"));
  // Parsed on the first call that gets this far and kept for later ones.
  static const std::vector<std::uint16_t> kPorts = parse_sign_in_ports(kSignInPorts);
  auto row = oauth_sign_in(*state.opener, *state.cloud, *state.store, provider, *key, kPorts, clock_of(state));
  if (!row) return fail(row.error());
  return serialize_cloud_connection(*row);
}

void cloud_cancel_connect(AppState& state) {
  // Reaches the waiting sign-in through the same cloud state that cloud_connect handed to
  // oauth_sign_in. Without a cloud state nothing can be waiting.
  if (state.cloud) cancel_sign_in(*state.cloud);
}

Result<void> cloud_disconnect(AppState& state, CloudProvider provider) {
  if (auto ready = cloud_ready(state); !ready) return fail(ready.error());
  auto key = signed_in_account(state);
  if (!key) return fail(key.error());
  // The ids of the running jobs are collected just before the call and handed over, so the
  // disconnect itself needs no access to the job registry.
  const std::vector<std::string> running = jobs::active_job_ids(state);
  return cloud_disconnect(*state.cloud, *state.store, provider, *key, running);
}

Result<Json> cloud_folders(AppState& state, CloudProvider provider, std::optional<CloudFolderId> parent_id) {
  if (auto ready = cloud_ready(state); !ready) return fail(ready.error());
  auto auth = cloud_auth_for(*state.cloud, *state.store, provider);
  if (!auth) return fail(auth.error());
  auto folders = list_provider_folders(*auth, parent_or_top(provider, parent_id));
  if (!folders) return fail(folder_failure(provider, folders.error()));
  // Rows keep the order in which the provider listing returned them, and a folder without
  // sub-folders answers an empty array, not a failure.
  Json rows = Json::array();
  for (const auto& folder : *folders) rows.push_back(serialize_cloud_folder(folder));
  return rows;
}

Result<Json> cloud_create_folder(AppState& state, CloudProvider provider, std::optional<CloudFolderId> parent_id,
                                 std::string name) {
  // A name no provider could take is refused before anything else, signed in or not.
  auto trimmed = check_folder_name(name);
  if (!trimmed) return fail(trimmed.error());
  if (auto ready = cloud_ready(state); !ready) return fail(ready.error());
  auto auth = cloud_auth_for(*state.cloud, *state.store, provider);
  if (!auth) return fail(auth.error());
  auto id = create_provider_folder(*auth, parent_or_top(provider, parent_id), *trimmed);
  if (!id) return fail(folder_failure(provider, id.error()));
  // The answer joins the id from the provider with the checked name that was sent to it, not with
  // the text the page typed. Both are moved from, so this must stay their last use.
  return serialize_cloud_folder(CloudFolder{std::move(*id), std::move(*trimmed)});
}

namespace {

// The keys after the mode name the arguments in parameter order, leaving out the state. The cast
// is needed because cloud_disconnect is overloaded: it picks the version that takes the
// application state over the one that version calls.
constexpr CommandSpec kCloudCommands[] = {
    command<&cloud_connections>("cloud_connections", Mode::Sync),
    command<&cloud_connect>("cloud_connect", Mode::Network, "provider"),
    command<&cloud_cancel_connect>("cloud_cancel_connect", Mode::Sync),
    command<static_cast<Result<void> (*)(AppState&, CloudProvider)>(&cloud_disconnect)>("cloud_disconnect",
                                                                                       Mode::Network, "provider"),
    command<&cloud_folders>("cloud_folders", Mode::Network, "provider", "parentId"),
    command<&cloud_create_folder>("cloud_create_folder", Mode::Network, "provider", "parentId", "name"),
};

}  // namespace

std::span<const CommandSpec> cloud_commands() { return kCloudCommands; }

}  // namespace tarnwick
