/*
 * Runs connect_account and fetch_avatar against small local HTTP services whose answers are
 * scripted per method and path. A connection asks for the workspace, then the gallery list, then
 * the profile, and for the picture only when a fresh profile says there is one. The first two
 * answers are required, while a failed profile falls back to the one the caller passes in. The
 * finished account is then saved, and the tests read it back from a real settings store to see
 * what a success or a failure leaves behind.
 */
#include "gallery/connect.h"

#include <gtest/gtest.h>

#include "db/settings.h"
#include "gallery/service.h"
#include "scripted_service.h"
#include "testing/temp_dir.h"

namespace tarnwick::gallery {
namespace {

using testing::Answer;
using testing::ScriptedService;

// Gives g-1 a count of 12 while the gallery list gives 40, so a test can tell which of the two
// answers the account was built from.
const std::string kConnection =
    R"({"workspace":{"id":"ws-1","name":"Hart Studio"},"galleries":[{"id":"g-1","title":"Mara & Leo","photoCount":12}]})";
const std::string kList = R"({"galleries":[{"id":"g-1","title":"Mara & Leo","photoCount":40},{"id":"g-2","title":"New"}]})";
const std::string kMe =
    R"({"user":{"name":"Ann Hart","email":"ann@example.com","hasAvatar":true},"capabilities":["video_publish"],)"
    R"("plan":{"id":"pro","name":"Pro","raw":true,"video":true},"storage":{"usedBytes":1,"totalBytes":2}})";

class ConnectAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = db::open_store(dir_.path());
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }

  // Tests call this first and then register one path again to change a single answer, so they rely
  // on the later registration replacing the earlier one.
  static void serve_account(ScriptedService& service) {
    service.on("GET", "/api/lightroom/connect", {200, kConnection});
    service.on("GET", "/api/publish/galleries", {200, kList});
    service.on("GET", "/api/publish/me", {200, kMe});
    service.on("GET", "/api/publish/me/avatar", {200, "foobar", "image/png"});
  }

  tarnwick::testing::TempDir dir_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<http::Client> client_ = new_gallery_client();
};

TEST_F(ConnectAccountTest, BuildsAndSavesTheAccount) {
  ScriptedService service;
  serve_account(service);
  auto account = connect_account(*client_, *store_, service.address(), "tok-1", std::nullopt);
  ASSERT_TRUE(account) << account.error().text();

  EXPECT_EQ(account->server, service.address());
  EXPECT_EQ(account->workspace, (Workspace{"ws-1", "Hart Studio"}));
  // The galleries come from the list request and not from the connection answer: the count is 40
  // rather than 12, and g-2 appears only in the list.
  EXPECT_EQ(account->galleries, (std::vector<Gallery>{{"g-1", "Mara & Leo", 40}, {"g-2", "New", std::nullopt}}));
  EXPECT_TRUE(account->manage);
  EXPECT_FALSE(account->offline);
  ASSERT_TRUE(account->profile);
  EXPECT_EQ(account->profile->email, "ann@example.com");
  // The six bytes "foobar" become eight base64 characters with no padding.
  EXPECT_EQ(account->profile->avatar, "data:image/png;base64,Zm9vYmFy");
  EXPECT_EQ(account->profile->capabilities, std::vector<std::string>{"video_publish"});
  // The profile answer is the only one that carries a plan; the account's own plan is a copy of
  // it.
  EXPECT_EQ(account->plan, account->profile->plan);
  ASSERT_TRUE(account->plan);

  auto saved = load_account(*store_);
  ASSERT_TRUE(saved);
  // Compared as text because has_avatar is not part of the stored JSON. Comparing the structs
  // would bring in a flag that loading cannot restore.
  EXPECT_EQ(serialize_account(*saved), serialize_account(*account));
  EXPECT_EQ(*db::get_setting(*store_, db::setting::kServer), service.address());
  EXPECT_EQ(account_key(*store_), service.address() + "|ann@example.com");
  // Covers the picture request too, so each of the requests has to carry the token.
  for (const auto& r : service.received()) EXPECT_EQ(r.authorization, "Bearer tok-1") << r.path;
}

// A profile that cannot be had does not fail the connection, whether the service is down, lacks
// the path, refuses the token or answers with a body that makes no sense. The caller's fallback is
// used whole, and without one the account has neither profile nor plan.
TEST_F(ConnectAccountTest, ProfileOutcomeDecidesBetweenFreshAndFallback) {
  const Profile fallback{.name = "Saved Ann",
                         .email = "saved@example.com",
                         .avatar = "data:image/png;base64,c2F2ZWQ=",
                         .capabilities = {"eyes_state"},
                         .plan = Plan{"basic", "Basic", false, false}};
  struct Case {
    std::string name;
    // Replaces only the answer to the profile request; the workspace and the galleries are served
    // normally in every case.
    Answer me;
    std::optional<Profile> fallback;
    std::optional<std::string> expected_email;  // none: no profile
  };
  const Case cases[] = {
      {"times out (503): saved profile kept", {503, ""}, fallback, "saved@example.com"},
      {"unknown to an older service", {404, ""}, fallback, "saved@example.com"},
      {"refused", {401, R"({"message":"no"})"}, fallback, "saved@example.com"},
      {"unreadable", {200, R"({"user":null})"}, fallback, "saved@example.com"},
      {"browser sign-in without profile", {503, ""}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service;
    serve_account(service);
    service.on("GET", "/api/publish/me", c.me);
    auto account = connect_account(*client_, *store_, service.address(), "tok-1", c.fallback);
    ASSERT_TRUE(account) << account.error().text();
    EXPECT_EQ(account->galleries.size(), 2u);  // studio and galleries are fresh all the same
    EXPECT_EQ(account->profile ? std::optional(account->profile->email) : std::nullopt, c.expected_email);
    if (c.fallback) {
      EXPECT_EQ(account->profile, c.fallback);  // picture included
      EXPECT_EQ(account->plan, c.fallback->plan);
    } else {
      EXPECT_FALSE(account->plan);
      // With no email to use, the key falls back to the workspace id.
      EXPECT_EQ(account_key(*store_), service.address() + "|ws-1");
    }
    // A fallback profile already holds its picture as a data URL, so no request is made to fetch
    // it again.
    for (const auto& call : service.calls()) EXPECT_NE(call, "GET /api/publish/me/avatar");
    // The structs can be compared directly here, as the fallback leaves has_avatar false and
    // nothing is lost in saving.
    EXPECT_EQ(load_account(*store_), account.value());
  }
}

TEST_F(ConnectAccountTest, NoPictureAskedWithoutOne) {
  ScriptedService service;
  serve_account(service);
  // This answer has no capabilities, plan or storage and still counts as a readable profile.
  service.on("GET", "/api/publish/me", {200, R"({"user":{"name":"A","email":"a@b","hasAvatar":false}})"});
  auto account = connect_account(*client_, *store_, service.address(), "tok-1", std::nullopt);
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_FALSE(account->profile->avatar);
  // Comparing the whole list pins the order of the requests as well as the absence of the picture
  // request.
  EXPECT_EQ(service.calls(), (std::vector<std::string>{"GET /api/lightroom/connect", "GET /api/publish/galleries", "GET /api/publish/me"}));
}

// Nothing may be written until the required answers are in. The second service has its own
// address, so saving the server too early would show up as a changed setting. A 401 for the
// galleries ends the connection, unlike a 401 for the profile.
TEST_F(ConnectAccountTest, FailedConnectionSavesNothing) {
  ScriptedService service;
  serve_account(service);
  ASSERT_TRUE(connect_account(*client_, *store_, service.address(), "tok-1", std::nullopt));
  // The raw setting is kept rather than a parsed account, so even a rewrite with different text
  // would be noticed.
  const auto saved_account = db::get_setting(*store_, db::setting::kAccount).value();
  const auto saved_server = db::get_setting(*store_, db::setting::kServer).value();

  ScriptedService other;
  serve_account(other);
  other.on("GET", "/api/publish/galleries", {401, R"({"message":"Sign in again."})"});
  auto refused = connect_account(*client_, *store_, other.address(), "tok-2", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Sign in again.");
  EXPECT_EQ(db::get_setting(*store_, db::setting::kAccount).value(), saved_account);
  EXPECT_EQ(db::get_setting(*store_, db::setting::kServer).value(), saved_server);
}

// The service goes away and comes back on the same address: the refresh fails while it is away and
// leaves the saved account alone, and picks up the current galleries once it is back.
TEST_F(ConnectAccountTest, RefreshOfflineAndBack) {
  // Declared outside the block because it must outlive the service, whose destruction at the
  // closing brace is what takes it offline.
  std::string address;
  {
    ScriptedService service;
    serve_account(service);
    address = service.address();
    ASSERT_TRUE(connect_account(*client_, *store_, address, "tok-1", std::nullopt));
  }
  const auto before = load_account(*store_);
  ASSERT_TRUE(before);

  auto offline = connect_account(*client_, *store_, address, "tok-1", before->profile);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().text().rfind("Could not reach Plumeris: ", 0), 0u) << offline.error().text();
  EXPECT_EQ(load_account(*store_), before);

  // Starts a service on the port after the last colon of the old address, so that an address
  // ending in :4321 comes back on 4321 and the saved address still fits.
  ScriptedService back(std::stoi(address.substr(address.rfind(':') + 1)));
  serve_account(back);
  back.on("GET", "/api/publish/galleries", {200, R"({"galleries":[{"id":"g-9","title":"After"}]})"});
  // The profile fails while the galleries succeed, so the refreshed account must join new
  // galleries to the saved profile.
  back.on("GET", "/api/publish/me", {500, ""});
  auto refreshed = connect_account(*client_, *store_, address, "tok-1", before->profile);
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(refreshed->galleries, (std::vector<Gallery>{{"g-9", "After", std::nullopt}}));
  EXPECT_EQ(refreshed->profile, before->profile);
  EXPECT_EQ(load_account(*store_), refreshed.value());
}

TEST_F(ConnectAccountTest, PictureTypesAndSizes) {
  const std::string largest(kMaxAvatarBytes, 'x');
  struct Case {
    std::string name;
    Answer answer;
    std::optional<std::string> expected;  // the data URL, or none
  };
  // PNG, GIF, WebP and JPEG are accepted, matched in lower case and with parameters cut off.
  // Anything else gives no picture, and so does any status other than 200, even with a proper
  // image type. Bodies of different lengths exercise the padding: "foob" ends in two equals signs,
  // "fo" in one.
  const Case cases[] = {
      {"png", {200, "foobar", "image/png"}, "data:image/png;base64,Zm9vYmFy"},
      {"empty Content-Type", {200, "fooba", ""}, std::nullopt},
      {"gif", {200, "foob", "image/gif"}, "data:image/gif;base64,Zm9vYg=="},
      {"webp with a parameter", {200, "fo", "image/webp; q=0.9"}, "data:image/webp;base64,Zm8="},
      {"jpeg", {200, "f", "image/jpeg"}, "data:image/jpeg;base64,Zg=="},
      {"html", {200, "<html></html>", "text/html"}, std::nullopt},
      {"svg", {200, "<svg onload='x()'/>", "image/svg+xml"}, std::nullopt},
      {"upper-case type", {200, "foobar", "Image/PNG"}, std::nullopt},
      {"not found", {404, "foobar", "image/png"}, std::nullopt},
      {"server error", {500, "foobar", "image/png"}, std::nullopt},
      {"redirect", {302, "foobar", "image/png"}, std::nullopt},
      {"too large", {200, largest + "y", "image/png"}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedService service;
    service.on("GET", "/api/publish/me/avatar", c.answer);
    EXPECT_EQ(fetch_avatar(*client_, service.address(), "tok-1"), c.expected) << c.name;
    // Exactly one request, so neither a refused type nor an error status leads to another try.
    ASSERT_EQ(service.received().size(), 1u);
    EXPECT_EQ(service.received()[0].authorization, "Bearer tok-1");
  }

  ScriptedService service;
  service.on("GET", "/api/publish/me/avatar", {200, largest, "image/png"});
  auto picture = fetch_avatar(*client_, service.address(), "tok-1");
  ASSERT_TRUE(picture) << "a picture of exactly the largest size is kept";
  // Each started group of three bytes takes four characters. For five bytes that is (5 + 2) / 3 *
  // 4 = 8, the length of "Zm9vYmE=".
  EXPECT_EQ(picture->size(), std::string_view("data:image/png;base64,").size() + (kMaxAvatarBytes + 2) / 3 * 4);

  // A failed request gives no picture rather than an error, so a picture cannot make a connection
  // fail.
  EXPECT_EQ(fetch_avatar(*client_, testing::unreachable_address(), "tok-1"), std::nullopt);

  // Without a Content-Type, or with one that is not plain visible text, a picture is taken as JPEG.
  for (std::string head : {std::string(), std::string("Content-Type: image/p\xc3\xa9ng\r\n")}) {
    // The response is written out byte by byte, which allows a missing header and one with bytes
    // outside ASCII. A header that is present but empty is a different case: the table above
    // expects no picture for it.
    testing::RawService raw("HTTP/1.1 200 OK\r\n" + head + "Content-Length: 5\r\nConnection: close\r\n\r\nfooba");
    EXPECT_EQ(fetch_avatar(*client_, raw.address(), "tok-1"), "data:image/jpeg;base64,Zm9vYmE=") << head;
  }
}

TEST_F(ConnectAccountTest, PictureRedirectIsNotFollowedWithTheToken) {
  ScriptedService service, elsewhere;
  elsewhere.on("GET", "/avatar.png", {200, "foobar", "image/png"});
  // The target would serve a perfectly good PNG, so an empty result can only mean that the
  // redirect was not followed. Following it could carry the bearer token to another address.
  service.on("GET", "/api/publish/me/avatar", {302, "", "", {{"Location", elsewhere.address() + "/avatar.png"}}});
  EXPECT_EQ(fetch_avatar(*client_, service.address(), "tok-1"), std::nullopt);
  EXPECT_TRUE(elsewhere.received().empty());
}

}  // namespace
}  // namespace tarnwick::gallery
