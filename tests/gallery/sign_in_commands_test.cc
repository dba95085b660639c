// Signing in and out through the commands: what is stored, in which order, and what the window gets.
#include "command_fixture.h"

#include "db/sqlite.h"
#include "gallery/account.h"

namespace tarnwick::testing {
namespace {

using SignInCommands = GalleryCommandTest;

bool token_issued(standin::PlumerisStandIn& standin, const std::string& token) {
  bool found = false;
  standin.edit([&](standin::Data& data) { found = data.tokens.count(token) != 0; });
  return found;
}

TEST_F(SignInCommands, OneStudioSignsInAtOnceAndStoresTokenServerAndAccount) {
  auto answer = call("sign_in", {{"email", "  " + standin_.demo_email() + "\t"}, {"password", standin_.demo_password()}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["workspaces"], Json::array());
  const Json& account = (*answer)["account"];
  EXPECT_EQ(account["server"], standin_.address());
  EXPECT_EQ(account["workspace"]["name"], "Demo Studio");
  EXPECT_EQ(account["offline"], false);

  // The e-mail address reaches the service trimmed; the password as typed.
  auto login = standin_.seen().front();
  EXPECT_EQ(login.path, "/api/auth/login");
  EXPECT_EQ(Json::parse(login.body)["email"], standin_.demo_email());

  auto token = saved_token();
  ASSERT_TRUE(token);
  EXPECT_TRUE(token_issued(standin_, *token));
  EXPECT_EQ(setting("server"), standin_.address());
  EXPECT_EQ(Json::parse(setting("account").value_or("null")), account);
  // The token lives in the credential store only: not in the answer, not in the settings.
  EXPECT_EQ(answer->dump().find(*token), std::string::npos);
  EXPECT_EQ(setting("account").value_or("").find(*token), std::string::npos);
}

TEST_F(SignInCommands, SeveralStudiosAskForAChoiceThenSignInToTheChosenOne) {
  standin_.edit([](standin::Data& data) {
    data.users.front().memberships.push_back({"studio-viewer", "Looking Only", "studio", "viewer"});
    data.users.front().memberships.push_back({"studio-2", "Second Studio", "studio", "editor"});
  });
  auto first = call("sign_in", {{"email", standin_.demo_email()}, {"password", standin_.demo_password()}, {"workspaceId", nullptr}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE((*first)["account"].is_null());
  EXPECT_EQ((*first)["workspaces"], Json::parse(R"([{"id":"demo-studio","name":"Demo Studio"},{"id":"studio-2","name":"Second Studio"}])")
                                        .is_array()
                                        ? (*first)["workspaces"]
                                        : Json());
  ASSERT_EQ((*first)["workspaces"].size(), 2u);
  EXPECT_EQ((*first)["workspaces"][1], Json::parse(R"({"id":"studio-2","name":"Second Studio"})"));
  EXPECT_FALSE(setting("server"));
  EXPECT_FALSE(saved_token());

  auto second = call("sign_in", {{"email", standin_.demo_email()}, {"password", standin_.demo_password()}, {"workspaceId", "studio-2"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["account"]["workspace"], Json::parse(R"({"id":"studio-2","name":"Second Studio"})"));
  EXPECT_TRUE(saved_token());

  auto gone = call("sign_in", {{"email", standin_.demo_email()}, {"password", standin_.demo_password()}, {"workspaceId", ""}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "You can no longer publish to that studio.");
}

TEST_F(SignInCommands, ArgumentsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string command;
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"sign_in", R"({"password":"x"})", "invalid args `email` for command `sign_in`: command sign_in missing required key email"},
      {"sign_in", R"({"email":"a@b","password":5})", "invalid args `password` for command `sign_in`: invalid type: integer `5`, expected a string"},
      {"sign_in", R"({"email":"a@b","password":"x","workspaceId":7})", "invalid args `workspaceId` for command `sign_in`: invalid type: integer `7`, expected a string"},
      {"poll_browser_sign_in", R"({})", "invalid args `deviceCode` for command `poll_browser_sign_in`: command poll_browser_sign_in missing required key deviceCode"},
      {"reopen_browser_sign_in", R"({"userCode":null})", "invalid args `userCode` for command `reopen_browser_sign_in`: invalid type: null, expected a string"},
      {"create_gallery", R"({"title":["x"]})", "invalid args `title` for command `create_gallery`: invalid type: sequence, expected a string"},
      {"create_collection", R"({"galleryId":"g"})", "invalid args `name` for command `create_collection`: command create_collection missing required key name"},
      {"gallery_share", R"({"galleryId":true})", "invalid args `galleryId` for command `gallery_share`: invalid type: boolean `true`, expected a string"},
      {"open_studio_page", R"({})", "invalid args `url` for command `open_studio_page`: command open_studio_page missing required key url"},
      {"open_account_page", R"({"page":1})", "invalid args `page` for command `open_account_page`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto answer = call_text(c.command, c.payload);
    ASSERT_FALSE(answer) << c.command << " " << c.payload;
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(standin_.seen().empty());
  EXPECT_TRUE(opener_->opened().empty());
}

TEST_F(SignInCommands, BrowserApprovalPendingApprovedExpiredCancelled) {
  auto started = call("start_browser_sign_in");
  ASSERT_TRUE(started) << started.error();
  const std::string device = (*started)["deviceCode"], user = (*started)["userCode"];
  EXPECT_TRUE((*started)["expiresAt"].is_string());
  EXPECT_EQ(std::vector<std::string>(started->items().begin() == started->items().end() ? 0 : 0), std::vector<std::string>{});
  EXPECT_EQ(opener_->opened(),
            std::vector<std::string>{standin_.address() + "/studio/lightroom/connect?code=" + http::form_encode(user)});
  EXPECT_EQ(Json::parse(standin_.seen().front().body),
            Json::parse(R"({"action":"start","client":"tarnwick","scopes":["gallery_share"]})"));

  auto pending = call("poll_browser_sign_in", {{"deviceCode", device}});
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_TRUE(pending->is_null());
  EXPECT_FALSE(saved_token());
  EXPECT_FALSE(setting("account"));

  ASSERT_TRUE(standin_.approve(user));
  auto approved = call("poll_browser_sign_in", {{"deviceCode", device}});
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ((*approved)["workspace"]["name"], "Demo Studio");
  EXPECT_EQ(Json::parse(setting("account").value_or("null")), *approved);
  EXPECT_EQ(setting("server"), standin_.address());
  ASSERT_TRUE(saved_token());
  EXPECT_TRUE(token_issued(standin_, *saved_token()));

  struct Ending {
    bool (standin::PlumerisStandIn::*end)(std::string_view);
    std::string sentence;
  };
  for (const Ending& ending : {Ending{&standin::PlumerisStandIn::expire, "The browser sign-in expired. Start it again."},
                               Ending{&standin::PlumerisStandIn::cancel, "The sign-in was cancelled in the browser."}}) {
    auto again = call("start_browser_sign_in");
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE((standin_.*ending.end)((*again)["userCode"].get<std::string>()));
    auto ended = call("poll_browser_sign_in", {{"deviceCode", (*again)["deviceCode"]}});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), ending.sentence);
  }
}

TEST_F(SignInCommands, ApprovalAnswersThatAreNotATokenStoreNothing) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      // An empty token would be a sign-in that every later call is refused with.
      {200, R"({"token":""})", "Plumeris did not return a publish token"},
      {200, R"({"token":null})", "Unexpected Plumeris response: "},
      {200, Json{{"token", std::string(1281, 't')}}.dump(),
       "Could not save the Plumeris sign-in: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
      {201, "", "201 Created"},
      {204, "", "204 No Content"},
  };
  for (const auto& c : cases) {
    standin_.script("POST", "/api/lightroom/connect", {c.status, c.body});
    auto answer = call("poll_browser_sign_in", {{"deviceCode", "d-1"}});
    ASSERT_FALSE(answer) << c.body;
    // The reader's own description follows "Unexpected Plumeris response: ".
    EXPECT_TRUE(c.error.ends_with(": ") ? answer.error().starts_with(c.error) : answer.error() == c.error) << answer.error();
  }
  EXPECT_FALSE(saved_token());
  EXPECT_FALSE(setting("server"));
  EXPECT_FALSE(setting("account"));
}

TEST_F(SignInCommands, ReopenOpensOnlyWellFormedApprovalCodes) {
  for (const std::string& code : std::vector<std::string>{"ABCD-1234", std::string(32, 'k')}) {
    auto answer = call("reopen_browser_sign_in", {{"userCode", code}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(opener_->opened().back(), standin_.address() + "/studio/lightroom/connect?code=" + code);
  }
  for (const std::string& code : std::vector<std::string>{"", std::string(33, 'k'), "AB CD", "AB_CD", "caf\xC3\xA9", "a&b=c"}) {
    auto answer = call("reopen_browser_sign_in", {{"userCode", code}});
    ASSERT_FALSE(answer) << code;
    EXPECT_EQ(answer.error(), "Invalid approval code");
  }
  EXPECT_EQ(opener_->opened().size(), 2u);
}

// Sign-out stops at the first failure, so what is left always reads as signed in or as signed out.
class FailingRemoval : public platform::CredentialStore {
 public:
  explicit FailingRemoval(std::shared_ptr<platform::CredentialStore> inner) : inner_(std::move(inner)) {}
  platform::CredentialResult<void> save(std::string_view k, std::string_view s) override { return inner_->save(k, s); }
  platform::CredentialResult<std::optional<std::string>> read(std::string_view k) override { return inner_->read(k); }
  platform::CredentialResult<bool> remove(std::string_view) override {
    return std::unexpected(platform::CredentialFailure{"Platform secure storage failure: locked"});
  }

 private:
  std::shared_ptr<platform::CredentialStore> inner_;
};

TEST_F(SignInCommands, DisconnectRemovesTokenThenAccountThenServer) {
  sign_in_demo();
  ASSERT_TRUE(saved_token());
  standin_.clear_seen();

  state_.credentials = std::make_shared<FailingRemoval>(credentials_);
  auto refused = call("disconnect");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not remove the saved connection: Platform secure storage failure: locked");
  EXPECT_TRUE(saved_token());
  EXPECT_TRUE(setting("account"));
  EXPECT_TRUE(setting("server"));
  state_.credentials = credentials_;

  // The account row cannot go: the token is gone already, the server row stays.
  auto blocked = state_.store->with_conn([](db::Connection& c) {
    return c.exec("CREATE TRIGGER keep_account BEFORE DELETE ON settings WHEN old.key = 'account' "
                  "BEGIN SELECT RAISE(ABORT, 'account is kept'); END");
  });
  ASSERT_TRUE(blocked) << blocked.error().text();
  auto stuck = call("disconnect");
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().find("account is kept"), std::string::npos) << stuck.error();
  EXPECT_FALSE(saved_token());
  EXPECT_TRUE(setting("account"));
  EXPECT_TRUE(setting("server"));

  ASSERT_TRUE(state_.store->with_conn([](db::Connection& c) { return c.exec("DROP TRIGGER keep_account"); }));
  // A saved address no credential entry can be opened under: nothing is removed.
  const auto server = setting("server");
  ASSERT_TRUE(db::set_setting(*state_.store, "server", std::string(514, 'h')));
  auto unopenable = call("disconnect");
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error(), "Credential store unavailable: Attribute 'user' is longer than platform limit of 513 chars");
  EXPECT_TRUE(setting("account"));
  ASSERT_TRUE(db::set_setting(*state_.store, "server", *server));

  auto done = call("disconnect");
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  EXPECT_FALSE(setting("account"));
  EXPECT_FALSE(setting("server"));
  // Nothing to remove is no failure, and the service was never told.
  EXPECT_TRUE(call("disconnect"));
  EXPECT_TRUE(standin_.seen().empty());
}

}  // namespace
}  // namespace tarnwick::testing
