// Dropbox folder listing, folder creation, file lookup and the single upload against the provider
// stand-in, and what the application makes of the answers Dropbox may give.
#include "cloud/dropbox_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "cloud/dropbox.h"
#include "cloud_fixtures.h"
#include "standin_connection.h"

namespace tarnwick {
namespace {

using cloud_standin::Provider;
using cloud_standin::Scripted;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The stand-in's record of a stored file as the application reads it.
RemoteFile record_of(const cloud_standin::StoredItem& item) {
  return RemoteFile{.id = item.id, .checksum = item.checksum, .size = item.size};
}

std::optional<cloud_standin::StoredItem> stored(cloud_standin::CloudStandIn& standin, std::string_view path) {
  for (auto& item : standin.items(Provider::Dropbox)) {
    if (item.path == path) return item;
  }
  return std::nullopt;
}

using testing::error_of;
using testing::kNotAFile;

// Files and folders are put in turn, so the filter has to work across page borders and not just
// drop a page.
TEST(DropboxFiles, ListingFollowsCursorsAndKeepsOnlyFolders) {
  testing::StandInConnection dropbox(CloudProvider::Dropbox, {.dropbox_page_size = 2});
  auto& standin = dropbox.standin();
  // For Dropbox the value put_folder returns serves as the folder's path: the request body checked
  // below carries it as "/Weddings".
  const std::string weddings = standin.put_folder(Provider::Dropbox, "", "Weddings");
  standin.put_file(Provider::Dropbox, weddings, "cover.jpg", "jpeg");
  standin.put_folder(Provider::Dropbox, weddings, "June Smith");
  standin.put_file(Provider::Dropbox, weddings, "notes.txt", "text");
  standin.put_folder(Provider::Dropbox, weddings, "ALPHA");
  standin.put_folder(Provider::Dropbox, weddings, "Café");

  auto folders = dropbox_list_folders(dropbox.auth(), weddings);
  ASSERT_TRUE(folders) << folders.error().message;
  EXPECT_THAT(*folders,
              UnorderedElementsAre(CloudFolder{"/Weddings/June Smith", "June Smith"},
                                   CloudFolder{"/Weddings/ALPHA", "ALPHA"}, CloudFolder{"/Weddings/Café", "Café"}));
  // The route is matched whole: the two continue requests start with the same text, yet this list
  // holds one entry.
  auto first = dropbox.seen("POST", "/api.dropboxapi.com/2/files/list_folder");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].body, R"({"limit":2000,"path":"/Weddings"})");
  EXPECT_EQ(first[0].header("content-type"), "application/json");
  // Five items two at a time: the first page and two more.
  EXPECT_EQ(dropbox.seen("POST", "/api.dropboxapi.com/2/files/list_folder/continue").size(), 2u);

  // The empty path names the top of the Dropbox. Only direct children come back, so the folders
  // inside Weddings must not appear here.
  auto top = dropbox_list_folders(dropbox.auth(), "");
  ASSERT_TRUE(top);
  EXPECT_THAT(*top, ElementsAre(CloudFolder{"/Weddings", "Weddings"}));
  // A folder without subfolders is a success with an empty list, not an error.
  auto empty = dropbox_list_folders(dropbox.auth(), "/Weddings/ALPHA");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// With one folder a page, 51 folders need 51 pages. Reading ends after the first request and 49
// continues, so 50 folders come back and the last page is never asked for.
TEST(DropboxFiles, ListingStopsAfterFiftyPages) {
  testing::StandInConnection dropbox(CloudProvider::Dropbox, {.dropbox_page_size = 1});
  for (int i = 0; i < 51; ++i) dropbox.standin().put_folder(Provider::Dropbox, "", "f" + std::to_string(i));
  auto folders = dropbox_list_folders(dropbox.auth(), "");
  // Reaching the page limit is no failure: the caller gets the folders read so far as an ordinary
  // result.
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->size(), 50u);
  EXPECT_EQ(dropbox.seen("POST", "/api.dropboxapi.com/2/files/list_folder/continue").size(), 49u);
}

TEST(DropboxFiles, CreatingAFolderTwiceAnswersTheSameFolder) {
  testing::StandInConnection dropbox(CloudProvider::Dropbox);
  auto& standin = dropbox.standin();
  standin.put_folder(Provider::Dropbox, "", "Weddings");

  // The parent's trailing slash must not double up: "/Weddings/" and "June" join to
  // "/Weddings/June", both in the answer and in the body sent.
  auto made = dropbox_create_folder(dropbox.auth(), "/Weddings/", "June");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, "/Weddings/June");
  // Taken before the second creation below, so the single entry belongs to the first call.
  auto sent = dropbox.seen("POST", "/api.dropboxapi.com/2/files/create_folder_v2");
  ASSERT_EQ(sent.size(), 1u);
  // With autorename off Dropbox answers a taken name with a conflict. Switched on, it would make a
  // folder under another name, and a repeated call would leave two.
  EXPECT_EQ(sent[0].body, R"({"autorename":false,"path":"/Weddings/June"})");

  // Dropbox matches paths without regard to case; the answer is the path as asked.
  auto again = dropbox_create_folder(dropbox.auth(), "/weddings", "JUNE");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, "/weddings/JUNE");
  int folders_named_june = 0;
  // Each comparison adds 0 or 1. A sum of 1 shows that the folder from the first call is still
  // there under its first spelling.
  for (const auto& item : standin.items(Provider::Dropbox)) folders_named_june += item.folder && item.name == "June";
  EXPECT_EQ(folders_named_june, 1);

  // A parent of "/" adds no second slash: the result is "/Archive", not "//Archive".
  auto top = dropbox_create_folder(dropbox.auth(), "/", "Archive");
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, "/Archive");
}

TEST(DropboxFiles, AFileInTheWayIsNoFolder) {
  testing::StandInConnection dropbox(CloudProvider::Dropbox);
  dropbox.standin().put_file(Provider::Dropbox, "", "June", "not a folder");
  EXPECT_EQ(dropbox_create_folder(dropbox.auth(), "", "June"),
            std::unexpected(CloudError::failed("Couldn't create the folder June in Dropbox")));
}

TEST(DropboxFiles, FolderCreationReadsWhatDropboxAnswers) {
  // Shared by the three 409 rows that do not name a folder conflict.
  const CloudResult<std::string> not_made =
      std::unexpected(CloudError::failed("Couldn't create the folder June in Dropbox"));
  // A 200 means the folder was made, so an unreadable body or a path_display that is no string
  // falls back on the path asked for. A 409 is read by its summary: "path/conflict/folder" is
  // success, while "path/conflict/folde", one letter short, is a failure. The 400 goes through the
  // general refusal message instead.
  struct Case {
    int status;
    const char* body;
    CloudResult<std::string> expected;
  } cases[] = {
      {200, R"({"metadata":{"path_display":"/Weddings/june"}})", "/Weddings/june"},
      {200, "not json", "/Weddings/June"},
      {200, R"({"metadata":{"path_display":7}})", "/Weddings/June"},
      {409, R"({"error_summary":"path/conflict/folder/..."})", "/Weddings/June"},
      {409, R"({"error_summary":"path/conflict/folde"})", not_made},
      {409, R"({"error_summary":"path/conflict/file/..."})", not_made},
      {409, "not json", not_made},
      {400, "Error in call to API function", std::unexpected(CloudError::failed("Dropbox refused the request (400)"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testing::StandInConnection dropbox(CloudProvider::Dropbox);
    dropbox.standin().script("POST", "/api.dropboxapi.com/2/files/create_folder_v2",
                             Scripted{.status = c.status, .body = c.body});
    EXPECT_EQ(dropbox_create_folder(dropbox.auth(), "/Weddings", "June"), c.expected);
  }
}

TEST(DropboxFiles, AStopEndsTheRequest) {
  testing::StandInConnection dropbox(CloudProvider::Dropbox);
  std::stop_source stop;
  // The stop is asked for before either call starts, so the outcome does not hang on timing. Both
  // calls report it as retry and not as a failure, leaving the work open to be taken up again.
  stop.request_stop();
  EXPECT_EQ(error_of(dropbox_simple_upload(dropbox.auth(), "", "a.jpg", "", "bytes", stop.get_token())),
            CloudError::retry());
  EXPECT_EQ(error_of(dropbox_list_folders(dropbox.auth(), "", stop.get_token())), CloudError::retry());
}

// The lookup has three good outcomes: no value for a free name, the record for a file, and
// kNotAFile for a folder of that name. The last keeps a taken name from looking free.
TEST(DropboxFiles, LookupAnswersNothingAFileOrTheRecordThatNeverMatches) {
  testing::StandInConnection dropbox(CloudProvider::Dropbox);
  auto& standin = dropbox.standin();
  const std::string jobs = standin.put_folder(Provider::Dropbox, "", "Jobs");
  standin.put_file(Provider::Dropbox, jobs, "a.jpg", std::string(1234, 'a'));
  standin.put_folder(Provider::Dropbox, jobs, "b.jpg");

  // Both trailing slashes are dropped, as the body checked below shows: "/Jobs//" and "a.jpg"
  // become "/Jobs/a.jpg".
  auto file = dropbox_find_file(dropbox.auth(), "/Jobs//", "a.jpg", 1234);
  ASSERT_TRUE(file) << file.error().message;
  // Two layers are unwrapped: the outer one says the request worked, the inner one that a file was
  // there. Both have to hold before the double dereference below.
  ASSERT_TRUE(*file);
  auto item = stored(standin, "/Jobs/a.jpg");
  ASSERT_TRUE(item);
  EXPECT_EQ(**file, record_of(*item));
  EXPECT_EQ((*file)->size, 1234u);
  EXPECT_EQ(dropbox.seen("POST", "/api.dropboxapi.com/2/files/get_metadata").back().body, R"({"path":"/Jobs/a.jpg"})");

  using Found = CloudResult<std::optional<RemoteFile>>;
  EXPECT_EQ(dropbox_find_file(dropbox.auth(), "/Jobs", "b.jpg", 1), Found(kNotAFile));
  EXPECT_EQ(dropbox_find_file(dropbox.auth(), "/Jobs", "c.jpg", 1), Found(std::nullopt));
  // A folder that does not exist answers like a file that does not exist: nothing found, and no
  // error.
  EXPECT_EQ(dropbox_find_file(dropbox.auth(), "/Nowhere", "a.jpg", 1), Found(std::nullopt));
}

TEST(DropboxFiles, SingleUploadStoresTheFileAndNeverReplacesAnother) {
  testing::StandInConnection dropbox(CloudProvider::Dropbox);
  auto& standin = dropbox.standin();
  standin.put_folder(Provider::Dropbox, "", "Jobs");

  // The name mixes a letter outside ASCII, a character beyond U+FFFF and a space, so both the
  // stored path and the escaped header are put to the test.
  auto sent = dropbox_simple_upload(dropbox.auth(), "/Jobs/", "Café 😀.jpg", "", "first bytes");
  ASSERT_TRUE(sent) << sent.error().message;
  const auto item = stored(standin, "/Jobs/Café 😀.jpg");
  ASSERT_TRUE(item);
  EXPECT_EQ(*sent, record_of(*item));
  EXPECT_EQ(sent->checksum, cloud_standin::dropbox_content_hash("first bytes"));
  EXPECT_EQ(standin.read(Provider::Dropbox, item->id), "first bytes");
  auto request = dropbox.seen("POST", "/content.dropboxapi.com/2/files/upload").back();
  EXPECT_EQ(request.header("dropbox-api-arg"),
            R"({"autorename":false,"mode":"add","mute":true,"path":"/Jobs/Caf\u00e9 \ud83d\ude00.jpg"})");
  EXPECT_EQ(request.header("content-type"), "application/octet-stream");

  // The same name with other bytes is refused, since mode "add" without autorename neither
  // overwrites nor renames. Reading the item back afterwards shows the first content untouched.
  EXPECT_EQ(dropbox_simple_upload(dropbox.auth(), "/Jobs", "Café 😀.jpg", "", "other bytes"),
            std::unexpected(CloudError::failed("A file with this name is already in that Dropbox folder")));
  EXPECT_EQ(standin.read(Provider::Dropbox, item->id), "first bytes");
}

TEST(DropboxFiles, AnExpiredTokenIsRefreshedAndTheSameBytesSentAgain) {
  testing::StandInConnection dropbox(CloudProvider::Dropbox);
  auto& standin = dropbox.standin();
  // Shows that the connection works before its tokens are made to expire, so a later refusal can
  // be put down to the expiry.
  ASSERT_TRUE(dropbox_list_folders(dropbox.auth(), ""));
  standin.expire_access_tokens();
  // Forgets the requests made so far, leaving the upload's own two to be counted.
  standin.clear_seen();

  auto sent = dropbox_simple_upload(dropbox.auth(), "", "a.jpg", "", std::string(100'000, 'x'));
  ASSERT_TRUE(sent) << sent.error().message;
  auto uploads = dropbox.seen("POST", "/content.dropboxapi.com/2/files/upload");
  // The first try is refused for its old token and the second carries a new one. Equal body sizes
  // show that the first try did not use up the bytes, and the differing authorization headers show
  // that the token changed.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].body_size, 100'000u);
  EXPECT_EQ(uploads[1].body_size, 100'000u);
  EXPECT_NE(uploads[0].header("authorization"), uploads[1].header("authorization"));
  EXPECT_EQ(standin.read(Provider::Dropbox, sent->id), std::string(100'000, 'x'));
}

// What each answer of Dropbox becomes, for the request that met it.
TEST(DropboxFiles, AnswersBecomeTheErrorsCallersActOn) {
  const std::string ended =
      "Your Dropbox connection has ended. Reconnect Dropbox in Settings → Connections, then retry.";
  // These routes do double duty: they say where the scripted answer waits, and the loop compares
  // against them to choose which call to make.
  const std::string upload = "/content.dropboxapi.com/2/files/upload";
  const std::string list = "/api.dropboxapi.com/2/files/list_folder";
  const std::string lookup = "/api.dropboxapi.com/2/files/get_metadata";
  auto json = [](int status, std::string body) { return Scripted{.status = status, .body = std::move(body)}; };
  struct Case {
    const char* what;
    std::string route;
    Scripted answer;
    // How many requests the answer is given to. A 401 needs two: the first leads to a new token
    // and a resend, and only the second refusal means reconnect.
    int times;
    CloudError expected;
  } cases[] = {
      {"busy", upload, Scripted{.status = 503, .body = "{}", .headers = {{"Retry-After", "3"}}}, 1,
       CloudError::retry(3)},
      {"rate limited", upload, cloud_standin::too_many_requests(Provider::Dropbox, 5), 1, CloudError::retry(5)},
      {"server failure", list, cloud_standin::server_error(Provider::Dropbox, 500), 1, CloudError::retry()},
      {"connection dropped", upload, Scripted{.breaks = Scripted::Break::Drop}, 1, CloudError::retry()},
      {"refused twice", upload, json(401, R"({"error_summary":"expired_access_token/"})"), 2,
       CloudError::reconnect(ended)},
      {"upload answer unreadable", upload, json(200, "{\"id\":"), 1, CloudError::retry()},
      {"listing unreadable", list, json(200, "<html>"), 1, CloudError::retry()},
      {"lookup unreadable", lookup, json(200, "[1,"), 1, CloudError::retry()},
      {"session offset", upload,
       json(409,
            R"({"error_summary":"incorrect_offset/..","error":{".tag":"incorrect_offset","correct_offset":4194304}})"),
       1, CloudError::incorrect_offset(4194304)},
      {"session closed", upload, json(409, R"({"error_summary":"closed/..","error":{".tag":"closed"}})"), 1,
       CloudError::session_gone()},
      {"full", upload, json(409, R"({"error_summary":"path/insufficient_space/..","error":{".tag":"path"}})"), 1,
       CloudError::failed("Your Dropbox is full")},
      {"other refusal of an upload", upload, json(400, R"({"error_summary":"bad\u0007 argument"})"), 1,
       CloudError::failed("Dropbox refused the request (400): bad argument")},
      {"refused listing", list, json(409, R"({"error_summary":"path/not_found/.."})"), 1,
       CloudError::failed("Dropbox refused the request (409): path/not_found/..")},
      {"refused lookup", lookup, json(403, R"({"error_summary":"no_permission/"})"), 1,
       CloudError::failed("Dropbox refused the request (403): no_permission/")},
      {"uploaded without an id", upload, json(200, R"({"name":"a.jpg","size":1})"), 1,
       CloudError::failed("Dropbox returned no file id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StandInConnection dropbox(CloudProvider::Dropbox);
    // The upload below uses the name b.jpg, so this file can't cause a name conflict that would
    // blur the expected error.
    dropbox.standin().put_file(Provider::Dropbox, "", "a.jpg", "x");
    dropbox.standin().script("POST", c.route, c.answer, c.times);
    CloudError error;
    if (c.route == upload) {
      error = error_of(dropbox_simple_upload(dropbox.auth(), "", "b.jpg", "", "bytes"));
    } else if (c.route == list) {
      error = error_of(dropbox_list_folders(dropbox.auth(), ""));
    } else {
      error = error_of(dropbox_find_file(dropbox.auth(), "", "a.jpg", 1));
    }
    EXPECT_EQ(error, c.expected) << error.message;
  }
}

}  // namespace
}  // namespace tarnwick
