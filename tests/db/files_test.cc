/*
 * Tests the queries that read and change a job's files, copies, destinations, source digests and
 * held originals. The tests seed rows with SQL, call the store functions, and check the return
 * values and, for changes, the rows left behind. In several of them a second job holds rows that
 * would alter the answer if a query forgot its job filter. Missing rows are covered too: reads of
 * a single row and the recording of a source digest report an error, while writing a copy's status
 * succeeds and changes nothing.
 */
#include "db/files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/refused_upload.h"
#include "testing/store_fixture.h"

namespace tarnwick::db {
namespace {

// Gives each test two jobs: "j" for the calls under test and "other" for rows that must stay out
// of the results. The inherited rows() joins a row's columns with "|" and shows NULL as "-", so
// "verified|-" is a status with no error text.
class FilesTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_job("j");
    add_job("other");
  }

  // A file of job `job` with the given id and a copy pending on destinations 0 and 1.
  void add_file(const std::string& job, int id, const std::string& kind = "jpeg") {
    // Both inserts go through one sql() call. add_file("j", 3) gives file F3 of size 10 with
    // pending copies on destinations 0 and 1. The arguments are joined into the statement as they
    // are, so they have to be free of quotes.
    sql("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status) VALUES ('" + job +
        "', " + std::to_string(id) + ", 'F" + std::to_string(id) + "', 10, '" + kind + "', 'pending', 'pending');"
        "INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES ('" + job + "', " + std::to_string(id) +
        ", 0, 'pending'), ('" + job + "', " + std::to_string(id) + ", 1, 'pending')");
  }

};

TEST_F(FilesTest, ListFilesInIdOrderWithKindsReadStrictly) {
  // Inserted out of order; only the five exact kind words give a kind.
  sql(R"sql(
    INSERT INTO files (job_id, id, rel_path, dest_rel, size, kind, preview_status, preview_path, upload_status,
                       cull_status, cull_place) VALUES
      ('j', 7, 'A/7.tif', NULL, 1, 'tiff', 'n/a', NULL, 'n/a', 'n/a', NULL),
      ('j', 2, 'A/2.CR3', 'Smith-0002.CR3', 1, 'raw', 'done', 'p/2.jpg', 'done', 'done', 'selects'),
      ('j', 5, 'A/5.CR3', NULL, 1, 'RAW', 'pending', NULL, 'pending', 'pending', 'others'),
      ('j', 1, 'A/1.MOV', NULL, 1, 'video', 'n/a', NULL, 'n/a', 'n/a', NULL),
      ('j', 3, 'A/3.txt', NULL, 1, 'other', 'n/a', NULL, 'n/a', 'n/a', NULL),
      ('j', 4, 'A/4.PSD', NULL, 1, 'unsupported', 'unsupported', NULL, 'n/a', 'n/a', NULL),
      ('j', 6, 'A/6.PNG', NULL, 1, 'image', 'pending', NULL, 'pending', 'pending', NULL),
      ('j', 8, 'A/8.JPG', NULL, 1, 'jpeg', 'failed', NULL, 'failed', 'failed', NULL),
      ('other', 1, 'X.JPG', NULL, 1, 'jpeg', 'pending', NULL, 'pending', 'n/a', NULL);
  )sql");
  auto files = list_files(*store_, "j");
  ASSERT_TRUE(files) << files.error().text();
  std::vector<std::int64_t> ids;
  std::vector<std::optional<FileKind>> kinds;
  for (const auto& f : *files) {
    ids.push_back(f.id);
    kinds.push_back(f.kind);
  }
  // Ids come out sorted though they went in as 7, 2, 5, 1 and so on, and there is a single 1: the
  // other job's file 1 stays out.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Files 3, 5 and 7 have no kind: "other" and "tiff" are not among the known words, and "RAW"
  // fails on letter case alone.
  EXPECT_EQ(kinds, (std::vector<std::optional<FileKind>>{FileKind::Video, FileKind::Raw, std::nullopt,
                                                         FileKind::Unsupported, std::nullopt, FileKind::Image,
                                                         std::nullopt, FileKind::Jpeg}));
  const FileRow& f = (*files)[1];
  EXPECT_EQ(f.rel_path, "A/2.CR3");
  EXPECT_EQ(f.dest_rel, "Smith-0002.CR3");
  EXPECT_EQ(f.preview_status, "done");
  EXPECT_EQ(f.preview_path, "p/2.jpg");
  EXPECT_EQ(f.upload_status, "done");
  EXPECT_EQ(f.cull_status, "done");
  EXPECT_EQ(f.cull_place, "selects");
  EXPECT_EQ((*files)[0].dest_rel, std::nullopt);
  EXPECT_EQ((*files)[0].cull_place, std::nullopt);
}

TEST_F(FilesTest, ABadRowFailsTheWholeList) {
  add_file("j", 1);
  // X'00' is a blob literal, which SQLite does not turn into text on storing, so reading rel_path
  // as text fails. File 1 is sound, yet no shortened list comes back: a caller can't take a
  // partial list for the whole job. The index in the message counts columns from 0.
  sql("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status) "
      "VALUES ('j', 2, X'00', 1, 'jpeg', 'pending', 'pending')");
  auto files = list_files(*store_, "j");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text(), "Invalid column type Blob at index: 1, name: rel_path");
}

TEST_F(FilesTest, DestinationsInIndexOrderAndOnlyExactSelectsRole) {
  // Destination 1 has "selects " with a space at the end and destination 2 has "Selects" with a
  // capital; both come out as full, since only the exact word gives the selects role.
  sql(R"sql(
    INSERT INTO destinations (job_id, idx, path, role) VALUES
      ('j', 3, '/mnt/d', 'full'), ('j', 0, '/mnt/a', 'selects'), ('j', 2, 'gdrive:Weddings', 'Selects'),
      ('j', 1, '/mnt/b', 'selects '), ('other', 0, '/mnt/x', 'full');
  )sql");
  auto dests = list_destinations(*store_, "j");
  ASSERT_TRUE(dests) << dests.error().text();
  std::vector<std::string> shown;
  for (const auto& d : *dests) shown.push_back(std::to_string(d.idx) + " " + d.path + " " + std::string(to_text(d.role)));
  EXPECT_EQ(shown, (std::vector<std::string>{"0 /mnt/a selects", "1 /mnt/b full", "2 gdrive:Weddings full",
                                             "3 /mnt/d full"}));
  // Same order as list_destinations, so a position in this list equals the destination's index as
  // long as the indexes run from 0 without gaps.
  EXPECT_EQ(*destination_paths(*store_, "j"),
            (std::vector<std::string>{"/mnt/a", "/mnt/b", "gdrive:Weddings", "/mnt/d"}));
}

// A job without rows is a success with an empty answer, not the no-rows error that single-row
// reads such as copy_status give.
TEST_F(FilesTest, EmptyJobGivesEmptyListsAndZeros) {
  EXPECT_TRUE(list_files(*store_, "j")->empty());
  EXPECT_TRUE(list_destinations(*store_, "j")->empty());
  EXPECT_TRUE(destination_paths(*store_, "j")->empty());
  EXPECT_TRUE(list_pending_copies(*store_, "j", 0)->empty());
  EXPECT_FALSE(*selects_destination_stale(*store_, "j", 0));
  EXPECT_FALSE(*any_cull_pending(*store_, "j"));
  EXPECT_TRUE(list_video_pending(*store_, "j")->empty());
  EXPECT_EQ(*reset_failed_items(*store_, "j"), 0u);
}

TEST_F(FilesTest, CopyStatusReadWriteAndPendingList) {
  for (int id : {4, 1, 3, 2}) add_file("j", id);
  add_file("other", 1);
  ASSERT_TRUE(set_copy_status(*store_, "j", 3, 0, "failed", std::string("Disk full")));
  ASSERT_TRUE(set_copy_status(*store_, "j", 2, 0, "verified", std::nullopt));
  EXPECT_EQ(*copy_status(*store_, "j", 3, 0), "failed");
  EXPECT_EQ(*copy_status(*store_, "j", 3, 1), "pending");
  // On destination 0 file 3 failed and file 2 is verified, which leaves 1 and 4; a failed copy is
  // not listed until it is set back to pending. Destination 1 was not touched and still lists all
  // four.
  EXPECT_EQ(*list_pending_copies(*store_, "j", 0), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(*list_pending_copies(*store_, "j", 1), (std::vector<std::int64_t>{1, 2, 3, 4}));

  // A later success clears the earlier failure text.
  ASSERT_TRUE(set_copy_status(*store_, "j", 3, 0, "verified", std::nullopt));
  EXPECT_EQ(rows("SELECT status, error FROM copies WHERE job_id = 'j' AND file_id = 3 AND dest_idx = 0"),
            (std::vector<std::string>{"verified|-"}));

  // A copy that does not exist: the read fails, the write changes nothing and succeeds.
  auto missing = copy_status(*store_, "j", 9, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), no_rows_error());
  // The whole table is compared, so an inserted row or a change to another file's copy would show.
  auto before = rows("SELECT * FROM copies ORDER BY job_id, file_id, dest_idx");
  EXPECT_TRUE(set_copy_status(*store_, "j", 9, 0, "verified", std::nullopt));
  EXPECT_EQ(rows("SELECT * FROM copies ORDER BY job_id, file_id, dest_idx"), before);
}

TEST_F(FilesTest, FirstSourceDigestStaysTheReference) {
  add_file("j", 1);
  EXPECT_EQ(*file_source_hash(*store_, "j", 1), std::nullopt);
  // No value means there is nothing to report: the digest was stored as the first, or it agrees
  // with the stored one. A value is the stored digest that the new read disagrees with.
  EXPECT_EQ(*record_source_hash(*store_, "j", 1, "ab12"), std::nullopt);
  EXPECT_EQ(*file_source_hash(*store_, "j", 1), "ab12");
  EXPECT_EQ(*record_source_hash(*store_, "j", 1, "ab12"), std::nullopt);
  // A later read that differs, even in letter case only, is reported and not stored.
  for (const char* other : {"AB12", "cd34"}) {
    EXPECT_EQ(*record_source_hash(*store_, "j", 1, other), "ab12") << other;
    EXPECT_EQ(*file_source_hash(*store_, "j", 1), "ab12");
  }
  // Unlike set_copy_status, record_source_hash fails on a file that does not exist, so a digest
  // that was not stored does not go unnoticed.
  for (auto r : {file_source_hash(*store_, "j", 2), record_source_hash(*store_, "j", 2, "ab12")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), no_rows_error());
  }
}

// The first read's stamp stays with its digest, and a digest stored without one (by an older
// version, or by a reader that keeps none) takes the stamp of the first read that agrees with
// it. A file written again since takes the first read's place, and the copies verified under it
// are kept as copies of the file as it was.
TEST_F(FilesTest, TheFirstReadKeepsTheStampOfTheFileItWasTakenFrom) {
  add_file("j", 1);
  ASSERT_EQ(*record_source_hash(*store_, "j", 1, "ab12"), std::nullopt);
  EXPECT_EQ(*record_source_read(*store_, "j", 1, "ab12", "5 10 20"), std::nullopt);
  // The digest agrees, so there is no disagreement to report, but the stamp "5 10 20" is already
  // set and is not replaced by "5 10 99".
  EXPECT_EQ(*record_source_read(*store_, "j", 1, "ab12", "5 10 99"), std::nullopt);
  auto differs = record_source_read(*store_, "j", 1, "cd34", "5 10 30");
  ASSERT_TRUE(differs && *differs);
  EXPECT_EQ((*differs)->digest, "ab12");
  EXPECT_EQ((*differs)->stamp, "5 10 20");
  EXPECT_EQ(one("SELECT source_hash || ' ' || source_stamp FROM files WHERE id = 1"), "ab12 5 10 20");

  // Destination 0 gets a verified copy and destination 1 stays pending, to show that settling
  // changes the verified one and leaves the other.
  sql("UPDATE copies SET status = 'verified' WHERE job_id = 'j' AND file_id = 1 AND dest_idx = 0");
  auto kept_at = [](std::int64_t idx) { return "kept at " + std::to_string(idx); };
  // Replaces the first read ab12 with cd34 and its stamp, and returns true because it did so. The
  // copy verified under ab12 is no longer a copy of the file as it is now, so it becomes failed
  // with the text that kept_at builds from its index, "kept at 0".
  EXPECT_TRUE(*settle_rewritten_source(*store_, "j", 1, "ab12", "cd34", "5 10 30", kept_at));
  EXPECT_EQ(one("SELECT source_hash || ' ' || source_stamp FROM files WHERE id = 1"), "cd34 5 10 30");
  EXPECT_EQ(rows("SELECT status || ' ' || COALESCE(error, '-') FROM copies WHERE job_id = 'j' ORDER BY dest_idx"),
            (std::vector<std::string>{"failed kept at 0", "pending -"}));
  EXPECT_EQ(*copy_kept_unlike_card(*store_, "j", 1, 0), KeptUnlikeCard::FileChanged);
  EXPECT_EQ(*copy_kept_unlike_card(*store_, "j", 1, 1), KeptUnlikeCard::No);
  // Settled once: a second settling of the same first read changes nothing.
  EXPECT_FALSE(*settle_rewritten_source(*store_, "j", 1, "ab12", "ef56", "5 10 40", kept_at));
  EXPECT_EQ(one("SELECT source_hash FROM files WHERE id = 1"), "cd34");

  // A third read that finds no two reads agreeing clears the stamp with the digest.
  EXPECT_TRUE(*settle_disagreeing_reads(*store_, "j", 1, "cd34", std::nullopt, kept_at));
  EXPECT_EQ(*file_source_read(*store_, "j", 1), std::nullopt);
  EXPECT_EQ(one("SELECT COALESCE(source_stamp, '-') FROM files WHERE id = 1"), "-");
}

TEST_F(FilesTest, SelectsDestinationIsStaleWhenPlacesAndCopiesDisagree) {
  struct Case {
    const char* place;  // nullptr: not placed yet
    const char* status;
    bool stale;
  };
  // Stale means that exactly one of two things holds: the file is placed in selects, or its copy
  // is verified. Selects with pending is a copy still to be made; others with verified is a copy
  // of a file that is not a select. Others with pending agrees, as nothing is wanted and nothing
  // was verified.
  const Case cases[] = {
      {"selects", "verified", false}, {"selects", "pending", true}, {"selects", "failed", true},
      {"others", "verified", true},   {nullptr, "verified", true},  {"others", "pending", false},
      {nullptr, "failed", false},
  };
  add_file("j", 1);
  add_file("j", 2);  // an agreeing neighbour: placed in selects and verified
  sql("UPDATE files SET cull_place = 'selects' WHERE job_id = 'j' AND id = 2;"
      "UPDATE copies SET status = 'verified' WHERE job_id = 'j' AND file_id = 2 AND dest_idx = 1");
  // Another job's disagreeing copy says nothing about this job.
  add_file("other", 1);
  sql("UPDATE files SET cull_place = 'selects' WHERE job_id = 'other'");
  for (const auto& c : cases) {
    sql(std::string("UPDATE files SET cull_place = ") + (c.place ? std::string("'") + c.place + "'" : "NULL") +
        " WHERE job_id = 'j' AND id = 1;"
        "UPDATE copies SET status = '" + c.status + "' WHERE job_id = 'j' AND file_id = 1 AND dest_idx = 1");
    const std::string name = std::string(c.place ? c.place : "unplaced") + " " + c.status;
    EXPECT_EQ(*selects_destination_stale(*store_, "j", 1), c.stale) << name;
  }
}

TEST_F(FilesTest, ResetFailedItemsRequeuesFailuresResumesHeldOriginalsAndRestartsFailedOnes) {
  add_job("r", ", originals_hold_error, originals_hold_upgrade_url", ", 'Archive full', 'https://up'");
  // File 1 has failed in preview, upload and cull, and file 2 in video with a video_sent of 700;
  // files 3 to 5 carry statuses that a reset must leave alone. Of the originals, one is held with
  // an upload id and part size, one held without, one failed and one complete. The other job
  // reuses the key held-resumable, so originals or parts picked by key alone would be touched in
  // the wrong job.
  sql(R"sql(
    INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, preview_error, upload_status, upload_error,
                       video_status, video_error, video_sent, cull_status, cull_error) VALUES
      ('r', 1, 'A.JPG', 1, 'jpeg', 'failed', 'decode', 'failed', 'HTTP 500', 'n/a', NULL, 0, 'failed', 'model'),
      ('r', 2, 'B.MP4', 1, 'video', 'n/a', NULL, 'n/a', NULL, 'failed', 'stalled', 700, 'n/a', NULL),
      ('r', 3, 'C.CR3', 1, 'raw', 'plan', NULL, 'n/a', NULL, 'n/a', NULL, 0, 'waiting_model', NULL),
      ('r', 4, 'D.PSD', 1, 'unsupported', 'unsupported', NULL, 'n/a', NULL, 'plan', 'no plan', 0, 'n/a', NULL),
      ('r', 5, 'E.JPG', 1, 'jpeg', 'done', NULL, 'review', NULL, 'n/a', NULL, 0, 'done', NULL);
    INSERT INTO copies (job_id, file_id, dest_idx, status, error) VALUES
      ('r', 1, 0, 'failed', 'Disk full'), ('r', 1, 1, 'verified', NULL), ('r', 2, 0, 'pending', NULL);
    INSERT INTO originals (job_id, key, file_id, rel_path, original_id, upload_id, part_size, expires_at, status,
                           error, upgrade_url, restarts) VALUES
      ('r', 'held-resumable', 3, 'C.CR3', 'o1', 'u1', 5, '2025-07-01T00:00:00Z', 'held', 'Over quota', 'https://up', 2),
      ('r', 'held-fresh', NULL, 'G.CR3', 'o2', NULL, NULL, NULL, 'held', 'Over quota', NULL, 1),
      ('r', 'failed', NULL, 'F.CR3', 'o3', 'u3', 5, '2025-07-01T00:00:00Z', 'failed', 'HTTP 500', NULL, 4),
      ('r', 'done', NULL, 'H.CR3', 'o4', 'u4', 5, NULL, 'complete', NULL, NULL, 0);
    INSERT INTO original_parts (job_id, key, n, etag) VALUES
      ('r', 'held-resumable', 1, 'e1'), ('r', 'held-resumable', 2, 'e2'), ('r', 'failed', 1, 'e3'),
      ('r', 'done', 1, 'e4');
    -- Another job with a failure of every kind stays as it is.
    INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, video_status, cull_status)
      VALUES ('other', 1, 'X.JPG', 1, 'jpeg', 'failed', 'failed', 'failed', 'failed');
    INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES ('other', 1, 0, 'failed');
    -- Its failed original shares a key with a held one of this job.
    INSERT INTO originals (job_id, key, rel_path, status, original_id)
      VALUES ('other', 'held-resumable', 'X.CR3', 'failed', 'o9');
    INSERT INTO original_parts VALUES ('other', 'held-resumable', 1, 'e9');
    UPDATE jobs SET originals_hold_error = 'Held' WHERE id = 'other';
  )sql");
  // Reads the other job's state from five tables into one result. UNION ALL needs the same number
  // of columns in each part, so the shorter ones are filled up to six with NULL.
  const std::string everything_of_other =
      "SELECT 'f', id, preview_status, upload_status, video_status, cull_status FROM files WHERE job_id = 'other' "
      "UNION ALL SELECT 'c', file_id, status, NULL, NULL, NULL FROM copies WHERE job_id = 'other' "
      "UNION ALL SELECT 'o', key, status, original_id, NULL, NULL FROM originals WHERE job_id = 'other' "
      "UNION ALL SELECT 'p', key, n, etag, NULL, NULL FROM original_parts WHERE job_id = 'other' "
      "UNION ALL SELECT 'j', id, originals_hold_error, NULL, NULL, NULL FROM jobs WHERE id = 'other'";
  const auto other_before = rows(everything_of_other);

  // 1 copy + 1 preview + 1 upload + 1 video + 1 cull + 3 originals + the job's hold = 9; the
  // deleted part of the failed original is not counted.
  EXPECT_EQ(*reset_failed_items(*store_, "r"), 9u);

  EXPECT_EQ(rows("SELECT file_id, dest_idx, status, error FROM copies WHERE job_id = 'r' ORDER BY file_id, dest_idx"),
            (std::vector<std::string>{"1|0|pending|-", "1|1|verified|-", "2|0|pending|-"}));
  // Plan, unsupported, review and waiting statuses stay; so does what a video has sent.
  EXPECT_EQ(rows("SELECT id, preview_status, preview_error, upload_status, upload_error, video_status, video_error, "
                 "video_sent, cull_status, cull_error FROM files WHERE job_id = 'r' ORDER BY id"),
            (std::vector<std::string>{
                "1|pending|-|pending|-|n/a|-|0|pending|-",
                "2|n/a|-|n/a|-|pending|-|700|n/a|-",
                "3|plan|-|n/a|-|n/a|-|0|waiting_model|-",
                "4|unsupported|-|n/a|-|plan|no plan|0|n/a|-",
                "5|done|-|review|-|n/a|-|0|done|-",
            }));
  // A held upload with its id and part size resumes with its parts; a held one without starts
  // as pending but keeps what it has; a failed one starts over with no parts.
  EXPECT_EQ(rows("SELECT key, status, original_id, upload_id, part_size, expires_at, error, upgrade_url, restarts "
                 "FROM originals WHERE job_id = 'r' ORDER BY key"),
            (std::vector<std::string>{
                "done|complete|o4|u4|5|-|-|-|0",
                "failed|pending|-|-|-|-|-|-|0",
                "held-fresh|pending|o2|-|-|-|-|-|1",
                "held-resumable|uploading|o1|u1|5|2025-07-01T00:00:00Z|-|-|2",
            }));
  // The part of the failed original is gone along with its upload id, as parts belong to one
  // upload. The resumable one keeps parts 1 and 2 and can go on from there.
  EXPECT_EQ(rows("SELECT key, n FROM original_parts WHERE job_id = 'r' ORDER BY key, n"),
            (std::vector<std::string>{"done|1", "held-resumable|1", "held-resumable|2"}));
  EXPECT_EQ(rows("SELECT originals_hold_error, originals_hold_upgrade_url FROM jobs WHERE id = 'r'"),
            (std::vector<std::string>{"-|-"}));
  EXPECT_EQ(rows(everything_of_other), other_before);

  // Nothing is left to reset.
  EXPECT_EQ(*reset_failed_items(*store_, "r"), 0u);
}

TEST_F(FilesTest, CullPendingVideoPendingAndVideoStatus) {
  sql(R"sql(
    INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, video_status, cull_status)
    VALUES
      ('j', 6, 'V6.MP4', 1, 'video', 'n/a', 'n/a', 'uploading', 'n/a'),
      ('j', 1, 'A.JPG', 1, 'jpeg', 'pending', 'pending', 'n/a', 'pending'),
      ('j', 2, 'B.JPG', 1, 'jpeg', 'pending', 'pending', 'n/a', 'waiting_model'),
      ('j', 3, 'C.JPG', 1, 'jpeg', 'pending', 'pending', 'n/a', 'done'),
      ('j', 4, 'V4.MP4', 1, 'video', 'n/a', 'n/a', 'pending', 'n/a'),
      ('j', 5, 'V5.MP4', 1, 'video', 'n/a', 'n/a', 'processing', 'n/a'),
      ('other', 1, 'X.JPG', 1, 'video', 'n/a', 'n/a', 'pending', 'pending');
  )sql");
  EXPECT_TRUE(*any_cull_pending(*store_, "j"));
  // Pending (4) and uploading (6) videos are both listed, in id order though 6 was inserted first.
  // Processing (5) is left out, and so is the other job's pending video.
  EXPECT_EQ(*list_video_pending(*store_, "j"), (std::vector<std::int64_t>{4, 6}));
  EXPECT_EQ(*file_video_status(*store_, "j", 5), "processing");
  auto missing = file_video_status(*store_, "j", 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), no_rows_error());
}

// Asked after every photo culled and by every judge pass: the answer comes from the index of the
// photos still waiting, never from a walk of the job's rows (20,000 of them for a wedding card,
// walked twice for each of them). Another job's waiting photos are not this job's.
TEST_F(FilesTest, AnyCullPendingLooksOnlyAtTheWaitingPhotos) {
  std::string plan;
  for (const auto& step : rows("EXPLAIN QUERY PLAN " + std::string(kAnyCullPendingQuery))) plan += step + "\n";
  // Leaving out the word before INDEX lets both "USING INDEX" and "USING COVERING INDEX" match.
  EXPECT_NE(plan.find("INDEX files_cull_waiting"), std::string::npos) << plan;

  sql(R"sql(
    INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, cull_status)
    VALUES ('j', 1, 'A.JPG', 1, 'jpeg', 'n/a', 'n/a', 'waiting_model'),
           ('other', 1, 'B.JPG', 1, 'jpeg', 'n/a', 'n/a', 'pending');
  )sql");
  // A photo in waiting_model is enough for a yes; this job has no pending one.
  EXPECT_TRUE(*any_cull_pending(*store_, "j"));
  sql("UPDATE files SET cull_status = 'done' WHERE job_id = 'j'");
  EXPECT_FALSE(*any_cull_pending(*store_, "j"));
  EXPECT_TRUE(*any_cull_pending(*store_, "other"));
}

// A copy's refused cloud upload stays with the copy through the retry that resets it, which is
// when it is needed; one that cannot be read proves nothing and reads as none.
TEST_F(FilesTest, ARefusedUploadStaysWithItsCopyThroughARetry) {
  add_file("j", 1);
  const RefusedUpload refused{.folder = "/Weddings", .name = "F1", .file_id = "id:a1", .size = 5, .checksum = "c0ffee"};
  ASSERT_TRUE(set_refused_upload(*store_, "j", 1, 1, refused));
  sql("UPDATE copies SET status = 'failed', error = 'Dropbox stored 5 bytes, the original has 10' WHERE dest_idx = 1");
  // Success is asserted here, not the count. The reset clears the copy's status and error but must
  // leave its refused upload, which the retry needs.
  ASSERT_TRUE(reset_failed_items(*store_, "j"));
  EXPECT_EQ(*refused_upload(*store_, "j", 1, 1), refused);
  EXPECT_EQ(*refused_upload(*store_, "j", 1, 0), std::nullopt);
  EXPECT_EQ(*refused_upload(*store_, "other", 1, 1), std::nullopt);

  // A record without a checksum is valid and has to come back without one, unlike the unreadable
  // records below.
  RefusedUpload unchecked = refused;
  unchecked.checksum = std::nullopt;
  ASSERT_TRUE(set_refused_upload(*store_, "j", 1, 1, unchecked));
  EXPECT_EQ(*refused_upload(*store_, "j", 1, 1), unchecked);
  ASSERT_TRUE(set_refused_upload(*store_, "j", 1, 1, std::nullopt));
  EXPECT_EQ(*refused_upload(*store_, "j", 1, 1), std::nullopt);

  // The first text lacks fields, the second has a size of -5, and the third is not JSON. Each
  // reads as a success with no value, so a bad record does not turn into an error for the caller.
  for (const char* kept : {R"({"id":"id:a1"})", R"({"folder":"","name":"F1","id":"id:a1","size":-5,"checksum":null})",
                           "not json"}) {
    sql(std::string("UPDATE copies SET refused_upload = '") + kept + "' WHERE job_id = 'j' AND dest_idx = 1");
    EXPECT_EQ(*refused_upload(*store_, "j", 1, 1), std::nullopt) << kept;
  }
}

}  // namespace
}  // namespace tarnwick::db
