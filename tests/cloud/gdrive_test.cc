/*
 * Checks how Google Drive's answers are read and how search values are quoted, then the folder
 * sorting and top folder ids shared by the providers. Responses are built in memory, and the
 * connection used has neither client nor tokens, so a result has to come from the answer alone.
 * Upload results are turned into short texts before comparing, which lets one table cover stored
 * files, resume offsets and errors.
 */
#include "cloud/gdrive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud/provider_files.h"
#include "cloud_fixtures.h"

namespace tarnwick {
namespace {

using testing::answer;

using testing::describe;

// Puts an upload status into one line, such as "resume at 100" or "stored f1 12 abcdef0123", with
// "-" where there is no checksum. Errors go to the fixtures' overload, which the using declaration
// above keeps visible beside this one.
std::string describe(const CloudResult<DriveUploadStatus>& status) {
  if (!status) return describe(status.error());
  if (auto* at = std::get_if<DriveResumeAt>(&*status)) return "resume at " + std::to_string(at->offset);
  // Relies on the status being one of two kinds: std::get throws if the value is neither a resume
  // offset nor a stored file.
  const RemoteFile& file = std::get<DriveStored>(*status).file;
  return "stored " + file.id + " " + std::to_string(file.size) + " " + file.checksum.value_or("-");
}

// No request is sent by any row below: a stored answer carries its checksum, and every other
// status is read from the answer alone.
TEST(GoogleDrive, UploadAnswersAndRefusals) {
  // Longer than the 160 characters a message keeps of the provider's text; the last row expects
  // the cut.
  const std::string long_message(300, 'm');
  struct Case {
    http::Response answer;
    std::string expected;
  };
  // A 308 names the last byte held, so "bytes=0-99" resumes at 100. The range must start at 0 and
  // be a clean number that fits 64 bits, though a plus sign passes; anything else resumes at 0.
  // The largest value plus one would wrap to 0 and is an error instead. Rate limit reasons mean
  // retry only with a 403, as the 400 row shows, while a full Drive is recognised under both
  // statuses.
  const std::vector<Case> cases = {
      {answer(200, R"({"id":"f1","size":"12","md5Checksum":"ABCDEF0123"})"), "stored f1 12 abcdef0123"},
      {answer(201, R"({"id":"f2","size":34,"md5Checksum":"aa"})"), "stored f2 34 aa"},
      {answer(200, "not json"), "retry"},
      {answer(200, R"({"id":"a","id":"b","md5Checksum":"aa"})"), "retry"},
      {answer(200, R"({"size":"12","md5Checksum":"aa"})"), "failed: Google Drive returned no file id"},
      {answer(200, R"({"id":7,"md5Checksum":"aa"})"), "failed: Google Drive returned no file id"},
      {answer(204), "failed: Google Drive refused the request (204)"},
      {answer(308), "resume at 0"},
      {answer(308, "", {{"Range", "bytes=0-99"}}), "resume at 100"},
      {answer(308, "", {{"range", " \tbytes=0-99 \t"}}), "resume at 100"},
      {answer(308, "", {{"Range", "bytes=0-+7"}}), "resume at 8"},
      {answer(308, "", {{"Range", "bytes=0-"}}), "resume at 0"},
      {answer(308, "", {{"Range", "bytes=0-+"}}), "resume at 0"},
      {answer(308, "", {{"Range", "bytes=0--1"}}), "resume at 0"},
      {answer(308, "", {{"Range", "bytes=5-99"}}), "resume at 0"},
      {answer(308, "", {{"Range", "bytes=0-99x"}}), "resume at 0"},
      {answer(308, "", {{"Range", "bytes=0-9\x01"}}), "resume at 0"},
      {answer(308, "", {{"Range", "bytes=0-9\xc3\xa9"}}), "resume at 0"},
      {answer(308, "", {{"Range", "bytes=0-18446744073709551614"}}), "resume at 18446744073709551615"},
      // One past the largest offset cannot be told; wrapping it would start the file over.
      {answer(308, "", {{"Range", "bytes=0-18446744073709551615"}}),
       "failed: Google Drive reported an upload position past the end of any file"},
      {answer(308, "", {{"Range", "bytes=0-18446744073709551616"}}), "resume at 0"},
      {answer(404), "session gone"},
      {answer(410, R"({"error":{"message":"gone"}})"), "session gone"},
      {answer(403, R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}],"message":"slow down"}})"), "retry"},
      {answer(403, R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})"), "retry"},
      {answer(400, R"({"error":{"errors":[{"reason":"rateLimitExceeded"}],"message":"slow down"}})"),
       "failed: Google Drive refused the request (400): slow down"},
      {answer(403, R"({"error":{"errors":[{"reason":"storageQuotaExceeded"}],"message":"full"}})"),
       "failed: Your Google Drive is full"},
      {answer(400, R"({"error":{"errors":[{"reason":"storageQuotaExceeded"}]}})"), "failed: Your Google Drive is full"},
      {answer(403, R"({"error":{"errors":[{"reason":"forbidden"}],"message":"No access"}})"),
       "failed: Google Drive refused the request (403): No access"},
      {answer(400), "failed: Google Drive refused the request (400)"},
      {answer(400, "<html>Bad</html>"), "failed: Google Drive refused the request (400)"},
      {answer(400, R"({"error":{"message":7}})"), "failed: Google Drive refused the request (400)"},
      {answer(400, R"({"error":"invalid_grant","errors":[]})"), "failed: Google Drive refused the request (400)"},
      {answer(400, R"({"error":{"errors":"x","message":"odd"}})"), "failed: Google Drive refused the request (400): odd"},
      {answer(400, R"({"error":{"message":"line\u0007one\nline\u0085two"}})"),
       "failed: Google Drive refused the request (400): lineonelinetwo"},
      {answer(400, R"({"error":{"message":"\u0001\u0002"}})"), "failed: Google Drive refused the request (400)"},
      {answer(400, R"({"error":{"message":")" + long_message + R"("}})"),
       "failed: Google Drive refused the request (400): " + long_message.substr(0, 160)},
  };
  const CloudAuth auth{.provider = CloudProvider::GoogleDrive};
  for (const auto& c : cases) {
    // On failure the first header's value is printed too, because many rows differ in nothing but
    // their range.
    EXPECT_EQ(describe(gdrive_finish_response(auth, c.answer)), c.expected)
        << c.answer.status << " " << c.answer.body << " " << (c.answer.headers.empty() ? "" : c.answer.headers[0].second);
  }
}

TEST(GoogleDrive, AnswerWhoseBodyBrokeOffIsRetried) {
  http::Response broken = answer(200, R"({"id":"f1","md5Checksum":"aa"})");
  // The JSON is complete and would read as a stored file, but a broken transfer overrules it: the
  // result is retry, not success.
  broken.body_error = "Connection reset by peer";
  const CloudAuth auth{.provider = CloudProvider::GoogleDrive};
  EXPECT_EQ(describe(gdrive_finish_response(auth, broken)), "retry");

  // For a refusal the status is still good when the body broke off, so the error stays a failure.
  // Only the text from the body is left out.
  http::Response refused = answer(400, R"({"error":{"message":"partial"}})");
  refused.body_error = "Connection reset by peer";
  EXPECT_EQ(describe(gdrive_request_error(refused)), "failed: Google Drive refused the request (400)");
}

// Backslash and single quote each gain a backslash, and quotes go around the whole. The two
// characters \' therefore become \\\' inside the quotes. Left as it is, a quote in a file name
// would end the value early and turn the rest into query syntax.
TEST(GoogleDrive, QuotesSearchValues) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", "''"},
      {"a.jpg", "'a.jpg'"},
      {"O'Brien.jpg", R"('O\'Brien.jpg')"},
      {R"(a\b)", R"('a\\b')"},
      {R"(\')", R"('\\\'')"},
      {"''", R"('\'\'')"},
      {"root", "'root'"},
  };
  for (const auto& c : cases) EXPECT_EQ(gdrive_quote(c.value), c.quoted) << c.value;
}

// Drive sends sizes as strings, but plain numbers are read as well. The whole string must be a
// number within 64 bits: "+12" gives 12, while "12a", "-12" and 18446744073709551616 give 0. A bad
// size is not an error, so 0 may also mean that the size is unknown.
TEST(GoogleDrive, ReadsFileRecords) {
  struct Case {
    std::string json;
    std::uint64_t size;
    std::optional<std::string> checksum;
  };
  const std::vector<Case> cases = {
      {R"({"id":"x","size":"12"})", 12, std::nullopt},
      {R"({"id":"x","size":"+12"})", 12, std::nullopt},
      {R"({"id":"x","size":12})", 12, std::nullopt},
      {R"({"id":"x","size":"18446744073709551615"})", 18446744073709551615ull, std::nullopt},
      {R"({"id":"x","size":"18446744073709551616"})", 0, std::nullopt},
      {R"({"id":"x","size":"-12"})", 0, std::nullopt},
      {R"({"id":"x","size":"12a"})", 0, std::nullopt},
      {R"({"id":"x","size":""})", 0, std::nullopt},
      {R"({"id":"x","size":"+"})", 0, std::nullopt},
      {R"({"id":"x","size":-12})", 0, std::nullopt},
      {R"({"id":"x","size":12.5})", 0, std::nullopt},
      {R"({"id":"x","size":null})", 0, std::nullopt},
      {R"({"id":"x"})", 0, std::nullopt},
      {R"({"id":"x","size":"5","md5Checksum":"D41D8CD98F00B204E9800998ECF8427E"})", 5,
       "d41d8cd98f00b204e9800998ecf8427e"},
      {R"({"id":"x","md5Checksum":5})", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto file = gdrive_remote_file(Json::parse(c.json));
    ASSERT_TRUE(file) << c.json;
    EXPECT_EQ(*file, (RemoteFile{.id = "x", .checksum = c.checksum, .size = c.size})) << c.json;
  }
  // Without an id that is a string there is no record at all: an array, a bare string, a null id
  // and a missing id end in the same error.
  for (const char* json : {R"([])", R"("x")", R"({"id":null})", R"({"size":1})"}) {
    EXPECT_EQ(gdrive_remote_file(Json::parse(json)), std::unexpected(CloudError::failed("Google Drive returned no file id")))
        << json;
  }
}

TEST(GoogleDrive, FileWithChecksumNeedsNoRequest) {
  // No client and no token provider: a request would come back as Retry.
  const CloudAuth auth{.provider = CloudProvider::GoogleDrive};
  // The checksum is what spares the request. An answer without one makes gdrive_get_file ask Drive
  // for the full record.
  const RemoteFile file{.id = "f", .checksum = "aa", .size = 3};
  EXPECT_EQ(gdrive_get_file(auth, file), file);
}

TEST(CloudFolders, SortedByLowerCasedNameKeepingProviderOrderForTies) {
  // The ids count the order given, so ties can be told apart afterwards: "Alpha" is 2 and "alpha"
  // is 5, and 2 must come out first.
  std::vector<CloudFolder> folders = {
      {"1", "beta"}, {"2", "Alpha"}, {"3", "zebra"}, {"4", "Éclair"}, {"5", "alpha"},
      {"6", "éclair"}, {"7", "ab"},  {"8", "a"},     {"9", "ΟΔΟΣ"},   {"10", "οδος"},
  };
  // The sort has to be stable and to lower-case beyond ASCII. "Éclair" ties with "éclair", and
  // both follow "zebra" because é (U+00E9) ranks after z (U+007A).
  sort_cloud_folders(folders);
  std::vector<std::string> ids;
  for (const auto& f : folders) ids.push_back(f.id);
  // "ΟΔΟΣ" lower-cases to "οδος" with the final sigma, so it ties with "οδος" and keeps its place.
  EXPECT_EQ(ids, (std::vector<std::string>{"8", "7", "2", "5", "1", "3", "4", "6", "9", "10"}));
}

TEST(CloudFolders, SerializedAndTopFolders) {
  EXPECT_EQ(to_json_text(serialize_cloud_folder({.id = "/Weddings/2024", .name = "2024"})),
            R"({"id":"/Weddings/2024","name":"2024"})");
  // Each provider names its top folder differently. These ids are used as the parent in listings
  // and creations, so a wrong one would address another folder or none.
  EXPECT_EQ(top_folder_id(CloudProvider::Dropbox), "");
  EXPECT_EQ(top_folder_id(CloudProvider::Box), "0");
  EXPECT_EQ(top_folder_id(CloudProvider::GoogleDrive), "root");
}

}  // namespace
}  // namespace tarnwick
