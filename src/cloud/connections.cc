/*
 * Builds what a cloud request needs from client settings, saved connection records and the
 * credential store. provider_config turns client ids and secrets into a provider's OAuth addresses
 * and parameters. cloud_auth_for gets the account key, then token_provider_for checks that
 * account's record in the database and hands out a CloudAuth. Handles for one connection share a
 * token provider cached in CloudState, next to the HTTP client and the secret store. The record
 * holds only the account and the connection time; secrets go through the store made by
 * credential_secret_store.
 */
#include "cloud/connections.h"

#include <fmt/format.h>

#include <cstdlib>

#include "cloud/auth.h"
#include "db/settings.h"
#include "gallery/account.h"
#include "util/held_secrets.h"
#include "util/text.h"

#ifndef TARNWICK_DROPBOX_CLIENT_ID
// Each guard keeps a value the build has already defined. An environment variable of the same name
// still wins at run time, see setting_or_environment.
#define TARNWICK_DROPBOX_CLIENT_ID ""
#endif
#ifndef TARNWICK_BOX_CLIENT_ID
#define TARNWICK_BOX_CLIENT_ID ""
#endif
#ifndef TARNWICK_BOX_CLIENT_SECRET
#define TARNWICK_BOX_CLIENT_SECRET ""
#endif
#ifndef TARNWICK_GDRIVE_CLIENT_ID
#define TARNWICK_GDRIVE_CLIENT_ID ""
#endif
#ifndef TARNWICK_GDRIVE_CLIENT_SECRET
#define TARNWICK_GDRIVE_CLIENT_SECRET ""
#endif

namespace tarnwick {
namespace {

// Unicode White_Space, which is what a client id pasted with stray spaces or line breaks carries.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Works on code points because some white space takes several bytes in UTF-8, and trimming bytes
// could split a character. White space inside the text stays.
std::string trim_white_space(std::string_view text) {
  std::u32string chars = decode_utf8_lossy(text);
  // For U+00A0, "a", "b" and a line feed, first stops at 1 and last at 3, so two characters from
  // index 1 are kept. Text of white space alone ends with first equal to last and gives an empty
  // string.
  std::size_t first = 0, last = chars.size();
  while (first < last && is_white_space(chars[first])) ++first;
  while (last > first && is_white_space(chars[last - 1])) --last;
  return encode_utf8(std::u32string_view(chars).substr(first, last - first));
}

std::string setting_or_environment(const char* name, const char* built_in) {
  // A variable that is set but empty still replaces the built-in value, since getenv returns null
  // only for an unset one.
  if (const char* value = std::getenv(name)) return value;
  return built_in;
}

// The client secret a provider's settings were last made with, held for the masking: a token
// endpoint's refusal may quote the request. Settings made again with another replace it.
void hold_client_secret(CloudProvider provider, std::string_view secret) {
  // Function statics, so a held secret outlives the settings it came from. Two slots are enough
  // because Dropbox is configured without a secret and never gets here.
  static HeldSecret box;
  static HeldSecret drive;
  (provider == CloudProvider::Box ? box : drive).hold(secret);
}

}  // namespace

std::string provider_address(std::string_view host, std::string_view path) {
  // When the variable is set and not empty, the provider's host becomes the first path segment
  // under that base, so one server can tell the providers apart. With base "B//", host "h" and
  // path "/p" the result is "B/h/p"; the trailing slashes are dropped to avoid an empty segment.
  if (const char* standin = std::getenv("TARNWICK_CLOUD_HOSTS"); standin && *standin) {
    std::string_view base = standin;
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}/{}{}", base, host, path);
  }
  return fmt::format("https://{}{}", host, path);
}

// The first address serves the ordinary API calls and the second the transfer of file content.
// Both carry the API version, so callers append only what follows it.
ProviderApi provider_api(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::Dropbox:
      return {provider_address("api.dropboxapi.com", "/2"), provider_address("content.dropboxapi.com", "/2")};
    case CloudProvider::Box:
      return {provider_address("api.box.com", "/2.0"), provider_address("upload.box.com", "/api/2.0")};
    case CloudProvider::GoogleDrive:
      return {provider_address("www.googleapis.com", "/drive/v3"), provider_address("www.googleapis.com", "/upload/drive/v3")};
  }
  return {};
}

ClientSettings built_in_client_settings() {
  return {
      .dropbox_client_id = setting_or_environment("TARNWICK_DROPBOX_CLIENT_ID", TARNWICK_DROPBOX_CLIENT_ID),
      .box_client_id = setting_or_environment("TARNWICK_BOX_CLIENT_ID", TARNWICK_BOX_CLIENT_ID),
      .box_client_secret = setting_or_environment("TARNWICK_BOX_CLIENT_SECRET", TARNWICK_BOX_CLIENT_SECRET),
      .gdrive_client_id = setting_or_environment("TARNWICK_GDRIVE_CLIENT_ID", TARNWICK_GDRIVE_CLIENT_ID),
      .gdrive_client_secret = setting_or_environment("TARNWICK_GDRIVE_CLIENT_SECRET", TARNWICK_GDRIVE_CLIENT_SECRET),
  };
}

// Answers none when sign-in can't work with these settings: a client id that is empty after
// trimming for any provider, and for Box an empty secret too.
std::optional<ProviderConfig> provider_config(CloudProvider provider, const ClientSettings& clients) {
  ProviderConfig config{.provider = provider};
  switch (provider) {
    case CloudProvider::Dropbox:
      config.client_id = trim_white_space(clients.dropbox_client_id);
      config.authorize_url = provider_address("www.dropbox.com", "/oauth2/authorize");
      config.token_url = provider_address("api.dropboxapi.com", "/oauth2/token");
      config.revoke_url = provider_address("api.dropboxapi.com", "/2/auth/token/revoke");
      config.scope = "account_info.read files.metadata.read files.content.write";
      // Asks Dropbox for a refresh token; without it the connection would end when the short-lived
      // access token expires.
      config.extra_authorize_params = {{"token_access_type", "offline"}};
      config.pkce = true;
      break;
    case CloudProvider::Box: {
      config.client_id = trim_white_space(clients.box_client_id);
      std::string secret = trim_white_space(clients.box_client_secret);
      // Called before the emptiness test, so a cleared secret is passed on too, and before the
      // move below, which leaves `secret` without a dependable value.
      hold_client_secret(provider, secret);
      if (secret.empty()) return std::nullopt;
      config.client_secret = std::move(secret);
      config.authorize_url = provider_address("account.box.com", "/api/oauth2/authorize");
      config.token_url = provider_address("api.box.com", "/oauth2/token");
      config.revoke_url = provider_address("api.box.com", "/oauth2/revoke");
      config.scope = "root_readwrite";
      // Box documents no code_challenge for its authorize endpoint and no code_verifier for its
      // token endpoint: its code is bound to the sign-in by the state and to us by the secret.
      config.pkce = false;
      break;
    }
    case CloudProvider::GoogleDrive: {
      config.client_id = trim_white_space(clients.gdrive_client_id);
      std::string secret = trim_white_space(clients.gdrive_client_secret);
      hold_client_secret(provider, secret);
      // Unlike Box, Drive goes on without a secret: client_secret then keeps its default and the
      // id alone decides the outcome.
      if (!secret.empty()) config.client_secret = std::move(secret);
      config.authorize_url = provider_address("accounts.google.com", "/o/oauth2/v2/auth");
      config.token_url = provider_address("oauth2.googleapis.com", "/token");
      config.revoke_url = provider_address("oauth2.googleapis.com", "/revoke");
      // The scope names Google's real address whatever host answers: it is a name, not a place.
      config.scope = "https://www.googleapis.com/auth/drive.file";
      // "offline" asks Google for a refresh token, and "consent" makes it issue one again when the
      // user has already granted access, as on a reconnect.
      config.extra_authorize_params = {{"access_type", "offline"}, {"prompt", "consent"}};
      config.pkce = true;
      break;
    }
  }
  if (config.client_id.empty()) return std::nullopt;
  return config;
}

// Reads the environment anew on each call, so nothing is cached here.
std::optional<ProviderConfig> provider_config(CloudProvider provider) {
  return provider_config(provider, built_in_client_settings());
}

namespace {

// Puts the SecretStore interface in front of the platform's credential store. The public methods
// take the mutex, and the private helpers expect it to be held. std::mutex is not recursive, so a
// public method must call the helpers and never another public method, or it would deadlock. Each
// operation passes through open before it touches the store.
class CredentialSecretStore final : public SecretStore {
 public:
  explicit CredentialSecretStore(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

  Result<std::optional<std::string>> read_saved_secret(std::string_view key) override {
    std::lock_guard lock(mutex_);
    return read(key);
  }

  Result<void> save_secret(std::string_view key, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    return save(key, secret);
  }

  Result<void> remove_saved_secret(std::string_view key) override {
    std::lock_guard lock(mutex_);
    if (auto opened = open(key); !opened) return fail(opened.error());
    if (auto removed = store_->remove(key); !removed)
      return fail(AppError::msg(fmt::format("Couldn't remove the saved connection: {}", removed.error().description)));
    return {};
  }

  // Compare and replace under one lock. If the entry holds "A", a call expecting "A" with new
  // secret "B" writes "B" and answers true; a second call still expecting "A" answers false and
  // writes nothing.
  Result<bool> replace_saved_secret(std::string_view key, std::string_view expected, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    auto held = read(key);
    if (!held) return fail(held.error());
    // An absent entry differs from any expected text, even an empty one, so a late replace can't
    // bring back an entry that was removed.
    if (*held != expected) return false;
    if (auto saved = save(key, secret); !saved) return fail(saved.error());
    return true;
  }

 private:
  Result<std::optional<std::string>> read(std::string_view key) {
    if (auto opened = open(key); !opened) return fail(opened.error());
    auto secret = store_->read(key);
    if (!secret)
      return fail(AppError::msg(fmt::format("Couldn't read the saved connection: {}", secret.error().description)));
    return std::move(*secret);
  }

  Result<void> save(std::string_view key, std::string_view secret) {
    if (auto opened = open(key); !opened) return fail(opened.error());
    if (auto saved = store_->save(key, secret); !saved)
      return fail(AppError::msg(fmt::format("Couldn't save the connection: {}", saved.error().description)));
    return {};
  }

  // A null store is accepted at construction and reported here on each operation. The key is
  // checked before the store sees it.
  Result<void> open(std::string_view key) {
    if (!store_) return fail(AppError::msg("Credential store unavailable: no credential store in this run"));
    if (auto entry = platform::check_credential_key(key); !entry)
      return fail(AppError::msg(fmt::format("Credential store unavailable: {}", entry.error().description)));
    return {};
  }

  std::shared_ptr<platform::CredentialStore> store_;
  // Every call, so that a conditional replace is one step against a removal.
  std::mutex mutex_;
};

}  // namespace

// The lock belongs to the returned object, so a conditional replace is one step only among callers
// that share this instance.
std::shared_ptr<SecretStore> credential_secret_store(std::shared_ptr<platform::CredentialStore> store) {
  return std::make_shared<CredentialSecretStore>(std::move(store));
}

Result<std::shared_ptr<CloudState>> build_cloud_client(std::shared_ptr<SecretStore> secrets,
                                                       std::optional<std::string> ca_file) {
  // Redirects are not followed: a 3xx answer comes back with its status, and the bearer token is
  // not carried on to another address. The 90 seconds equal kCloudRequestLimit.
  auto client = http::Client::build({
      .connect_limit = std::chrono::seconds(15),
      .whole_limit = std::chrono::seconds(90),
      .follow_redirects = false,
      .ca_file = std::move(ca_file),
  });
  if (!client) return fail(AppError::msg("http client"));
  auto state = std::make_shared<CloudState>();
  state->secrets = std::move(secrets);
  state->client = std::move(*client);
  return state;
}

// Names the settings row, with a dot after "cloud", while connection_key uses a colon: provider
// key "p" and account "a" give "cloud.p:a" here and "cloud:p:a" there. Changing either format
// would leave existing connections unfound.
std::string connection_settings_key(CloudProvider provider, std::string_view account_key) {
  return fmt::format("cloud.{}:{}", provider_key(provider), account_key);
}

std::string connection_key(CloudProvider provider, std::string_view account_key) {
  return fmt::format("cloud:{}:{}", provider_key(provider), account_key);
}

// Both members must be present as text; others are ignored, and the time's format is not checked.
// The member names must stay the same as in serialize_record, or saved rows would no longer load.
std::optional<Record> parse_record(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto account = parsed->find("account");
  auto connected_at = parsed->find("connectedAt");
  if (account == parsed->end() || !account->is_string()) return std::nullopt;
  if (connected_at == parsed->end() || !connected_at->is_string()) return std::nullopt;
  return Record{account->get<std::string>(), connected_at->get<std::string>()};
}

std::string serialize_record(const Record& record) {
  Json value = Json::object();
  value["account"] = record.account;
  value["connectedAt"] = record.connected_at;
  return to_json_text(value);
}

std::optional<Record> load_connection_record(db::Store& store, CloudProvider provider, std::string_view account_key) {
  auto value = db::get_setting(store, connection_settings_key(provider, account_key));
  // An unreadable row counts as no connection: the user connects again rather than being stuck.
  if (!value || !*value) return std::nullopt;
  return parse_record(**value);
}

std::optional<CloudAuth> token_provider_for(CloudState& cloud, db::Store& store, CloudProvider provider,
                                            std::string_view account_key) {
  // Read on every call, so a disconnected connection yields no handle even while "auths" still
  // caches its token provider for requests already under way.
  if (!load_connection_record(store, provider, account_key)) return std::nullopt;
  // Checked on each call, but a cached token provider keeps the settings it was created with:
  // changed ones reach only a newly filled slot.
  auto settings = provider_config(provider);
  if (!settings) return std::nullopt;
  const std::string key = connection_key(provider, account_key);
  std::shared_ptr<TokenProvider> tokens;
  {
    // Makes lookup and creation one step, so that two threads asking for the same connection get
    // one TokenProvider, not two refreshing the same tokens separately.
    std::lock_guard lock(cloud.auths_mutex);
    // Indexing adds an empty slot for a key not seen before, which the next line fills.
    auto& slot = cloud.auths[key];
    if (!slot) slot = std::make_shared<TokenProvider>(key, std::move(settings), cloud.secrets, cloud.client, provider);
    tokens = slot;
  }
  return CloudAuth{provider, provider_api(provider), std::move(tokens), cloud.client};
}

std::string not_connected_message(CloudProvider provider) {
  const std::string_view name = provider_display_name(provider);
  return fmt::format("{} isn't connected. Connect {} in Settings \u2192 Connections.", name, name);
}

// The account key comes first because records are stored per account. The second message covers
// both a missing record and missing client settings, since token_provider_for answers none for
// either.
Result<CloudAuth> cloud_auth_for(CloudState& cloud, db::Store& store, CloudProvider provider) {
  const std::optional<std::string> key = gallery::account_key(store);
  if (!key) return fail(AppError::msg(std::string(kSignInToPlumerisFirst)));
  auto auth = token_provider_for(cloud, store, provider, *key);
  if (!auth) return fail(AppError::msg(not_connected_message(provider)));
  return std::move(*auth);
}

std::vector<CloudConnection> list_cloud_connections(db::Store& store, std::string_view account_key) {
  std::vector<CloudConnection> rows;
  for (CloudProvider provider : kCloudProviders) {
    auto record = load_connection_record(store, provider, account_key);
    // The two flags are independent: a record saved earlier still shows as connected when the
    // client settings are gone, though token_provider_for then gives no handle. No token is read
    // or tried here.
    CloudConnection row{.provider = provider, .available = provider_config(provider).has_value(),
                        .connected = record.has_value()};
    if (record) {
      row.account = record->account;
      row.connected_at = record->connected_at;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Json serialize_cloud_connection(const CloudConnection& row) {
  Json value = Json::object();
  value["provider"] = provider_page_value(row.provider);
  value["name"] = provider_display_name(row.provider);
  value["available"] = row.available;
  value["connected"] = row.connected;
  // Absent values are written as null, so the object has the same six members whether or not the
  // provider is connected.
  value["account"] = row.account ? Json(*row.account) : Json(nullptr);
  value["connectedAt"] = row.connected_at ? Json(*row.connected_at) : Json(nullptr);
  return value;
}

}  // namespace tarnwick
