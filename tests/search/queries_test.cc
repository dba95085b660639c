#include "search/queries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "search/catalogue.h"
#include "search/index_store.h"
#include "search/status.h"
#include "testing/numbers.h"
#include "testing/temp_dir.h"
#include "util/cpu.h"
#include "util/pool.h"
#include "util/text.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::kNaN;

// A window is a lowest score and a largest count, chosen from the best score alone: from 0.5 up it
// is the strong one, otherwise the weak one. Hits are then the leading scores that reach the
// floor, up to the count.
TEST(HitLimits, TheWindowFollowsTheBestScore) {
  struct Case {
    std::string name;
    std::vector<float> scores;  // sorted best first
    HitWindow window;
    std::size_t hits;
  };
  std::vector<float> seventy_strong(70);
  // The last score is 0.62 - 0.069 = 0.551, so all 70 pass the floor of 0.5 and only the count of
  // 60 cuts the list.
  for (std::size_t i = 0; i < seventy_strong.size(); ++i) seventy_strong[i] = 0.62f - 0.001f * static_cast<float>(i);
  std::vector<float> close_neighbours;
  // The scores run from 0.49 down to 0.395, all above the weak floor of 0.35, so here the count of
  // 12 does the cutting.
  for (int i = 0; i < 20; ++i) close_neighbours.push_back(0.49f - 0.005f * static_cast<float>(i));
  const HitWindow strong{0.5f, 60};
  const HitWindow weak{0.35f, 12};
  // The cases just under a bound (0.4999, 0.3499) pin both floors as inclusive. With 0.55 as the
  // best score, 0.49 is dropped although the weak window would have kept it. A NaN in front ends
  // the run at once, so the 0.9 behind it is not a hit.
  const Case cases[] = {
      {"70 at or above 0.5", seventy_strong, strong, 60},
      {"best 0.49", close_neighbours, weak, 12},
      {"best 0.3", {0.3f, 0.2f}, weak, 0},
      {"nothing indexed", {}, weak, 0},
      {"the run stops at the floor", {0.55f, 0.51f, 0.49f, 0.48f}, strong, 2},
      {"exactly 0.5 is strong", {0.5f, 0.5f, 0.4999f}, strong, 2},
      {"exactly 0.35 is in the weak window", {0.4f, 0.35f, 0.3499f}, weak, 2},
      {"a NaN best takes the weak window", {kNaN, 0.9f}, weak, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hit_limits(c.scores), c.window) << c.name;
    const std::size_t hits = hits_in_window(c.scores);
    EXPECT_EQ(hits, c.hits) << c.name;
    // Checks the scores themselves as well as the count, which a wrong floor could match by
    // chance.
    for (std::size_t i = 0; i < hits; ++i) EXPECT_GE(c.scores[i], c.window.floor) << c.name;
  }
}

TEST(RankOrder, HigherFirstThenByIdWithNaNLast) {
  struct Scored {
    float score;
    std::int64_t id;
  };
  // Holds pairs of equal scores with the larger id first, so that input order cannot pass for the
  // tie rule.
  std::vector<Scored> scored = {{0.4f, 9}, {kNaN, 2}, {0.9f, 5}, {0.4f, 3}, {kNaN, 1},
                                {-0.0f, 8}, {0.0f, 4}, {0.9f, 7}, {-1.0f, 6}};
  // Many NaNs among numbers: with a `<` on scores alone this is no strict weak order at all.
  for (std::int64_t id = 100; id < 400; ++id) scored.push_back({id % 3 == 0 ? kNaN : 0.4f, id});
  // A fixed seed makes a failure repeatable, and shuffling keeps the sort from being handed a
  // nearly ordered list.
  std::mt19937 shuffle(7);
  std::shuffle(scored.begin(), scored.end(), shuffle);
  std::sort(scored.begin(), scored.end(),
            [](const Scored& a, const Scored& b) { return ranks_before(a.score, a.id, b.score, b.id); });

  // The two 0.9 scores come first as 5 and 7, then the 0.4 scores as 3 and 9, followed by the ids
  // from 100 up that are not multiples of three and also score 0.4.
  std::vector<std::int64_t> expected = {5, 7, 3, 9};
  for (std::int64_t id = 100; id < 400; ++id) {
    if (id % 3 != 0) expected.push_back(id);
  }
  for (std::int64_t id : {4, 8, 6, 1, 2}) expected.push_back(id);  // 0 and -0 are equal
  // The NaN rows from 100 up follow ids 1 and 2, because NaNs are ordered among themselves by id
  // as well.
  for (std::int64_t id = 100; id < 400; ++id) {
    if (id % 3 == 0) expected.push_back(id);
  }
  std::vector<std::int64_t> order;
  for (const auto& s : scored) order.push_back(s.id);
  EXPECT_EQ(order, expected);
}

TEST(RankPhotoVectors, ScoresAreTheInOrderSumsAndTheLeadersThoseOfAFullSort) {
  // The sum covers only the positions both vectors have: 1*4 + 2*5 = 14, and the 3 has no partner.
  EXPECT_EQ(dot_in_order(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5}), 14.0f);
  EXPECT_EQ(dot_in_order(std::vector<float>{}, std::vector<float>{4, 5}), 0.0f);
  // Summed from the first value on, in single precision: 1e8 swallows the 1 before -1e8 comes.
  EXPECT_EQ(dot_in_order(std::vector<float>{1e8f, 1, -1e8f}, std::vector<float>{1, 1, 1}), 0.0f);

  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-0.1f, 0.1f);
  // A length that is no multiple of four or eight, so that vectors scored side by side end on
  // a partial step.
  std::vector<float> query(19);
  for (auto& q : query) q = value(random);
  std::vector<PhotoVector> vectors;
  for (std::int64_t id = 1; id <= 203; ++id) {
    // Mostly full vectors, a few longer ones, some short or empty ones scattered among them,
    // and a few exact copies so that ties must fall back to the id.
    std::size_t length = id % 17 == 0 ? 5 : id % 29 == 0 ? 0 : id % 13 == 0 ? 24 : 19;
    PhotoVector v{id, std::vector<float>(length), fmt::format("/p/{}.jpg", id)};
    for (auto& x : v.values) x = value(random);
    // Index 5 is the row with id 6, which has the full 19 values. The first copy is made at id 10,
    // when nine rows exist, so the index is valid. The copy also replaces the length chosen above:
    // id 170 would have had 5 values and ends with 19.
    if (id % 10 == 0) v.values = vectors[5].values;
    vectors.push_back(std::move(v));
  }

  std::vector<RankedPhoto> reference;
  // The reference takes the slow way, one plain sum per row and a sort of everything, so it shares
  // only the sum and the ordering rule with the code under test.
  for (std::size_t i = 0; i < vectors.size(); ++i) reference.push_back({dot_in_order(query, vectors[i].values), i});
  std::sort(reference.begin(), reference.end(), [&](const RankedPhoto& a, const RankedPhoto& b) {
    return ranks_before(a.score, vectors[a.index].id, b.score, vectors[b.index].id);
  });

  // Keeping none, a part, and more than there are: with 203 rows, asking for 500 must give 203 and
  // not fail.
  for (std::size_t keep : {std::size_t{0}, std::size_t{60}, std::size_t{500}}) {
    auto ranked = rank_photo_vectors(query, vectors, keep);
    ASSERT_EQ(ranked.size(), std::min(keep, vectors.size()));
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      EXPECT_EQ(ranked[i].index, reference[i].index) << "rank " << i;
      // Comparing the bits is stricter than comparing the values: a sum taken in another order may
      // differ in the last digit, and 0 and -0 would pass as equal.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(ranked[i].score), std::bit_cast<std::uint32_t>(reference[i].score));
    }
  }
}

// However many threads score, and whichever of them takes which tiles, the same leaders come
// in the same order: here the window's edge falls among 80 equal best scores spread over every
// share of the work, and only ids (out of row order) tell them apart.
TEST(RankPhotoVectors, SharedOutOverThreadsTheLeadersAreTheSame) {
  if (usable_processors() < 2) GTEST_SKIP() << "one processor: the scoring has no thread to share with";
  constexpr std::size_t kRows = 40'000;
  constexpr std::size_t kWidth = 64;
  std::mt19937 random(23);
  std::uniform_real_distribution<float> small(-0.01f, 0.01f);
  std::vector<float> query(kWidth);
  // Query values lie between 0.09 and 0.11, all positive, so a row of equal positive values scores
  // far above the random rows.
  for (auto& q : query) q = small(random) + 0.1f;
  std::vector<std::int64_t> ids(kRows);
  for (std::size_t i = 0; i < kRows; ++i) ids[i] = static_cast<std::int64_t>(i + 1);
  // Row position and id must disagree, or a ranking that broke ties by position would pass
  // unnoticed.
  std::shuffle(ids.begin(), ids.end(), random);
  std::vector<PhotoVector> vectors;
  for (std::size_t i = 0; i < kRows; ++i) {
    std::vector<float> v(kWidth);
    // One row in 500 gets 0.12 throughout, which makes 40000 / 500 = 80 rows with the very same
    // score, near 64 * 0.1 * 0.12 = 0.77. The other rows stay below about 0.07, so the leaders are
    // all drawn from these 80.
    for (auto& x : v) x = i % 500 == 7 ? 0.12f : small(random);
    vectors.push_back({ids[i], std::move(v), fmt::format("/p/{}.jpg", ids[i])});
  }
  std::vector<RankedPhoto> reference;
  for (std::size_t i = 0; i < kRows; ++i) reference.push_back({dot_in_order(query, vectors[i].values), i});
  std::sort(reference.begin(), reference.end(), [&](const RankedPhoto& a, const RankedPhoto& b) {
    return ranks_before(a.score, vectors[a.index].id, b.score, vectors[b.index].id);
  });
  reference.resize(kStrongWindowHits);
  // Guards the setup: if the window ever grew past the 80 tied rows, the test would no longer
  // check ties at its edge, and this stops it.
  ASSERT_EQ(reference.front().score, reference.back().score);  // the edge falls among ties

  const PhotoMatrix photos(vectors);
  ThreadPool commands("commands", 3);
  // The first pass has no pool and scores on the calling thread alone. The pool is then used three
  // times, since the sharing of work can fall out differently from run to run. The cast gives the
  // list a single element type, which a bare nullptr would prevent.
  for (ThreadPool* helpers : {static_cast<ThreadPool*>(nullptr), &commands, &commands, &commands}) {
    const auto ranked = rank_photo_vectors(query, photos, kStrongWindowHits, helpers);
    ASSERT_EQ(ranked.size(), reference.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      EXPECT_EQ(ranked[i].index, reference[i].index) << "rank " << i << (helpers ? " with helpers" : " alone");
      EXPECT_EQ(std::bit_cast<std::uint32_t>(ranked[i].score), std::bit_cast<std::uint32_t>(reference[i].score));
    }
  }
}

TEST(HitName, TheFinalComponentOrTheWholePath) {
  // A trailing slash or a final dot is passed over, so both folder paths give "folder". The root
  // and a path ending in two dots have no final name to give, so the whole path is returned.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ann/Wedding/IMG_0001.JPG", "IMG_0001.JPG"},
      {"/home/ann/Été/mariée 1.jpg", "mariée 1.jpg"},
      {"IMG_2.CR3", "IMG_2.CR3"},
      {"/home/ann/folder/", "folder"},
      {"/home/ann/folder/.", "folder"},
      {"/", "/"},
      {"/home/..", "/home/.."},
      {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(hit_name(path), name) << path;
}

TEST(ScoreJson, ShortestDecimalOfTheSingleValue) {
  // The text is the shortest that names the single, not the double it widens to: a third gives
  // 0.33333334 and not 0.3333333432674408. A single cannot hold 16777217, which is 2^24 + 1, so it
  // has become 16777216 before it is written. JSON has no NaN or infinity, hence null.
  const std::pair<float, std::string> cases[] = {
      {0.62f, "0.62"},       {1.0f, "1.0"},   {0.1f, "0.1"},  {1.0f / 3.0f, "0.33333334"},
      {-0.25f, "-0.25"},     {-0.0f, "-0.0"}, {0.5f, "0.5"},  {16777217.0f, "16777216.0"},
      {kNaN, "null"},        {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [score, text] : cases) EXPECT_EQ(score_json(score).dump(), text) << text;

  // Whatever the value, the text reads back as the same single. (The JSON writer's own shortest
  // form of a double, Grisu2, is a few digits longer for about one value in a thousand; those
  // still read back the same.)
  std::mt19937 random(3);
  // Random bit patterns, rather than random values, reach every size of number, from the tiniest
  // to the largest and of both signs.
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    const float f = std::bit_cast<float>(bits(random));
    // Patterns for NaN and infinity are written as null, which would not read back as a number.
    if (!std::isfinite(f)) continue;
    const std::string text = score_json(f).dump();
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
  }
}

TEST(SearchHitJson, KeysInOrderNullThumbnailsAndNoSelectsKeysForPhotos) {
  // The four hits cover a photo with everything, a photo without a thumbnail, a select with a
  // moment, and a select with neither a moment nor a usable score.
  const std::vector<SearchHit> hits = {
      {12, "/p/a \"b\".jpg", "a \"b\".jpg", 0.62f, "/c/search-thumbs/12.jpg", "1733900000123", false, {}, {}, {}},
      {3, "/p/c.jpg", "c.jpg", 0.4f, {}, {}, true, {}, {}, {}},
      {-4, "/w/Selects/d.jpg", "d.jpg", 1.0f, {}, {}, false, "job-1", "Smith wedding", "first dance"},
      {-5, "/w/Selects/e.jpg", "e.jpg", kNaN, {}, {}, true, "job-1", "Smith wedding", {}},
  };
  // The whole text is compared, so key order counts. A missing thumbnail is written as null, while
  // the job and moment keys are left out altogether when they have no value: the last hit has a
  // job but no moment key.
  EXPECT_EQ(serialize_search_hit(hits),
            R"([{"id":12,"path":"/p/a \"b\".jpg","name":"a \"b\".jpg","score":0.62,"thumb":"/c/search-thumbs/12.jpg",)"
            R"("thumbVersion":"1733900000123","weak":false},)"
            R"({"id":3,"path":"/p/c.jpg","name":"c.jpg","score":0.4,"thumb":null,"thumbVersion":null,"weak":true},)"
            R"({"id":-4,"path":"/w/Selects/d.jpg","name":"d.jpg","score":1.0,"thumb":null,"thumbVersion":null,)"
            R"("weak":false,"jobId":"job-1","jobName":"Smith wedding","moment":"first dance"},)"
            R"({"id":-5,"path":"/w/Selects/e.jpg","name":"e.jpg","score":null,"thumb":null,"thumbVersion":null,)"
            R"("weak":true,"jobId":"job-1","jobName":"Smith wedding"}])");
  EXPECT_EQ(serialize_search_hit({}), "[]");
}

TEST(HitThumbnail, PathAndWriteTimeInMillisecondsOrNulls) {
  TempDir dir;
  // The temporary stream is closed at the end of this statement. Were it still open, a later flush
  // would overwrite the write time set below.
  std::ofstream(dir / "7.jpg") << "jpeg";
  // The first entry leaves the access time alone, the second sets the write time. 1733900000 s and
  // 123456789 ns become 1733900000123 ms, the rest of the nanoseconds being cut off.
  timespec times[2] = {{0, UTIME_OMIT}, {1733900000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "7.jpg").c_str(), times, 0), 0);
  auto found = hit_thumbnail(dir.path(), "7.jpg");
  EXPECT_EQ(found.thumb, (dir / "7.jpg").string());
  EXPECT_EQ(found.version, "1733900000123");

  std::ofstream(dir / "select-2.jpg") << "jpeg";
  // Ten seconds before 1970 would be a negative version. The thumbnail is still offered, only
  // without a version.
  timespec before_1970[2] = {{0, UTIME_OMIT}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "select-2.jpg").c_str(), before_1970, 0), 0);
  auto old = hit_thumbnail(dir.path(), "select-2.jpg");
  EXPECT_EQ(old.thumb, (dir / "select-2.jpg").string());
  EXPECT_EQ(old.version, std::nullopt);

  auto missing = hit_thumbnail(dir.path(), "8.jpg");
  EXPECT_EQ(missing.thumb, std::nullopt);
  EXPECT_EQ(missing.version, std::nullopt);
}

// Queries are trimmed in the Unicode sense before anything else.
TEST(TrimQuery, UnicodeWhiteSpaceAtBothEnds) {
  // The no-break space and the ideographic space go along with the ASCII ones, while the space
  // between the two words stays.
  EXPECT_EQ(trim_unicode(" \t\u00a0first dance\u3000\n"), "first dance");
  EXPECT_EQ(trim_unicode("\u2028 \u2029"), "");
  // Letters of several bytes at both ends must survive whole, which trimming byte by byte could
  // spoil.
  EXPECT_EQ(trim_unicode("été"), "été");
  EXPECT_EQ(trim_unicode(""), "");
}

// A search index with photos whose vectors the test chooses, and a query embedder that answers
// fixed vectors.
class PhotoQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first argument, the ONNX Runtime library, is left empty: these tests hand in their own
    // embedder, so nothing needs to load it.
    auto opened = open_search_db({}, dir_.path(), dir_ / "cache");
    ASSERT_TRUE(opened) << opened.error().text();
    search_ = *opened;
    ASSERT_TRUE(add_search_folder(*search_, "/p"));
  }

  // Adds only a row; no image file is written. Without a vector the row stays as one still waiting
  // to be indexed.
  std::int64_t add_photo(std::string path, std::optional<std::vector<float>> vector = std::nullopt) {
    std::int64_t id = 0;
    auto r = search_->with_conn([&](db::Connection& c) -> Result<void> {
      if (auto ins = c.run("INSERT INTO photos (folder_id, path, size, modified) VALUES (1, ?, 1, 1)", path); !ins)
        return ins;
      id = c.last_insert_rowid();
      return {};
    });
    EXPECT_TRUE(r) << r.error().text();
    if (vector) {
      EXPECT_TRUE(store_photo_embedding(*search_, id, *vector));
    }
    return id;
  }

  void exec(std::string_view sql) {
    auto r = search_->with_conn([&](db::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().text();
  }

  // The returned function holds its own copy of the vector but points back to the fixture, where
  // it notes each query it receives. Tests read that list to see what reached the embedder, and
  // whether anything did.
  QueryEmbedder answers(std::vector<float> vector) {
    return [this, vector](std::string_view query) -> Result<std::vector<float>> {
      queries_.emplace_back(query);
      return vector;
    };
  }

  static std::vector<std::int64_t> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::int64_t> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<SearchState> search_;
  std::vector<std::string> queries_;
};

TEST_F(PhotoQueries, BestFirstTiesByIdOnlyCurrentVectorsWithThumbnails) {
  // Against the query (1, 0, 0) this scores 0 and falls below the floor, the twins score 1 each,
  // and the close photo 0.6.
  const auto sideways = add_photo("/p/sideways.jpg", std::vector<float>{0, 1, 0});
  const auto first_twin = add_photo("/p/twin-a.jpg", std::vector<float>{1, 0, 0});
  const auto close = add_photo("/p/close.jpg", std::vector<float>{0.6f, 0.8f, 0});
  const auto second_twin = add_photo("/p/twin-b.jpg", std::vector<float>{1, 0, 0});
  const auto older_model = add_photo("/p/older.jpg", std::vector<float>{1, 0, 0});
  // The vector would score 1, so only the model name on the row can keep this photo out of the
  // hits.
  exec(fmt::format("UPDATE photos SET model = 'embeddinggemma-2-q4@0000000' WHERE id = {}", older_model));
  add_photo("/p/waiting.jpg");
  fs::create_directories(search_->thumbs_dir);
  std::ofstream(search_->thumbs_dir / fmt::format("{}.jpg", second_twin)) << "jpeg";
  // Five million nanoseconds are 5 ms, which must appear as 005 at the end of the version, with
  // its zeros.
  timespec times[2] = {{0, UTIME_OMIT}, {1733900000, 5'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (search_->thumbs_dir / fmt::format("{}.jpg", second_twin)).c_str(), times, 0), 0);

  auto hits = query_photos(*search_, "  the couple  ", answers({1, 0, 0}));
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_EQ(queries_, std::vector<std::string>{"the couple"});  // trimmed before it is embedded
  // The best score of 1 opens the strong window, which 0.6 still reaches. The twins tie and come
  // in id order.
  EXPECT_EQ(ids(*hits), (std::vector<std::int64_t>{first_twin, second_twin, close}));
  (void)sideways;
  const std::string thumb = (search_->thumbs_dir / fmt::format("{}.jpg", second_twin)).string();
  // Braces are doubled because the text is a format string, in which a single pair marks a place
  // to fill.
  EXPECT_EQ(serialize_search_hit(*hits),
            fmt::format(R"([{{"id":{},"path":"/p/twin-a.jpg","name":"twin-a.jpg","score":1.0,"thumb":null,)"
                        R"("thumbVersion":null,"weak":false}},)"
                        R"({{"id":{},"path":"/p/twin-b.jpg","name":"twin-b.jpg","score":1.0,"thumb":"{}",)"
                        R"("thumbVersion":"1733900000005","weak":false}},)"
                        R"({{"id":{},"path":"/p/close.jpg","name":"close.jpg","score":0.6,"thumb":null,)"
                        R"("thumbVersion":null,"weak":false}}])",
                        first_twin, second_twin, thumb, close));
}

TEST_F(PhotoQueries, WithoutAStrongMatchOnlyCloseNeighboursComeAndAllAreWeak) {
  for (int i = 0; i < 20; ++i) {
    // Against (1, 0) the score is x itself, and the second value brings the vector to length 1.
    // The steps fall midway around the floor, 0.355 then 0.345, so rounding cannot move a photo
    // across 0.35.
    const float x = 0.455f - 0.01f * static_cast<float>(i);
    add_photo(fmt::format("/p/{:02}.jpg", i), std::vector<float>{x, std::sqrt(1 - x * x)});
  }
  auto hits = query_photos(*search_, "grandmother laughing", answers({1, 0}));
  ASSERT_TRUE(hits) << hits.error().text();
  // Eleven is below the weak window's count of 12, so here it is the floor that ends the list.
  ASSERT_EQ(hits->size(), 11u);  // 0.455 down to 0.355
  for (const auto& h : *hits) {
    EXPECT_TRUE(h.weak);
    EXPECT_GE(h.score, 0.35f);
  }
}

TEST_F(PhotoQueries, NaNScoresNeverBecomeHitsNorUpsetTheOrder) {
  const auto a = add_photo("/p/a.jpg", std::vector<float>{1, 0});
  const auto b = add_photo("/p/b.jpg", std::vector<float>{0.8f, 0.6f});
  auto hits = query_photos(*search_, "x", answers({1, kNaN}));  // every score NaN but a's (0 * NaN is NaN too)
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());

  // The same two rows rank normally afterwards: a query that scored NaN leaves no trace on the
  // next one.
  auto fine = query_photos(*search_, "x", answers({1, 0}));
  ASSERT_TRUE(fine);
  EXPECT_EQ(ids(*fine), (std::vector<std::int64_t>{a, b}));
}

// Throwing while the connection is held makes later database use fail, as the next test shows. A
// blank query that went to the database would therefore return an error instead of an empty list.
TEST_F(PhotoQueries, ABlankQueryTouchesNeitherTheModelNorTheDatabase) {
  (void)search_->with_conn([](db::Connection&) -> Result<void> { throw std::runtime_error("boom"); });
  for (std::string blank : {"", "   ", "\u3000\t\n"}) {
    auto hits = query_photos(*search_, blank, answers({1, 0}));
    ASSERT_TRUE(hits) << hits.error().text();
    EXPECT_TRUE(hits->empty());
  }
  EXPECT_TRUE(queries_.empty());
}

TEST_F(PhotoQueries, TheEmbeddersAndTheDatabasesFailuresAreTheAnswer) {
  add_photo("/p/a.jpg", std::vector<float>{1, 0});
  // The embedder's error comes back unchanged. It also ends the query before any vectors are
  // cached; otherwise the second query below could be answered from the cache and would not meet
  // the broken database.
  auto no_model = query_photos(*search_, "rings", [](std::string_view) -> Result<std::vector<float>> {
    return fail(AppError::msg("Download the search model first"));
  });
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().text(), "Download the search model first");

  (void)search_->with_conn([](db::Connection&) -> Result<void> { throw std::runtime_error("boom"); });
  auto broken = query_photos(*search_, "rings", answers({1, 0}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "search index mutex poisoned");
  // The cached vectors are shared state, so the test takes their lock before looking at them.
  std::lock_guard lock(search_->vectors_mutex);
  EXPECT_EQ(search_->vectors, nullptr);  // a failed load leaves nothing behind
}

TEST_F(PhotoQueries, NewVectorsAreFoundOnceTheCacheIsEmptied) {
  const auto a = add_photo("/p/a.jpg", std::vector<float>{1, 0});
  auto before = query_photos(*search_, "x", answers({1, 0}));
  ASSERT_TRUE(before);
  EXPECT_EQ(ids(*before), std::vector<std::int64_t>{a});

  // Stored after the first query filled the cache, with the same vector as the first photo, so
  // only the cache can explain its absence.
  const auto b = add_photo("/p/b.jpg", std::vector<float>{1, 0});
  auto cached = query_photos(*search_, "x", answers({1, 0}));
  ASSERT_TRUE(cached);
  EXPECT_EQ(ids(*cached), std::vector<std::int64_t>{a});  // the cache still holds the old rows

  invalidate_vectors_cache(*search_);
  auto after = query_photos(*search_, "x", answers({1, 0}));
  ASSERT_TRUE(after);
  EXPECT_EQ(ids(*after), (std::vector<std::int64_t>{a, b}));

  // Only the folder rows are deleted here, yet its photos must no longer be found once the vectors
  // are loaded again.
  exec("DELETE FROM folders");
  invalidate_vectors_cache(*search_);
  auto removed = query_photos(*search_, "x", answers({1, 0}));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
}

// The row is written by hand because storing a vector the usual way would not leave a broken tail.
// It must therefore name the current model itself, or it would be passed over like the older row
// in the test above.
TEST_F(PhotoQueries, AStrayTailOfAStoredVectorIsIgnored) {
  // Three whole values (1, 0, 0) and two stray bytes.
  exec(R"sql(INSERT INTO photos (folder_id, path, size, modified, embedding, model)
             VALUES (1, '/p/odd.jpg', 1, 1, x'0000803f00000000000000000102', 'embeddinggemma-2-q4@daa72c5'))sql");
  // The query's fourth value has no partner in the stored row, so the score is 1*1 + 0*0 + 0*0 =
  // 1.
  auto hits = query_photos(*search_, "x", answers({1, 0, 0, 1}));
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].score, 1.0f);
}

TEST_F(PhotoQueries, HitPathReadsPhotosOrSelectsBySign) {
  // Both tables get a row with id 7, so only the sign can decide: 7 is the photo and -7 the
  // select.
  exec(R"sql(
    INSERT INTO photos (id, folder_id, path, size, modified) VALUES (7, 1, '/p/photo-7.jpg', 1, 1);
    INSERT INTO selects (id, job_id, file_id, job_name, path, size, modified)
      VALUES (7, 'job', 70, 'Job', '/w/Selects/select-7.jpg', 1, 1);
  )sql");
  const std::string gone = "That photo is no longer in the search index";
  // Zero belongs to neither table. The smallest 64-bit number has no positive counterpart, so
  // turning it into a select id by plain negation would overflow; it must be answered like any
  // unknown id.
  const std::pair<std::int64_t, std::string> cases[] = {
      {7, "/p/photo-7.jpg"},
      {-7, "/w/Selects/select-7.jpg"},
      {0, gone},
      {8, gone},
      {-8, gone},
      {std::numeric_limits<std::int64_t>::min(), gone},
      {std::numeric_limits<std::int64_t>::max(), gone},
  };
  for (const auto& [id, expected] : cases) {
    auto path = hit_path(*search_, id);
    EXPECT_EQ(path ? *path : path.error().text(), expected) << id;
  }
}

}  // namespace
}  // namespace tarnwick
