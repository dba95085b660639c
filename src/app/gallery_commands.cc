#include "app/gallery_commands.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "db/settings.h"
#include "gallery/account.h"
#include "gallery/connect.h"
#include "gallery/connection.h"
#include "gallery/galleries.h"
#include "gallery/pages.h"
#include "gallery/profile.h"
#include "gallery/service.h"
#include "gallery/sign_in.h"

namespace tarnwick {

namespace {

using gallery::Account;

AppError message(std::string_view text) { return AppError::msg(std::string(text)); }

// Start-up builds the client, the credential store and the opener with the state; a state built
// without them (a door or a test that has no gallery feature) answers with a sentence instead of
// failing on a null pointer.
Result<void> gallery_ready(const AppState& state) {
  if (!state.store || !state.gallery_client || !state.credentials || !state.opener)
    return fail(message("Plumeris is not available in this run of Tarnwick."));
  return {};
}

// The saved service address that the page commands open their pages under.
Result<std::string> saved_server_for_pages(AppState& state) {
  auto server = db::get_setting(*state.store, db::setting::kServer);
  if (!server) return fail(server.error());
  if (!*server) return fail(message("Not connected"));
  return std::move(**server);
}

AppError credential_store_unavailable(const platform::CredentialFailure& failure) {
  return AppError::msg(fmt::format("Credential store unavailable: {}", failure.description));
}

// The token is stored before the account is built, so that a sign-in whose account cannot be
// read yet is not lost; an empty token would only ever be refused by the service.
Result<void> save_token(AppState& state, const std::string& server, const std::string& token) {
  if (token.empty()) return fail(message(gallery::kNoPublishToken));
  if (auto opened = platform::check_credential_key(server); !opened) return fail(credential_store_unavailable(opened.error()));
  auto saved = state.credentials->save(server, token);
  if (!saved) return fail(AppError::msg(fmt::format("Could not save the Plumeris sign-in: {}", saved.error().description)));
  return {};
}

// Runs whose photos wait for a new sign-in look for it at once.
void wake_runs(AppState& state) {
  std::lock_guard lock(state.active.mutex);
  for (auto& [id, control] : state.active.controls) control->wake.notify_all();
}

// ---- Password sign-in and sign-out ----

Result<Json> sign_in(AppState& state, std::string email, std::string password, std::optional<std::string> workspace_id) {
  if (auto ready = gallery_ready(state); !ready) return fail(ready.error());
  auto server = gallery::gallery_service_address();
  if (!server) return fail(server.error());
  std::optional<std::string_view> chosen;
  if (workspace_id) chosen = *workspace_id;
  auto outcome = gallery::password_sign_in(*server, gallery::trim_typed(email), password, chosen);
  if (!outcome) return fail(outcome.error());

  Json result = Json::object();
  if (const auto* choose = std::get_if<gallery::ChooseStudio>(&*outcome)) {
    Json studios = Json::array();
    for (const auto& studio : choose->workspaces) studios.push_back(gallery::workspace_json(studio));
    result["account"] = nullptr;
    result["workspaces"] = std::move(studios);
    return result;
  }
  auto& signed_in = std::get<gallery::PasswordSigned>(*outcome);
  if (auto saved = save_token(state, *server, signed_in.token); !saved) return fail(saved.error());
  auto account = gallery::connect_account(*state.gallery_client, *state.store, *server, signed_in.token,
                                          std::move(signed_in.user));
  if (!account) return fail(account.error());
  wake_runs(state);
  result["account"] = gallery::account_json(*account);
  result["workspaces"] = Json::array();
  return result;
}

// Removes the token, then `account`, then `server`, stopping at the first failure so that what is
// left still reads as one consistent state. The service is not told: the token simply stops being
// used on this computer.
Result<void> disconnect(AppState& state) {
  if (auto ready = gallery_ready(state); !ready) return fail(ready.error());
  auto server = db::get_setting(*state.store, db::setting::kServer);
  if (!server) return fail(server.error());
  if (*server) {
    if (auto opened = platform::check_credential_key(**server); !opened)
      return fail(credential_store_unavailable(opened.error()));
    auto removed = state.credentials->remove(**server);
    if (!removed)
      return fail(AppError::msg(fmt::format("Could not remove the saved connection: {}", removed.error().description)));
  }
  if (auto r = db::set_setting(*state.store, db::setting::kAccount, std::nullopt); !r) return fail(r.error());
  if (auto r = db::set_setting(*state.store, db::setting::kServer, std::nullopt); !r) return fail(r.error());
  return {};
}

// ---- Browser sign-in ----

Result<Json> start_browser_sign_in(AppState& state) {
  if (auto ready = gallery_ready(state); !ready) return fail(ready.error());
  auto server = gallery::gallery_service_address();
  if (!server) return fail(server.error());
  auto started = gallery::start_browser_approval(*state.gallery_client, *server);
  if (!started) return fail(started.error());
  // The window only ever sees codes whose page is open in the browser.
  if (auto opened = gallery::open_browser_sign_in(*state.opener, *server, started->user_code); !opened)
    return fail(opened.error());
  return gallery::browser_sign_in_json(*started);
}

Result<Json> poll_browser_sign_in(AppState& state, std::string device_code) {
  if (auto ready = gallery_ready(state); !ready) return fail(ready.error());
  auto server = gallery::gallery_service_address();
  if (!server) return fail(server.error());
  auto token = gallery::poll_browser_approval(*state.gallery_client, *server, device_code);
  if (!token) return fail(token.error());
  if (!*token) return Json(nullptr);
  if (auto saved = save_token(state, *server, **token); !saved) return fail(saved.error());
  auto account = gallery::connect_account(*state.gallery_client, *state.store, *server, **token, std::nullopt);
  if (!account) return fail(account.error());
  wake_runs(state);
  return gallery::account_json(*account);
}

bool approval_code_shape(std::string_view code) {
  if (code.empty() || code.size() > 32) return false;
  for (char c : code) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') return false;
  }
  return true;
}

Result<void> reopen_browser_sign_in(AppState& state, std::string user_code) {
  if (!approval_code_shape(user_code)) return fail(message("Invalid approval code"));
  if (auto ready = gallery_ready(state); !ready) return fail(ready.error());
  auto server = gallery::gallery_service_address();
  if (!server) return fail(server.error());
  return gallery::open_browser_sign_in(*state.opener, *server, user_code);
}

// ---- Account ----

// What the page says while Plumeris answers the account read in a form that cannot be read.
constexpr std::string_view kServiceUnreadable =
    "Plumeris answered in a form this version of Tarnwick can't read, so the galleries shown are the ones saved "
    "last; try again later, or check for an update of Tarnwick in Settings.";

Result<Json> get_account(AppState& state) {
  if (auto ready = gallery_ready(state); !ready) return fail(ready.error());
  auto server = db::get_setting(*state.store, db::setting::kServer);
  if (!server) return fail(server.error());
  if (!*server) return Json(nullptr);
  auto token = gallery::read_saved_token(*state.credentials, **server);
  if (!token) return fail(token.error());
  if (!*token) return Json(nullptr);
  auto saved_text = db::get_setting(*state.store, db::setting::kAccount);
  if (!saved_text) return fail(saved_text.error());
  std::optional<Account> saved;
  if (*saved_text) {
    if (auto parsed = gallery::parse_account(**saved_text)) saved = std::move(*parsed);
  }
  std::optional<gallery::Profile> earlier;
  if (saved) earlier = saved->profile;

  auto account = gallery::connect_account(*state.gallery_client, *state.store, **server, **token, std::move(earlier));
  if (account) return gallery::account_json(*account);
  // The window can still open its main screen with what was saved; the copy stays untouched.
  if (!saved) return fail(account.error());
  if (account.error().text() == gallery::kSignInEnded) {
    // Reached, and refused: not offline, but a sign-in to make again.
    Json answer = gallery::account_json(*saved);
    answer["signInEnded"] = true;
    return answer;
  }
  // Reached, and it answered in a form that cannot be read: online all the same, and the page
  // says what was wrong rather than that the network is down. The reader's own words name a
  // JSON member, which tells the photographer nothing they can act on.
  if (gallery::is_unexpected_response(account.error().text())) {
    saved->offline = false;
    Json answer = gallery::account_json(*saved);
    answer["serviceProblem"] = std::string(kServiceUnreadable);
    return answer;
  }
  saved->offline = true;
  return gallery::account_json(*saved);
}

Result<Json> refresh_galleries(AppState& state) {
  if (auto ready = gallery_ready(state); !ready) return fail(ready.error());
  constexpr std::string_view kNotConnected = "Not connected to Plumeris";
  auto server = db::get_setting(*state.store, db::setting::kServer);
  if (!server) return fail(server.error());
  if (!*server) return fail(message(kNotConnected));
  auto token = gallery::read_saved_token(*state.credentials, **server);
  if (!token) return fail(token.error());
  if (!*token) return fail(message(kNotConnected));
  std::optional<Account> saved = gallery::load_account(*state.store);

  auto connection = gallery::fetch_connection(*state.gallery_client, **server, **token);
  if (!connection) return fail(connection.error());
  gallery::ProfileFetch fetched = gallery::fetch_profile(*state.gallery_client, **server, **token);

  Account account;
  account.server = **server;
  account.workspace = std::move(connection->workspace);
  account.galleries = std::move(connection->galleries);
  account.manage = connection->manage;
  account.offline = false;
  std::optional<gallery::Profile> saved_profile = saved ? saved->profile : std::nullopt;
  switch (fetched.kind) {
    case gallery::ProfileFetch::Kind::Fetched: {
      // The picture is not fetched again on a refresh; the saved one stays with the profile.
      gallery::Profile profile = gallery::profile_from_me(*fetched.me);
      profile.avatar = saved_profile ? saved_profile->avatar : std::nullopt;
      account.plan = profile.plan;
      account.profile = std::move(profile);
      break;
    }
    case gallery::ProfileFetch::Kind::Transient:
      // Worth asking again later: what was known stays as it was.
      account.profile = saved_profile;
      account.plan = saved_profile ? saved_profile->plan : std::nullopt;
      break;
    case gallery::ProfileFetch::Kind::NotFound:
    case gallery::ProfileFetch::Kind::Failed:
      // The service no longer vouches for a plan; the rest of the profile is still the user's.
      account.profile = saved_profile;
      if (account.profile) account.profile->plan.reset();
      account.plan.reset();
      break;
  }
  if (auto r = gallery::save_account(*state.store, account); !r) return fail(r.error());
  return gallery::account_json(account);
}

// ---- Galleries, collections, share link ----

Result<gallery::SignedIn> signed_in(AppState& state) {
  if (auto ready = gallery_ready(state); !ready) return fail(ready.error());
  return gallery::signed_in_connection(*state.store, *state.credentials);
}

Result<Json> create_gallery(AppState& state, std::string title) {
  auto connection = signed_in(state);
  if (!connection) return fail(connection.error());
  auto created = gallery::create_gallery(*state.gallery_client, *connection, title);
  if (!created) return fail(created.error());
  return gallery::create_gallery_result_json(*created);
}

Result<Json> list_collections(AppState& state, std::string gallery_id) {
  auto connection = signed_in(state);
  if (!connection) return fail(connection.error());
  auto collections = gallery::list_collections(*state.gallery_client, *connection, gallery_id);
  if (!collections) return fail(collections.error());
  return gallery::collections_json(*collections);
}

Result<Json> create_collection(AppState& state, std::string gallery_id, std::string name) {
  auto connection = signed_in(state);
  if (!connection) return fail(connection.error());
  auto created = gallery::create_collection(*state.gallery_client, *connection, gallery_id, name);
  if (!created) return fail(created.error());
  return gallery::collection_json(*created);
}

Result<Json> gallery_share(AppState& state, std::string gallery_id) {
  auto connection = signed_in(state);
  if (!connection) return fail(connection.error());
  // A sign-in made before share links existed cannot read them; the service is not asked.
  if (!gallery::account_capabilities(*state.store, "gallery_share"))
    return gallery::share_result_json(gallery::ShareMissingScope{});
  auto share = gallery::read_share_link(*state.gallery_client, *connection, gallery_id);
  if (!share) return fail(share.error());
  return gallery::share_result_json(*share);
}

// ---- Pages in the browser ----

Result<void> open_address(AppState& state, const std::string& address) { return state.opener->open_url(address); }

Result<void> open_gallery(AppState& state, std::string gallery_id) {
  if (auto ready = gallery_ready(state); !ready) return fail(ready.error());
  auto server = saved_server_for_pages(state);
  if (!server) return fail(server.error());
  return open_address(state, gallery::gallery_page_address(*server, gallery_id));
}

Result<void> open_studio_page(AppState& state, std::string url) {
  if (auto ready = gallery_ready(state); !ready) return fail(ready.error());
  auto server = saved_server_for_pages(state);
  if (!server) return fail(server.error());
  auto address = gallery::studio_url(*server, url);
  if (!address) return fail(address.error());
  return open_address(state, *address);
}

Result<void> open_plan_page(AppState& state) {
  if (auto ready = gallery_ready(state); !ready) return fail(ready.error());
  auto server = saved_server_for_pages(state);
  if (!server) return fail(server.error());
  return open_address(state, gallery::plan_page_address(*server));
}

// Needs no sign-in: these are the pages of the sign-in screen. The state is only the opener's way
// in.
Result<void> open_account_page(AppState& state, std::string page) {
  auto address = gallery::account_page_address(page);
  if (!address) return fail(address.error());
  if (auto ready = gallery_ready(state); !ready) return fail(ready.error());
  return open_address(state, *address);
}

constexpr CommandSpec kGalleryCommands[] = {
    command<&sign_in>("sign_in", Mode::Network, "email", "password", "workspaceId"),
    command<&disconnect>("disconnect", Mode::Sync),
    command<&start_browser_sign_in>("start_browser_sign_in", Mode::Network),
    command<&poll_browser_sign_in>("poll_browser_sign_in", Mode::Network, "deviceCode"),
    command<&reopen_browser_sign_in>("reopen_browser_sign_in", Mode::Sync, "userCode"),
    command<&get_account>("get_account", Mode::Network),
    command<&refresh_galleries>("refresh_galleries", Mode::Network),
    command<&create_gallery>("create_gallery", Mode::Network, "title"),
    command<&list_collections>("list_collections", Mode::Network, "galleryId"),
    command<&create_collection>("create_collection", Mode::Network, "galleryId", "name"),
    command<&gallery_share>("gallery_share", Mode::Network, "galleryId"),
    command<&open_gallery>("open_gallery", Mode::Sync, "galleryId"),
    command<&open_studio_page>("open_studio_page", Mode::Sync, "url"),
    command<&open_plan_page>("open_plan_page", Mode::Sync),
    command<&open_account_page>("open_account_page", Mode::Sync, "page"),
};

}  // namespace

std::span<const CommandSpec> gallery_commands() { return kGalleryCommands; }

}  // namespace tarnwick
