// The signed-in Plumeris account as the application keeps it: the record and its JSON form, the
// settings rows `account` and `server`, and the publish token in the credential store.
//
// JSON reading rules, the same for every record here and for the service's answers that carry
// them: keys in any order, unknown keys ignored, a key given twice or a missing required key or a
// value of the wrong type makes the whole text unreadable. Null means none only where a member is
// declared optional below; everywhere else null is a value of the wrong type. Writing puts every
// member in the declared order, none as null, as compact JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.h"
#include "platform/credentials.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::gallery {

// A Plumeris studio: {id, name}.
struct Workspace {
  std::string id;
  std::string name;
  bool operator==(const Workspace&) const = default;
};

// {id, title, photoCount}; photoCount may be absent or null.
struct Gallery {
  std::string id;
  std::string title;
  std::optional<std::uint64_t> photo_count;
  bool operator==(const Gallery&) const = default;
};

// {id, name, raw, video}; video may be absent (false), never null.
struct Plan {
  std::string id;
  std::string name;
  bool raw = false;
  bool video = false;
  bool operator==(const Plan&) const = default;
};

// {usedBytes, totalBytes}, unsigned 64-bit whole numbers.
struct Storage {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const Storage&) const = default;
};

// {name, email, avatar, capabilities, plan, storage}; avatar, plan and storage may be absent or
// null; capabilities may be absent (empty) but not null.
struct Profile {
  std::string name;
  std::string email;
  std::optional<std::string> avatar;  // "data:{type};base64,{bytes}"
  std::vector<std::string> capabilities;
  std::optional<Plan> plan;
  std::optional<Storage> storage;
  // The service's hasAvatar, carried from the profile call to the picture call; never written,
  // false after reading.
  bool has_avatar = false;
  bool operator==(const Profile&) const = default;
};

// {server, workspace, galleries, profile, offline, manage, plan}; profile and plan may be absent or
// null, manage may be absent (false), offline is required.
struct Account {
  std::string server;
  Workspace workspace;
  std::vector<Gallery> galleries;
  std::optional<Profile> profile;
  bool offline = false;
  bool manage = false;
  std::optional<Plan> plan;
  bool operator==(const Account&) const = default;
};

// Readers of one record from a parsed value; the message says what did not fit.
std::expected<Workspace, JsonRead> read_workspace(const Json& v);
std::expected<Gallery, JsonRead> read_gallery(const Json& v);
std::expected<std::vector<Gallery>, JsonRead> read_gallery_list(const Json& v);
std::expected<Plan, JsonRead> read_plan(const Json& v);
std::expected<Storage, JsonRead> read_storage(const Json& v);
std::expected<Profile, JsonRead> read_profile(const Json& v);
std::expected<Account, JsonRead> read_account(const Json& v);

// A whole text read as one record (white space may surround it, nothing else may follow).
std::expected<Account, JsonRead> parse_account(std::string_view text);
std::expected<Gallery, JsonRead> parse_gallery(std::string_view text);

// The JSON values, for results that embed them, and their compact text.
Json account_json(const Account& account);
Json gallery_json(const Gallery& gallery);
Json workspace_json(const Workspace& workspace);
Json profile_json(const Profile& profile);
std::string serialize_account(const Account& account);
std::string serialize_gallery(const Gallery& gallery);

// The saved account, or nullopt when there is none, the store cannot be read or the saved text is
// not a readable account. Never reports why.
std::optional<Account> load_account(db::Store& store);

// Writes settings `server`, then `account`: two statements, not one transaction. A failed second
// write leaves the new `server` beside the previous `account`.
Result<void> save_account(db::Store& store, const Account& account);

// The key that cloud connections are filed under: "{server}|{profile e-mail}", or
// "{server}|{studio id}" without a profile or with an empty e-mail; nullopt without a readable
// saved account.
std::optional<std::string> account_key(db::Store& store);

// Whether the saved account's profile lists the word, compared byte for byte. False without a
// readable saved account or without a profile. Reads the stored text on every call.
bool account_capabilities(db::Store& store, std::string_view word);

// The saved service address and the publish token saved for it.
struct SignedIn {
  std::string server;
  std::string token;
};

// Fails with "Sign in to Plumeris first" when settings `server` is absent or no token is stored
// under it; store and credential-store failures are passed on as their own sentences.
Result<SignedIn> signed_in_connection(db::Store& store, platform::CredentialStore& credentials);

// The publish token stored under the service address, or nullopt when there is no entry. Fails with
// "Credential store unavailable: {}" when the entry cannot be opened (an address the store refuses
// as a key) and "Could not read the saved Plumeris connection: {}" when the read fails.
Result<std::optional<std::string>> read_saved_token(platform::CredentialStore& credentials, std::string_view server);

}  // namespace tarnwick::gallery
