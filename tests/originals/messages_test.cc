/*
 * Checks the JSON exchanged with the gallery service in both directions: reading start, parts,
 * complete and refusal answers, and building request addresses and bodies. Start answers go
 * through classify_original_answer, so their failures carry its full sentence, while the parts and
 * complete readers are called directly on parsed JSON and return their bare error. Several readers
 * accept two shapes or optional members, and the tests fix which one wins and what a wrong type
 * does.
 */
#include "originals/messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "originals/addresses.h"
#include "originals/answers.h"

namespace tarnwick::originals {
namespace {

using tarnwick::testing::kServer;

// What the start call makes of a 200 answer with this body, for an original of `size` bytes:
// "upload <id> <part size> <part count>", "no upload", or the failure's message.
std::string start_of(const std::string& body, std::uint64_t size = 10) {
  http::Response answer;
  answer.status = 200;
  answer.body = body;
  // The size goes into the reader itself, because whether a part size is acceptable depends on the
  // file it is for.
  auto start = classify_original_answer(kServer, http::Outcome(answer), start_answer(size));
  if (!start) return start.error().message;
  if (!start->upload) return "no upload";
  return fmt::format("upload {} {} {}", start->upload->upload_id, start->upload->part_size, start->upload->parts.size());
}

TEST(StartAnswer, ReadsUploadsAndRefusesWhatDoesNotFit) {
  const std::string original = R"("original": {"id": "o1", "status": "pending"})";
  struct Case {
    std::string upload;
    std::uint64_t size;
    std::string expected;
  };
  // The part size is held against the file size just where it is zero: refused for 10 bytes,
  // accepted for an empty file. The number of parts is not: 10 bytes in parts of 4 would take
  // three, yet answers listing one or none are read as they stand. An upload that is null and one
  // left out both mean there is nothing to upload.
  const Case cases[] = {
      {R"(, "upload": null)", 10, "no upload"},
      {"", 10, "no upload"},
      {R"(, "upload": {"uploadId": "u", "partSize": 4, "parts": [{"n": 1, "url": "https://s/1"}], "expiresAt": null})",
       10, "upload u 4 1"},
      {R"(, "upload": {"uploadId": "u", "partSize": 4, "parts": []})", 10, "upload u 4 0"},
      {R"(, "upload": {"uploadId": "u", "partSize": -1, "parts": []})", 10,
       "Unexpected Plumeris response: invalid value: integer `-1`, expected u64 at `partSize`"},
      {R"(, "upload": {"uploadId": "u", "partSize": 5.5, "parts": []})", 10,
       "Unexpected Plumeris response: invalid type: floating point `5.5`, expected u64 at `partSize`"},
      {R"(, "upload": {"uploadId": "u", "parts": []})", 10, "Unexpected Plumeris response: missing field `partSize` at `upload`"},
      // A file with bytes cannot go up in parts of no size: completing it with no parts would
      // archive an empty copy.
      {R"(, "upload": {"uploadId": "u", "partSize": 0, "parts": []})", 10,
       "Unexpected Plumeris response: part size 0 for a file of 10 bytes"},
      {R"(, "upload": {"uploadId": "u", "partSize": 0, "parts": []})", 0, "upload u 0 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_of("{" + original + c.upload + "}", c.size), c.expected) << c.upload;
  }
  // Valid JSON of the wrong shape names the missing field, while text that isn't JSON gets a
  // general sentence without the parser's detail.
  EXPECT_EQ(start_of(R"({"upload": null})"), "Unexpected Plumeris response: missing field `original`");
  EXPECT_EQ(start_of("not json"), "Plumeris sent an answer that could not be read; try again later.");
}

TEST(PartsAnswer, TakesTheWrappedThenTheBareShape) {
  // The parsed value is dereferenced unchecked, so the texts passed in must be valid JSON; what is
  // tested is their shape.
  auto parse = [](const std::string& text) { return read_parts_answer(*parse_json_strict(text)); };
  const std::string two = R"([{"n": 2, "url": "https://s/2"}, {"n": 1, "url": "https://s/1"}])";
  auto bare = parse(two);
  ASSERT_TRUE(bare) << bare.error();
  ASSERT_EQ(bare->size(), 2u);
  EXPECT_EQ((*bare)[0].n, 2);  // as sent: not sorted
  EXPECT_EQ((*bare)[1].url, "https://s/1");
  auto wrapped = parse(R"({"parts": )" + two + "}");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->size(), 2u);
  EXPECT_TRUE(parse(R"({"parts": []})")->empty());
  // Three ways to fit neither shape: an object without parts, a part without its url, and a part
  // number sent as a string. One bad element refuses the whole list.
  for (const std::string text : {R"({"other": []})", R"([{"n": 1}])", R"({"parts": [{"n": "1", "url": "u"}]})"}) {
    auto refused = parse(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), "data did not match any variant of untagged enum Parts");
  }
}

TEST(CompleteAnswer, BareAndWrappedGiveTheSameOriginal) {
  auto parse = [](const std::string& text) { return read_complete_answer(*parse_json_strict(text)); };
  auto bare = parse(R"({"id": "o7", "status": "complete"})");
  auto wrapped = parse(R"({"original": {"id": "o7", "status": "complete"}})");
  ASSERT_TRUE(bare);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(bare->id, wrapped->id);
  EXPECT_EQ(bare->status, wrapped->status);
  // Both shapes in one object: the wrapped one wins.
  EXPECT_EQ(parse(R"({"original": {"id": "in", "status": "s"}, "id": "out", "status": "s"})")->id, "in");
  // The id is a number, so the wrapped original can't be read, and there is no bare one beside it
  // to fall back on.
  auto refused = parse(R"({"original": {"id": 1}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "data did not match any variant of untagged enum Body");
}

TEST(Refusal, ReadsItsFourMembersOrNothing) {
  auto refusal_of = [](const std::string& body, bool broken = false) {
    http::Response answer;
    answer.status = 403;
    answer.body = body;
    if (broken) answer.body_error = "error decoding response body";
    return parse_refusal(answer);
  };
  Denied only = refusal_of(R"({"upgradeUrl": "/studio/x"})");
  EXPECT_EQ(only.upgrade_url, "/studio/x");
  EXPECT_FALSE(only.error || only.message || only.href);
  // A null member reads as absent, and one the reader doesn't know is ignored.
  Denied all = refusal_of(R"({"error": "e", "message": "m", "href": "h", "upgradeUrl": null, "extra": 1})");
  EXPECT_EQ(all.error, "e");
  EXPECT_EQ(all.message, "m");
  EXPECT_EQ(all.href, "h");
  EXPECT_FALSE(all.upgrade_url);
  // It is all or nothing: a message of the wrong type also discards the valid error next to it,
  // and a body error discards a body that would have parsed.
  for (auto [body, broken] : {std::pair{"plain text", false}, std::pair{R"(["error"])", false},
                              std::pair{R"({"error": "e", "message": 5})", false},
                              std::pair{R"({"error": "e"})", true}}) {
    Denied none = refusal_of(body, broken);
    EXPECT_FALSE(none.error || none.message || none.href || none.upgrade_url) << body;
  }
}

TEST(Requests, AddressesAndBodiesAsTheServiceReadsThem) {
  // Ids are encoded as in a form: a space becomes +, the slash becomes %2F so it can't split the
  // path, and ä becomes its two UTF-8 bytes. In the next line * - . _ stay as they are and ~
  // becomes %7E.
  EXPECT_EQ(start_address(kServer, "g 1/ä"), kServer + "/api/publish/galleries/g+1%2F%C3%A4/originals");
  EXPECT_EQ(parts_address(kServer, "g", "o*-._~"), kServer + "/api/publish/galleries/g/originals/o*-._%7E/parts");
  EXPECT_EQ(complete_address(kServer, "g", "o"), kServer + "/api/publish/galleries/g/originals/o/complete");
  EXPECT_EQ(original_address(kServer, "g", "o"), kServer + "/api/publish/galleries/g/originals/o");

  // The size is above 4294967295, so it would not survive a 32-bit field on its way into the body.
  StartRequest start{"job-1", std::string(64, 'a'), 5'000'000'000ULL, "Selects/DSC_1.NEF", db::OriginalsMode::Selects};
  auto body = parse_json_strict(start_body(start));
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["jobKey"], "job-1");
  EXPECT_EQ((*body)["size"].get<std::uint64_t>(), 5'000'000'000ULL);
  // The filename is the last component of the archive path, and the path is sent whole. Without a
  // folder, as in DSC_2.NEF below, the filename is the entire path.
  EXPECT_EQ((*body)["filename"], "DSC_1.NEF");
  EXPECT_EQ((*body)["path"], "Selects/DSC_1.NEF");
  EXPECT_EQ((*body)["layout"], "selects");
  start.archive_path = "DSC_2.NEF";
  start.layout = db::OriginalsMode::Off;
  body = parse_json_strict(start_body(start));
  EXPECT_EQ((*body)["filename"], "DSC_2.NEF");
  // The Off mode has no word of its own in the request and is sent as "full".
  EXPECT_EQ((*body)["layout"], "full");

  EXPECT_EQ(parts_body(3), R"({"from":3})");
  EXPECT_EQ(path_body("Others/a.NEF"), R"({"path":"Others/a.NEF"})");
  // An etag's own quotes belong to its value, so they are escaped and sent back; an etag without
  // quotes gets none added.
  EXPECT_EQ(complete_body({{1, "\"e1\""}, {2, "e2"}}), R"({"parts":[{"n":1,"etag":"\"e1\""},{"n":2,"etag":"e2"}]})");
  EXPECT_EQ(complete_body({}), R"({"parts":[]})");
}

}  // namespace
}  // namespace tarnwick::originals
