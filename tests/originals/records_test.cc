/*
 * Checks how rows of the originals and original_parts tables are created, updated and read, and
 * how hold_originals turns an upload failure into a row's status. The tests seed rows, call the
 * functions on the fixture's store and read columns back as one line joined by "|", with "-" for a
 * column that has no value. Rows carry over between the steps of a test, so their order matters.
 */
#include <gtest/gtest.h>

#include "db/originals.h"
#include "originals/hold.h"
#include "testing/store_fixture.h"

namespace tarnwick::originals {
namespace {

using Kind = OriginalFailure::Kind;

class OriginalRecords : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_job("j");
    add_job("other");
  }
  // The arguments are pasted into the SQL unescaped, so none may contain a single quote. The key
  // also serves as rel_path and, prefixed, as original_id: key "a" gets "o-a".
  void add_original(const std::string& job, const std::string& key, const std::string& status) {
    sql("INSERT INTO originals (job_id, key, file_id, rel_path, status, original_id, part_size) VALUES ('" + job +
        "', '" + key + "', 7, '" + key + "', '" + status + "', 'o-" + key + "', 4)");
  }
  std::string row(const std::string& key, const std::string& job = "j") {
    return one("SELECT status, error, upgrade_url FROM originals WHERE job_id = '" + job + "' AND key = '" + key + "'");
  }
};

TEST_F(OriginalRecords, UpsertCreatesAPendingRowAndLaterKeepsItsUploadState) {
  // Two answers are nested here: the outer one says the query worked, the inner one whether a row
  // was found.
  auto none = db::load_original_row(*store_, "j", "a.NEF");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(db::upsert_original(*store_, "j", "a.NEF", 3, "DCIM/a.NEF", "ab", 10));
  auto fresh = db::load_original_row(*store_, "j", "a.NEF");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->status, "pending");
  EXPECT_EQ((*fresh)->path, "");
  EXPECT_EQ((*fresh)->restarts, 0);
  EXPECT_EQ((*fresh)->sha256, "ab");
  EXPECT_EQ((*fresh)->size, 10);
  EXPECT_FALSE((*fresh)->original_id || (*fresh)->part_size || (*fresh)->expires_at);

  sql("UPDATE originals SET status = 'uploading', original_id = 'o', part_size = 4, expires_at = 'x', path = 'p'");
  // A null file_id keeps the stored 3, while digest and size take the new "cd" and 12. Status,
  // original_id, part size, expiry and path describe the running upload and must survive.
  ASSERT_TRUE(db::upsert_original(*store_, "j", "a.NEF", std::nullopt, "DCIM/a.NEF", "cd", 12));
  EXPECT_EQ(one("SELECT file_id, status, original_id, part_size, expires_at, path, sha256, size FROM originals"),
            "3|uploading|o|4|x|p|cd|12");

  // A row written without digest or size reads as empty text and 0.
  sql("INSERT INTO originals (job_id, key, rel_path) VALUES ('j', 'b.xmp', 'b.xmp')");
  auto bare = db::load_original_row(*store_, "j", "b.xmp");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->sha256, "");
  EXPECT_EQ((*bare)->size, 0);
}

TEST_F(OriginalRecords, PartsAreKeptOncePerNumberInOrder) {
  add_original("j", "a", "uploading");
  ASSERT_TRUE(db::save_part_etag(*store_, "j", "a", 2, "\"e2\""));
  ASSERT_TRUE(db::save_part_etag(*store_, "j", "a", 1, "e1"));
  // A second save for part 2 replaces its ETag instead of adding a row, so two parts come back,
  // sorted by number although 2 was saved first.
  ASSERT_TRUE(db::save_part_etag(*store_, "j", "a", 2, "e2-again"));
  auto parts = db::load_uploaded_parts(*store_, "j", "a");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].n, 1);
  EXPECT_EQ((*parts)[0].etag, "e1");
  EXPECT_EQ((*parts)[1].etag, "e2-again");
  // A part of an original that has no row cannot be stored.
  EXPECT_FALSE(db::save_part_etag(*store_, "j", "nobody", 1, "e"));
}

TEST_F(OriginalRecords, StatusWritesTouchOneRowAndCompletionClearsTheHold) {
  add_original("j", "a", "held");
  // An unknown key counts as success but must not create a row.
  ASSERT_TRUE(db::set_original_status(*store_, "j", "missing", "failed", "x", std::nullopt));
  EXPECT_EQ(count("SELECT count(*) FROM originals"), 1);
  ASSERT_TRUE(db::set_original_status(*store_, "j", "a", "held", "Need a plan", "https://p/studio/x"));
  EXPECT_EQ(row("a"), "held|Need a plan|https://p/studio/x");
  ASSERT_TRUE(db::mark_original_complete(*store_, "j", "a", "Selects/a", "o9"));
  EXPECT_EQ(one("SELECT status, path, original_id, error, upgrade_url FROM originals"), "complete|Selects/a|o9|-|-");
}

TEST_F(OriginalRecords, HoldRecordsEachFailureKindAsItsOwn) {
  // Each key equals its starting status, so row("failed") names the row that began as failed,
  // whatever it holds later.
  for (auto status : {"pending", "uploading", "failed", "held", "complete"}) add_original("j", status, status);
  add_original("other", "pending", "pending");
  sql("UPDATE originals SET error = 'earlier' WHERE status IN ('failed', 'held')");

  // What nobody can act on now writes nothing.
  for (Kind kind : {Kind::Retry, Kind::SignedOut, Kind::ChecksumMismatch}) {
    ASSERT_TRUE(hold_originals(*store_, "j", "pending", OriginalFailure{kind}, true));
  }
  EXPECT_EQ(row("pending"), "pending|-|-");

  const OriginalFailure plan{Kind::PlanRequired, "Need RAW", "https://p/studio/settings/plan"};
  // With true as the last argument the hold spreads from the named row to the job's uploading one;
  // failed, held and complete rows keep what they had, the earlier error included.
  ASSERT_TRUE(hold_originals(*store_, "j", "pending", plan, true));
  EXPECT_EQ(row("pending"), "held|Need RAW|https://p/studio/settings/plan");
  EXPECT_EQ(row("uploading"), "held|Need RAW|https://p/studio/settings/plan");
  EXPECT_EQ(row("failed"), "failed|earlier|-");
  EXPECT_EQ(row("held"), "held|earlier|-");
  EXPECT_EQ(row("complete"), "complete|-|-");
  EXPECT_EQ(row("pending", "other"), "pending|-|-");

  ASSERT_TRUE(hold_originals(*store_, "other", "pending", plan, false));
  EXPECT_EQ(row("pending", "other"), "held|Need RAW|https://p/studio/settings/plan");

  // The named row is written even though it was complete, and Missing gives failed rather than
  // held.
  ASSERT_TRUE(hold_originals(*store_, "j", "complete", OriginalFailure{Kind::Missing, "Gone"}, true));
  EXPECT_EQ(row("complete"), "failed|Gone|-");
  ASSERT_TRUE(hold_originals(*store_, "j", "held", OriginalFailure{Kind::Refused, "No"}, false));
  EXPECT_EQ(row("held"), "failed|No|-");
}

}  // namespace
}  // namespace tarnwick::originals
