/*
 * Drives the two ways of signing in to Plumeris, by password and by approval in the browser,
 * against scripted HTTP services, and checks both the results and the requests that went out. The
 * password cases are rows of a table that check() plays through a service of their own: login,
 * list of studios, publish token, logout. The browser tests script one answer per case for the
 * start or the poll and compare the request bodies as exact text. Failures are judged by the
 * sentence the user would read, so rewording one in the sign-in code breaks rows here.
 */
#include "gallery/sign_in.h"

#include <gtest/gtest.h>

#include "gallery/service.h"
#include "scripted_service.h"

namespace tarnwick::gallery {
namespace {

using testing::Answer;
using testing::ScriptedService;

// The trailing ": " matters: check() takes a failure that ends this way as a prefix, so the detail
// after it is not pinned.
constexpr std::string_view kUnexpectedAnswer = "Unexpected Plumeris response: ";
// A whole sentence, but the browser tests compare it with rfind(..., 0), so an answer may carry
// more text after it and still match.
const std::string kNotTheRecord = "Unexpected Plumeris response: error decoding response body";
const std::string kLogin = "POST /api/auth/login";
const std::string kListWorkspaces = "GET /api/workspaces";
const std::string kToken = "POST /api/publish/tokens";
const std::string kLogout = "POST /api/auth/logout";

// Each row is id, name, kind, role. All four keys are written for each row, so the case of a
// membership without a role has to spell out its JSON by hand.
std::string memberships(std::initializer_list<std::array<const char*, 4>> rows) {
  Json list = Json::array();
  for (const auto& [id, name, kind, role] : rows) list.push_back({{"id", id}, {"name", name}, {"kind", kind}, {"role", role}});
  return Json{{"workspaces", list}}.dump();
}

// What a password sign-in should end in.
struct Expect {
  std::string failure;                           // the sentence (a prefix when it ends in ": "), or empty
  std::vector<std::string> choose;               // studio ids offered, in order
  std::string token;                             // the token of a signed result
  std::optional<std::string> user_name;          // the login answer's user, when read
  std::optional<std::string> token_for;          // the studio id the token was asked for
};

// The rows of the table fill these fields by position, so a field added in the middle shifts the
// existing rows. `logout` comes last and has a default because just one case needs another answer
// there.
struct SignInCase {
  std::string name;
  Answer login;
  Answer list;
  Answer token;
  std::optional<std::string> workspace_id;
  Expect expect;
  std::vector<std::string> calls;
  Answer logout = {200, "{}"};
};

// Plays one case from login to logout and compares what was sent before what came back. An ASSERT
// that fails here leaves this function only, so the caller's loop still goes on to the next case.
void check(const SignInCase& c) {
  SCOPED_TRACE(c.name);
  ScriptedService service;
  Answer login = c.login;
  // The session cookie is added to each scripted login answer, refused ones included, so the rows
  // need not repeat it.
  login.headers.emplace_back("Set-Cookie", "plumeris_session=s3cr3t; Path=/; HttpOnly");
  service.on("POST", "/api/auth/login", login);
  service.on("GET", "/api/workspaces", c.list);
  service.on("POST", "/api/publish/tokens", c.token);
  service.on("POST", "/api/auth/logout", c.logout);

  // The view points into the case's own string, which outlives the call; a view of a temporary
  // copy would dangle.
  auto id = c.workspace_id ? std::optional<std::string_view>(*c.workspace_id) : std::nullopt;
  auto result = password_sign_in(service.address(), "ann@example.com", "pass \"word\"", id);
  // Comparing the whole list pins the order of the calls and also that no further call was made,
  // such as a token request after a refused studio.
  EXPECT_EQ(service.calls(), c.calls);

  auto received = service.received();
  // Has to stop here when nothing arrived, because the next line reads received[0].
  ASSERT_FALSE(received.empty());
  // Compared as parsed JSON, so the order of keys is free. The quotes inside the password show
  // that it is escaped on the way out.
  EXPECT_EQ(parse_json_strict(received[0].body).value(), (Json{{"email", "ann@example.com"}, {"password", "pass \"word\""}}));
  // Starts at 1 because the login request comes before there is a cookie. Later requests must
  // carry the bare name and value, without Path or HttpOnly, and no Authorization header.
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_EQ(received[i].cookie, "plumeris_session=s3cr3t") << received[i].path;
    EXPECT_EQ(received[i].authorization, "") << received[i].path;
  }
  for (const auto& r : received) {
    if (r.path != "/api/publish/tokens") continue;
    // A case that reaches the token request without naming `token_for` compares against "?" and so
    // fails, instead of letting the request pass unchecked.
    EXPECT_EQ(parse_json_strict(r.body).value(), (Json{{"workspaceId", c.expect.token_for.value_or("?")}, {"label", "Tarnwick"}}));
  }

  if (!c.expect.failure.empty()) {
    ASSERT_FALSE(result) << "signed in unexpectedly";
    if (c.expect.failure.ends_with(": ")) {
      // rfind with start position 0 can match at the very beginning only, so 0 means "starts with"
      // and anything else is npos.
      EXPECT_EQ(result.error().text().rfind(c.expect.failure, 0), 0u) << result.error().text();
    } else {
      EXPECT_EQ(result.error().text(), c.expect.failure);
    }
    return;
  }
  ASSERT_TRUE(result) << result.error().text();
  // An offer of studios ends the check here: no token exists yet, so `token` and `user_name` of
  // such a case are not looked at.
  if (!c.expect.choose.empty()) {
    auto* choose = std::get_if<ChooseStudio>(&*result);
    ASSERT_TRUE(choose);
    std::vector<std::string> ids;
    for (const auto& w : choose->workspaces) ids.push_back(w.id);
    EXPECT_EQ(ids, c.expect.choose);
    return;
  }
  // The result holds one of several outcomes; get_if gives null for another one, and the ASSERT
  // then stops before the pointer is used.
  auto* signed_in = std::get_if<PasswordSigned>(&*result);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->token, c.expect.token);
  // Both sides are optional, so a case without `user_name` demands that no user was read, not
  // merely that the name is ignored.
  EXPECT_EQ(signed_in->user ? std::optional(signed_in->user->name) : std::nullopt, c.expect.user_name);
}

TEST(PasswordSignIn, Table) {
  const Answer login_ok{200, R"({"user":{"name":"Ann Hart","email":"ann@example.com","avatar":null}})"};
  // Only "e" can be published to: "v" is a studio but its role is viewer, and "t" has the owner
  // role but is a team. With one candidate left, no choice is offered and the token is asked for
  // "e".
  const Answer one_usable{200, memberships({{"v", "Viewer Studio", "studio", "viewer"},
                                            {"e", "Editor Studio", "studio", "editor"},
                                            {"t", "Team", "team", "owner"}})};
  // Owner and editor both count as able to publish, so two candidates remain and the result offers
  // "a" and "b" in the order listed.
  const Answer two_usable{200, memberships({{"a", "Alpha", "studio", "owner"}, {"b", "Beta", "studio", "editor"}})};
  const Answer token_ok{201, R"({"token":"pt-123","label":"Tarnwick"})"};
  const std::vector<std::string> all{kLogin, kListWorkspaces, kToken, kLogout};
  // The logout is expected even when the sign-in stops before the token, so a session that was
  // opened is also ended on the failing paths.
  const std::vector<std::string> no_token{kLogin, kListWorkspaces, kLogout};
  const std::string no_token_text(kNoPublishToken);

  // What the rows pin together: a login counts by its status, so an empty, HTML or incomplete body
  // still signs in, merely without a user name. A refusal shows the answer's `message` or `error`,
  // and with no body the status line, as in "429 Too Many Requests". A token that is null, a
  // number, absent or empty gives one common sentence, while a body that is not JSON gives
  // another. A failed logout does not spoil a token already received.
  const SignInCase cases[] = {
      {"one usable studio among three", login_ok, one_usable, token_ok, std::nullopt,
       {.token = "pt-123", .user_name = "Ann Hart", .token_for = "e"}, all},
      {"two usable studios: choose", login_ok, two_usable, token_ok, std::nullopt, {.choose = {"a", "b"}}, no_token},
      {"two usable studios, one named", login_ok, two_usable, token_ok, "b", {.token = "pt-123", .user_name = "Ann Hart", .token_for = "b"}, all},
      {"named studio no longer usable", login_ok,
       {200, memberships({{"a", "Alpha", "studio", "owner"}, {"b", "Beta", "studio", "viewer"}})}, token_ok, "b",
       {.failure = "You can no longer publish to that studio."}, no_token},
      {"named studio unknown", login_ok, one_usable, token_ok, "zzz", {.failure = "You can no longer publish to that studio."}, no_token},
      {"letter case of kind and role counts", login_ok,
       {200, memberships({{"a", "Alpha", "Studio", "owner"}, {"b", "Beta", "studio", "Editor"}})}, token_ok, std::nullopt,
       {.failure = "This account has no studio you can publish to. Ask the studio owner for editor access."}, no_token},
      {"membership without role", login_ok, {200, R"({"workspaces":[{"id":"a","name":"A","kind":"studio"}]})"}, token_ok,
       std::nullopt, {.failure = std::string(kUnexpectedAnswer)}, no_token},
      {"memberships refused", login_ok, {503, R"({"error":"maintenance"})"}, token_ok, std::nullopt, {.failure = "maintenance"}, no_token},
      {"token null", login_ok, one_usable, {200, R"({"token":null})"}, std::nullopt, {.failure = no_token_text, .token_for = "e"}, all},
      {"token a number", login_ok, one_usable, {200, R"({"token":42})"}, std::nullopt, {.failure = no_token_text, .token_for = "e"}, all},
      {"token missing", login_ok, one_usable, {200, R"({"id":"t"})"}, std::nullopt, {.failure = no_token_text, .token_for = "e"}, all},
      {"token empty", login_ok, one_usable, {200, R"({"token":""})"}, std::nullopt, {.failure = no_token_text, .token_for = "e"}, all},
      {"token answer a list", login_ok, one_usable, {200, R"(["pt-1"])"}, std::nullopt, {.failure = no_token_text, .token_for = "e"}, all},
      {"token answer not JSON", login_ok, one_usable, {200, "pt-1", "text/plain"}, std::nullopt,
       {.failure = "Plumeris sent an answer that could not be read; try again later.", .token_for = "e"}, all},
      {"token refused", login_ok, one_usable, {402, R"({"message":"Your plan has ended."})"}, std::nullopt,
       {.failure = "Your plan has ended.", .token_for = "e"}, all},
      {"login refused", {401, R"({"message":"Wrong e-mail address or password."})"}, one_usable, token_ok, std::nullopt,
       {.failure = "Wrong e-mail address or password."}, {kLogin}},
      {"login refused without body", {429, ""}, one_usable, token_ok, std::nullopt, {.failure = "429 Too Many Requests"}, {kLogin}},
      {"login answered empty", {200, ""}, one_usable, token_ok, std::nullopt, {.token = "pt-123", .token_for = "e"}, all},
      {"login answered HTML", {200, "<html>welcome</html>", "text/html"}, one_usable, token_ok, std::nullopt,
       {.token = "pt-123", .token_for = "e"}, all},
      {"login user unreadable", {200, R"({"user":{"name":"Ann"}})"}, one_usable, token_ok, std::nullopt,
       {.token = "pt-123", .token_for = "e"}, all},
      {"logout fails", login_ok, one_usable, token_ok, std::nullopt, {.token = "pt-123", .user_name = "Ann Hart", .token_for = "e"},
       all, {500, "<html>oops</html>", "text/html"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(PasswordSignIn, NoAnswer) {
  auto result = password_sign_in(testing::unreachable_address(), "ann@example.com", "pw", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kCouldNotReachFixed);
}

// The password must never travel to wherever an answer points.
TEST(PasswordSignIn, LoginRedirectIsNotFollowed) {
  ScriptedService service, elsewhere;
  elsewhere.on("POST", "/api/auth/login", {200, "{}"});
  // 307 tells a client to repeat the same method and body at the new address, so following it
  // would post the password there. `elsewhere` would even accept it, which makes a followed
  // redirect show up as a success.
  service.on("POST", "/api/auth/login", {307, "", "", {{"Location", elsewhere.address() + "/api/auth/login"}}});
  auto result = password_sign_in(service.address(), "ann@example.com", "pw", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Plumeris sent this request on to another address, which Tarnwick does not follow with your sign-in; try again later.");
  EXPECT_TRUE(elsewhere.received().empty());
  // The login is the only call: a redirected login opened no session, so no logout follows.
  EXPECT_EQ(service.calls(), std::vector<std::string>{kLogin});
}

TEST(BrowserApproval, Start) {
  // One client serves all the cases, while each case gets a fresh service and so a fresh address
  // and request log.
  auto client = new_gallery_client();
  struct Case {
    Answer answer;
    std::string expected;  // empty: started; else the sentence (a prefix when it ends in ": ")
  };
  // 200 and 201 both start an approval, and an extra `interval` is tolerated. A user code that is
  // absent or a number makes the whole answer unreadable, and an error status shows the service's
  // own message.
  const Case cases[] = {
      {{200, R"({"deviceCode":"dc-1","userCode":"ABCD-1234","expiresAt":"2030-01-01T00:00:00Z","interval":2})"}, ""},
      {{201, R"({"deviceCode":"dc-1","userCode":"ABCD-1234","expiresAt":"2030-01-01T00:00:00Z"})"}, ""},
      {{200, R"({"deviceCode":"dc-1","expiresAt":"2030-01-01T00:00:00Z"})"}, kNotTheRecord},
      {{200, R"({"deviceCode":"dc-1","userCode":7,"expiresAt":"2030-01-01T00:00:00Z"})"}, kNotTheRecord},
      {{500, R"({"message":"Approvals are paused."})"}, "Approvals are paused."},
  };
  for (const auto& c : cases) {
    ScriptedService service;
    service.on("POST", "/api/lightroom/connect", c.answer);
    auto started = start_browser_approval(*client, service.address());
    auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    // Compared as text, unlike the password bodies, so key order and spacing are fixed here too.
    EXPECT_EQ(received[0].body, R"({"action":"start","client":"tarnwick","scopes":["gallery_share"]})");
    EXPECT_EQ(received[0].authorization, "");
    if (c.expected.empty()) {
      ASSERT_TRUE(started) << started.error().text();
      // The three values are the device code, the user code and the expiry, in that order; the
      // interval from the first answer leaves no trace in the record.
      EXPECT_EQ(*started, (BrowserSignIn{"dc-1", "ABCD-1234", "2030-01-01T00:00:00Z"}));
      EXPECT_EQ(browser_sign_in_json(*started).dump(),
                R"({"deviceCode":"dc-1","userCode":"ABCD-1234","expiresAt":"2030-01-01T00:00:00Z"})");
    } else {
      ASSERT_FALSE(started) << c.answer.body;
      EXPECT_EQ(started.error().text().rfind(c.expected, 0), 0u) << started.error().text();
    }
  }
  auto unreachable = start_browser_approval(*client, testing::unreachable_address());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text(), kCouldNotReachFixed);
}

// Each case is a single poll with a single answer; repeating the poll until a token comes is not
// exercised here.
TEST(BrowserApproval, Poll) {
  auto client = new_gallery_client();
  struct Case {
    Answer answer;
    // Without a value and without a failure the approval is still pending, which is a success with
    // nothing in it, not an error.
    std::optional<std::string> token;  // with an empty `failure`
    std::string failure;
  };
  // The status decides first: 202 means pending even though its body has a token, and 201 or 204
  // is a failure although both are success codes. Only a 200 is read for the token. Null, a number
  // or no token counts as an unreadable answer here, whereas the password sign-in reports the same
  // as no publish token; an empty string gives that sentence in both.
  const Case cases[] = {
      {{202, R"({"token":"not yet"})"}, std::nullopt, ""},
      {{200, R"({"token":"pt-9","scopes":["gallery_share"]})"}, "pt-9", ""},
      {{200, R"({"token":""})"}, std::nullopt, std::string(kNoPublishToken)},
      {{200, R"({"token":null})"}, std::nullopt, kNotTheRecord},
      {{200, R"({"token":5})"}, std::nullopt, kNotTheRecord},
      {{200, R"({})"}, std::nullopt, kNotTheRecord},
      {{200, R"("pt-9")"}, std::nullopt, kNotTheRecord},
      {{201, R"({"token":"pt-9"})"}, std::nullopt, "201 Created"},
      {{204, ""}, std::nullopt, "204 No Content"},
      {{400, R"({"error":"expired_token"})"}, std::nullopt, "expired_token"},
  };
  for (const auto& c : cases) {
    ScriptedService service;
    service.on("POST", "/api/lightroom/connect", c.answer);
    auto polled = poll_browser_approval(*client, service.address(), "dc \"1\"");
    ASSERT_EQ(service.received().size(), 1u);
    EXPECT_EQ(service.received()[0].body, R"({"action":"poll","deviceCode":"dc \"1\""})");
    // These cases have no names, so status and body identify the one that failed, for example "202
    // {"token":"not yet"}".
    const std::string label = std::to_string(c.answer.status) + " " + c.answer.body;
    if (c.failure.empty()) {
      ASSERT_TRUE(polled) << label << ": " << polled.error().text();
      EXPECT_EQ(*polled, c.token) << label;
    } else {
      ASSERT_FALSE(polled) << label;
      EXPECT_EQ(polled.error().text().rfind(c.failure, 0), 0u) << label << ": " << polled.error().text();
      if (c.failure.ends_with(": ")) {
        EXPECT_GT(polled.error().text().size(), c.failure.size());
      }
    }
  }
  auto unreachable = poll_browser_approval(*client, testing::unreachable_address(), "dc");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text(), kCouldNotReachFixed);
}

// Refuses each request with the same error, so that the test can see the opener's reason come out
// behind "Could not open the browser: ".
class FailingOpener : public platform::Opener {
 public:
  Result<void> open_url(std::string_view) override { return fail(AppError::msg("no desktop session")); }
  Result<void> open_path(const std::filesystem::path&) override { return fail(AppError::msg("no desktop session")); }
  Result<void> reveal_path(const std::filesystem::path&) override { return fail(AppError::msg("no desktop session")); }
};

TEST(BrowserApproval, ApprovalPage) {
  platform::RecordingOpener opener;
  ASSERT_TRUE(open_browser_sign_in(opener, "http://127.0.0.1:8080", "AB CD/é*-._~"));
  // The code is encoded as form data: the space becomes +, the slash %2F, é its two UTF-8 bytes
  // %C3%A9, and ~ %7E, while * - . _ stay as they are.
  EXPECT_EQ(opener.opened(),
            std::vector<std::string>{"http://127.0.0.1:8080/studio/lightroom/connect?code=AB+CD%2F%C3%A9*-._%7E"});

  FailingOpener failing;
  auto refused = open_browser_sign_in(failing, "https://studio.example.com", "ABCD");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Could not open the browser: no desktop session");

  auto unparsable = open_browser_sign_in(opener, "no address", "ABCD");
  ASSERT_FALSE(unparsable);
  EXPECT_FALSE(unparsable.error().text().empty());
  // Still the one address from the first call, so the address that could not be parsed never
  // reached the opener.
  EXPECT_EQ(opener.opened().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::gallery
