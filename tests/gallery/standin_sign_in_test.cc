// Whole sign-ins against the Plumeris stand-in: token, saved account, and what the service saw.
#include <gtest/gtest.h>

#include "db/settings.h"
#include "gallery/connect.h"
#include "gallery/service.h"
#include "gallery/sign_in.h"
#include "standin.h"
#include "standin_data.h"
#include "testing/temp_dir.h"

namespace tarnwick::gallery {
namespace {

class StandInSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = db::open_store(dir_.path());
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }

  // What a sign-in command does with a token: keep it, then build and save the account.
  Result<Account> finish(const std::string& token, std::optional<Profile> user) {
    // A token that cannot be kept ends the sign-in here, before connect_account runs, and the
    // credential store's error is rewrapped as an AppError.
    if (auto saved = credentials_->save(standin_.address(), token); !saved) return fail(AppError::msg(saved.error().description));
    return connect_account(*client_, *store_, standin_.address(), token, std::move(user));
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& s : standin_.seen()) out.push_back(s.method + " " + s.path);
    return out;
  }

  tarnwick::testing::TempDir dir_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<platform::CredentialStore> credentials_ = platform::memory_credential_store();
  std::shared_ptr<http::Client> client_ = new_gallery_client();
  standin::PlumerisStandIn standin_;
};

TEST_F(StandInSignIn, PasswordThenChosenStudio) {
  // With a second membership the account belongs to two studios, so a sign-in that names none has
  // to come back with ChooseStudio instead of a token.
  standin_.edit([](standin::Data& data) {
    data.users.front().memberships.push_back({"studio-2", "Second Studio", "studio", "editor"});
    data.users.front().profile.avatar = "\x89PNG-bytes";
    data.users.front().profile.avatar_content_type = "image/png";
  });
  auto first = password_sign_in(standin_.address(), standin_.demo_email(), standin_.demo_password(), std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  auto* choose = std::get_if<ChooseStudio>(&*first);
  ASSERT_TRUE(choose);
  ASSERT_EQ(choose->workspaces.size(), 2u);
  EXPECT_EQ(choose->workspaces[1], (Workspace{"studio-2", "Second Studio"}));
  // Even a sign-in that stops at the question ends with a logout, so the second attempt below logs
  // in again from the start.
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/auth/login", "GET /api/workspaces", "POST /api/auth/logout"}));

  // Without this, calls() would still hold the first attempt's three requests, and the check on
  // the last one could pass on an old logout.
  standin_.clear_seen();
  auto second = password_sign_in(standin_.address(), standin_.demo_email(), standin_.demo_password(),
                                 choose->workspaces[0].id);
  ASSERT_TRUE(second) << second.error().text();
  auto* signed_in = std::get_if<PasswordSigned>(&*second);
  ASSERT_TRUE(signed_in);
  EXPECT_FALSE(signed_in->token.empty());
  EXPECT_EQ(calls().back(), "POST /api/auth/logout");

  auto account = finish(signed_in->token, signed_in->user);
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(account->workspace, choose->workspaces[0]);
  EXPECT_TRUE(account->manage);
  EXPECT_FALSE(account->galleries.empty());
  ASSERT_TRUE(account->profile);
  EXPECT_EQ(account->profile->email, standin_.demo_email());
  // rfind with position 0 matches at the start alone, so 0 means the prefix is there. A missing
  // avatar becomes "" and gives npos, which fails the check without throwing.
  EXPECT_EQ(account->profile->avatar.value_or("").rfind("data:image/png;base64,", 0), 0u);
  auto saved = load_account(*store_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(serialize_account(*saved), serialize_account(*account));

  auto connection = signed_in_connection(*store_, *credentials_);
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_EQ(connection->server, standin_.address());
  EXPECT_EQ(connection->token, signed_in->token);
  EXPECT_EQ(account_key(*store_), standin_.address() + "|" + standin_.demo_email());
}

TEST_F(StandInSignIn, WrongPasswordSendsNoLogout) {
  auto result = password_sign_in(standin_.address(), standin_.demo_email(), standin_.demo_password() + "x", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().text().empty());
  EXPECT_EQ(calls(), std::vector<std::string>{"POST /api/auth/login"});
}

TEST_F(StandInSignIn, BrowserApprovalOnAnOlderService) {
  // With the gallery list switched off, the account below still has galleries but comes out with
  // manage false.
  standin_.edit([](standin::Data& data) { data.gallery_list = false; });
  auto started = start_browser_approval(*client_, standin_.address());
  ASSERT_TRUE(started) << started.error().text();
  platform::RecordingOpener opener;
  ASSERT_TRUE(open_browser_sign_in(opener, standin_.address(), started->user_code));
  EXPECT_EQ(opener.opened().size(), 1u);

  auto pending = poll_browser_approval(*client_, standin_.address(), started->device_code);
  ASSERT_TRUE(pending) << pending.error().text();
  // Two layers are checked: the Result says the poll itself worked, and the empty optional inside
  // it says nobody has approved yet.
  EXPECT_FALSE(*pending);

  ASSERT_TRUE(standin_.approve(started->user_code));
  auto approved = poll_browser_approval(*client_, standin_.address(), started->device_code);
  ASSERT_TRUE(approved) << approved.error().text();
  ASSERT_TRUE(*approved);

  // The first star opens the Result and the second the optional token. No user is passed, since
  // this way of signing in has yielded just a token.
  auto account = finish(**approved, std::nullopt);
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_FALSE(account->manage);
  EXPECT_FALSE(account->galleries.empty());
}

TEST_F(StandInSignIn, DroppedConnectionCallSavesNothing) {
  const std::string token = standin_.issue_token();
  standin_.script("GET", "/api/lightroom/connect", {.breaks = standin::Scripted::Break::Drop});
  auto account = finish(token, std::nullopt);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().text().rfind("Could not reach Plumeris: ", 0), 0u) << account.error().text();
  // finish() has already kept the token by now, so the check covers the store's settings. value()
  // unwraps the read, leaving the absent setting to be tested.
  EXPECT_FALSE(db::get_setting(*store_, db::setting::kServer).value());
  EXPECT_FALSE(db::get_setting(*store_, db::setting::kAccount).value());
}

}  // namespace
}  // namespace tarnwick::gallery
