/*
 * Checks how Dropbox requests are worded and how answers are read, without sending anything.
 * Answers are built in memory by the fixtures and handed to the parsing functions, whose results
 * are compared whole. The request side is checked as exact text, because the argument JSON has one
 * fixed form: sorted, compact and ASCII. The commit info built for an upload passes through that
 * same writer. Most checks are tables, so a new case is usually one more row.
 */
#include "cloud/dropbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "cloud_fixtures.h"

namespace tarnwick {
namespace {

using testing::answer;
using testing::parsed;

// The error tag is looked at first, either at the top or one level down under lookup_failed; it
// yields an offset or a lost session. Otherwise the summary decides: a file conflict and a full
// account have their own messages, and the rest is quoted. Statuses other than 409 get the message
// that carries the status number.
TEST(DropboxRequests, RefusedUploadsBecomeWhatTheDriverActsOn) {
  // 300 characters: a prefix of 20 and 280 times x. The message keeps the first 120, which is the
  // prefix and 100 of the x.
  const std::string long_summary = "path/malformed_path/" + std::string(280, 'x');
  struct Case {
    long status;
    std::string body;
    CloudError expected;
  } cases[] = {
      {409,
       R"({"error_summary":"lookup_failed/incorrect_offset/.","error":{".tag":"lookup_failed","lookup_failed":{".tag":"incorrect_offset","correct_offset":8388608}}})",
       CloudError::incorrect_offset(8388608)},
      {409, R"({"error":{".tag":"incorrect_offset"}})", CloudError::incorrect_offset()},
      // An offset that is no byte count is as good as none.
      {409, R"({"error":{".tag":"incorrect_offset","correct_offset":-1}})", CloudError::incorrect_offset()},
      {409, R"({"error":{".tag":"incorrect_offset","correct_offset":"8"}})", CloudError::incorrect_offset()},
      {409, R"({"error":{".tag":"closed"}})", CloudError::session_gone()},
      {409, R"({"error":{".tag":"lookup_failed","lookup_failed":{".tag":"not_found"}}})", CloudError::session_gone()},
      {409, R"({"error_summary":"path/conflict/file/..","error":{".tag":"path"}})",
       CloudError::failed("A file with this name is already in that Dropbox folder")},
      {409, R"({"error_summary":"path/insufficient_space/..","error":{".tag":"path"}})",
       CloudError::failed("Your Dropbox is full")},
      // A tag the driver has no use for falls back on the summary.
      {409, R"({"error_summary":"too_many_write_operations/","error":{".tag":"too_many_write_operations"}})",
       CloudError::failed("Dropbox refused the upload: too_many_write_operations/")},
      {409, "<html>busy</html>", CloudError::failed("Dropbox refused the upload: ")},
      {409, R"(["error_summary"])", CloudError::failed("Dropbox refused the upload: ")},
      {409, R"({"error_summary":42})", CloudError::failed("Dropbox refused the upload: ")},
      {409, R"({"error_summary":")" + long_summary + R"("})",
       CloudError::failed("Dropbox refused the upload: " + long_summary.substr(0, 120))},
      // The summary is the provider's text and reaches the user: no control characters in it.
      {409, R"({"error_summary":"path/\u001b[31mbad\r\nname\u0085/"})",
       CloudError::failed("Dropbox refused the upload: path/[31mbadname/")},
      {400, R"({"error_summary":"Error in call to API function"})",
       CloudError::failed("Dropbox refused the request (400): Error in call to API function")},
      {403, "", CloudError::failed("Dropbox refused the request (403)")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_dropbox_upload_error(answer(c.status, c.body)), c.expected) << c.status << " " << c.body;
  }
}

TEST(DropboxRequests, A409WhoseBodyBrokeOffReadsAsAnEmptyObject) {
  http::Response broken = answer(409, R"({"error":{".tag":"closed"}})");
  // Read whole, this body would mean session_gone. The body error makes its content count for
  // nothing, so what remains is the general refusal with an empty summary.
  broken.body_error = "Connection reset by peer";
  EXPECT_EQ(parse_dropbox_upload_error(broken), CloudError::failed("Dropbox refused the upload: "));
}

TEST(DropboxRequests, ArgumentJsonIsCompactSortedAndAscii) {
  Json argument = Json::object();
  // Keys are put in against their order, b before a and y before x, so the sorting has to reach
  // nested objects and those inside arrays. Order goes by byte value, which places "Zeta" before
  // "path" and "zeta".
  argument["zeta"] = Json::object({{"b", 1}, {"a", Json::array({Json::object({{"y", true}, {"x", nullptr}})})}});
  argument["Zeta"] = "capitals sort before small letters";
  argument["path"] = "/Jobs/Café/😀.jpg";
  EXPECT_EQ(dropbox_json(argument),
            R"({"Zeta":"capitals sort before small letters","path":"/Jobs/Caf\u00e9/\ud83d\ude00.jpg",)"
            R"("zeta":{"a":[{"x":null,"y":true}],"b":1}})");
  // A name that is not UTF-8 (as a card's file system may hand it over) still makes a request.
  EXPECT_EQ(dropbox_json(Json::object({{"path", std::string("/a\xff.jpg")}})), R"({"path":"/a\ufffd.jpg"})");
}

// All trailing slashes of the folder go before one is added, so "/Jobs//" gives "/Jobs/a.jpg". The
// empty folder and "/" both mean the top and give "/a.jpg".
TEST(DropboxRequests, CommitInfoNamesThePathInsideTheFolder) {
  struct Case {
    const char* folder;
    const char* name;
    const char* path;
  } cases[] = {
      {"/Wedding", "IMG_0001.CR3", "/Wedding/IMG_0001.CR3"},
      {"/Jobs/", "a.jpg", "/Jobs/a.jpg"},
      {"/Jobs//", "a.jpg", "/Jobs/a.jpg"},
      {"", "a.jpg", "/a.jpg"},
      {"/", "a.jpg", "/a.jpg"},
  };
  for (const auto& c : cases) {
    const Json commit = dropbox_commit_info(c.folder, c.name);
    // The path is pasted into the expected text unescaped, so a row may not hold quotes,
    // backslashes or characters outside ASCII.
    EXPECT_EQ(dropbox_json(commit),
              std::string(R"({"autorename":false,"mode":"add","mute":true,"path":")") + c.path + R"("})")
        << c.folder;
  }
}

// Only the id is required: missing, not a string or not in an object, it makes the whole record an
// error. A size that is negative, fractional or a string reads as 0, while 18446744073709551615,
// the largest 64-bit value, is kept. A hash is lower-cased, so "ABCDEF09" becomes "abcdef09", and
// one that is no string counts as absent.
TEST(DropboxRequests, FileMetadataBecomesTheRemoteRecord) {
  struct Case {
    const char* metadata;
    CloudResult<RemoteFile> expected;
  } cases[] = {
      {R"({".tag":"file","id":"id:AbC","size":1234,"content_hash":"ABCDEF09"})",
       RemoteFile{.id = "id:AbC", .checksum = "abcdef09", .size = 1234}},
      {R"({"id":"id:x","size":-1})", RemoteFile{.id = "id:x", .checksum = std::nullopt, .size = 0}},
      {R"({"id":"id:x","size":"1234","content_hash":7})",
       RemoteFile{.id = "id:x", .checksum = std::nullopt, .size = 0}},
      {R"({"id":"id:x","size":12.5})", RemoteFile{.id = "id:x", .checksum = std::nullopt, .size = 0}},
      {R"({"id":"id:x","size":18446744073709551615})",
       RemoteFile{.id = "id:x", .checksum = std::nullopt, .size = 18446744073709551615ull}},
      {R"({"name":"a.jpg","size":1})", std::unexpected(CloudError::failed("Dropbox returned no file id"))},
      {R"({"id":5})", std::unexpected(CloudError::failed("Dropbox returned no file id"))},
      {R"(["id"])", std::unexpected(CloudError::failed("Dropbox returned no file id"))},
  };
  for (const auto& c : cases) EXPECT_EQ(dropbox_remote_file(parsed(c.metadata)), c.expected) << c.metadata;
}

}  // namespace
}  // namespace tarnwick
