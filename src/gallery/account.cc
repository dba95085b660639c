/*
 * Converts the account record between JSON text and structs, and keeps it in the settings table
 * with its publish token in the credential store. Reading goes from parse_text through nested
 * read_ functions that stop at the first member that does not fit; writing mirrors it through the
 * _json functions. load_account and save_account join this to the store, and the key and
 * capability lookups are built on load_account. The signed-in connection takes another path: it
 * reads the separate server row and uses that address as the key of the token.
 */
#include "gallery/account.h"

#include <fmt/format.h>

#include "db/settings.h"
#include "gallery/record_reading.h"
#include "util/json.h"

namespace tarnwick::gallery {
using namespace reading;

// The pattern of the record readers below: check for an object, read the members one by one and
// return the first error unchanged. With both id and name missing, the error is the one for id.
// The struct is built after the last check, so no half-filled record gets out.
std::expected<Workspace, JsonRead> read_workspace(const Json& v) {
  if (auto ok = expect_object(v, "struct Workspace"); !ok) return std::unexpected(ok.error());
  auto id = required(v, "id", read_string);
  if (!id) return std::unexpected(id.error());
  auto name = required(v, "name", read_string);
  if (!name) return std::unexpected(name.error());
  return Workspace{std::move(*id), std::move(*name)};
}

std::expected<Gallery, JsonRead> read_gallery(const Json& v) {
  if (auto ok = expect_object(v, "struct Gallery"); !ok) return std::unexpected(ok.error());
  auto id = required(v, "id", read_string);
  if (!id) return std::unexpected(id.error());
  auto title = required(v, "title", read_string);
  if (!title) return std::unexpected(title.error());
  // Success here may still hold no value: the outer result tells whether the member was readable,
  // the inner optional whether a count was given.
  auto count = nullable(v, "photoCount", read_u64);
  if (!count) return std::unexpected(count.error());
  return Gallery{std::move(*id), std::move(*title), *count};
}

// A named function rather than a bare list_of call, so that read_account can pass it on as the
// reader of a member.
std::expected<std::vector<Gallery>, JsonRead> read_gallery_list(const Json& v) { return list_of(read_gallery)(v); }

std::expected<Plan, JsonRead> read_plan(const Json& v) {
  if (auto ok = expect_object(v, "struct Plan"); !ok) return std::unexpected(ok.error());
  auto id = required(v, "id", read_string);
  if (!id) return std::unexpected(id.error());
  auto name = required(v, "name", read_string);
  if (!name) return std::unexpected(name.error());
  auto raw = required(v, "raw", read_bool);
  if (!raw) return std::unexpected(raw.error());
  // A plan of id, name and raw alone reads with video false. A null or a non-boolean is still an
  // error, as the default stands in just for an absent key.
  auto video = defaulted(v, "video", read_bool, false);
  if (!video) return std::unexpected(video.error());
  return Plan{std::move(*id), std::move(*name), *raw, *video};
}

std::expected<Storage, JsonRead> read_storage(const Json& v) {
  if (auto ok = expect_object(v, "struct Storage"); !ok) return std::unexpected(ok.error());
  auto used = required(v, "usedBytes", read_u64);
  if (!used) return std::unexpected(used.error());
  auto total = required(v, "totalBytes", read_u64);
  if (!total) return std::unexpected(total.error());
  return Storage{*used, *total};
}

// has_avatar is not read and keeps its false, because it is not part of the stored form.
std::expected<Profile, JsonRead> read_profile(const Json& v) {
  if (auto ok = expect_object(v, "struct Profile"); !ok) return std::unexpected(ok.error());
  Profile p;
  auto name = required(v, "name", read_string);
  if (!name) return std::unexpected(name.error());
  auto email = required(v, "email", read_string);
  if (!email) return std::unexpected(email.error());
  auto avatar = nullable(v, "avatar", read_string);
  if (!avatar) return std::unexpected(avatar.error());
  // An absent list reads as empty, so a profile without the member grants no capabilities.
  auto capabilities = defaulted(v, "capabilities", list_of(read_string), {});
  if (!capabilities) return std::unexpected(capabilities.error());
  auto plan = nullable(v, "plan", read_plan);
  if (!plan) return std::unexpected(plan.error());
  auto storage = nullable(v, "storage", read_storage);
  if (!storage) return std::unexpected(storage.error());
  p.name = std::move(*name);
  p.email = std::move(*email);
  p.avatar = std::move(*avatar);
  p.capabilities = std::move(*capabilities);
  p.plan = std::move(*plan);
  p.storage = *storage;
  return p;
}

// An error in any nested reader, such as one gallery with a bad title, makes the whole account
// unreadable; there is no partial result.
std::expected<Account, JsonRead> read_account(const Json& v) {
  if (auto ok = expect_object(v, "struct Account"); !ok) return std::unexpected(ok.error());
  Account a;
  auto server = required(v, "server", read_string);
  if (!server) return std::unexpected(server.error());
  auto workspace = required(v, "workspace", read_workspace);
  if (!workspace) return std::unexpected(workspace.error());
  auto galleries = required(v, "galleries", read_gallery_list);
  if (!galleries) return std::unexpected(galleries.error());
  auto profile = nullable(v, "profile", read_profile);
  if (!profile) return std::unexpected(profile.error());
  auto offline = required(v, "offline", read_bool);
  if (!offline) return std::unexpected(offline.error());
  auto manage = defaulted(v, "manage", read_bool, false);
  if (!manage) return std::unexpected(manage.error());
  // The account's own plan, read apart from the one inside the profile; either may be present
  // without the other.
  auto plan = nullable(v, "plan", read_plan);
  if (!plan) return std::unexpected(plan.error());
  a.server = std::move(*server);
  a.workspace = std::move(*workspace);
  a.galleries = std::move(*galleries);
  a.profile = std::move(*profile);
  a.offline = *offline;
  a.manage = *manage;
  a.plan = std::move(*plan);
  return a;
}

// Malformed text and a well-formed text of the wrong shape come back through the same error type,
// so a caller handles both alike.
std::expected<Account, JsonRead> parse_account(std::string_view text) {
  auto json = parse_text(text);
  if (!json) return std::unexpected(json.error());
  return read_account(*json);
}

std::expected<Gallery, JsonRead> parse_gallery(std::string_view text) {
  auto json = parse_text(text);
  if (!json) return std::unexpected(json.error());
  return read_gallery(*json);
}

namespace {

// video is written even when false, though the reader would accept its absence.
Json plan_json(const Plan& plan) {
  Json j = Json::object();
  j["id"] = plan.id;
  j["name"] = plan.name;
  j["raw"] = plan.raw;
  j["video"] = plan.video;
  return j;
}

Json storage_json(const Storage& storage) {
  Json j = Json::object();
  j["usedBytes"] = storage.used_bytes;
  j["totalBytes"] = storage.total_bytes;
  return j;
}

// Writes an explicit null for an empty optional, which the nullable reads turn back into none.
// `write` is called just when there is a value.
template <class T, class F>
Json or_null(const std::optional<T>& value, F write) {
  return value ? write(*value) : Json(nullptr);
}

// Every text written here was read as valid UTF-8 or built by the program; replacing instead of
// throwing keeps a single stray byte from losing the whole record.
}  // namespace

Json workspace_json(const Workspace& workspace) {
  Json j = Json::object();
  j["id"] = workspace.id;
  j["name"] = workspace.name;
  return j;
}

Json gallery_json(const Gallery& gallery) {
  Json j = Json::object();
  j["id"] = gallery.id;
  j["title"] = gallery.title;
  j["photoCount"] = or_null(gallery.photo_count, [](std::uint64_t n) { return Json(n); });
  return j;
}

// has_avatar is left out, so a profile that had it set does not compare equal to itself after
// being written and read back.
Json profile_json(const Profile& profile) {
  Json j = Json::object();
  j["name"] = profile.name;
  j["email"] = profile.email;
  j["avatar"] = or_null(profile.avatar, [](const std::string& s) { return Json(s); });
  // Set to an array before the loop, so that an empty list is written as [] and not left out.
  j["capabilities"] = Json::array();
  for (const auto& word : profile.capabilities) j["capabilities"].push_back(word);
  j["plan"] = or_null(profile.plan, plan_json);
  j["storage"] = or_null(profile.storage, storage_json);
  return j;
}

Json account_json(const Account& account) {
  Json j = Json::object();
  j["server"] = account.server;
  j["workspace"] = workspace_json(account.workspace);
  // The array must exist even without galleries, because read_account requires the member.
  j["galleries"] = Json::array();
  for (const auto& g : account.galleries) j["galleries"].push_back(gallery_json(g));
  j["profile"] = or_null(account.profile, profile_json);
  j["offline"] = account.offline;
  j["manage"] = account.manage;
  j["plan"] = or_null(account.plan, plan_json);
  return j;
}

std::string serialize_account(const Account& account) { return to_json_text(account_json(account)); }
std::string serialize_gallery(const Gallery& gallery) { return to_json_text(gallery_json(gallery)); }

// Two different misses are folded together here: `!text` is a store that could not be read,
// `!*text` a row that is not there. An unreadable record then joins them as nullopt.
std::optional<Account> load_account(db::Store& store) {
  auto text = db::get_setting(store, db::setting::kAccount);
  if (!text || !*text) return std::nullopt;
  auto account = parse_account(**text);
  if (!account) return std::nullopt;
  return std::move(*account);
}

Result<void> save_account(db::Store& store, const Account& account) {
  // The address also goes into its own row, since signed_in_connection looks there and does not
  // parse the account. If this write fails, the account row is not touched.
  if (auto r = db::set_setting(store, db::setting::kServer, account.server); !r) return r;
  return db::set_setting(store, db::setting::kAccount, serialize_account(account));
}

// A server S with workspace id 42 gives "S|42" until the profile has an e-mail, which then takes
// the place of 42. The key can therefore change for the same workspace when a profile is added.
std::optional<std::string> account_key(db::Store& store) {
  auto account = load_account(store);
  if (!account) return std::nullopt;
  const bool by_email = account->profile && !account->profile->email.empty();
  return fmt::format("{}|{}", account->server, by_email ? account->profile->email : account->workspace.id);
}

// The words are compared whole and case counts, so "Upload" does not match "upload".
bool account_capabilities(db::Store& store, std::string_view word) {
  auto account = load_account(store);
  if (!account || !account->profile) return false;
  for (const auto& capability : account->profile->capabilities)
    if (capability == word) return true;
  return false;
}

// The account record plays no part here, so an unreadable one does not prevent a connection. A
// failed read is passed on as an error, while an absent row or token becomes the request to sign
// in.
Result<SignedIn> signed_in_connection(db::Store& store, platform::CredentialStore& credentials) {
  auto server = db::get_setting(store, db::setting::kServer);
  if (!server) return fail(server.error());
  if (!*server) return fail(AppError::msg("Sign in to Plumeris first"));
  auto token = read_saved_token(credentials, **server);
  if (!token) return fail(token.error());
  if (!*token) return fail(AppError::msg("Sign in to Plumeris first"));
  return SignedIn{std::move(**server), std::move(**token)};
}

Result<std::optional<std::string>> read_saved_token(platform::CredentialStore& credentials, std::string_view server) {
  // The address is checked as a key before the read, so that a refused key and a failed read give
  // different messages.
  if (auto entry = platform::check_credential_key(server); !entry)
    return fail(AppError::msg(fmt::format("Credential store unavailable: {}", entry.error().description)));
  auto secret = credentials.read(server);
  if (!secret)
    return fail(AppError::msg(fmt::format("Could not read the saved Plumeris connection: {}", secret.error().description)));
  // A missing entry is a success holding nothing; the caller decides whether that is an error, as
  // signed_in_connection does.
  return std::move(*secret);
}

}  // namespace tarnwick::gallery
