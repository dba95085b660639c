/*
 * Checks the part arithmetic behind resuming an upload and two calls to the gallery service:
 * asking for fresh part addresses and changing an original's path. ScriptedService answers by
 * method and path and keeps the requests, so a test can compare both what was sent and what the
 * call left in the originals row.
 */
#include "originals/service_calls.h"

#include <gtest/gtest.h>

#include "gallery/scripted_service.h"
#include "testing/store_fixture.h"

namespace tarnwick::originals {
namespace {

using gallery::testing::Answer;
using gallery::testing::ScriptedService;

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(FirstMissingPart, StartsAtTheLowestPartWithoutAnEtag) {
  // The count rounds up: 10 MiB in parts of 4 MiB is two full parts and one of 2 MiB. Part size 0
  // gives 0 instead of a division by zero.
  EXPECT_EQ(part_count(10 * MiB, 4 * MiB), 3u);
  EXPECT_EQ(part_count(8 * MiB, 4 * MiB), 2u);
  EXPECT_EQ(part_count(10 * MiB, 0), 0u);
  struct Case {
    std::uint64_t size, part_size;
    std::vector<std::int64_t> stored;
    std::int64_t from;
  };
  // The lowest gap decides, not the number of stored parts: with 1 and 3 stored the answer is 2.
  // With all three stored it stays at the last part, 3, and with nothing to divide it is 1.
  const Case cases[] = {
      {10 * MiB, 4 * MiB, {}, 1},        {10 * MiB, 4 * MiB, {1}, 2}, {10 * MiB, 4 * MiB, {2}, 1},
      {10 * MiB, 4 * MiB, {1, 3}, 2},    {10 * MiB, 4 * MiB, {1, 2, 3}, 3},
      {10 * MiB, 0, {}, 1},              {0, 4 * MiB, {}, 1},
  };
  for (const auto& c : cases) {
    std::vector<db::UploadedPart> stored;
    for (auto n : c.stored) stored.push_back({n, "e"});
    EXPECT_EQ(first_missing_part(c.size, c.part_size, stored), c.from) << c.stored.size();
  }
}

class OriginalCalls : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_job("j");
    sql("INSERT INTO originals (job_id, key, file_id, rel_path, path, status, original_id, part_size) "
        "VALUES ('j', 'a.NEF', 1, 'a.NEF', 'old/a.NEF', 'uploading', 'o 1', 4194304)");
    access_ = {service_.address(), "tok", http::Client::build({}).value()};
  }
  std::string row() { return one("SELECT status, path, error, upgrade_url FROM originals"); }

  ScriptedService service_;
  gallery::GalleryAccess access_;
  const OriginalRef original_{"j", "g 1", "a.NEF"};
  // The spaces in "g 1" and "o 1" must arrive as "+", or the request would not match the scripted
  // path.
  const std::string parts_path_ = "/api/publish/galleries/g+1/originals/o+1/parts";
};

TEST_F(OriginalCalls, FreshAddressesComeBackAsSentFromTheFirstMissingPart) {
  sql("INSERT INTO original_parts VALUES ('j', 'a.NEF', 1, 'e1')");
  // Part 1 is stored, so the request asks from 2, yet the answer is passed on unfiltered. Callers
  // must skip stored parts themselves.
  service_.on("POST", parts_path_, {200, R"([{"n": 1, "url": "https://s/1"}, {"n": 3, "url": "https://s/3"}])"});
  auto parts = fetch_original_parts(*store_, access_, original_, "o 1", 10 * MiB, 4 * MiB);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].n, 1);  // already stored, and still handed back
  auto received = service_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, R"({"from":2})");
  EXPECT_EQ(received[0].authorization, "Bearer tok");

  // The list may also come wrapped in an object, and an empty list is a success.
  service_.on("POST", parts_path_, {200, R"({"parts": []})"});
  parts = fetch_original_parts(*store_, access_, original_, "o 1", 10 * MiB, 4 * MiB);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->empty());
  EXPECT_EQ(row(), "uploading|old/a.NEF|-|-");
}

TEST_F(OriginalCalls, FreshAddressRefusalsAreRecordedOnThisOriginalOnly) {
  struct Case {
    Answer answer;
    std::string row;
  };
  const std::string plan = service_.address() + "/studio/settings/plan";
  // An expired sign-in (401) or a busy service (503) leaves the row ready for another try. An
  // unreadable 200 or a 404 fails it, and a 402 holds it with the service's own message and the
  // plan page address.
  const Case cases[] = {
      {{401, R"({"message": "expired"})"}, "uploading|old/a.NEF|-|-"},
      {{503, R"({"message": "busy"})"}, "uploading|old/a.NEF|-|-"},
      {{200, R"({"parts": 3})"},
       "failed|old/a.NEF|Unexpected Plumeris response: data did not match any variant of untagged enum Parts|-"},
      {{404, ""}, "failed|old/a.NEF|This gallery isn't in your Plumeris studio.|-"},
      {{402, R"({"message": "Upgrade for RAW"})"}, "held|old/a.NEF|Upgrade for RAW|" + plan},
  };
  for (const auto& c : cases) {
    // Each case needs the row back at uploading, since the one before may have failed or held it.
    sql("UPDATE originals SET status = 'uploading', error = NULL, upgrade_url = NULL");
    service_.on("POST", parts_path_, c.answer);
    EXPECT_FALSE(fetch_original_parts(*store_, access_, original_, "o 1", 10 * MiB, 4 * MiB)) << c.answer.status;
    EXPECT_EQ(row(), c.row) << c.answer.status;
  }
}

TEST_F(OriginalCalls, APathChangeIsStoredOnlyWhenTheServiceTookIt) {
  const std::string path = "/api/publish/galleries/g+1/originals/o+1";
  // Without an original id there is nothing on the service to change, so no request goes out.
  update_original_path(*store_, access_, original_, "new/a.NEF", std::nullopt);
  EXPECT_TRUE(service_.received().empty());

  service_.on("PATCH", path, {503, ""});
  update_original_path(*store_, access_, original_, "new/a.NEF", "o 1");
  EXPECT_EQ(row(), "uploading|old/a.NEF|-|-");

  // Only the status counts here: a 200 stores the new path even though its body cannot be parsed.
  service_.on("PATCH", path, {200, "not json"});
  update_original_path(*store_, access_, original_, "new/a.NEF", "o 1");
  EXPECT_EQ(row(), "uploading|new/a.NEF|-|-");
  EXPECT_EQ(service_.received().back().body, R"({"path":"new/a.NEF"})");
  EXPECT_EQ(service_.received().back().authorization, "Bearer tok");

  // The error text in the body is recorded as it came, and the refused path is not stored: the row
  // keeps "new/a.NEF".
  service_.on("PATCH", path, {404, R"({"error": "original_gone"})"});
  update_original_path(*store_, access_, original_, "other/a.NEF", "o 1");
  EXPECT_EQ(row(), "failed|new/a.NEF|original_gone|-");
}

}  // namespace
}  // namespace tarnwick::originals
