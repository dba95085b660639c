#include "cloud/boxcom.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cloud/box_files.h"
#include "cloud_fixtures.h"

namespace tarnwick {
namespace {

using testing::parsed;

// The id must be a JSON string: the number 12345 gives the error even beside a valid size. A size
// that is absent, quoted, negative or fractional becomes 0 instead of failing, and the digest is
// lowercased.
TEST(BoxRequests, FileObjectBecomesTheRemoteRecord) {
  struct Case {
    const char* file;
    CloudResult<RemoteFile> expected;
  } cases[] = {
      {R"({"type":"file","id":"12345","size":2048,"sha1":"ABCDEF0123"})",
       RemoteFile{.id = "12345", .checksum = "abcdef0123", .size = 2048}},
      {R"({"id":"12345"})", RemoteFile{.id = "12345", .checksum = std::nullopt, .size = 0}},
      {R"({"id":"1","size":"2048"})", RemoteFile{.id = "1", .checksum = std::nullopt, .size = 0}},
      {R"({"id":"1","size":-1})", RemoteFile{.id = "1", .checksum = std::nullopt, .size = 0}},
      {R"({"id":"1","size":20.5,"sha1":null})", RemoteFile{.id = "1", .checksum = std::nullopt, .size = 0}},
      {R"({"id":12345,"size":2048})", std::unexpected(CloudError::failed("Box returned no file id"))},
      {R"([{"id":"12345"}])", std::unexpected(CloudError::failed("Box returned no file id"))},
  };
  for (const auto& c : cases) EXPECT_EQ(box_remote_file(parsed(c.file)), c.expected) << c.file;
}

// `conflicts` may be an object or an array, and in an array the first entry decides. With file 77
// ahead of folder 78 the id is 77 and there is no folder id, because 78 is not searched for.
TEST(BoxRequests, ConflictNamesTheItemHoldingTheName) {
  struct Case {
    const char* body;
    std::optional<std::string> id;
    std::optional<std::string> folder_id;
  } cases[] = {
      {R"({"context_info":{"conflicts":{"type":"file","id":"77"}}})", "77", std::nullopt},
      {R"({"context_info":{"conflicts":{"type":"folder","id":"77"}}})", "77", "77"},
      {R"({"context_info":{"conflicts":[{"type":"folder","id":"77"},{"type":"file","id":"78"}]}})", "77", "77"},
      {R"({"context_info":{"conflicts":[{"type":"file","id":"77"},{"type":"folder","id":"78"}]}})", "77", std::nullopt},
      {R"({"context_info":{"conflicts":[]}})", std::nullopt, std::nullopt},
      {R"({"context_info":{"conflicts":{"type":"folder","id":77}}})", std::nullopt, std::nullopt},
      {R"({"context_info":{"conflicts":{"id":"77"}}})", "77", std::nullopt},
      {R"({"context_info":{"conflicts":"77"}})", std::nullopt, std::nullopt},
      {R"({"code":"item_name_in_use"})", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(box_conflict_id(parsed(c.body)), c.id) << c.body;
    EXPECT_EQ(box_conflict_folder_id(parsed(c.body)), c.folder_id) << c.body;
  }
}

TEST(BoxRequests, UploadBodyCarriesAttributesThenTheFile) {
  EXPECT_EQ(box_upload_body("vornB", "123", "a.jpg", "BYTES"),
            "--vornB\r\n"
            "Content-Disposition: form-data; name=\"attributes\"\r\n"
            "\r\n"
            "{\"name\":\"a.jpg\",\"parent\":{\"id\":\"123\"}}\r\n"
            "--vornB\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n"
            "BYTES\r\n"
            "--vornB--\r\n");
  // An empty file still has its part and the closing line.
  EXPECT_TRUE(box_upload_body("vornB", "0", "e", "").ends_with("\r\n\r\n\r\n--vornB--\r\n"));
}

TEST(BoxRequests, FilenameParameterCannotBreakItsHeader) {
  // A double quote, a tab, a line break and a C1 control (U+0085, two bytes) each become one "_";
  // other characters, accented ones too, stay. The attributes carry the name unchanged.
  const std::string name = "say \"hi\"\tnow\r\n\xC2\x85 café.jpg";
  // The quote and tab after `hi` give two underscores. CR, LF and the two-byte U+0085 after `now`
  // give three, so CR and LF count separately.
  const std::string body = box_upload_body("vornB", "9", name, "x");
  EXPECT_NE(body.find("; filename=\"say _hi__now___ café.jpg\"\r\n"), std::string::npos) << body;
  // The C1 bytes sit in an ordinary literal because a raw string would keep `\xC2\x85` as
  // backslash text.
  EXPECT_NE(body.find(R"({"name":"say \"hi\"\tnow\r\n)"
                      "\xC2\x85"
                      R"( café.jpg","parent":{"id":"9"}})"),
            std::string::npos)
      << body;
}

}  // namespace
}  // namespace tarnwick
