// Google Drive folders, lookups and single-request uploads, and the provider-neutral listing of
// all three providers, against the cloud stand-in on loopback.
#include "cloud/provider_files.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/auth.h"
#include "cloud/cloud_http.h"
#include "cloud/gdrive.h"
#include "cloud/gdrive_files.h"
#include "cloud_fixtures.h"
#include "platform/credentials.h"
#include "standin.h"
#include "standin_connection.h"
#include "util/text.h"

namespace tarnwick {
namespace {

using cloud_standin::CloudStandIn;
using cloud_standin::Scripted;
namespace standin = cloud_standin;

using testing::standin_provider;

// The names and values of a query in their order, form-decoded.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  // Undoes form encoding one character at a time: a plus is a space, and a percent sign counts
  // only with two hex digits behind it. An incomplete escape stays as it stands instead of
  // failing.
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                 hex_digit_value(text[i + 2]) >= 0) {
        // The first digit counts sixteen: "%27" gives 2 * 16 + 7 = 39, the single quote.
        out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
        // Steps over the two digits; the loop's own increment then passes the percent sign.
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    // Without another "&" find gives npos, and substr then takes all that is left as the last
    // pair.
    std::string_view pair = query.substr(0, query.find('&'));
    // Removes the pair and its "&". The last pair has none, so the minimum keeps the count within
    // the view: from "a=1&b=2" first 4 characters go, then 3 and not 4.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    // Splitting comes before decoding, so an encoded "=" or "&" inside a value does not cut it. A
    // pair without "=" becomes a name with an empty value.
    auto equals = pair.find('=');
    out.emplace_back(decode(pair.substr(0, equals)),
                     equals == std::string_view::npos ? std::string() : decode(pair.substr(equals + 1)));
  }
  return out;
}

// Keeps order and repeats, so a test can pin down the exact sequence of parameters.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  for (const auto& pair : pairs) out.push_back(pair.first);
  return out;
}

using testing::describe;

// The lookup's answer; an error fails the test and reads as a record no lookup gives.
std::optional<RemoteFile> looked_up(const CloudResult<std::optional<RemoteFile>>& found) {
  if (!found) {
    // Marks the test as failed but lets it go on. The made-up id below equals neither an empty
    // result nor a real record, so the comparison at the caller fails as well.
    ADD_FAILURE() << describe(found.error());
    return RemoteFile{.id = "(error)"};
  }
  return *found;
}

// Bytes that hold what a careless multipart body would trip over: line ends, a boundary-like
// line, NUL bytes and bytes above 0x7f.
std::string awkward_bytes() {
  // The second line starts like the uploader's own boundary, which is "vorn" and a UUID, without
  // being equal to it.
  std::string bytes = "\r\n--vorn0123\r\n--\r\n";
  // The length is given because the text begins with a NUL; without it the string would end there
  // and add nothing.
  bytes += std::string("\0\x01\xff\xfe", 4);
  // 131 is odd, so any 256 steps in a row run through all 256 byte values: 0, 131, 6 and so on.
  // With the 18 and 4 bytes before, the whole is 5022 bytes long.
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>((i * 131) & 0xff);
  return bytes;
}

class ProviderFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TARNWICK_CLOUD_HOSTS", standin_.address().c_str(), 1);
    auto cloud = build_cloud_client(secrets_);
    ASSERT_TRUE(cloud) << cloud.error().text();
    // Keeps a share of the client beyond the local result, for the connections made later in the
    // test.
    client_ = (*cloud)->client;
  }
  void TearDown() override { ::unsetenv("TARNWICK_CLOUD_HOSTS"); }

  // A connection signed in at `at`, its access token already cached.
  CloudAuth connect(CloudStandIn& at, CloudProvider provider) {
    ::setenv("TARNWICK_CLOUD_HOSTS", at.address().c_str(), 1);
    const auto& options = at.options();
    ClientSettings clients{.dropbox_client_id = options.dropbox_client_id,
                           .box_client_id = options.box_client_id,
                           .box_client_secret = options.box_client_secret,
                           .gdrive_client_id = options.gdrive_client_id,
                           .gdrive_client_secret = options.gdrive_client_secret};
    const auto issued = at.issue_tokens(standin_provider(provider));
    const std::string key = connection_key(provider, "account");
    // The refresh token is stored under the key that the token provider gets below; under another
    // key it would not be found when a refresh is due.
    EXPECT_TRUE(secrets_->save_secret(key, issued.refresh_token));
    auto tokens = std::make_shared<TokenProvider>(key, provider_config(provider, clients), secrets_, client_, provider);
    // With an access token good for an hour in the cache, the first request needs no refresh, and
    // counts of requests are not disturbed by one. The refresh token is left out here because it
    // was saved above.
    tokens->cache(Tokens{.access_token = issued.access_token, .refresh_token = std::nullopt, .expires_in = 3600});
    return CloudAuth{provider, provider_api(provider), tokens, client_};
  }
  CloudAuth connect(CloudProvider provider) { return connect(standin_, provider); }

  // Goes by name alone: items in other folders and in the trash are included, so callers check
  // parent or count themselves.
  std::vector<standin::StoredItem> drive_items(std::string_view name) const {
    std::vector<standin::StoredItem> out;
    for (auto& item : standin_.items(standin::Provider::Drive)) {
      if (item.name == name) out.push_back(item);
    }
    return out;
  }

  std::vector<standin::Seen> seen_at(std::string_view method, std::string_view path) const {
    std::vector<standin::Seen> out;
    for (auto& seen : standin_.seen()) {
      if (seen.method == method && seen.host == "www.googleapis.com" && seen.path == path) out.push_back(seen);
    }
    return out;
  }

  // Declared first and so destroyed last: the client and the secret store are gone before the
  // server they talk to.
  CloudStandIn standin_;
  std::shared_ptr<SecretStore> secrets_ = credential_secret_store(platform::memory_credential_store());
  std::shared_ptr<http::Client> client_;
};

TEST_F(ProviderFilesTest, DriveListsOnlyTheFoldersOfItsParentPageByPage) {
  // Two entries a page, so three pages make one listing.
  CloudStandIn small({.drive_page_size = 2});
  const CloudAuth auth = connect(small, CloudProvider::GoogleDrive);

  // Filled in the order of creation, which is the order the Drive listing is compared with. The
  // quote and backslash in one name check that names come back unaltered.
  std::vector<CloudFolder> expected;
  for (const char* name : {"June", "Ann's \\ party", "April", "May", "Brides"}) {
    expected.push_back({small.put_folder(standin::Provider::Drive, "root", name), name});
  }
  // Three things that must not show up in the top listing: a folder one level down, a plain file
  // and a folder in the trash.
  const std::string nested = small.put_folder(standin::Provider::Drive, expected[0].id, "Inside June");
  small.put_file(standin::Provider::Drive, "root", "photo.jpg", "jpeg");
  small.trash(small.put_folder(standin::Provider::Drive, "root", "Binned"));
  // From here the record holds only what the listings ask for, which the page count below depends
  // on.
  small.clear_seen();

  EXPECT_EQ(gdrive_list_folders(auth, "root"), expected);
  // Drive's order comes back unchanged here; the neutral listing sorts it.
  auto sorted = list_provider_folders(auth, "root");
  ASSERT_TRUE(sorted) << describe(sorted.error());
  std::vector<std::string> names;
  for (const auto& folder : *sorted) names.push_back(folder.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ann's \\ party", "April", "Brides", "June", "May"}));
  // The same call on a subfolder finds the nested one, so the parent in the query really steers
  // the result.
  EXPECT_EQ(gdrive_list_folders(auth, expected[0].id), (std::vector<CloudFolder>{{nested, "Inside June"}}));

  std::vector<standin::Seen> pages;
  for (auto& seen : small.seen()) {
    if (seen.method == "GET" && seen.path == "/drive/v3/files") pages.push_back(seen);
  }
  // Five folders at two a page are 2 + 2 + 1, so three requests; two such listings and one short
  // one make seven.
  ASSERT_EQ(pages.size(), 7u);  // three pages for each listing of the top folder, one inside June
  const auto first = query_pairs(pages[0].query);
  EXPECT_EQ(names_of(first), (std::vector<std::string>{"q", "fields", "pageSize", "spaces"}));
  EXPECT_EQ(first[0].second, "'root' in parents and mimeType = 'application/vnd.google-apps.folder' and trashed = false");
  EXPECT_EQ(first[1].second, "nextPageToken,files(id,name)");
  EXPECT_EQ(first[2].second, "1000");
  EXPECT_EQ(first[3].second, "drive");
  // A following page repeats the same parameters and adds the token at the end. Drive expects the
  // query unchanged while a token is in use.
  const auto second = query_pairs(pages[1].query);
  EXPECT_EQ(names_of(second), (std::vector<std::string>{"q", "fields", "pageSize", "spaces", "pageToken"}));
  EXPECT_EQ(query_pairs(pages[6].query)[0].second,
            "'" + expected[0].id + "' in parents and mimeType = 'application/vnd.google-apps.folder' and trashed = false");
}

// One folder a page and one folder more than the limit: f00 to f49 are read, f50 is left out, and
// the result is still a success.
TEST_F(ProviderFilesTest, DriveSearchReadsAtMostFiftyPages) {
  CloudStandIn small({.drive_page_size = 1});
  const CloudAuth auth = connect(small, CloudProvider::GoogleDrive);
  for (int i = 0; i < 51; ++i) small.put_folder(standin::Provider::Drive, "root", fmt::format("f{:02}", i));
  small.clear_seen();

  auto folders = gdrive_list_folders(auth, "root");
  ASSERT_TRUE(folders) << describe(folders.error());
  EXPECT_EQ(folders->size(), 50u);
  EXPECT_EQ(folders->back().name, "f49");
  EXPECT_EQ(small.seen().size(), 50u);
}

TEST_F(ProviderFilesTest, DriveRefusalsOfASearchBecomeCloudErrors) {
  const CloudAuth auth = connect(CloudProvider::GoogleDrive);
  const std::string route = "/www.googleapis.com/drive/v3/files";
  struct Case {
    Scripted answer;
    std::string expected;
  };
  // A 403 with a rate limit reason is a retry, while a 404 is a failure that quotes Drive's
  // message without its trailing newline. An unreadable 200 and a dropped connection are retries
  // too, since neither tells what Drive would have said.
  const std::vector<Case> cases = {
      {standin::too_many_requests(standin::Provider::Drive, 3), "retry 3"},
      {standin::server_error(standin::Provider::Drive, 503), "retry"},
      {{.status = 403, .body = R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}],"message":"Slow"}})"}, "retry"},
      {{.status = 404, .body = R"({"error":{"errors":[{"reason":"notFound"}],"message":"File not found: x.\n"}})"},
       "failed: Google Drive refused the request (404): File not found: x."},
      {{.status = 200, .body = "<html>"}, "retry"},
      {{.status = 200, .breaks = Scripted::Break::Drop}, "retry"},
  };
  for (const auto& c : cases) {
    // One answer is queued for one call; the listing uses it up, and the next row starts with its
    // own.
    standin_.script("GET", route, c.answer);
    auto folders = list_provider_folders(auth, "root");
    ASSERT_FALSE(folders) << c.expected;
    EXPECT_EQ(describe(folders.error()), c.expected);
  }
  // A refusal on the second page drops what the first brought.
  for (int i = 0; i < 3; ++i) standin_.put_folder(standin::Provider::Drive, "root", fmt::format("f{}", i));
  // Two answers queued on one route are given in order. The first names a next page, which makes
  // the application ask again and meet the server error.
  standin_.script("GET", route, {.status = 200, .body = R"({"nextPageToken":"pg~1","files":[{"id":"a","name":"A"}]})"});
  standin_.script("GET", route, standin::server_error(standin::Provider::Drive, 500));
  // The folder "A" from the first page is not returned: a partial list could pass for a complete
  // one.
  EXPECT_EQ(list_provider_folders(auth, "root"), std::unexpected(CloudError::retry()));
}

TEST_F(ProviderFilesTest, DriveFolderCreationFindsTheFolderAlreadyThere) {
  const CloudAuth auth = connect(CloudProvider::GoogleDrive);
  const std::string parent = standin_.put_folder(standin::Provider::Drive, "root", "Weddings");
  // Holds the two characters the search must escape, so a quoting mistake would miss the folder
  // and make a second one.
  const std::string name = "Ann's \\ June";
  // A file of that name is no folder, and one in another folder is not this one.
  standin_.put_file(standin::Provider::Drive, parent, name, "x");
  // Same name, other parent: if the search ignored the parent, this id would come back and nothing
  // would be made under Weddings.
  standin_.put_folder(standin::Provider::Drive, "root", name);

  auto made = create_provider_folder(auth, parent, name);
  ASSERT_TRUE(made) << describe(made.error());
  // The second call has to find the first one's folder and answer the same id.
  EXPECT_EQ(create_provider_folder(auth, parent, name), made);
  std::vector<standin::StoredItem> folders;
  // The name alone also matches the file and the folder at the top, hence the check of kind and
  // parent.
  for (auto& item : drive_items(name)) {
    if (item.folder && item.parent == parent) folders.push_back(item);
  }
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].id, *made);

  // The creation's body carries the name as it is; only the search quotes it.
  const auto posts = seen_at("POST", "/drive/v3/files");
  // Two calls but one creation: the second stopped at its search.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].query, "fields=id");
  // Both sides are parsed, so key order does not matter. The doubled backslash in the raw text is
  // JSON's escape for the single one in the name.
  EXPECT_EQ(Json::parse(posts[0].body),
            Json::parse(R"({"mimeType":"application/vnd.google-apps.folder","name":"Ann's \\ June","parents":[")" + parent +
                        R"("]})"));

  // A folder in the trash is not found: a new one is made.
  standin_.trash(*made);
  auto again = create_provider_folder(auth, parent, name);
  ASSERT_TRUE(again) << describe(again.error());
  EXPECT_NE(*again, *made);
}

TEST_F(ProviderFilesTest, DriveFolderWhoseCreationAnswerWasLostIsFoundNotMadeTwice) {
  const CloudAuth auth = connect(CloudProvider::GoogleDrive);
  standin_.script("POST", "/www.googleapis.com/drive/v3/files", {.breaks = Scripted::Break::DropAfterStore});
  // The lost answer is reported as retry. That is harmless because each call searches before it
  // creates, as the next one shows.
  EXPECT_EQ(create_provider_folder(auth, "root", "2024-06-01 Hart"), std::unexpected(CloudError::retry()));
  auto found = create_provider_folder(auth, "root", "2024-06-01 Hart");
  ASSERT_TRUE(found) << describe(found.error());
  const auto folders = drive_items("2024-06-01 Hart");
  // A second entry here would mean that the repeated call created without finding the first
  // folder.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].id, *found);
}

TEST_F(ProviderFilesTest, DriveLookupAnswersNothingTheFileOrARecordThatNeverMatches) {
  const CloudAuth auth = connect(CloudProvider::GoogleDrive);
  const std::string folder = standin_.put_folder(standin::Provider::Drive, "root", "Job");
  const std::string other = standin_.put_folder(standin::Provider::Drive, "root", "Other");
  const std::string name = "O'Brien\\1.jpg";
  // An empty id, no checksum and the largest 64-bit size, which no real file has, so a comparison
  // with a local file cannot succeed.
  const RemoteFile never_matches{.id = "", .checksum = std::nullopt, .size = 18446744073709551615ull};

  EXPECT_EQ(looked_up(find_provider_file(auth, folder, name, 4)), std::nullopt);
  standin_.put_file(standin::Provider::Drive, other, name, "elsewhere");
  // The name now exists in another folder and in the trash of this one. Neither counts, so the
  // lookup still finds nothing.
  standin_.trash(standin_.put_file(standin::Provider::Drive, folder, name, "binned"));
  EXPECT_EQ(looked_up(find_provider_file(auth, folder, name, 4)), std::nullopt);

  const std::string id = standin_.put_file(standin::Provider::Drive, folder, name, "jpeg");
  auto found = find_provider_file(auth, folder, name, 4);
  ASSERT_TRUE(found) << describe(found.error());
  const auto stored = drive_items(name);
  // All three files of that name are listed: the one elsewhere, the binned one and the one just
  // put. The last is the one the lookup must give.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].id, id);
  EXPECT_EQ(*found, (RemoteFile{.id = id, .checksum = stored[2].checksum, .size = 4}));
  const auto searches = seen_at("GET", "/drive/v3/files");
  ASSERT_FALSE(searches.empty());
  const auto pairs = query_pairs(searches.back().query);
  // In the query itself the name reads O\'Brien\\1.jpg; the other backslashes belong to the C++
  // literal.
  EXPECT_EQ(pairs[0].second, "name = 'O\\'Brien\\\\1.jpg' and '" + folder + "' in parents and trashed = false");
  // The type is asked for so that a folder of the same name can be told from a file.
  EXPECT_EQ(pairs[1].second, "nextPageToken,files(id,size,md5Checksum,mimeType)");

  // A folder listed first hides the file behind it.
  const std::string crowded = standin_.put_folder(standin::Provider::Drive, "root", "Crowded");
  // Put before the file so that it is listed first. The answer is then the record that never
  // matches, not the file's.
  standin_.put_folder(standin::Provider::Drive, crowded, "a.jpg");
  standin_.put_file(standin::Provider::Drive, crowded, "a.jpg", "jpeg");
  EXPECT_EQ(looked_up(find_provider_file(auth, crowded, "a.jpg", 4)), never_matches);
}

TEST_F(ProviderFilesTest, DriveSingleUploadStoresTheBytesAndAnswersTheirRecord) {
  const CloudAuth auth = connect(CloudProvider::GoogleDrive);
  const std::string folder = standin_.put_folder(standin::Provider::Drive, "root", "Job");
  // The empty file is a case of its own: the multipart body must still have a well-formed, empty
  // second part.
  for (const std::string& bytes : {awkward_bytes(), std::string()}) {
    // The double quotes need escaping in the metadata part. The size at the end gives each round
    // its own name, so the lookup by name finds one item.
    const std::string name = "IMG \"0001\".CR3" + std::to_string(bytes.size());
    standin_.clear_seen();
    auto stored = simple_upload(auth, folder, name, "unused", bytes);
    ASSERT_TRUE(stored) << describe(stored.error());
    const auto items = drive_items(name);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].parent, folder);
    EXPECT_EQ(*stored, (RemoteFile{.id = items[0].id, .checksum = items[0].checksum, .size = bytes.size()}));
    EXPECT_EQ(standin_.read(standin::Provider::Drive, stored->id), bytes);

    const auto posts = seen_at("POST", "/upload/drive/v3/files");
    ASSERT_EQ(posts.size(), 1u);
    // The commas in the field list are sent as %2C. The fields include the checksum, so a normal
    // answer needs no second request.
    EXPECT_EQ(posts[0].query, "uploadType=multipart&fields=id%2Csize%2Cmd5Checksum");
    const std::string type = posts[0].header("content-type");
    const std::string prefix = "multipart/related; boundary=vorn";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary ends in a random UUID written without dashes: 32 hex digits, with the version
    // digit 4 at index 12 and one of 8, 9, a or b at index 16. A fresh one each time makes it very
    // unlikely that a file contains the boundary.
    const std::string uuid = type.substr(prefix.size());
    EXPECT_EQ(uuid.size(), 32u);
    EXPECT_EQ(uuid[12], '4');
    EXPECT_NE(std::string("89ab").find(uuid[16]), std::string::npos) << uuid;
    EXPECT_TRUE(posts[0].header("authorization").starts_with("Bearer "));
  }
}

TEST_F(ProviderFilesTest, DriveUploadWhoseAnswerWasLostIsFoundByTheLookup) {
  // The upload reached Drive but its answer did not come back: looking again must find the stored
  // file, so the next try compares instead of uploading a second copy beside it.
  const CloudAuth auth = connect(CloudProvider::GoogleDrive);
  const std::string folder = standin_.put_folder(standin::Provider::Drive, "root", "Job");
  const std::string name = "Ann's \\ first dance.jpg";
  const std::string bytes = awkward_bytes();
  // Stores the file and drops the answer, the case where the caller cannot tell a finished upload
  // from a failed one.
  standin_.script("POST", "/www.googleapis.com/upload/drive/v3/files", {.breaks = Scripted::Break::DropAfterStore});
  EXPECT_EQ(simple_upload(auth, folder, name, "unused", bytes), std::unexpected(CloudError::retry()));

  auto found = find_provider_file(auth, folder, name, bytes.size());
  ASSERT_TRUE(found) << describe(found.error());
  ASSERT_TRUE(found->has_value());
  const auto items = drive_items(name);
  // One item shows that the lookup only read and that the failed call did not send the file twice.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(**found, (RemoteFile{.id = items[0].id, .checksum = items[0].checksum, .size = bytes.size()}));
}

TEST_F(ProviderFilesTest, DriveUploadAnswerWithoutChecksumFetchesTheRecord) {
  const CloudAuth auth = connect(CloudProvider::GoogleDrive);
  const std::string id = standin_.put_file(standin::Provider::Drive, "root", "a.jpg", "jpeg");
  // The scripted answer lacks a checksum and gives a size of 1, while the stored file has 4 bytes.
  // The 4 expected below proves that the record comes from the second request and not from this
  // answer.
  standin_.script("POST", "/www.googleapis.com/upload/drive/v3/files",
                  {.status = 200, .body = R"({"id":")" + id + R"(","size":"1"})"});
  auto stored = simple_upload(auth, "root", "a.jpg", "unused", "jpeg");
  ASSERT_TRUE(stored) << describe(stored.error());
  EXPECT_EQ(*stored, (RemoteFile{.id = id, .checksum = drive_items("a.jpg").at(0).checksum, .size = 4}));
  const auto gets = seen_at("GET", "/drive/v3/files/" + id);
  // Exactly one request follows, addressed to the id from the upload's answer.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query, "fields=id%2Csize%2Cmd5Checksum");
}

TEST_F(ProviderFilesTest, DriveIdFromAnAnswerStaysOneSegmentOfTheAddress) {
  // An id is the provider's text; whatever it holds, it must not reach another path or a query.
  const CloudAuth auth = connect(CloudProvider::GoogleDrive);
  // The answer has no checksum, so the application must build an address from this id to fetch the
  // record.
  standin_.script("POST", "/www.googleapis.com/upload/drive/v3/files",
                  {.status = 200, .body = R"({"id":"../about?fields=x#y","size":"4"})"});
  EXPECT_EQ(simple_upload(auth, "root", "a.jpg", "unused", "jpeg"),
            std::unexpected(CloudError::failed("Google Drive refused the request (404): File not found: ../about?fields=x#y.")));
  // Slash, question mark, equals sign and hash are sent as %2F, %3F, %3D and %23. The dots stay,
  // but without a bare slash they can't climb to another path.
  const auto gets = seen_at("GET", "/drive/v3/files/..%2Fabout%3Ffields%3Dx%23y");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query, "fields=id%2Csize%2Cmd5Checksum");
}

TEST_F(ProviderFilesTest, DriveUploadRefusalsBecomeCloudErrors) {
  const CloudAuth auth = connect(CloudProvider::GoogleDrive);
  const std::string route = "/www.googleapis.com/upload/drive/v3/files";
  struct Case {
    Scripted answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{.status = 403, .body = R"({"error":{"errors":[{"reason":"storageQuotaExceeded"}],"message":"Full"}})"},
       "failed: Your Google Drive is full"},
      {{.status = 400, .body = R"({"error":{"message":"Bad\u0000 name"}})"}, "failed: Google Drive refused the request (400): Bad name"},
      {{.status = 200, .body = R"({"size":"4"})"}, "failed: Google Drive returned no file id"},
      {{.status = 201, .body = "{"}, "retry"},
      {standin::too_many_requests(standin::Provider::Drive, 0), "retry 0"},
  };
  for (const auto& c : cases) {
    standin_.script("POST", route, c.answer);
    auto stored = simple_upload(auth, "root", "a.jpg", "unused", "jpeg");
    ASSERT_FALSE(stored) << c.expected;
    EXPECT_EQ(describe(stored.error()), c.expected);
  }
  // The scripted answers stood in for the upload, so nothing was stored. A file here would mean
  // that some call had sent its bytes again on its own.
  EXPECT_TRUE(drive_items("a.jpg").empty());
}

TEST_F(ProviderFilesTest, DriveSessionStatusTellsWhereTheUploadStands) {
  const CloudAuth auth = connect(CloudProvider::GoogleDrive);
  // 307200 bytes, more than the 262144 kept from the first chunk below, so the upload is sure to
  // stop partway.
  const std::string bytes(300 * 1024, 'z');
  // A session opened and fed by hand, as the upload driver does.
  http::Request open;
  open.method = "POST";
  open.url = auth.api.upload_base + "/files?uploadType=resumable&fields=id%2Csize%2Cmd5Checksum";
  open.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                  {"X-Upload-Content-Length", std::to_string(bytes.size())}};
  open.body = R"({"name":"big.mov","parents":["root"]})";
  auto opened = authorised_send(auth, open);
  ASSERT_TRUE(opened && opened->status == 200);
  // Drive gives the session's address in the Location header; the chunks and the status queries
  // below all go there.
  const std::string session = opened->header("Location").value_or("");
  ASSERT_FALSE(session.empty());

  auto status = gdrive_resume_offset(auth, session, bytes.size());
  ASSERT_TRUE(status) << describe(status.error());
  // Nothing has been sent yet, so the session answers without a range and the offset is 0.
  EXPECT_EQ(std::get<DriveResumeAt>(*status).offset, 0u);
  const auto queries = seen_at("PUT", "/upload/drive/v3/files");
  ASSERT_EQ(queries.size(), 1u);
  // The star in place of a range asks for the state without sending data. The length of 0 is sent
  // explicitly, as this PUT has no body.
  EXPECT_EQ(queries[0].header("content-range"), fmt::format("bytes */{}", bytes.size()));
  EXPECT_EQ(queries[0].header("content-length"), "0");

  http::Request chunk;
  chunk.method = "PUT";
  chunk.url = session;
  // The range includes its last byte, so it ends one below the size: bytes 0-307199/307200.
  chunk.headers = {{"Content-Range", fmt::format("bytes 0-{}/{}", bytes.size() - 1, bytes.size())}};
  chunk.body = bytes;
  standin_.keep_only_next_drive_chunk(262144);
  auto partial = authorised_send(auth, chunk);
  ASSERT_TRUE(partial);
  // The chunk's own answer and a separate status query must name the same offset, as an
  // interrupted upload may have only the query to go by.
  EXPECT_EQ(std::get<DriveResumeAt>(gdrive_finish_response(auth, *partial).value()).offset, 262144u);
  EXPECT_EQ(std::get<DriveResumeAt>(gdrive_resume_offset(auth, session, bytes.size()).value()).offset, 262144u);

  // Goes on at the offset just reported: bytes 262144 to 307199, which are the last 45056. Header
  // and body have to be cut at the same place, or the file would come out shifted.
  chunk.headers = {{"Content-Range", fmt::format("bytes 262144-{}/{}", bytes.size() - 1, bytes.size())}};
  chunk.body = bytes.substr(262144);
  auto rest = authorised_send(auth, chunk);
  ASSERT_TRUE(rest);
  auto done = gdrive_finish_response(auth, *rest);
  ASSERT_TRUE(done) << describe(done.error());
  const RemoteFile file = std::get<DriveStored>(*done).file;
  EXPECT_EQ(file.size, bytes.size());
  // Reading the whole file back shows that the two pieces join without a gap or an overlap.
  EXPECT_EQ(standin_.read(standin::Provider::Drive, file.id), bytes);
  // Asked again after it completed, the session answers the stored file.
  EXPECT_EQ(std::get<DriveStored>(gdrive_resume_offset(auth, session, bytes.size()).value()).file, file);

  // A session that has expired can't be resumed from any offset. It gets its own error, so a
  // caller can open a new one instead of retrying this one.
  standin_.expire_upload_sessions(standin::Provider::Drive);
  EXPECT_EQ(gdrive_resume_offset(auth, session, bytes.size()), std::unexpected(CloudError::session_gone()));
}

TEST_F(ProviderFilesTest, EveryProviderListsItsFoldersSortedByName) {
  // The same tree and the same expectation for each provider, through the neutral functions alone;
  // only the top folder id and the sign-in differ.
  for (CloudProvider provider : kCloudProviders) {
    SCOPED_TRACE(std::string(provider_display_name(provider)));
    const CloudAuth auth = connect(provider);
    const auto at = standin_provider(provider);
    const std::string top(top_folder_id(provider));
    std::vector<CloudFolder> expected;
    // Dropbox and Box refuse two names that differ only in ASCII case; accents are no case to them.
    for (const char* name : {"beta", "Alpha", "apple", "Éclair", "zebra"}) {
      expected.push_back({standin_.put_folder(at, top, name), name});
    }
    // Would sort before all the folders, so a file slipping through the filter shows up at once.
    standin_.put_file(at, top, "aardvark.jpg", "jpeg");
    // The inner call makes "éclair" at the top, the outer one puts a folder inside it that must
    // not be listed.
    standin_.put_folder(at, standin_.put_folder(at, top, "éclair"), "nested");
    auto listed = list_provider_folders(auth, top);
    ASSERT_TRUE(listed) << describe(listed.error());
    std::vector<std::string> names;
    for (const auto& folder : *listed) names.push_back(folder.name);
    // Case is ignored, so "Alpha" comes before "apple". Accents are not folded, which puts both
    // éclairs after "zebra"; they tie and keep the order they were made in.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "apple", "beta", "zebra", "Éclair", "éclair"}));
    for (const auto& folder : expected) {
      // The list above compares names only. This finds each folder with its id, so a name paired
      // with another folder's id would fail.
      EXPECT_NE(std::find(listed->begin(), listed->end(), folder), listed->end()) << folder.name;
    }
  }
}

}  // namespace
}  // namespace tarnwick
