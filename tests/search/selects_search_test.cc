/*
 * Checks how a typed query finds culled photos: the query is cut into words, a select is scored by
 * its words and its vector together, and the hits come back ranked. The first tests call the
 * splitter and the scorer directly; the fixture tests run the whole search over five rows in a
 * temporary database. The embedder is passed in as a function, so a test can refuse a vector or
 * hand back a chosen one without loading a model. A hit carries the negated row id, so row 3
 * appears as -3, while a search within one job answers with file ids.
 */
#include "search/selects_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "search/index_store.h"
#include "testing/numbers.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

using testing::TempDir;

using testing::kNaN;

TEST(QueryWords, UnicodeLowerCaseNumbersAndSeparators) {
  using Words = std::vector<std::string>;
  // A word of one letter is dropped, and so are filler words such as "the", "on" and "of", but a
  // lone number character such as "½" stays. Repeats are kept in order, so "dance dance" gives two
  // words. An empty list is a valid result and means that the query has no word to match.
  const std::pair<std::string, Words> cases[] = {
      {"First Dance", {"first", "dance"}},
      {"Straße ÉTÉ", {"straße", "été"}},
      {"ΟΔΟΣ", {"οδος"}},  // the final sigma of full lower-casing
      {"mother's-day", {"mother", "day"}},  // the lone "s" is too short
      {"cake 2024, table 7b ½ Ⅻ", {"cake", "2024", "table", "7b", "½", "ⅻ"}},
      {"rings on the table", {"rings", "table"}},
      {"the a of", {}},
      {"a b c", {}},
      {"dance dance", {"dance", "dance"}},
      {"bride_groom", {"bride", "groom"}},
      {"   ", {}},
  };
  for (const auto& [query, words] : cases) EXPECT_EQ(query_words(query), words) << query;
}

TEST(ScoreSelect, WordsRaiseTheScoreOnlyWhenEveryOneMatches) {
  SelectRow row;
  // The words to match come from both fields, so "couple" is found although it stands in `why`
  // alone.
  row.moment = "First Dance";
  row.why = "The couple's first dance, everyone dancing around them.";
  struct Case {
    std::string query;
    float score;
  };
  const Case cases[] = {
      {"first dance", 1.0f},
      {"DANCE first", 1.0f},
      {"danc", 1.0f},         // begins "dance" and "dancing"
      {"dancin", 1.0f},
      {"dances", 0.0f},       // longer than every word it could be
      {"cou", 0.0f},          // too short to stand for "couple"
      {"couple", 1.0f},       // the apostrophe separates "couple" from "s"
      {"first cake", 0.0f},   // one word missing is no match
      {"the a of", 0.0f},     // no words left: the vector alone
  };
  // The null vector leaves the words alone to decide, so the score is exactly 1.0 or 0.0 and can
  // be compared without a tolerance.
  for (const auto& c : cases) {
    EXPECT_EQ(score_select(row, nullptr, query_words(c.query)), c.score) << c.query;
  }

  // Three letters are too few for a beginning: "danc" above stands for "dance", but "bri" does not
  // stand for "bride".
  SelectRow bride;
  bride.why = "bride";
  EXPECT_EQ(score_select(bride, nullptr, query_words("bri")), 0.0f);
  EXPECT_EQ(score_select(bride, nullptr, query_words("bride")), 1.0f);
  SelectRow nothing;  // no moment, no reason
  EXPECT_EQ(score_select(nothing, nullptr, query_words("bride")), 0.0f);
}

TEST(ScoreSelect, VectorScoresAndHowWordsCombineWithThem) {
  SelectRow row;
  row.moment = "rings";
  row.embedding = {0.6f, 0.8f};
  const std::vector<float> query = {1.0f, 0.0f};
  const std::vector<float> longer = {1.0f, 0.0f, 0.0f};
  const auto none = query_words("the");
  const auto rings = query_words("rings");
  // The vector score is the dot product, here 1.0 * 0.6 + 0.0 * 0.8 = 0.6. When the words match
  // too, the larger score counts, so "rings" lifts the same row to 1.0.
  EXPECT_EQ(score_select(row, &query, none), 0.6f);
  EXPECT_EQ(score_select(row, &longer, none), 0.0f);  // another length: no vector score
  EXPECT_EQ(score_select(row, &query, rings), 1.0f);
  row.embedding = {2.0f, 0.0f};
  EXPECT_EQ(score_select(row, &query, rings), 2.0f);  // above the keyword score it stands
  row.embedding = {kNaN, 0.0f};
  EXPECT_EQ(score_select(row, &query, rings), 1.0f);  // a NaN gives way
  // Without a word match the NaN itself is the score, so a caller of score_select has to expect
  // one.
  EXPECT_TRUE(std::isnan(score_select(row, &query, none)));
}

class SelectsSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_search_db({}, dir_.path(), dir_ / "cache");
    ASSERT_TRUE(opened) << opened.error().text();
    search_ = *opened;
    // Ids 1 to 5; two jobs, the same file id 11 in both.
    exec(R"sql(
      INSERT INTO selects (job_id, file_id, job_name, path, size, modified, moment, why)
        VALUES ('job-a', 11, 'Smith wedding', '/w/a/Selects/IMG_11.JPG', 1, 1, 'first dance', 'Couple sways'),
               ('job-a', 12, 'Smith wedding', '/w/a/Selects/IMG_12.JPG', 1, 1, NULL, 'Guests dancing after the first toast'),
               ('job-b', 11, 'Jones wedding', '/w/b/Selects/IMG_11.JPG', 1, 1, 'ceremony', 'The bride walks in'),
               ('job-b', 13, 'Jones wedding', '/w/b/Selects/IMG_13.JPG', 1, 1, 'first dance', NULL),
               ('job-b', 14, 'Jones wedding', '/w/b/Selects/IMG_14.JPG', 1, 1, NULL, NULL);
    )sql");
  }

  void exec(std::string_view sql) {
    auto r = search_->with_conn([&](db::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().text();
  }

  // An embedder that fails as it does without a model: the search has to go on with the words
  // instead of passing this error on.
  static Result<std::vector<float>> no_model(std::string_view) {
    return fail(AppError::msg("Download the search model first"));
  }

  // The returned function counts its calls in embedded_ through `this`, so it must not outlive the
  // fixture. It ignores the query text and gives the same vector at each call.
  QueryEmbedder answers(std::vector<float> vector) {
    return [this, vector](std::string_view) -> Result<std::vector<float>> {
      ++embedded_;
      return vector;
    };
  }

  // A failed search is recorded as a test failure before the empty list is returned, so a test
  // that expects no hits cannot pass on an error.
  std::vector<std::int64_t> hit_ids(std::string_view query, const QueryEmbedder& embed) {
    auto hits = search_select_hits(*search_, query, embed);
    EXPECT_TRUE(hits) << hits.error().text();
    std::vector<std::int64_t> ids;
    if (hits) {
      for (const auto& h : *hits) ids.push_back(h.id);
    }
    return ids;
  }

  TempDir dir_;
  std::shared_ptr<SearchState> search_;
  int embedded_ = 0;
};

TEST_F(SelectsSearch, WithoutAModelTheWordsAloneFindSelectsInIdOrder) {
  // Row 2 has "first" and "dancing" but is no hit, because "dance" is not the beginning of
  // "dancing". The shorter "danc" below begins both words and so finds it as well.
  auto hits = search_select_hits(*search_, "First Dance", no_model);
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_EQ(serialize_search_hit(*hits),
            R"([{"id":-1,"path":"/w/a/Selects/IMG_11.JPG","name":"IMG_11.JPG","score":1.0,"thumb":null,)"
            R"("thumbVersion":null,"weak":false,"jobId":"job-a","jobName":"Smith wedding","moment":"first dance"},)"
            R"({"id":-4,"path":"/w/b/Selects/IMG_13.JPG","name":"IMG_13.JPG","score":1.0,"thumb":null,)"
            R"("thumbVersion":null,"weak":false,"jobId":"job-b","jobName":"Jones wedding","moment":"first dance"}])");

  EXPECT_EQ(hit_ids("danc", no_model), (std::vector<std::int64_t>{-1, -2, -4}));
  EXPECT_EQ(hit_ids("bri", no_model), std::vector<std::int64_t>{});
  EXPECT_EQ(hit_ids("dances", no_model), std::vector<std::int64_t>{});
  EXPECT_EQ(hit_ids("the a of", no_model), std::vector<std::int64_t>{});
}

TEST_F(SelectsSearch, AWordMatchRanksAboveEveryVectorBelowOne) {
  // Gives the encoded vector as hex digits for an SQL blob literal, x'...'.
  auto blob = [](std::vector<float> v) {
    std::string hex;
    for (auto b : encode_embedding(v)) hex += fmt::format("{:02x}", b);
    return hex;
  };
  exec(fmt::format("UPDATE selects SET embedding = x'{}', model = 'embeddinggemma-2-q4@daa72c5' WHERE id = 5",
                   blob({0.96f, 0.28f})));
  exec(fmt::format("UPDATE selects SET embedding = x'{}', model = 'embeddinggemma-2-q4@daa72c5' WHERE id = 3",
                   blob({0.6f, 0.8f})));
  // A vector of another model is not read: this select scores by its words only.
  exec(fmt::format("UPDATE selects SET embedding = x'{}', model = 'embeddinggemma-2-q4@0000000' WHERE id = 2",
                   blob({1.0f, 0.0f})));

  // The ceremony select's words lift its 0.6 to 1.0, above the 0.96 of the closest vector.
  EXPECT_EQ(hit_ids("ceremony", answers({1.0f, 0.0f})), (std::vector<std::int64_t>{-3, -5}));
  // No select has the word "cake" or "table", so the vectors alone rank the hits. Rows 1 and 4
  // have neither a vector nor a matching word and are left out.
  auto hits = search_select_hits(*search_, "cake table", answers({1.0f, 0.0f}));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);  // 0.96 and 0.6; the other-model vector counts as none
  EXPECT_EQ((*hits)[0].id, -5);
  EXPECT_FALSE((*hits)[0].weak);
  EXPECT_FALSE((*hits)[0].moment);  // no moment, so no key; the job is always there
  EXPECT_EQ((*hits)[0].job_id, "job-b");
  EXPECT_EQ((*hits)[1].id, -3);
}

TEST_F(SelectsSearch, OneJobsSelectsGiveTheirFileIds) {
  auto files = search_job_select_files(*search_, "job-b", "first dance", no_model);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(*files, std::vector<std::int64_t>{13});  // the file id, never the selects id 4

  auto both = search_job_select_files(*search_, "job-a", "danc", no_model);
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::vector<std::int64_t>{11, 12}));  // job-b's file 11 (also "dance") is not here

  // The job id is compared exactly, so another case or a trailing space is another job. An unknown
  // job gives an empty list, not an error.
  for (std::string_view job : {"job-c", "", "JOB-A", "job-a "}) {
    auto unknown = search_job_select_files(*search_, job, "first dance", no_model);
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->empty()) << job;
  }
}

// The exception thrown inside with_conn makes later uses of the connection fail. A blank query,
// the wide space U+3000 included, must still succeed, which shows that it is answered before the
// database or the embedder is touched.
TEST_F(SelectsSearch, ABlankQueryNeedsNothingAndFailuresOfTheDatabaseAreTheAnswer) {
  (void)search_->with_conn([](db::Connection&) -> Result<void> { throw std::runtime_error("boom"); });
  auto blank = search_select_hits(*search_, " \u3000", answers({1.0f}));
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  auto blank_job = search_job_select_files(*search_, "job-a", "", answers({1.0f}));
  ASSERT_TRUE(blank_job);
  EXPECT_TRUE(blank_job->empty());
  EXPECT_EQ(embedded_, 0);

  // A failing embedder only costs the vector scores, but a failing database is returned as the
  // error, so that a broken index is not taken for a search without hits.
  auto broken = search_select_hits(*search_, "first dance", no_model);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "search index mutex poisoned");
}

}  // namespace
}  // namespace tarnwick
