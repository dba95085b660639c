/*
 * Checks how an account is turned into JSON and back, and how it is kept in the settings store
 * beside a token held in a credential store. The first tests work on text alone: a byte-for-byte
 * round trip, then a table of texts that must or must not be readable. The fixture tests open a
 * fresh store in a temporary directory, save an account, and read it back through the load, key,
 * capability and connection functions. The server address is saved as a setting of its own next to
 * the account JSON, and several tests depend on the two being separate.
 */
#include "gallery/account.h"

#include <gtest/gtest.h>

#include "db/settings.h"
#include "testing/temp_dir.h"

namespace tarnwick::gallery {
namespace {

// The written form of a full account: every key in its place, compact.
constexpr std::string_view kFullAccount =
    R"({"server":"https://studio.example.com","workspace":{"id":"ws-1","name":"Hart Studio"},)"
    R"("galleries":[{"id":"g-1","title":"Mara & Leo","photoCount":412},{"id":"g-2","title":"Ölmühle","photoCount":null}],)"
    R"("profile":{"name":"Ann Hart","email":"ann@example.com","avatar":"data:image/png;base64,Zm9v",)"
    R"("capabilities":["video_publish","gallery_share"],"plan":{"id":"pro","name":"Pro","raw":true,"video":false},)"
    R"("storage":{"usedBytes":18446744073709551615,"totalBytes":0}},"offline":false,"manage":true,)"
    R"("plan":{"id":"pro","name":"Pro","raw":true,"video":false}})";

// Comparing the serialized text with the input pins key order, compact form and unescaped UTF-8
// all at once. The usedBytes value 18446744073709551615 is the largest unsigned 64-bit number, so
// a detour through a signed integer or a double would change the text and fail here.
TEST(AccountJson, WritesEveryKeyInOrderAndReadsBackTheSame) {
  auto account = parse_account(kFullAccount);
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(serialize_account(*account), kFullAccount);
  // The flag stays false although the text carries a picture: has_avatar has no key in the JSON,
  // so parsing leaves it at its default.
  EXPECT_FALSE(account->profile->has_avatar);
  ASSERT_EQ(account->galleries.size(), 2u);
  EXPECT_EQ(account->galleries[0].photo_count, 412u);
  EXPECT_EQ(account->galleries[1].photo_count, std::nullopt);

  // An account with no profile and no plan. The expected text shows that missing optional parts
  // are written as null rather than left out, and that a gallery without a count gets
  // "photoCount":null.
  Account bare{.server = "http://localhost:8080", .workspace = {"ws", "Solo"}, .galleries = {{"g", "Only", std::nullopt}}};
  const std::string text = serialize_account(bare);
  EXPECT_EQ(text,
            R"({"server":"http://localhost:8080","workspace":{"id":"ws","name":"Solo"},)"
            R"("galleries":[{"id":"g","title":"Only","photoCount":null}],"profile":null,"offline":false,"manage":false,"plan":null})");
  auto back = parse_account(text);
  ASSERT_TRUE(back) << back.error();
  // Parsing the nulls must give empty optionals again, so the struct as a whole compares equal,
  // not just its text.
  EXPECT_EQ(*back, bare);
  EXPECT_EQ(serialize_gallery(bare.galleries[0]), R"({"id":"g","title":"Only","photoCount":null})");
}

TEST(AccountJson, ReadingRules) {
  const std::string ws = R"("workspace":{"id":"w","name":"W"})";
  // Deliberately left without its closing brace, so that a case can append more keys before
  // closing the object. Closing it at once gives the smallest readable account: server, workspace,
  // galleries and offline.
  const std::string head = R"({"server":"s",)" + ws + R"(,"galleries":[],"offline":false)";
  // Adds the profile as the last key and closes the object, so a refused text can only be refused
  // for its profile.
  auto with_profile = [&](const std::string& profile) { return head + R"(,"profile":)" + profile + "}"; };
  auto with_gallery = [&](const std::string& gallery) {
    return R"({"server":"s",)" + ws + R"(,"galleries":[)" + gallery + R"(],"offline":false})";
  };
  struct Case {
    std::string text;
    bool readable;
    // Stays null where only readability matters. The loop tests it before the call, because
    // calling an empty std::function throws.
    std::function<void(const Account&)> check = nullptr;
  };
  // The table separates three kinds of key. The account's profile and plan may be absent or null;
  // manage may be absent but not null; server, workspace, galleries and offline must be there.
  // Unknown keys such as "future" or "cover" are skipped, while a known key given twice is
  // refused, also inside workspace. Counts must be whole and unsigned: 2.0 is refused like 1.5,
  // and 18446744073709551616 is one more than 64 bits can hold.
  const Case cases[] = {
      {head + "}", true,
       [](const Account& a) {
         EXPECT_FALSE(a.manage);
         EXPECT_FALSE(a.profile);
         EXPECT_FALSE(a.plan);
       }},
      {head + R"(,"profile":null,"plan":null,"manage":true})", true, [](const Account& a) { EXPECT_TRUE(a.manage); }},
      {R"(  {"offline":true,"galleries":[],)" + ws + R"(,"server":"s","future":{"x":[1,2]}}  )", true,
       [](const Account& a) { EXPECT_TRUE(a.offline); }},
      {R"({"server":"s",)" + ws + R"(,"galleries":[]})", false},  // offline is required
      {head + R"(,"manage":null})", false},
      {R"({"server":"s",)" + ws + R"(,"galleries":[],"offline":"false"})", false},
      {R"({"server":"s","server":"t",)" + ws + R"(,"galleries":[],"offline":false})", false},
      {R"({"server":"s","workspace":{"id":"w","id":"v","name":"W"},"galleries":[],"offline":false})", false},
      {R"({"server":"s","workspace":{"id":"w"},"galleries":[],"offline":false})", false},
      {head + R"(,"galleries":[]})", false},  // a key given twice at the top level
      {head + "} x", false},
      {"[" + head + "}]", false},
      {with_gallery(R"({"id":"g","title":"T"})"), true,
       [](const Account& a) { EXPECT_EQ(a.galleries.at(0).photo_count, std::nullopt); }},
      {with_gallery(R"({"id":"g","title":"T","photoCount":7,"cover":"x"})"), true,
       [](const Account& a) { EXPECT_EQ(a.galleries.at(0).photo_count, 7u); }},
      {with_gallery(R"({"id":"g","title":"T","photoCount":-1})"), false},
      {with_gallery(R"({"id":"g","title":"T","photoCount":1.5})"), false},
      {with_gallery(R"({"id":"g","title":"T","photoCount":18446744073709551616})"), false},
      {with_gallery(R"({"id":"g"})"), false},
      {with_gallery(R"({"id":"g","title":null})"), false},
      {with_profile(R"({"name":"N","email":"e"})"), true,
       [](const Account& a) {
         // Absent capabilities read as an empty list, whereas a later case shows that an explicit
         // null for them is refused.
         EXPECT_TRUE(a.profile->capabilities.empty());
         EXPECT_FALSE(a.profile->avatar);
         EXPECT_FALSE(a.profile->plan);
         EXPECT_FALSE(a.profile->storage);
       }},
      {with_profile(R"({"name":"N","email":"e","avatar":null,"plan":null,"storage":null})"), true},
      {with_profile(R"({"name":"N","email":"e","capabilities":null})"), false},
      {with_profile(R"({"name":"N","email":"e","capabilities":["a",1]})"), false},
      {with_profile(R"({"name":"N","email":"e","avatar":5})"), false},
      {with_profile(R"({"name":"N"})"), false},
      {with_profile(R"({"name":"N","email":"e","plan":{"id":"p","name":"P","raw":false}})"), true,
       [](const Account& a) { EXPECT_FALSE(a.profile->plan->video); }},
      {with_profile(R"({"name":"N","email":"e","plan":{"id":"p","name":"P","raw":false,"video":null}})"), false},
      {with_profile(R"({"name":"N","email":"e","plan":{"id":"p","name":"P"}})"), false},
      {with_profile(R"({"name":"N","email":"e","storage":{"usedBytes":-1,"totalBytes":10}})"), false},
      {with_profile(R"({"name":"N","email":"e","storage":{"usedBytes":2.0,"totalBytes":10}})"), false},
      {with_profile(R"({"name":"N","email":"e","storage":{"usedBytes":2}})"), false},
  };
  for (const auto& c : cases) {
    auto account = parse_account(c.text);
    // Both the text and the parser's message are printed, since the loop gives no other hint of
    // which case failed. The error is read only when there is no value.
    EXPECT_EQ(account.has_value(), c.readable) << c.text << (account ? "" : "\n  " + account.error());
    // The check dereferences the account, so it is skipped when parsing failed. The expectation
    // above has already reported a wrongly refused text.
    if (account && c.check) c.check(*account);
  }
}

// A credential store that fails every call, as a locked or missing keyring does.
class BrokenCredentials : public platform::CredentialStore {
 public:
  platform::CredentialResult<void> save(std::string_view, std::string_view) override { return broken(); }
  platform::CredentialResult<std::optional<std::string>> read(std::string_view) override { return broken(); }
  platform::CredentialResult<bool> remove(std::string_view) override { return broken(); }

 private:
  // Returning the bare std::unexpected lets one helper serve all three overrides: it converts to
  // each of their result types, whatever the value type is.
  static std::unexpected<platform::CredentialFailure> broken() {
    return std::unexpected(platform::CredentialFailure{"Couldn't access platform secure storage: locked"});
  }
};

class SavedAccountTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can dereference store_
  // without checking it.
  void SetUp() override {
    auto s = db::open_store(dir_.path());
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }

  // Leaves galleries, plan and the flags at their defaults, so tests built on it differ only in
  // the profile. The workspace id "ws-9" is what the account key falls back to.
  Account account_with(std::optional<Profile> profile) {
    return Account{.server = "https://studio.example.com", .workspace = {"ws-9", "Hart Studio"}, .profile = std::move(profile)};
  }

  // Declared before store_ so that it is destroyed after it: members go in reverse order, and the
  // fixture lets go of its store before the directory object ends.
  tarnwick::testing::TempDir dir_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<platform::CredentialStore> credentials_ = platform::memory_credential_store();
};

// An empty store is an ordinary state for the three readers, which answer with nothing or false.
// Only signed_in_connection turns it into an error the user can read.
TEST_F(SavedAccountTest, NothingSaved) {
  EXPECT_FALSE(load_account(*store_));
  EXPECT_FALSE(account_key(*store_));
  EXPECT_FALSE(account_capabilities(*store_, "video_publish"));
  auto signed_in = signed_in_connection(*store_, *credentials_);
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().text(), "Sign in to Plumeris first");
}

// Tokens are filed under the server address, and the address comes from the settings. The test
// goes through a token without an address, an address whose token is missing, and a matching pair;
// the first two give the same message.
TEST_F(SavedAccountTest, ConnectionNeedsBothTheAddressAndItsToken) {
  ASSERT_TRUE(credentials_->save("https://studio.example.com", "tok-1"));
  auto no_address = signed_in_connection(*store_, *credentials_);
  ASSERT_FALSE(no_address);
  EXPECT_EQ(no_address.error().text(), "Sign in to Plumeris first");

  // The token saved above belongs to another address. Finding it here would mean sending one
  // server's token to a different server.
  ASSERT_TRUE(db::set_setting(*store_, db::setting::kServer, "https://other.example.com"));
  auto other_address = signed_in_connection(*store_, *credentials_);
  ASSERT_FALSE(other_address);
  EXPECT_EQ(other_address.error().text(), "Sign in to Plumeris first");

  ASSERT_TRUE(db::set_setting(*store_, db::setting::kServer, "https://studio.example.com"));
  auto signed_in = signed_in_connection(*store_, *credentials_);
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  EXPECT_EQ(signed_in->server, "https://studio.example.com");
  EXPECT_EQ(signed_in->token, "tok-1");
}

// A store that fails must not look like a store without a token. Otherwise a locked keyring would
// tell the user to sign in again instead of naming the real cause.
TEST_F(SavedAccountTest, CredentialStoreFailuresArePassedOn) {
  BrokenCredentials broken;
  ASSERT_TRUE(db::set_setting(*store_, db::setting::kServer, "https://studio.example.com"));
  auto token = read_saved_token(broken, "https://studio.example.com");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(),
            "Could not read the saved Plumeris connection: Couldn't access platform secure storage: locked");
  auto signed_in = signed_in_connection(*store_, broken);
  ASSERT_FALSE(signed_in);
  // The connection hands on the error of the token read unchanged, without wrapping it a second
  // time.
  EXPECT_EQ(signed_in.error(), token.error());

  // An address the store cannot take as a key: the entry cannot even be opened.
  const std::string long_address = "https://" + std::string(600, 'a') + ".example.com";
  ASSERT_TRUE(db::set_setting(*store_, db::setting::kServer, long_address));
  auto unopenable = signed_in_connection(*store_, *credentials_);
  ASSERT_FALSE(unopenable);
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  // The rest of the message is left open and printed on failure.
  EXPECT_EQ(unopenable.error().text().rfind("Credential store unavailable: ", 0), 0u) << unopenable.error().text();
}

TEST_F(SavedAccountTest, SaveWritesAddressAndAccount) {
  Account account = account_with(Profile{.name = "Ann", .email = "ann@example.com", .has_avatar = true});
  ASSERT_TRUE(save_account(*store_, account));
  EXPECT_EQ(*db::get_setting(*store_, db::setting::kServer), "https://studio.example.com");
  auto loaded = load_account(*store_);
  ASSERT_TRUE(loaded);
  account.profile->has_avatar = false;  // never written
  EXPECT_EQ(*loaded, account);
}

// Pins the order and independence of the two writes in save_account: the address goes first, and a
// failure of the account write does not undo it. Swapping the writes or putting both in one
// transaction would change the state this test expects.
TEST_F(SavedAccountTest, FailedSecondWriteLeavesNewAddressBesideOldAccount) {
  Account old = account_with(std::nullopt);
  ASSERT_TRUE(save_account(*store_, old));
  // The triggers are added after the first save, which they would otherwise refuse. They match
  // only the 'account' key, so the address can still be written, and they cover both insert and
  // update because the test does not rely on which of the two the settings write uses.
  ASSERT_TRUE(store_->with_conn([](db::Connection& c) {
    return c.exec(
        "CREATE TRIGGER no_account_insert BEFORE INSERT ON settings WHEN NEW.key = 'account' "
        "BEGIN SELECT RAISE(ABORT, 'account is read-only'); END;"
        "CREATE TRIGGER no_account_update BEFORE UPDATE ON settings WHEN NEW.key = 'account' "
        "BEGIN SELECT RAISE(ABORT, 'account is read-only'); END;");
  }));
  Account moved = old;
  moved.server = "https://moved.example.com";
  EXPECT_FALSE(save_account(*store_, moved));
  EXPECT_EQ(*db::get_setting(*store_, db::setting::kServer), "https://moved.example.com");
  // The loaded account still names the old address: load_account returns the stored JSON as it is
  // and does not replace its server with the separate setting.
  EXPECT_EQ(load_account(*store_), old);
}

// The key is the server address, a bar, and the email, or the workspace id when there is no
// profile. An empty email counts as missing; otherwise the second case would give a key ending in
// the bar.
TEST_F(SavedAccountTest, AccountKeyUsesEmailElseStudio) {
  struct Case {
    std::optional<Profile> profile;
    std::string key;
  };
  const Case cases[] = {
      {Profile{.name = "Ann", .email = "ann@example.com"}, "https://studio.example.com|ann@example.com"},
      {Profile{.name = "Ann", .email = ""}, "https://studio.example.com|ws-9"},
      {std::nullopt, "https://studio.example.com|ws-9"},
  };
  // Every round saves over the account of the round before, so the key has to follow what is
  // stored now.
  for (const auto& c : cases) {
    ASSERT_TRUE(save_account(*store_, account_with(c.profile)));
    EXPECT_EQ(account_key(*store_), c.key);
  }
}

// Matching is case-sensitive and on whole words: "Video_Publish" does not grant "video_publish",
// and the prefix "eyes_stat" does not match "eyes_state".
TEST_F(SavedAccountTest, CapabilitiesAreExactWords) {
  ASSERT_TRUE(save_account(*store_, account_with(Profile{.name = "Ann", .email = "a", .capabilities = {"Video_Publish", "eyes_state"}})));
  EXPECT_TRUE(account_capabilities(*store_, "eyes_state"));
  EXPECT_FALSE(account_capabilities(*store_, "video_publish"));
  EXPECT_FALSE(account_capabilities(*store_, "eyes_stat"));

  // Saving again replaces the whole list, so a capability that the new profile lacks is gone at
  // once.
  ASSERT_TRUE(save_account(*store_, account_with(Profile{.name = "Ann", .email = "a"})));
  EXPECT_FALSE(account_capabilities(*store_, "eyes_state"));
}

TEST_F(SavedAccountTest, UnreadableSavedAccountCountsAsNone) {
  ASSERT_TRUE(save_account(*store_, account_with(Profile{.name = "Ann", .email = "a", .capabilities = {"eyes_state"}})));
  auto text = *db::get_setting(*store_, db::setting::kAccount);
  // The 16 characters are the comma, the nine of "offline" with its quotes, the colon and the five
  // of false. Removing them leaves valid JSON that lacks a required key. If the serialized form
  // changed and find found nothing, replace would throw instead of passing silently.
  const std::string without_offline = std::string(*text).replace(text->find(R"(,"offline":false)"), 16, "");
  ASSERT_TRUE(db::set_setting(*store_, db::setting::kAccount, without_offline));
  EXPECT_FALSE(load_account(*store_));
  EXPECT_FALSE(account_key(*store_));
  EXPECT_FALSE(account_capabilities(*store_, "eyes_state"));
  EXPECT_EQ(*db::get_setting(*store_, db::setting::kAccount), without_offline);  // left in place
}

}  // namespace
}  // namespace tarnwick::gallery
