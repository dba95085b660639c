// Box folder listing, folder creation, file lookup and the single upload against the provider
// stand-in, and what the application makes of the answers Box may give.
#include "cloud/box_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <string>

#include "cloud/upload_checksums.h"
#include "cloud_fixtures.h"
#include "standin_connection.h"

namespace tarnwick {
namespace {

using cloud_standin::Provider;
using cloud_standin::Scripted;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Found = CloudResult<std::optional<RemoteFile>>;

// Uses the application's own hasher, so expected checksums have the same text form as those the
// upload code handles.
std::string sha1_of(std::string_view bytes) {
  UploadHasher hasher(ChecksumKind::Sha1);
  hasher.update(std::as_bytes(std::span(bytes)));
  return hasher.finish().checksum;
}

std::optional<cloud_standin::StoredItem> stored(cloud_standin::CloudStandIn& standin, std::string_view parent,
                                                std::string_view name) {
  for (auto& item : standin.items(Provider::Box)) {
    if (item.parent == parent && item.name == name) return item;
  }
  return std::nullopt;
}

using testing::error_of;
using testing::kNotAFile;

TEST(BoxFiles, ListingPagesByOffsetAndKeepsOnlyFolders) {
  // Five items at two a page take three requests. The client still asks for 1000 at a time, so the
  // offset has to follow the entries received and not the limit requested. Two of the five are
  // files, and an offset that counted folders alone would fall behind.
  testing::StandInConnection box(CloudProvider::Box, {.box_page_size = 2});
  auto& standin = box.standin();
  const std::string weddings = standin.put_folder(Provider::Box, "0", "Weddings");
  const std::string june = standin.put_folder(Provider::Box, weddings, "June");
  standin.put_file(Provider::Box, weddings, "cover.jpg", "jpeg");
  const std::string july = standin.put_folder(Provider::Box, weddings, "July");
  standin.put_file(Provider::Box, weddings, "notes.txt", "text");
  const std::string cafe = standin.put_folder(Provider::Box, weddings, "Café");

  auto folders = box_list_folders(box.auth(), weddings);
  ASSERT_TRUE(folders) << folders.error().message;
  EXPECT_THAT(*folders,
              UnorderedElementsAre(CloudFolder{june, "June"}, CloudFolder{july, "July"}, CloudFolder{cafe, "Café"}));
  std::vector<std::string> queries;
  for (const auto& request : box.seen("GET", "/api.box.com/2.0/folders/" + weddings + "/items"))
    queries.push_back(request.query);
  // Files count towards the offset as Box pages over every item.
  EXPECT_THAT(queries, ElementsAre("fields=id,name,type&limit=1000&offset=0", "fields=id,name,type&limit=1000&offset=2",
                                   "fields=id,name,type&limit=1000&offset=4"));

  // Only direct children are listed, so the top folder shows Weddings without June or July. A
  // folder that holds nothing gives an empty list, not an error.
  auto top = box_list_folders(box.auth(), "0");
  ASSERT_TRUE(top);
  EXPECT_THAT(*top, ElementsAre(CloudFolder{weddings, "Weddings"}));
  auto empty = box_list_folders(box.auth(), june);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BoxFiles, ListingStopsAfterFiftyPages) {
  testing::StandInConnection box(CloudProvider::Box, {.box_page_size = 1});
  // With one folder a page, 51 folders are just one more than fifty requests can fetch. The
  // listing still succeeds with the first fifty, and the last request is the one at offset 49.
  for (int i = 0; i < 51; ++i) box.standin().put_folder(Provider::Box, "0", "f" + std::to_string(i));
  auto folders = box_list_folders(box.auth(), "0");
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->size(), 50u);
  auto pages = box.seen("GET", "/api.box.com/2.0/folders/0/items");
  ASSERT_EQ(pages.size(), 50u);
  EXPECT_EQ(pages.back().query, "fields=id,name,type&limit=1000&offset=49");
}

TEST(BoxFiles, ListingEndsWithAnEmptyPageOrWithoutATotal) {
  const std::string items = "/api.box.com/2.0/folders/0/items";
  // Three totals that can't be used: none, a string and a negative number. In each case the folder
  // on the page is kept and no second page is requested.
  for (const char* page : {R"({"entries":[{"type":"folder","id":"7","name":"A"}]})",
                           R"({"total_count":"5","entries":[{"type":"folder","id":"7","name":"A"}]})",
                           R"({"total_count":-1,"entries":[{"type":"folder","id":"7","name":"A"}]})"}) {
    SCOPED_TRACE(page);
    testing::StandInConnection box(CloudProvider::Box);
    box.standin().script("GET", items, Scripted{.body = page});
    EXPECT_EQ(box_list_folders(box.auth(), "0"), CloudResult<std::vector<CloudFolder>>({CloudFolder{"7", "A"}}));
    EXPECT_EQ(box.seen("GET", items).size(), 1u);
  }
  testing::StandInConnection box(CloudProvider::Box);
  box.standin().put_folder(Provider::Box, "0", "Real");
  // The total promises more, but an empty page would leave the offset where it is. Ending the
  // listing here keeps it from asking for the same page again.
  box.standin().script("GET", items, Scripted{.body = R"({"total_count":1000,"entries":[]})"});
  EXPECT_EQ(box_list_folders(box.auth(), "0"), CloudResult<std::vector<CloudFolder>>({}));
  EXPECT_EQ(box.seen("GET", items).size(), 1u);
}

TEST(BoxFiles, AFolderIdStaysOneSegmentOfTheAddress) {
  testing::StandInConnection box(CloudProvider::Box);
  box.standin().put_folder(Provider::Box, "0", "Weddings");
  // An id that would climb out of its place in the path reaches Box as one segment, which names
  // no folder.
  auto listing = box_list_folders(box.auth(), "1/../0?x=");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), CloudError::failed("Box refused the request (404): Not Found"));
  auto requests = box.standin().seen();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/2.0/folders/1%2F..%2F0%3Fx%3D/items");
  EXPECT_EQ(requests.back().query, "fields=id,name,type&limit=1000&offset=0");
}

TEST(BoxFiles, CreatingAFolderTwiceAnswersTheSameFolder) {
  testing::StandInConnection box(CloudProvider::Box);
  auto made = box_create_folder(box.auth(), "0", "June");
  ASSERT_TRUE(made) << made.error().message;
  auto item = stored(box.standin(), "0", "June");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->folder);
  EXPECT_EQ(*made, item->id);
  auto sent = box.seen("POST", "/api.box.com/2.0/folders");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "fields=id");
  EXPECT_EQ(sent[0].body, R"({"name":"June","parent":{"id":"0"}})");

  // The name is taken now, yet the call succeeds with the id of the existing folder. A caller that
  // doesn't know whether its first attempt got through can therefore repeat it without making a
  // second folder.
  EXPECT_EQ(box_create_folder(box.auth(), "0", "June"), CloudResult<std::string>(item->id));
  EXPECT_EQ(box.standin().items(Provider::Box).size(), 1u);
}

TEST(BoxFiles, AFileHoldingTheNameIsNeverTakenForTheFolder) {
  testing::StandInConnection box(CloudProvider::Box);
  box.standin().put_file(Provider::Box, "0", "June", "a file named like the folder");
  // The same conflict as with an existing folder, but the item in the way is a file. Its id must
  // not be returned as a folder id, since the caller would go on to use it as a parent.
  EXPECT_EQ(
      box_create_folder(box.auth(), "0", "June"),
      CloudResult<std::string>(std::unexpected(CloudError::failed("Couldn't create the folder June in Box (409)"))));
}

TEST(BoxFiles, LookupAsksThePreflightThenReadsTheItemInTheWay) {
  testing::StandInConnection box(CloudProvider::Box);
  auto& standin = box.standin();
  const std::string jobs = standin.put_folder(Provider::Box, "0", "Jobs");
  const std::string a = standin.put_file(Provider::Box, jobs, "a.jpg", "ABC bytes");

  // A free name is settled by the preflight alone: the answer is an empty optional and no file
  // record is read.
  EXPECT_EQ(box_find_file(box.auth(), jobs, "b.jpg", 1234), Found(std::nullopt));
  auto preflight = box.seen("OPTIONS", "/api.box.com/2.0/files/content");
  ASSERT_EQ(preflight.size(), 1u);
  EXPECT_EQ(preflight[0].body, R"({"name":"b.jpg","parent":{"id":")" + jobs + R"("},"size":1234})");
  EXPECT_TRUE(box.seen("GET", "/api.box.com/2.0/files/" + a).empty());

  // A taken name costs a second request. The conflict supplies the id, and the GET then reads the
  // size and SHA-1 that the result carries.
  EXPECT_EQ(box_find_file(box.auth(), jobs, "a.jpg", 9),
            Found(RemoteFile{.id = a, .checksum = sha1_of("ABC bytes"), .size = 9}));
  auto record = box.seen("GET", "/api.box.com/2.0/files/" + a);
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0].query, "fields=id,size,sha1");

  // A folder of that name is no earlier upload: never matched, and its id is never read as a file's.
  standin.put_folder(Provider::Box, jobs, "c.jpg");
  // Counted before the call, so the check below shows that a folder in the way costs the preflight
  // and nothing more.
  const std::size_t requests = standin.seen().size();
  EXPECT_EQ(box_find_file(box.auth(), jobs, "c.jpg", 9), Found(kNotAFile));
  EXPECT_EQ(standin.seen().size(), requests + 1);
}

TEST(BoxFiles, AConflictBoxDoesNotIdentifyNeverMatches) {
  const std::string preflight = "/api.box.com/2.0/files/content";
  // None of these bodies names an item: one has no context_info, one is not JSON, and one has an
  // empty array for its conflicts. The status still says the name is taken, so the result must be
  // kNotAFile. An empty optional would tell the caller that the name is free.
  for (const char* body : {R"({"type":"error","status":409,"code":"item_name_in_use"})", "not json",
                           R"({"context_info":{"conflicts":[]}})"}) {
    SCOPED_TRACE(body);
    testing::StandInConnection box(CloudProvider::Box);
    box.standin().script("OPTIONS", preflight, Scripted{.status = 409, .body = body});
    EXPECT_EQ(box_find_file(box.auth(), "0", "a.jpg", 1), Found(kNotAFile));
  }
}

TEST(BoxFiles, AConflictIdStaysOneSegmentOfTheAddress) {
  testing::StandInConnection box(CloudProvider::Box);
  // This id comes from the answer and not from the caller, and it is encoded all the same. Without
  // that, 55/../0 could be resolved to the address of file 0.
  box.standin().script(
      "OPTIONS", "/api.box.com/2.0/files/content",
      Scripted{.status = 409, .body = R"({"context_info":{"conflicts":{"type":"file","id":"55/../0"}}})"});
  EXPECT_EQ(error_of(box_find_file(box.auth(), "0", "a.jpg", 1)),
            CloudError::failed("Box refused the request (404): Not Found"));
  EXPECT_EQ(box.standin().seen().back().path, "/2.0/files/55%2F..%2F0");
}

TEST(BoxFiles, SingleUploadStoresTheFileAndNeverReplacesAnother) {
  testing::StandInConnection box(CloudProvider::Box);
  auto& standin = box.standin();
  const std::string jobs = standin.put_folder(Provider::Box, "0", "Jobs");
  // The quotes and spaces have to come through the request body unchanged, because the stored item
  // is looked up by this exact name.
  const std::string name = "Bride \"and\" groom.jpg";

  auto sent = box_simple_upload(box.auth(), jobs, name, sha1_of("first bytes"), "first bytes");
  ASSERT_TRUE(sent) << sent.error().message;
  auto item = stored(standin, jobs, name);
  ASSERT_TRUE(item);
  EXPECT_EQ(*sent, (RemoteFile{.id = item->id, .checksum = sha1_of("first bytes"), .size = 11}));
  EXPECT_EQ(standin.read(Provider::Box, item->id), "first bytes");
  auto request = box.seen("POST", "/upload.box.com/api/2.0/files/content").back();
  EXPECT_EQ(request.query, "fields=id,size,sha1");
  // Despite its name, this header carries the SHA-1 of the content.
  EXPECT_EQ(request.header("content-md5"), sha1_of("first bytes"));
  // After the prefix come 32 hex digits in the shape of a version 4 UUID without hyphens: 12
  // digits, the version digit 4, 3 more, a variant digit from 8 to b, and the last 15.
  EXPECT_THAT(request.header("content-type"),
              ::testing::MatchesRegex("multipart/form-data; boundary=vorn[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));

  // Different bytes under a taken name are refused, and the read that follows confirms that the
  // first content is still in place.
  EXPECT_EQ(error_of(box_simple_upload(box.auth(), jobs, name, sha1_of("other"), "other")),
            CloudError::failed("A file named Bride \"and\" groom.jpg is already in that Box folder"));
  EXPECT_EQ(standin.read(Provider::Box, item->id), "first bytes");
}

TEST(BoxFiles, AnExpiredTokenIsRefreshedAndTheSameBodySentAgain) {
  testing::StandInConnection box(CloudProvider::Box);
  auto& standin = box.standin();
  // A request before the expiry puts an access token to use, so that the upload meets one that has
  // run out. Clearing the log afterwards leaves only what the upload itself sends.
  ASSERT_TRUE(box_list_folders(box.auth(), "0"));
  standin.expire_access_tokens();
  standin.clear_seen();

  const std::string bytes(100'000, 'x');
  auto sent = box_simple_upload(box.auth(), "0", "a.jpg", sha1_of(bytes), bytes);
  ASSERT_TRUE(sent) << sent.error().message;
  auto uploads = box.seen("POST", "/upload.box.com/api/2.0/files/content");
  // One refused attempt and one repeat. The body must still be there in full for the second, and
  // its boundary must match the content-type header, so both are compared between the two
  // requests.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].header("content-type"), uploads[1].header("content-type"));
  EXPECT_EQ(uploads[0].body, uploads[1].body);
  EXPECT_EQ(standin.read(Provider::Box, sent->id), bytes);
}

TEST(BoxFiles, AStopEndsTheRequest) {
  testing::StandInConnection box(CloudProvider::Box);
  std::stop_source stop;
  // The stop is requested before either call begins. Both report a retry and not a failure,
  // because a request that was cut short says nothing final about the file.
  stop.request_stop();
  EXPECT_EQ(error_of(box_simple_upload(box.auth(), "0", "a.jpg", sha1_of("bytes"), "bytes", stop.get_token())),
            CloudError::retry());
  EXPECT_EQ(error_of(box_find_file(box.auth(), "0", "a.jpg", 5, stop.get_token())), CloudError::retry());
}

// What each answer of Box becomes, for the request that met it.
TEST(BoxFiles, AnswersBecomeTheErrorsCallersActOn) {
  const std::string ended = "Your Box connection has ended. Reconnect Box in Settings → Connections, then retry.";
  const std::string upload = "/upload.box.com/api/2.0/files/content";
  const std::string folders = "/api.box.com/2.0/folders";
  const std::string items = "/api.box.com/2.0/folders/0/items";
  const std::string preflight = "/api.box.com/2.0/files/content";
  // Covers rows that need only a status and a body. Rows with headers or a dropped connection
  // spell out Scripted.
  auto json = [](int status, std::string body) { return Scripted{.status = status, .body = std::move(body)}; };
  struct Case {
    const char* what;
    std::string method, route;
    Scripted answer;
    // How many requests in a row get the scripted answer. A single 401 would lead to a new token
    // and a successful repeat, so "refused twice" needs 2 before the connection counts as ended.
    int times;
    // Answers that may pass or can't be parsed become a retry, with the delay when Retry-After
    // gives one: "3" becomes retry(3). JSON that parses but lacks the file or id is a failure
    // instead. Messages from Box lose their control characters, so the escape, carriage return and
    // line feed vanish from "Access denied" while the printable "[1m" remains.
    CloudError expected;
  } cases[] = {
      {"busy", "POST", upload, Scripted{.status = 503, .body = "{}", .headers = {{"Retry-After", "3"}}}, 1,
       CloudError::retry(3)},
      {"rate limited", "GET", items, cloud_standin::too_many_requests(Provider::Box, 5), 1, CloudError::retry(5)},
      {"server failure", "POST", folders, cloud_standin::server_error(Provider::Box, 503), 1, CloudError::retry()},
      {"connection dropped", "OPTIONS", preflight, Scripted{.breaks = Scripted::Break::Drop}, 1, CloudError::retry()},
      {"refused twice", "POST", upload, json(401, "{}"), 2, CloudError::reconnect(ended)},
      {"precondition failed", "POST", upload, json(412, R"({"code":"precondition_failed"})"), 1, CloudError::retry()},
      {"upload answer unreadable", "POST", upload, json(201, R"({"entries":[)"), 1, CloudError::retry()},
      {"listing unreadable", "GET", items, json(200, "<html>"), 1, CloudError::retry()},
      {"name taken", "POST", upload, json(409, R"({"code":"item_name_in_use"})"), 1,
       CloudError::failed("A file named a.jpg is already in that Box folder")},
      {"no entries", "POST", upload, json(200, R"({"total_count":0,"entries":[]})"), 1,
       CloudError::failed("Box returned no file")},
      {"entry without id", "POST", upload, json(201, R"({"entries":[{"type":"file","id":5}]})"), 1,
       CloudError::failed("Box returned no file id")},
      {"accepted for later", "POST", upload, json(202, R"({"message":"Accepted"})"), 1,
       CloudError::failed("Box refused the request (202): Accepted")},
      {"refused upload", "POST", upload,
       json(403, "{\"type\":\"error\",\"message\":\"Access denied \\u001b[1m\\r\\ninsufficient permissions\"}"), 1,
       CloudError::failed("Box refused the request (403): Access denied [1minsufficient permissions")},
      {"refused listing", "GET", items, json(404, R"({"error":{"message":"Not Found"}})"), 1,
       CloudError::failed("Box refused the request (404): Not Found")},
      {"refused preflight", "OPTIONS", preflight, json(403, "{}"), 1,
       CloudError::failed("Box refused the request (403)")},
      {"refused creation", "POST", folders, json(400, R"({"message":"Item name invalid"})"), 1,
       CloudError::failed("Couldn't create the folder June in Box (400)")},
      {"created without id", "POST", folders, json(201, R"({"type":"folder"})"), 1,
       CloudError::failed("Box returned no folder id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StandInConnection box(CloudProvider::Box);
    box.standin().script(c.method, c.route, c.answer, c.times);
    CloudError error;
    // The names passed here, a.jpg and June, appear in the expected messages and must change
    // together with them. The last branch takes every route not named above, so a row with a new
    // route would run the file lookup unless it gets a branch of its own.
    if (c.route == upload) {
      error = error_of(box_simple_upload(box.auth(), "0", "a.jpg", sha1_of("bytes"), "bytes"));
    } else if (c.route == items) {
      error = error_of(box_list_folders(box.auth(), "0"));
    } else if (c.route == folders) {
      error = error_of(box_create_folder(box.auth(), "0", "June"));
    } else {
      error = error_of(box_find_file(box.auth(), "0", "a.jpg", 5));
    }
    EXPECT_EQ(error, c.expected) << error.message;
  }
}

}  // namespace
}  // namespace tarnwick
