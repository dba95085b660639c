/*
 * Obtains a publish token in one of two ways. With a password, password_sign_in opens a login on
 * its own client, after_login picks a studio and requests the token, and the login is then closed.
 * With the browser, start_browser_approval yields a device code and a user code,
 * open_browser_sign_in opens the page for the user code, and poll_browser_approval asks once, by
 * device code, whether a token is ready. The code neither saves the token nor repeats a poll; both
 * are left to the caller. Failures come back as sentences for the user.
 */
#include "gallery/sign_in.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "gallery/record_reading.h"
#include "gallery/service.h"
#include "util/json.h"

namespace tarnwick::gallery {
using namespace reading;

namespace {

struct Membership {
  std::string id, name, kind, role;
};

// Reads the four members in turn and stops at the first fault, so a half-filled record is not
// handed out.
std::expected<Membership, JsonRead> read_membership(const Json& v) {
  if (auto ok = expect_object(v, "struct Membership"); !ok) return std::unexpected(ok.error());
  Membership m;
  for (auto [key, slot] : {std::pair{"id", &m.id}, std::pair{"name", &m.name}, std::pair{"kind", &m.kind},
                           std::pair{"role", &m.role}}) {
    auto text = required(v, key, read_string);
    if (!text) return std::unexpected(text.error());
    *slot = std::move(*text);
  }
  return m;
}

std::expected<std::vector<Membership>, JsonRead> read_workspaces(const Json& v) {
  if (auto ok = expect_object(v, "struct Workspaces"); !ok) return std::unexpected(ok.error());
  // One bad entry rejects the whole list, and the error names no position: an entry without a role
  // gives "missing field `role` at `workspaces`".
  return required(v, "workspaces", list_of(read_membership));
}

// The login answer's user, when the answer is {user: Profile or null}; anything else is no user.
std::optional<Profile> logged_in_user(const http::Response& answer) {
  // A login answer that cannot be read does not stop the sign-in. The caller has already checked
  // the status, and the user merely stays unknown in the result.
  if (answer.body_error) return std::nullopt;
  auto json = parse_text(answer.body);
  if (!json || !json->is_object()) return std::nullopt;
  auto user = nullable(*json, "user", read_profile);
  if (!user) return std::nullopt;
  return std::move(*user);
}

// Compared exactly. Memberships that fail this are dropped before the choice, so they are neither
// offered nor accepted by id.
bool usable(const Membership& m) { return m.kind == "studio" && (m.role == "owner" || m.role == "editor"); }

// Leaves `credentials` untouched; callers whose request carries a sign-in or a code set it
// themselves.
http::Request json_post(std::string url, const Json& body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = to_json_text(body);
  return request;
}

// Memberships, choice and token, on the logged-in client. Everything that happens here is
// followed by the logout, so it returns instead of leaving early from the sign-in.
Result<PasswordSignIn> after_login(const http::Client& client, std::string_view server, std::optional<Profile> user,
                                   std::optional<std::string_view> workspace_id) {
  http::Request list;
  list.url = std::string(server) + "/api/workspaces";
  list.credentials = true;
  auto listed = client.send(list);
  // The checks run from the outside in: no answer, refused status, broken body, bad JSON, wrong
  // shape. Each relies on the one before, and each has its own sentence.
  if (!listed) return fail(AppError::msg(could_not_reach_plainly(listed.error())));
  if (!listed->success()) return fail(AppError::msg(read_error_body(*listed)));
  if (listed->body_error) return fail(AppError::msg(broken_answer(*listed)));
  auto json = parse_json_strict(listed->body);
  if (!json) return fail(AppError::msg(unreadable_answer(json.error())));
  auto memberships = read_workspaces(*json);
  if (!memberships) return fail(AppError::msg(unexpected_response(memberships.error())));

  // Ids and names are moved out of `memberships`, so only `studios` may be read from here on.
  std::vector<Workspace> studios;
  for (auto& m : *memberships)
    if (usable(m)) studios.push_back(Workspace{std::move(m.id), std::move(m.name)});

  // Points into `studios`, which must not change while this is in use. The one branch that moves
  // the list away returns at once.
  const Workspace* chosen = nullptr;
  // A requested id is looked up in the fresh list, so a studio lost since the user chose it is
  // refused, even when others remain or none do.
  if (workspace_id) {
    for (const auto& s : studios)
      if (s.id == *workspace_id) {
        chosen = &s;
        break;
      }
    if (chosen == nullptr) return fail(AppError::msg("You can no longer publish to that studio."));
  } else if (studios.empty()) {
    return fail(AppError::msg("This account has no studio you can publish to. Ask the studio owner for editor access."));
  } else if (studios.size() > 1) {
    // A successful result, not a failure, and no token has been requested yet. With studios a and
    // b the caller gets both back; since the login is closed afterwards, calling again with b as
    // workspace_id logs in anew.
    return ChooseStudio{std::move(studios)};
  } else {
    chosen = &studios.front();
  }

  Json body = Json::object();
  body["workspaceId"] = chosen->id;
  body["label"] = "Tarnwick";
  http::Request token_request = json_post(std::string(server) + "/api/publish/tokens", body);
  token_request.credentials = true;
  auto token_answer = client.send(token_request);
  if (!token_answer) return fail(AppError::msg(could_not_reach_plainly(token_answer.error())));
  if (!token_answer->success()) return fail(AppError::msg(read_error_body(*token_answer)));
  if (token_answer->body_error) return fail(AppError::msg(broken_answer(*token_answer)));
  auto answer = parse_json_strict(token_answer->body);
  if (!answer) return fail(AppError::msg(unreadable_answer(answer.error())));
  // An answer that is not an object has no member to look up and ends in the same sentence as a
  // missing token. The string test below must precede get_ref, which throws on another type.
  const Json* token = answer->is_object() ? member(*answer, "token") : nullptr;
  // An empty token would be saved as a sign-in that every later call is refused with.
  if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty())
    return fail(AppError::msg(std::string(kNoPublishToken)));
  return PasswordSigned{std::move(user), token->get<std::string>()};
}

}  // namespace

Result<PasswordSignIn> password_sign_in(std::string_view server, std::string_view email, std::string_view password,
                                        std::optional<std::string_view> workspace_id) {
  // A client of its own: its cookie store holds this login only and goes with it.
  http::ClientSettings settings;
  settings.connect_limit = std::chrono::seconds(10);
  // The limit holds per request, and up to four follow one another (login, workspaces, token,
  // logout), so the waits can add up to 4 x 30 = 120 s.
  settings.whole_limit = std::chrono::seconds(30);
  // The login lives in cookies; without the store the workspace and token calls would arrive
  // without it.
  settings.cookies = true;
  auto client = http::Client::build(settings);
  if (!client) return fail(AppError::msg(client.error().text()));

  Json credentials = Json::object();
  credentials["email"] = std::string(email);
  credentials["password"] = std::string(password);
  http::Request login = json_post(std::string(server) + "/api/auth/login", credentials);
  login.credentials = true;
  auto logged_in = (*client)->send(login);
  if (!logged_in) return fail(AppError::msg(could_not_reach_plainly(logged_in.error())));
  // Up to here no login is open, so these returns need no logout.
  if (!logged_in->success()) return fail(AppError::msg(read_error_body(*logged_in)));

  // The result is held rather than returned, failures included, so that the logout below still
  // runs.
  auto result = after_login(**client, server, logged_in_user(*logged_in), workspace_id);

  // The login is closed on every path after it opened; how the logout goes changes nothing.
  http::Request logout;
  logout.method = "POST";
  logout.url = std::string(server) + "/api/auth/logout";
  logout.credentials = true;
  (void)(*client)->send(logout);
  return result;
}

// Uses the same three key names that start_browser_approval reads. expiresAt is passed on as the
// service's text, without being interpreted.
Json browser_sign_in_json(const BrowserSignIn& started) {
  Json j = Json::object();
  j["deviceCode"] = started.device_code;
  j["userCode"] = started.user_code;
  j["expiresAt"] = started.expires_at;
  return j;
}

Result<BrowserSignIn> start_browser_approval(const http::Client& client, std::string_view server) {
  Json body = Json::object();
  body["action"] = "start";
  body["client"] = "tarnwick";
  body["scopes"] = Json::array({"gallery_share"});
  // Sent without `credentials`, as this request carries no token, password or device code.
  auto answer = client.send(json_post(std::string(server) + "/api/lightroom/connect", body));
  if (!answer) return fail(AppError::msg(could_not_reach_plainly(answer.error())));
  if (!answer->success()) return fail(AppError::msg(read_error_body(*answer)));
  if (answer->body_error) return fail(AppError::msg(broken_answer(*answer)));
  // Every way the body can fail to be the record reads the same to the user.
  const auto not_the_record = [] { return fail(AppError::msg(unexpected_response(http::kBodyNotDecoded))); };
  auto json = parse_text(answer->body);
  if (!json) return not_the_record();
  BrowserSignIn started;
  // Called on the spot so that its early returns end the reading and not the function. The error's
  // text is dropped, because the user sees one fixed sentence for all of them.
  auto read = [&]() -> std::expected<void, JsonRead> {
    if (auto ok = expect_object(*json, "struct BrowserSignIn"); !ok) return ok;
    for (auto [key, slot] : {std::pair{"deviceCode", &started.device_code}, std::pair{"userCode", &started.user_code},
                             std::pair{"expiresAt", &started.expires_at}}) {
      auto text = required(*json, key, read_string);
      if (!text) return std::unexpected(text.error());
      *slot = std::move(*text);
    }
    return {};
  }();
  if (!read) return not_the_record();
  return started;
}

Result<std::optional<std::string>> poll_browser_approval(const http::Client& client, std::string_view server,
                                                         std::string_view device_code) {
  Json body = Json::object();
  body["action"] = "poll";
  body["deviceCode"] = std::string(device_code);
  // The device code is exchanged for the publish token: it never follows a redirect elsewhere.
  http::Request poll = json_post(std::string(server) + "/api/lightroom/connect", body);
  poll.credentials = true;
  auto answer = client.send(poll);
  if (!answer) return fail(AppError::msg(could_not_reach_plainly(answer.error())));
  // 202 means not approved yet and must be caught before the test for 200. The caller sees three
  // endings: an empty optional to ask again, a token, or a failure. Another 2xx such as 204 counts
  // as a failure.
  if (answer->status == 202) return std::optional<std::string>();
  if (answer->status != 200) return fail(AppError::msg(read_error_body(*answer)));
  if (answer->body_error) return fail(AppError::msg(broken_answer(*answer)));
  const auto not_the_record = [] { return fail(AppError::msg(unexpected_response(http::kBodyNotDecoded))); };
  auto json = parse_text(answer->body);
  if (!json || !json->is_object()) return not_the_record();
  auto token = required(*json, "token", read_string);
  if (!token) return not_the_record();
  // An empty string passes `required`, which checks only presence and type.
  if (token->empty()) return fail(AppError::msg(std::string(kNoPublishToken)));
  return std::optional<std::string>(std::move(*token));
}

Result<std::string> browser_sign_in_page(std::string_view server, std::string_view user_code) {
  const std::string text = std::string(server) + "/studio/lightroom/connect";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return fail(AppError::msg(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(AppError::msg(curl_url_strerror(rc)));
  // libcurl allocates this text, so it is copied and then released with curl_free. On failure
  // nothing was allocated.
  char* normal = nullptr;
  if (auto rc = curl_url_get(url.get(), CURLUPART_URL, &normal, 0); rc != CURLUE_OK)
    return fail(AppError::msg(curl_url_strerror(rc)));
  std::string page(normal);
  curl_free(normal);
  // The query is added after the rewriting, so the code stays exactly as form_encode wrote it.
  return fmt::format("{}?code={}", page, http::form_encode(user_code));
}

Result<void> open_browser_sign_in(platform::Opener& opener, std::string_view server, std::string_view user_code) {
  auto page = browser_sign_in_page(server, user_code);
  if (!page) return fail(page.error());
  // Only the opener's failure gets the browser wording; a bad address above keeps the parser's own
  // sentence.
  if (auto opened = opener.open_url(*page); !opened)
    return fail(AppError::msg(fmt::format("Could not open the browser: {}", opened.error().text())));
  return {};
}

}  // namespace tarnwick::gallery
