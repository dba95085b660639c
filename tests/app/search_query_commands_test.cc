/*
 * Checks the commands that search photos and selects, and those that open or reveal a hit, against
 * rows the tests insert with plain SQL. The opener is a recording one, so a test reads back which
 * paths were asked for and no program starts. Hits from the two tables share one id space: a
 * positive id is a row of photos, a negative one a row of selects. The last fixture keeps the
 * database from opening and expects the start-up reason from these commands.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

#include "app/search_commands.h"
#include "testing/app_fixture.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class SearchQueryCommandsTest : public tarnwick::testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    search_ = std::get<std::shared_ptr<SearchState>>(state_->search);
    opener_ = std::dynamic_pointer_cast<platform::RecordingOpener>(state_->opener);
    // The cast gives null if the fixture installed another kind of opener. A fatal failure in
    // SetUp keeps the test body from running on that null pointer.
    ASSERT_TRUE(opener_);
  }

  // Runs SQL on the index's own connection. A failed ASSERT leaves only this helper: the calling
  // test goes on, already marked as failed.
  void exec(const std::string& sql) {
    auto r = search_->with_conn([&](db::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().text();
  }

  // The command's answer as text: the result's JSON, or "error: " and the sentence.
  std::string answer(const std::string& name, const std::string& payload) {
    // ASSERT needs a function that returns void, so a command that is not accepted is recorded
    // with EXPECT and turned into a text no test expects.
    auto r = call(name, payload);
    EXPECT_TRUE(r.accepted) << name;
    if (!r.accepted) return "not accepted";
    return r.answer ? r.answer->dump() : "error: " + r.answer.error();
  }

  std::shared_ptr<SearchState> search_;
  std::shared_ptr<platform::RecordingOpener> opener_;
};

TEST_F(SearchQueryCommandsTest, OpenAndRevealFindTheFileByTheHitsSign) {
  fs::create_directories(dir_ / "photos");
  fs::create_directories(dir_ / "work" / "Selects");
  // The space and the accented letter check that the path reaches the opener unchanged.
  const fs::path photo = dir_ / "photos" / "mariée 7.jpg";
  const fs::path select = dir_ / "work" / "Selects" / "IMG_7.JPG";
  std::ofstream(photo) << "jpeg";
  std::ofstream(select) << "jpeg";
  // Both tables get a row with id 7, so only the sign can tell them apart: 7 is the photo, -7 the
  // select.
  exec(fmt::format(R"sql(
    INSERT INTO folders (id, path, added_at) VALUES (1, '{}', 'now');
    INSERT INTO photos (id, folder_id, path, size, modified) VALUES (7, 1, '{}', 1, 1);
    INSERT INTO selects (id, job_id, file_id, job_name, path, size, modified) VALUES (7, 'job', 70, 'Job', '{}', 1, 1);
  )sql", (dir_ / "photos").string(), photo.string(), select.string()));

  EXPECT_EQ(answer("search_open", R"({"id":7})"), "null");
  EXPECT_EQ(answer("search_reveal", R"({"id":-7})"), "null");
  EXPECT_EQ(answer("search_reveal", R"({"id":7})"), "null");
  EXPECT_EQ(opener_->opened_files(), std::vector<std::string>{photo.string()});
  // In call order: -7 revealed the select first, then 7 the photo.
  EXPECT_EQ(opener_->revealed_files(), (std::vector<std::string>{select.string(), photo.string()}));

  const std::string gone = "error: That photo is no longer in the search index";
  // Zero belongs to neither table and -8 has no row. The lowest 64-bit id has no positive
  // counterpart in 64 bits, yet it must get the same plain answer.
  EXPECT_EQ(answer("search_open", R"({"id":0})"), gone);
  EXPECT_EQ(answer("search_reveal", R"({"id":-8})"), gone);
  EXPECT_EQ(answer("search_open", R"({"id":-9223372036854775808})"), gone);

  // The photo deleted after indexing: the row stays, the opener refuses.
  fs::remove(photo);
  EXPECT_EQ(answer("search_open", R"({"id":7})"), "error: Couldn't open the photo: No such file or directory");
  EXPECT_EQ(answer("search_reveal", R"({"id":7})"), "error: Couldn't show the photo in its folder: path doesn't exist");

  // Ids the argument reading refuses never reach the body.
  for (const char* payload : {R"({"id":"7"})", R"({"id":7.5})", R"({"id":9223372036854775808})", "{}"}) {
    // Text, a fraction, one more than the largest 64-bit integer, and no id. The command is
    // accepted by name, and its answer is the error.
    auto r = call("search_open", payload);
    ASSERT_TRUE(r.accepted);
    EXPECT_FALSE(r.answer) << payload;
  }
  // Still the one open from the start: neither the deleted photo nor the refused ids added to the
  // list.
  EXPECT_EQ(opener_->opened_files().size(), 1u);

  // A connection left broken by an earlier holder fails the lookup.
  (void)search_->with_conn([](db::Connection&) -> Result<void> { throw std::runtime_error("boom"); });
  // This comes last because the throw above leaves the index refusing later lookups.
  EXPECT_EQ(answer("search_reveal", R"({"id":-7})"), "error: search index mutex poisoned");
}

TEST_F(SearchQueryCommandsTest, QueriesAnswerArraysAndBlankOnesNeedNoModel) {
  // The ids are left to the database, which numbers the rows 1 and 2, so they come back as hits -1
  // and -2.
  exec(R"sql(
    INSERT INTO selects (job_id, file_id, job_name, path, size, modified, moment, why)
      VALUES ('job-a', 11, 'Smith wedding', '/w/a/Selects/IMG_11.JPG', 1, 1, 'first dance', NULL),
             ('job-b', 12, 'Jones wedding', '/w/b/Selects/IMG_12.JPG', 1, 1, 'first dance', NULL);
  )sql");
  // Spaces, nothing and a tab all count as blank. The empty array shows that blankness is checked
  // before the model, since a real query to search_photos fails without one.
  EXPECT_EQ(answer("search_photos", R"({"query":"  "})"), "[]");
  EXPECT_EQ(answer("search_selects", R"({"query":""})"), "[]");
  EXPECT_EQ(answer("search_job_selects", R"({"jobId":"job-a","query":"\t"})"), "[]");

  // No model is installed: the folder photo search says so, the selects search answers by words.
  EXPECT_EQ(answer("search_photos", R"({"query":"first dance"})"), "error: Download the search model first");
  // Both rows hold the words, so the job filter alone leaves one. This command answers file ids
  // (12), not hit records, and letter case does not matter.
  EXPECT_EQ(answer("search_job_selects", R"({"jobId":"job-b","query":"First Dance"})"), "[12]");
  EXPECT_EQ(answer("search_selects", R"({"query":"First Dance"})"),
            R"([{"id":-1,"path":"/w/a/Selects/IMG_11.JPG","name":"IMG_11.JPG","score":1.0,"thumb":null,)"
            R"("thumbVersion":null,"weak":false,"jobId":"job-a","jobName":"Smith wedding","moment":"first dance"},)"
            R"({"id":-2,"path":"/w/b/Selects/IMG_12.JPG","name":"IMG_12.JPG","score":1.0,"thumb":null,)"
            R"("thumbVersion":null,"weak":false,"jobId":"job-b","jobName":"Jones wedding","moment":"first dance"}])");
  EXPECT_FALSE(call("search_job_selects", R"({"query":"x"})").answer);  // jobId is required
}

class SearchQueryUnavailableTest : public tarnwick::testing::AppFixture {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    // A folder in its place: no damaged file, which would be set aside, but one SQLite cannot open.
    std::filesystem::create_directories(dir_ / "data" / "search.db");
    AppFixture::SetUp();
  }
};

TEST_F(SearchQueryUnavailableTest, EveryQueryCommandGivesTheStartUpReason) {
  // The blank query is here on purpose: it answers an empty array when the search works, but the
  // start-up reason comes first.
  const std::pair<std::string, std::string> calls[] = {
      {"search_photos", R"({"query":""})"},
      {"search_selects", R"({"query":"first dance"})"},
      {"search_job_selects", R"({"jobId":"job","query":"first dance"})"},
      {"search_open", R"({"id":1})"},
      {"search_reveal", R"({"id":-1})"},
  };
  for (const auto& [name, payload] : calls) {
    auto r = call(name, payload);
    ASSERT_TRUE(r.accepted) << name;
    ASSERT_FALSE(r.answer) << name;
    EXPECT_EQ(r.answer.error(), "Photo search is unavailable: unable to open database file") << name;
  }
}

}  // namespace
}  // namespace tarnwick
