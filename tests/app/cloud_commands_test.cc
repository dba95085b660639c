#include "app/cloud_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/connections.h"
#include "db/settings.h"
#include "gallery/account.h"
#include "standin.h"
#include "testing/app_fixture.h"

namespace tarnwick {
namespace {

// The client ids are environment variables and so belong to the whole process: what one test sets
// would be seen by the next if TearDown did not remove it.
class CloudCommandsTest : public tarnwick::testing::AppFixture {
 protected:
  void SetUp() override {
    // Dropbox is set up in this run, Box and Google Drive are not.
    ::setenv("TARNWICK_DROPBOX_CLIENT_ID", "abcdefghij12345", 1);
    ::setenv("TARNWICK_BOX_CLIENT_ID", "", 1);
    ::setenv("TARNWICK_GDRIVE_CLIENT_ID", "", 1);
    // Runs after the variables are set, so that whatever the base set-up starts already finds
    // them.
    AppFixture::SetUp();
  }
  void TearDown() override {
    // The reverse of SetUp: the base is torn down while the variables still stand, so they do not
    // change under anything it is still ending.
    AppFixture::TearDown();
    ::unsetenv("TARNWICK_DROPBOX_CLIENT_ID");
    ::unsetenv("TARNWICK_BOX_CLIENT_ID");
    ::unsetenv("TARNWICK_GDRIVE_CLIENT_ID");
  }
  // Writes the account straight to the store, so these tests need no gallery service. The ASSERT
  // returns from this helper alone; a test whose account could not be saved goes on and fails at
  // its own checks.
  void sign_in_to_plumeris() {
    ASSERT_TRUE(gallery::save_account(*state_->store, {.server = "https://studio.example.com", .workspace = {"ws-9", "Hart Studio"}}));
  }
  // For calls that must be refused. When the command answers instead, the answer is put in the
  // failure message and an empty text is returned, which then also fails the caller's comparison.
  std::string error_of(const std::string& name, const std::string& payload) {
    auto r = call(name, payload);
    // Checked apart from the answer, so a call that was not accepted shows as a failure of its own
    // beside the wrong text.
    EXPECT_TRUE(r.accepted) << name;
    if (r.answer) {
      ADD_FAILURE() << name << " " << payload << " answered " << r.answer->dump();
      return "";
    }
    return r.answer.error();
  }
  // The cast is not checked at run time: it holds only as long as the fixture's opener is a
  // RecordingOpener.
  std::vector<std::string> opened() {
    return std::static_pointer_cast<platform::RecordingOpener>(state_->opener)->opened();
  }
};

// The account is stored first, so a missing sign-in can't be what refuses these calls. Each
// message names the argument at fault, the command, and what was found against what was expected.
TEST_F(CloudCommandsTest, ArgumentsThatAreNoneOfTheirKindAreRefusedBeforeTheBodyRuns) {
  sign_in_to_plumeris();
  // The spellings the page sends, shared by the provider rows. They are matched with their case,
  // which is why `Dropbox` is refused below.
  const std::string kinds = "one of `dropbox`, `box`, `googleDrive`";
  struct Case {
    std::string name, payload, error;
  };
  // The payloads are raw strings, so the JSON text "0\\..\\1" stands for the id 0\..\1: a
  // backslash parts steps just as a slash does, and the message shows it escaped again. A null
  // parentId passes, which is why that row goes on to complain of the missing name, while a null
  // name is refused.
  const Case cases[] = {
      {"cloud_connect", "{}", "invalid args `provider` for command `cloud_connect`: command cloud_connect missing required key provider"},
      {"cloud_connect", R"({"provider": "onedrive"})",
       "invalid args `provider` for command `cloud_connect`: unknown variant `onedrive`, expected " + kinds},
      // The key name of destinations is not the page's value.
      {"cloud_disconnect", R"({"provider": "gdrive"})",
       "invalid args `provider` for command `cloud_disconnect`: unknown variant `gdrive`, expected " + kinds},
      {"cloud_disconnect", R"({"provider": 1})",
       "invalid args `provider` for command `cloud_disconnect`: invalid type: integer `1`, expected " + kinds},
      {"cloud_folders", R"({"provider": "Dropbox"})",
       "invalid args `provider` for command `cloud_folders`: unknown variant `Dropbox`, expected " + kinds},
      {"cloud_folders", R"({"provider": "box", "parentId": 5})",
       "invalid args `parentId` for command `cloud_folders`: invalid type: integer `5`, expected a string"},
      // A step up in a folder id never reaches a provider: on Dropbox it would list or make
      // folders above the one the picker shows.
      {"cloud_folders", R"({"provider": "dropbox", "parentId": "/Weddings/../Private"})",
       R"(invalid args `parentId` for command `cloud_folders`: invalid value: string "/Weddings/../Private", expected a folder id without a . or .. step)"},
      {"cloud_folders", R"({"provider": "googleDrive", "parentId": ".."})",
       R"(invalid args `parentId` for command `cloud_folders`: invalid value: string "..", expected a folder id without a . or .. step)"},
      {"cloud_create_folder", R"({"provider": "box", "parentId": "0\\..\\1", "name": "June"})",
       R"(invalid args `parentId` for command `cloud_create_folder`: invalid value: string "0\\..\\1", expected a folder id without a . or .. step)"},
      {"cloud_create_folder", R"({"provider": "dropbox", "parentId": "/./June", "name": "July"})",
       R"(invalid args `parentId` for command `cloud_create_folder`: invalid value: string "/./June", expected a folder id without a . or .. step)"},
      {"cloud_create_folder", R"({"provider": "box", "parentId": null})",
       "invalid args `name` for command `cloud_create_folder`: command cloud_create_folder missing required key name"},
      {"cloud_create_folder", R"({"provider": "box", "name": null})",
       "invalid args `name` for command `cloud_create_folder`: invalid type: null, expected a string"},
      {"cloud_create_folder", R"({"provider": "box", "parentId": "0", "name": ["Wedding"]})",
       "invalid args `name` for command `cloud_create_folder`: invalid type: sequence, expected a string"},
      // The provider is read first: a bad one is refused even when the name is bad too.
      {"cloud_create_folder", R"({"provider": "icloud", "name": "a/b"})",
       "invalid args `provider` for command `cloud_create_folder`: unknown variant `icloud`, expected " + kinds},
  };
  // The command and payload go into the failure message because several rows share a command and
  // differ only in the payload.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.name, c.payload), c.error) << c.name << " " << c.payload;
  EXPECT_TRUE(opened().empty());
}

// Dropbox has a client id in this fixture, so the missing account is what refuses the first four
// calls, not a provider that isn't set up.
TEST_F(CloudCommandsTest, WithoutAGallerySignInNothingIsConnectedAndABadNameIsStillNamed) {
  const std::string sign_in_first = std::string(kSignInToPlumerisFirst);
  EXPECT_EQ(error_of("cloud_connect", R"({"provider": "dropbox"})"), sign_in_first);
  EXPECT_EQ(error_of("cloud_disconnect", R"({"provider": "dropbox"})"), sign_in_first);
  EXPECT_EQ(error_of("cloud_folders", R"({"provider": "dropbox"})"), sign_in_first);
  EXPECT_EQ(error_of("cloud_create_folder", R"({"provider": "dropbox", "name": "Wedding"})"), sign_in_first);
  // The name is judged before the account is looked for: with "Wedding" this command asks for a
  // sign-in, with a bad name it names the name. It is trimmed first, so " x. " is reported as
  // "x.", whose last dot is still there.
  EXPECT_EQ(error_of("cloud_create_folder", R"({"provider": "dropbox", "name": " x. "})"),
            "\"x.\" can't be used as a folder name");
  EXPECT_TRUE(opened().empty());

  // Rows without a gallery account are listed under the empty key.
  ASSERT_TRUE(db::set_setting(*state_->store, connection_settings_key(CloudProvider::Box, ""),
                              R"({"account":"a@b.c","connectedAt":"2024-01-01T00:00:00+00:00"})"));
  // The two flags come from different places: `available` follows the client id and `connected`
  // follows the stored row. Box has a row but no id in this run, Dropbox an id but no row, so the
  // two rows show opposite pairs.
  auto rows = call("cloud_connections");
  ASSERT_TRUE(rows.answer);
  EXPECT_EQ(rows.answer->dump(),
            R"([{"provider":"dropbox","name":"Dropbox","available":true,"connected":false,"account":null,"connectedAt":null},)"
            R"({"provider":"box","name":"Box","available":false,"connected":true,"account":"a@b.c","connectedAt":"2024-01-01T00:00:00+00:00"},)"
            R"({"provider":"googleDrive","name":"Google Drive","available":false,"connected":false,"account":null,"connectedAt":null}])");
}

// With an account stored, the refusal of a connect comes from the provider not being set up, and
// it must come before any page is opened.
TEST_F(CloudCommandsTest, AProviderThisBuildDoesNotCarryOpensNoPortAndNoBrowser) {
  sign_in_to_plumeris();
  EXPECT_EQ(error_of("cloud_connect", R"({"provider": "box"})"), "Box isn't set up in this build of Tarnwick");
  EXPECT_EQ(error_of("cloud_connect", R"({"provider": "googleDrive"})"),
            "Google Drive isn't set up in this build of Tarnwick");
  EXPECT_TRUE(opened().empty());
  // A null parentId counts as an absent one: the call gets past the argument checks and stops at
  // the connection, which this fixture never stores.
  EXPECT_EQ(error_of("cloud_folders", R"({"provider": "dropbox", "parentId": null})"),
            "Dropbox isn't connected. Connect Dropbox in Settings → Connections.");
  // Dots inside a folder's name are no step: the id reaches the body.
  EXPECT_EQ(error_of("cloud_folders", R"({"provider": "dropbox", "parentId": "/June..July/..."})"),
            "Dropbox isn't connected. Connect Dropbox in Settings → Connections.");
  // Nothing waits: the cancel has nothing to end and says so by saying nothing.
  auto cancelled = call("cloud_cancel_connect");
  // The answer must be a success that holds JSON null, so it is asserted before it is
  // dereferenced.
  ASSERT_TRUE(cancelled.answer);
  EXPECT_EQ(*cancelled.answer, nullptr);
}

// The folder picker's two commands against the provider stand-in, over a Dropbox connection made
// earlier.
class CloudFolderCommandsTest : public CloudCommandsTest {
 protected:
  void SetUp() override {
    CloudCommandsTest::SetUp();
    ::setenv("TARNWICK_CLOUD_HOSTS", standin_.address().c_str(), 1);
    ::setenv("TARNWICK_DROPBOX_CLIENT_ID", standin_.options().dropbox_client_id.c_str(), 1);
    sign_in_to_plumeris();
    // The key is derived from the stored account, so the sign-in must come before it. The token
    // and the settings row are both filed under this key.
    const std::string key = *gallery::account_key(*state_->store);
    auto tokens = standin_.issue_tokens(cloud_standin::Provider::Dropbox);
    ASSERT_TRUE(state_->credentials->save(connection_key(CloudProvider::Dropbox, key), tokens.refresh_token));
    ASSERT_TRUE(db::set_setting(*state_->store, connection_settings_key(CloudProvider::Dropbox, key),
                                R"({"account":"a@b.c","connectedAt":"2024-01-01T00:00:00+00:00"})"));
  }
  void TearDown() override {
    // The base also removes the Dropbox client id that this fixture replaced, which leaves only
    // the hosts variable to remove here.
    CloudCommandsTest::TearDown();
    ::unsetenv("TARNWICK_CLOUD_HOSTS");
  }
  // The counterpart of error_of for calls that must succeed. On a refusal it reports the error
  // text and returns a null Json, so the caller's comparison fails without reading a missing
  // answer.
  Json ok(const std::string& name, const std::string& payload) {
    auto r = call(name, payload);
    EXPECT_TRUE(r.answer) << name << ": " << (r.answer ? "" : r.answer.error());
    return r.answer ? *r.answer : Json();
  }

  // Built with the fixture object, before SetUp asks for its address, and destroyed after TearDown
  // has ended.
  cloud_standin::CloudStandIn standin_;
};

// The folders are put in with "weddings" first and must come back with "Archive" first; the file
// beside them must not be listed.
TEST_F(CloudFolderCommandsTest, ListsSortedSubFoldersAndCreatesATrimmedOne) {
  using cloud_standin::Provider;
  // The returned id is the folder's path, "/weddings", and serves as the parent of June below.
  const std::string weddings = standin_.put_folder(Provider::Dropbox, "", "weddings");
  standin_.put_folder(Provider::Dropbox, "", "Archive");
  standin_.put_file(Provider::Dropbox, "", "notes.txt", "not a folder");
  standin_.put_folder(Provider::Dropbox, weddings, "June");

  // One level at a time: June lies inside weddings and is missing here, but is listed when its
  // parent is asked for.
  EXPECT_EQ(ok("cloud_folders", R"({"provider": "dropbox"})").dump(),
            R"([{"id":"/Archive","name":"Archive"},{"id":"/weddings","name":"weddings"}])");
  EXPECT_EQ(ok("cloud_folders", R"({"provider": "dropbox", "parentId": "/weddings"})").dump(),
            R"([{"id":"/weddings/June","name":"June"}])");

  // The spaces are gone from both the name and the id, so the trimming happens before the folder
  // is made.
  EXPECT_EQ(ok("cloud_create_folder", R"({"provider": "dropbox", "parentId": "/weddings", "name": "  July  "})").dump(),
            R"({"id":"/weddings/July","name":"July"})");
  // Read back from the provider: June and the new July make two.
  EXPECT_EQ(ok("cloud_folders", R"({"provider": "dropbox", "parentId": "/weddings"})").size(), 2u);
}

// Both failures come from the same endpoint but need different advice: after a 503 trying again
// may help, after repeated 401s only reconnecting does.
TEST_F(CloudFolderCommandsTest, ProviderFailuresReadAsTheUserCanActOnThem) {
  standin_.script("POST", "/api.dropboxapi.com/2/files/list_folder", cloud_standin::server_error(cloud_standin::Provider::Dropbox, 503));
  EXPECT_EQ(error_of("cloud_folders", R"({"provider": "dropbox"})"),
            "Couldn't reach Dropbox. Check the connection and try again.");
  // Refused twice, also after a fresh token: the connection has ended.
  standin_.script("POST", "/api.dropboxapi.com/2/files/list_folder", {.status = 401, .body = "{}"}, 2);
  EXPECT_EQ(error_of("cloud_folders", R"({"provider": "dropbox"})"),
            "Your Dropbox connection has ended. Reconnect Dropbox in Settings → Connections, then retry.");
}

}  // namespace
}  // namespace tarnwick
