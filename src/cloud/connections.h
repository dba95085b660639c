// The three providers as the cloud code knows them (OAuth endpoints, client settings, API bases),
// the cloud part of the application's state, and the connection records: one connection per
// provider and signed-in gallery account, a `Record` row in the settings table plus a refresh
// token in the credential store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/cloud_provider.h"
#include "db/store.h"
#include "platform/credentials.h"
#include "util/error.h"
#include "util/http.h"
#include "util/json.h"
#include "util/notify.h"

namespace tarnwick {

class TokenProvider;

// Where a provider's addresses live. Every address is https on the provider's published host;
// TARNWICK_CLOUD_HOSTS=http://127.0.0.1:PORT sends every one of them to a stand-in instead, as
// http://127.0.0.1:PORT/<host><path>, so one local server can answer for all three providers.
std::string provider_address(std::string_view host, std::string_view path);

// The OAuth settings of one provider.
struct ProviderConfig {
  std::string authorize_url;
  std::string token_url;
  std::string revoke_url;
  std::string client_id;                     // trimmed
  std::optional<std::string> client_secret;  // trimmed; absent when none
  std::string scope;                         // sent unchanged
  std::vector<std::pair<std::string, std::string>> extra_authorize_params;
  bool pkce = false;
  CloudProvider provider = CloudProvider::Dropbox;
};

// The two API base addresses every provider request appends its path to.
struct ProviderApi {
  std::string api_base;
  std::string upload_base;
};
ProviderApi provider_api(CloudProvider provider);

// The client ids and secrets this build carries. They are fixed when the program is built
// (TARNWICK_DROPBOX_CLIENT_ID ... as CMake settings) and may be replaced at run time by the
// environment variables of the same names, so a run against the stand-in can use its own.
struct ClientSettings {
  std::string dropbox_client_id;
  std::string box_client_id;
  std::string box_client_secret;
  std::string gdrive_client_id;
  std::string gdrive_client_secret;
};
ClientSettings built_in_client_settings();

// The provider's settings, or none when this build has no client id for it (white space only
// counts as none), and for Box also when the secret is empty. An empty Drive secret is absent.
std::optional<ProviderConfig> provider_config(CloudProvider provider, const ClientSettings& clients);
std::optional<ProviderConfig> provider_config(CloudProvider provider);

// The credential store as the cloud code uses it; each failure is one sentence ("Credential
// store unavailable: ...", "Couldn't read the saved connection: ...", ...). Short blocking calls.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::optional<std::string>> read_saved_secret(std::string_view key) = 0;
  virtual Result<void> save_secret(std::string_view key, std::string_view secret) = 0;
  // A key without an entry is no failure.
  virtual Result<void> remove_saved_secret(std::string_view key) = 0;
  // Saves `secret` only while the entry still holds `expected`, in one step with respect to the
  // store's other calls: false, with nothing written, when the entry is gone or holds another.
  virtual Result<bool> replace_saved_secret(std::string_view key, std::string_view expected,
                                            std::string_view secret) = 0;
};
std::shared_ptr<SecretStore> credential_secret_store(std::shared_ptr<platform::CredentialStore> store);

// The sign-in that waits for the browser: firing `cancel` ends it.
struct PendingSignIn {
  std::shared_ptr<Notify> cancel;
};

// The cloud part of the application's state: one per run.
struct CloudState {
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<http::Client> client;
  std::mutex auths_mutex;  // "auths": held only for a lookup, an insert or a removal
  std::map<std::string, std::shared_ptr<TokenProvider>> auths;
  std::mutex pending_mutex;  // "pending"
  std::optional<PendingSignIn> pending;
};

// The cloud HTTP client: user agent "Tarnwick/0.2.7", 15 s to connect, 90 s for a request
// without a body, redirects never followed. Uploads set their own stall limit per request.
// Fails with "http client" when the client library cannot be set up.
Result<std::shared_ptr<CloudState>> build_cloud_client(std::shared_ptr<SecretStore> secrets,
                                                       std::optional<std::string> ca_file = std::nullopt);

// The handle of one connection that every provider request takes; copies share the token
// provider and the client.
struct CloudAuth {
  CloudProvider provider = CloudProvider::Dropbox;
  ProviderApi api;
  std::shared_ptr<TokenProvider> tokens;
  std::shared_ptr<http::Client> client;
};

// The stored connection.
struct Record {
  std::string account;
  std::string connected_at;  // RFC 3339
};
std::string connection_settings_key(CloudProvider provider, std::string_view account_key);  // "cloud.{}:{}"
std::string connection_key(CloudProvider provider, std::string_view account_key);            // "cloud:{}:{}"
std::optional<Record> parse_record(std::string_view text);
std::string serialize_record(const Record& record);

std::optional<Record> load_connection_record(db::Store& store, CloudProvider provider, std::string_view account_key);

// The connection's handle, or none when no record is stored or the provider is unavailable.
// All handles of one connection share one TokenProvider, made on first use.
std::optional<CloudAuth> token_provider_for(CloudState& cloud, db::Store& store, CloudProvider provider,
                                            std::string_view account_key);
// The same for the signed-in gallery account, worded for the user when there is none.
Result<CloudAuth> cloud_auth_for(CloudState& cloud, db::Store& store, CloudProvider provider);

struct CloudConnection {
  CloudProvider provider = CloudProvider::Dropbox;
  bool available = false;
  bool connected = false;
  std::optional<std::string> account;
  std::optional<std::string> connected_at;
};
// Dropbox, Box, Google Drive, in that order; never fails.
std::vector<CloudConnection> list_cloud_connections(db::Store& store, std::string_view account_key);
Json serialize_cloud_connection(const CloudConnection& row);

inline constexpr std::string_view kSignInToPlumerisFirst =
    "Sign in to Plumeris first: connections belong to your Plumeris account.";
// "{0} isn't connected. Connect {0} in Settings → Connections."
std::string not_connected_message(CloudProvider provider);

}  // namespace tarnwick
