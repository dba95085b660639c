/*
 * Checks the search index's database layer through its public calls: vectors go in as bytes,
 * unusable ones become recorded failures, and waiting rows come back in batches. The fixture opens
 * a new database in its own temporary folder, and most tests seed rows with plain SQL, call one
 * store or query function, then read the raw columns back. Storing and batching are two halves of
 * one cycle, since a row leaves the waiting list only once a vector or an error is written to it.
 * The remaining tests cover folder nesting, racing adds, a connection broken by an exception, and
 * the query plan behind the folder counts.
 */
#include "search/index_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "testing/numbers.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::kNaN;
constexpr float kInf = std::numeric_limits<float>::infinity();

// GoogleTest builds a new fixture object for each test, so row ids start from 1 every time.
// Several tests rely on this by writing expected ids as literals.
class IndexStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_search_db({}, dir_.path(), dir_ / "cache");
    // A failed assertion here also skips the test body, so no test dereferences an empty search_.
    ASSERT_TRUE(opened) << opened.error().text();
    search_ = *opened;
  }

  // Takes one or several statements separated by semicolons. A failure marks the test as failed
  // but returns only from this helper, so the caller's next lines still run.
  void exec(std::string_view sql) {
    auto r = search_->with_conn([&](db::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().text();
  }

  // Adds `count` photos under a new folder and gives their ids.
  std::vector<std::int64_t> add_photos(std::string folder, int count) {
    std::vector<std::int64_t> ids;
    auto r = search_->with_conn([&](db::Connection& c) -> Result<void> {
      if (auto f = c.run("INSERT INTO folders (path, added_at) VALUES (?, 'now')", folder); !f) return f;
      // Must be read before the loop: each photo insert changes the last rowid, and later photos
      // would otherwise point at a photo's id instead of the folder's.
      auto folder_id = c.last_insert_rowid();
      for (int i = 0; i < count; ++i) {
        // The number is zero-padded and starts at 0, so the second photo of "/p" is "/p/00001.jpg"
        // and path order equals id order. Embedding, error and model are left unset, which makes
        // the photo waiting work.
        auto ins = c.run("INSERT INTO photos (folder_id, path, size, modified) VALUES (?, ?, 1, 1)", folder_id,
                         fmt::format("{}/{:05}.jpg", folder, i));
        if (!ins) return ins;
        ids.push_back(c.last_insert_rowid());
      }
      return {};
    });
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // After a failure the ids gathered so far are still returned.
    EXPECT_TRUE(r) << r.error().text();
    return ids;
  }

  // Every field is optional so that a test can tell SQL NULL from an empty blob or text.
  struct Row {
    std::optional<std::vector<std::uint8_t>> embedding;
    std::optional<std::string> error, model, indexed_at;
  };
  // The table name is formatted into the SQL because a name can't be bound as a parameter, so pass
  // only fixed table names. The id is bound.
  Row row(std::string_view table, std::int64_t id) {
    Row out;
    auto r = search_->with_conn([&](db::Connection& c) {
      return c.one_row(
          fmt::format("SELECT embedding, error, model, indexed_at FROM {} WHERE id = ?", table),
          [&](const db::Statement& s) -> Result<void> {
            // The reader hands out columns from left to right, so these calls must keep the order
            // of the SELECT list. Its status is returned last to cover all four reads.
            db::RowReader read(s);
            out.embedding = read.next<std::optional<std::vector<std::uint8_t>>>();
            out.error = read.next<std::optional<std::string>>();
            out.model = read.next<std::optional<std::string>>();
            out.indexed_at = read.next<std::optional<std::string>>();
            return read.status();
          },
          id);
    });
    EXPECT_TRUE(r) << r.error().text();
    return out;
  }

  // Declared before search_ because members are destroyed in reverse order: the fixture lets go of
  // the database before its folder is removed.
  TempDir dir_;
  std::shared_ptr<SearchState> search_;
  // A fixed instant, so tests can compare stored times with the literal 2025-03-01T09:30:05Z.
  FakeClock clock_{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{9} +
                   std::chrono::minutes{30} + std::chrono::seconds{5}};
};

TEST(Embedding, IsStoredAsLittleEndianSinglesWithNoHeader) {
  const std::vector<float> v = {1.0f, -2.5f};
  // 1.0f has the bits 0x3f800000 and -2.5f has 0xc0200000; each is written lowest byte first.
  const std::vector<std::uint8_t> expected = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0};
  EXPECT_EQ(encode_embedding(v), expected);
  auto back = decode_embedding(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  // Three bytes are not a whole number of 4-byte floats, so decoding must give nothing rather than
  // drop the tail.
  EXPECT_FALSE(decode_embedding(std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(IndexStore, UsableVectorIsStoredWithModelAndTimeAndRoundTrips) {
  auto ids = add_photos("/p", 1);
  std::vector<float> v(512);
  // The squares of 512 sines add up to about 256, and dividing by 16 divides that sum by 256, so
  // the vector is close to unit length with varied values.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i)) / 16.0f;
  ASSERT_TRUE(store_photo_embedding(*search_, ids[0], v, clock_));

  auto r = row("photos", ids[0]);
  ASSERT_TRUE(r.embedding);
  // 512 floats of 4 bytes each.
  EXPECT_EQ(r.embedding->size(), 2048u);
  EXPECT_EQ(*decode_embedding(*r.embedding), v);
  EXPECT_EQ(r.model, std::string(kSearchModelId));
  EXPECT_EQ(r.indexed_at, "2025-03-01T09:30:05Z");
  EXPECT_FALSE(r.error);

  auto vectors = load_photo_vectors(*search_);
  ASSERT_TRUE(vectors);
  ASSERT_EQ(vectors->size(), 1u);
  EXPECT_EQ((*vectors)[0].values, v);
}

// An unusable vector never replaces what the row held: it is recorded as a failure, and the
// row stops coming back as waiting work. The zero vector is the one a query could never find.
TEST_F(IndexStore, UnusableVectorsAreStoredAsTheFailure) {
  // In order: no values, a NaN, an infinity, all zeros, and zeros of mixed sign. The last one
  // matters because -0.0f equals 0.0f yet has different bits, so a bytewise test for zero would
  // let it through.
  const std::vector<std::vector<float>> unusable = {
      {}, {0.5f, kNaN}, {kInf, 0.0f}, {0.0f, 0.0f, 0.0f}, {-0.0f, 0.0f}};
  for (std::string_view table : {"photos", "selects"}) {
    for (const auto& v : unusable) {
      SCOPED_TRACE(fmt::format("{} with {} values", table, v.size()));
      // Both tables are emptied each round, so the batch check at the end sees only this round's
      // row.
      exec("DELETE FROM photos; DELETE FROM folders; DELETE FROM selects;");
      std::int64_t id = 0;
      if (table == "photos") {
        id = add_photos("/p", 1)[0];
        ASSERT_TRUE(store_photo_embedding(*search_, id, std::vector<float>{1.0f}, clock_));
        // With an older model the row would count as waiting work. An empty batch afterwards
        // therefore shows that the recorded error holds it back, not an up-to-date vector.
        exec("UPDATE photos SET model = 'older@1234567'");
      } else {
        // The blob x'0000803f' is 1.0f, the same earlier vector the photo case stores, so both
        // tables share the expectations below.
        exec("INSERT INTO selects (job_id, file_id, job_name, path, size, modified, embedding, model, indexed_at) "
             "VALUES ('j', 1, 'J', '/s/a.jpg', 1, 1, x'0000803f', 'older@1234567', 'then')");
        id = search_->with_conn([](db::Connection& c) { return c.scalar<std::int64_t>("SELECT max(id) FROM selects"); })
                 .value();
      }
      auto stored = table == "photos" ? store_photo_embedding(*search_, id, v, clock_)
                                      : store_select_embedding(*search_, id, v, clock_);
      ASSERT_TRUE(stored) << stored.error().text();
      auto r = row(table, id);
      EXPECT_EQ(r.error, std::string(kUnusableResult));
      // Still the bytes of the earlier 1.0f. The error is written beside the old vector and model,
      // not over them.
      EXPECT_EQ(r.embedding, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f}));
      EXPECT_EQ(r.model, "older@1234567");
      EXPECT_NE(r.indexed_at, std::nullopt);
      auto batch = table == "photos" ? next_photo_batch(*search_) : next_select_batch(*search_);
      ASSERT_TRUE(batch);
      EXPECT_TRUE(batch->empty());
    }
  }
}

TEST_F(IndexStore, FailureTextIsKeptAndAFreshVectorClearsIt) {
  auto id = add_photos("/p", 1)[0];
  // The store call takes either a vector or an error, so a caller can pass on the outcome of its
  // analysis without branching.
  ASSERT_TRUE(store_photo_embedding(*search_, id, fail(AppError::image("Not a JPEG file: starts with 0x89 0x50")), clock_));
  auto failed = row("photos", id);
  EXPECT_EQ(failed.error, "Not a JPEG file: starts with 0x89 0x50");
  EXPECT_FALSE(failed.embedding);

  // A retry pass clears the failure; the next vector is stored and the error stays cleared.
  exec("UPDATE photos SET error = NULL");
  ASSERT_TRUE(store_photo_embedding(*search_, id, std::vector<float>{0.6f, 0.8f}, clock_));
  auto fixed = row("photos", id);
  EXPECT_FALSE(fixed.error);
  EXPECT_TRUE(fixed.embedding);
}

// A row can vanish between being handed out in a batch and having its result stored. That counts
// as success, for a vector and for an error alike, and must not bring the row back.
TEST_F(IndexStore, StoringForARowDeletedMeanwhileSucceedsAndChangesNothing) {
  auto id = add_photos("/p", 1)[0];
  ASSERT_TRUE(delete_photo_row(*search_, id));
  EXPECT_TRUE(store_photo_embedding(*search_, id, std::vector<float>{1.0f}, clock_));
  EXPECT_TRUE(store_photo_embedding(*search_, id, fail(AppError::msg("gone")), clock_));
  EXPECT_TRUE(store_select_embedding(*search_, 999, std::vector<float>{1.0f}, clock_));
  auto count = search_->with_conn([](db::Connection& c) { return c.scalar<std::int64_t>("SELECT count(*) FROM photos"); });
  EXPECT_EQ(count, 0);
}

TEST_F(IndexStore, BatchesHandOutWaitingRowsLowestIdsFirst) {
  auto ids = add_photos("/p", 70);
  std::vector<std::size_t> sizes;
  std::vector<std::int64_t> seen;
  while (true) {
    auto batch = next_photo_batch(*search_);
    ASSERT_TRUE(batch);
    if (batch->empty()) break;
    sizes.push_back(batch->size());
    for (const auto& r : *batch) {
      seen.push_back(r.id);
      // Storing is what takes the row off the waiting list; without it the next call would return
      // the same rows and the loop would not end.
      ASSERT_TRUE(store_photo_embedding(*search_, r.id, std::vector<float>{1.0f}, clock_));
    }
    // 70 rows make batches of 32, 32 and 6. A fourth non-empty batch means stored rows returned,
    // and the assertion stops what could be an endless loop.
    ASSERT_LE(sizes.size(), 3u) << "stored rows came back";
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32, 32, 6}));
  // Equality with the insertion order also rules out skipped and repeated rows.
  EXPECT_EQ(seen, ids);
}

TEST_F(IndexStore, RowsOfAnotherModelWaitAndFailedRowsWaitOnlyAfterARetry) {
  auto ids = add_photos("/p", 4);
  // ids[0]: current model; ids[1]: older model; ids[2]: failed; ids[3]: never indexed.
  ASSERT_TRUE(store_photo_embedding(*search_, ids[0], std::vector<float>{1.0f}, clock_));
  ASSERT_TRUE(store_photo_embedding(*search_, ids[1], std::vector<float>{1.0f}, clock_));
  // This differs from the id that the pending selects test treats as current only by one extra
  // character at the end, so a prefix comparison would wrongly take it as current.
  exec(fmt::format("UPDATE photos SET model = 'embeddinggemma-2-q4@daa72c51' WHERE id = {}", ids[1]));
  ASSERT_TRUE(store_photo_embedding(*search_, ids[2], fail(AppError::msg("broken")), clock_));

  auto batch = next_photo_batch(*search_);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (std::vector<PendingRow>{{ids[1], "/p/00001.jpg"}, {ids[3], "/p/00003.jpg"}}));

  exec("UPDATE photos SET error = NULL");  // what a retry pass does
  batch = next_photo_batch(*search_);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  // The retried row returns to its place by id, between the older-model row and the never-indexed
  // one, not at the end.
  EXPECT_EQ((*batch)[1].id, ids[2]);

  // The older model's vector still counts as indexed, and only current vectors are searched.
  auto stats = folder_stats(*search_);
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)[0].indexed, 2);
  auto vectors = load_photo_vectors(*search_);
  ASSERT_TRUE(vectors);
  ASSERT_EQ(vectors->size(), 1u);
  EXPECT_EQ((*vectors)[0].id, ids[0]);
}

TEST_F(IndexStore, PendingSelectsAreCountedForTheCurrentModel) {
  // Four cases in id order: never indexed, failed, current, and a vector with no model. The last
  // needs care in SQL, where comparing NULL for inequality gives NULL, so a plain "model <> ?"
  // would miss row 4.
  exec(R"sql(
    INSERT INTO selects (job_id, file_id, job_name, path, size, modified) VALUES ('j', 1, 'J', '/a', 1, 1);
    INSERT INTO selects (job_id, file_id, job_name, path, size, modified, error) VALUES ('j', 2, 'J', '/b', 1, 1, 'x');
    INSERT INTO selects (job_id, file_id, job_name, path, size, modified, embedding, model)
      VALUES ('j', 3, 'J', '/c', 1, 1, x'0000803f', 'embeddinggemma-2-q4@daa72c5');
    INSERT INTO selects (job_id, file_id, job_name, path, size, modified, embedding, model)
      VALUES ('j', 4, 'J', '/d', 1, 1, x'0000803f', NULL);
  )sql");
  // The count and the batch below must agree on what is waiting: rows 1 and 4.
  EXPECT_EQ(count_pending_selects(*search_), 2);
  auto batch = next_select_batch(*search_);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (std::vector<PendingRow>{{1, "/a"}, {4, "/d"}}));
}

TEST_F(IndexStore, FolderStatsCountEachFolderInPathOrder) {
  // Folders are added as b, Z, A and so get ids 1, 2, 3, while the expected order is A, Z, b. That
  // is byte order; ignoring case would put b before Z.
  auto lower = add_photos("/photos/b", 3);
  // A folder without photos must still be listed, with zero counts, rather than fall out of the
  // result.
  add_photos("/photos/Z", 0);
  auto upper = add_photos("/photos/A", 2);
  ASSERT_TRUE(store_photo_embedding(*search_, lower[0], std::vector<float>{1.0f}, clock_));
  ASSERT_TRUE(store_photo_embedding(*search_, lower[1], fail(AppError::msg("bad")), clock_));
  ASSERT_TRUE(store_photo_embedding(*search_, upper[1], std::vector<float>{1.0f}, clock_));

  auto stats = folder_stats(*search_);
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), 3u);
  EXPECT_EQ((*stats)[0], (FolderStats{3, "/photos/A", 2, 1, 0}));
  EXPECT_EQ((*stats)[1], (FolderStats{2, "/photos/Z", 0, 0, 0}));
  // The values are id, path, photos, indexed and failed. Of the three photos one is stored and one
  // failed; the third is waiting and appears only in the total.
  EXPECT_EQ((*stats)[2], (FolderStats{1, "/photos/b", 3, 1, 1}));

  // Deleting a folder takes its photos with it in the same statement.
  exec("DELETE FROM folders WHERE path = '/photos/b'");
  auto left = search_->with_conn([](db::Connection& c) { return c.scalar<std::int64_t>("SELECT count(*) FROM photos"); });
  EXPECT_EQ(left, 2);
}

TEST(PhotoThumbs, OnlyTheNamedPhotoThumbnailsGoAndMissingOnesArePassedOver) {
  TempDir dir;
  for (auto name : {"1.jpg", "2.jpg", "select-1.jpg"}) std::ofstream(dir / name) << "x";
  // Id 7 has no thumbnail and comes first, so stopping at a missing file would leave 1.jpg and
  // 2.jpg behind.
  const std::int64_t ids[] = {7, 1, 2};
  delete_photo_thumbs(dir.path(), ids);
  delete_photo_thumbs(dir / "never-made", ids);
  EXPECT_FALSE(fs::exists(dir / "1.jpg"));
  EXPECT_FALSE(fs::exists(dir / "2.jpg"));
  EXPECT_TRUE(fs::exists(dir / "select-1.jpg"));
}

TEST_F(IndexStore, FolderAddsRefuseNestingEitherWayAndKeepSiblings) {
  ASSERT_TRUE(add_search_folder(*search_, "/home/ann/Photos", clock_));
  struct Case {
    std::string path;
    std::optional<std::string> refusal;
  };
  // The cases run in order against the folder added above: the same path, one inside it, one
  // holding it, then two that must be accepted. Photos2 shares the text prefix but not the path
  // component, and photos differs only in case.
  const Case cases[] = {
      {"/home/ann/Photos", "/home/ann/Photos is already searched as part of /home/ann/Photos"},
      {"/home/ann/Photos/2024", "/home/ann/Photos/2024 is already searched as part of /home/ann/Photos"},
      {"/home/ann", "/home/ann holds /home/ann/Photos, which is already searched. Remove /home/ann/Photos first, "
                    "or choose a folder inside it."},
      {"/home/ann/Photos2", std::nullopt},
      {"/home/ann/photos", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = add_search_folder(*search_, c.path, clock_);
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.refusal);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
  auto paths = search_->with_conn([](db::Connection& c) {
    return c.column<std::string>("SELECT path || ' ' || added_at FROM folders ORDER BY path");
  });
  ASSERT_TRUE(paths);
  // Three rows show that the refused adds left nothing behind. Uppercase P sorts before lowercase
  // p.
  EXPECT_EQ(*paths, (std::vector<std::string>{"/home/ann/Photos 2025-03-01T09:30:05Z",
                                              "/home/ann/Photos2 2025-03-01T09:30:05Z",
                                              "/home/ann/photos 2025-03-01T09:30:05Z"}));
}

// Two adds racing: one holds the other, so exactly one may be stored, whichever comes first.
TEST_F(IndexStore, TwoNestedFolderAddsAtOnceStoreOnlyOne) {
  // A single round could pass by luck of scheduling; repeating gives the two threads more chances
  // to overlap.
  for (int round = 0; round < 100; ++round) {
    exec("DELETE FROM folders");
    Result<void> outer, inner;
    std::jthread a([&] { outer = add_search_folder(*search_, "/srv/photos", clock_); });
    std::jthread b([&] { inner = add_search_folder(*search_, "/srv/photos/2024", clock_); });
    // Both threads must be joined before the results are read, since each thread writes its own
    // result. The destructors would join only at the end of the round, after the checks.
    a.join();
    b.join();
    EXPECT_NE(outer.has_value(), inner.has_value());
    auto count = search_->with_conn([](db::Connection& c) { return c.scalar<std::int64_t>("SELECT count(*) FROM folders"); });
    EXPECT_EQ(count, 1);
  }
}

TEST_F(IndexStore, WorkThatThrowsHoldingTheConnectionBreaksItForEveryLaterCall) {
  // The exception does not reach the caller: with_conn turns it into an error, and its own text
  // "boom" is not kept.
  auto broke = search_->with_conn([](db::Connection&) -> Result<void> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().text(), "search index mutex poisoned");
  auto later = folder_stats(*search_);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "search index mutex poisoned");
  // No row 1 exists, which on a working connection would count as success, so the error can only
  // come from the broken connection.
  auto store = store_photo_embedding(*search_, 1, std::vector<float>{1.0f}, clock_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "search index mutex poisoned");
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// The status runs after every stored photo; its counts must come from indexes, never from a
// scan of the photos rows, whose 2 KB vectors a scan walks past for each count.
TEST_F(IndexStore, FolderStatsReadNoPhotoRow) {
  std::vector<std::string> plan;
  auto r = search_->with_conn([&](db::Connection& c) {
    return c.each_row(
        fmt::format("EXPLAIN QUERY PLAN {}", kFolderStatsQuery),
        [&](const db::Statement& row) -> Result<void> {
          // Column 3 of EXPLAIN QUERY PLAN output is the readable step, such as "SEARCH p USING
          // ...".
          plan.push_back(row.get<std::string>(3).value_or(""));
          return {};
        });
  });
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> photo_steps;
  for (const auto& step : plan) {
    // Finds the steps on the photos alias p. The ends_with test is needed for a full scan, whose
    // step can be just "SCAN p" with nothing after the alias.
    if (step.find(" p ") != std::string::npos || step.ends_with(" p")) photo_steps.push_back(step);
  }
  // Each count searches its own index: all rows, then only the indexed ones, then only the
  // failed ones, so the rows the counts do visit are the few the index already picked.
  ASSERT_EQ(photo_steps.size(), 3u);
  const char* indexes[] = {"INDEX photos_folder (folder_id=?)", "INDEX photos_indexed (folder_id=?)",
                           "INDEX photos_failed (folder_id=?)"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Only the start and end are compared, because SQLite may put "COVERING" before "INDEX" when
    // the index alone answers the count.
    EXPECT_TRUE(photo_steps[i].starts_with("SEARCH p USING ")) << photo_steps[i];
    EXPECT_TRUE(photo_steps[i].ends_with(indexes[i])) << photo_steps[i];
  }
}

}  // namespace
}  // namespace tarnwick
