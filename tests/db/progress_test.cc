#include "db/progress.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/store_fixture.h"

namespace tarnwick::db {
namespace {

class ProgressTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
  }

  // One job of eighteen files and three destinations, with a case of every part of the
  // attention list. Files go in highest id first, so that a list that follows the table's rows
  // (as a read through the video status index does) instead of the file ids shows up.
  void add_fixture_job() {
    add_job("j", ", active_ms, originals, originals_hold_error", ", 90000, 'full', 'Originals need Studio'");
    sql(R"sql(
      INSERT INTO destinations (job_id, idx, path, role) VALUES
        ('j', 2, '/mnt/empty', 'Selects'), ('j', 0, '/mnt/a', 'full'), ('j', 1, '/mnt/sel', 'selects');
      INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, preview_path, preview_error,
                         upload_status, upload_error, uploaded_at, video_status, video_sent, video_error,
                         video_upgrade_url, cull_status, cull_place) VALUES
        ('j', 18, 'A/IMG_0018.JPG', 1800, 'jpeg', 'pending', NULL, NULL, 'review', NULL, NULL, 'n/a', 0, NULL, NULL, 'n/a', NULL),
        ('j', 17, 'A/C17.MP4', 17000, 'video', 'n/a', NULL, NULL, 'n/a', NULL, NULL, 'failed', 0, 'Upload cancelled', NULL, 'n/a', NULL),
        ('j', 16, 'A/C16.MP4', 16000, 'video', 'n/a', NULL, NULL, 'n/a', NULL, NULL, 'pending', 400, NULL, NULL, 'n/a', NULL),
        ('j', 15, 'A/IMG_0015.JPG', 1500, 'jpeg', 'done', 'p/15.jpg', NULL, 'done', NULL, '2025-06-01T10:05:00Z', 'n/a', 0, NULL, NULL, 'n/a', 'others'),
        ('j', 14, 'A/C14.MP4', 14000, 'video', 'n/a', NULL, NULL, 'n/a', NULL, NULL, 'off', 55, 'No video on this plan', NULL, 'n/a', NULL),
        ('j', 13, 'A/C13.MP4', 13000, 'video', 'n/a', NULL, NULL, 'n/a', NULL, NULL, 'pending', 0, NULL, NULL, 'n/a', NULL),
        ('j', 12, 'A/C12.MP4', 12000, 'video', 'n/a', NULL, NULL, 'n/a', NULL, NULL, 'ready', 0, NULL, NULL, 'n/a', NULL),
        ('j', 11, 'A/C11.MP4', 11000, 'video', 'n/a', NULL, NULL, 'n/a', NULL, NULL, 'plan', 77, NULL, 'https://plans', 'n/a', NULL),
        ('j', 10, 'A/C10.MP4', 10000, 'video', 'n/a', NULL, NULL, 'n/a', NULL, NULL, 'failed', 300, NULL, NULL, 'n/a', NULL),
        ('j', 9, 'A/C9.MP4', 9000, 'video', 'n/a', NULL, NULL, 'n/a', NULL, NULL, 'processing', 5, NULL, NULL, 'n/a', NULL),
        ('j', 8, 'A/C8.MP4', 8000, 'video', 'n/a', NULL, NULL, 'n/a', NULL, NULL, 'uploading', 1000, NULL, NULL, 'n/a', NULL),
        ('j', 7, 'A/DOC.PSD', 700, 'unsupported', 'unsupported', NULL, NULL, 'n/a', NULL, NULL, 'n/a', 0, NULL, NULL, 'n/a', NULL),
        ('j', 6, 'A/IMG_0006.CR3', 600, 'raw', 'paired', NULL, NULL, 'n/a', NULL, NULL, 'n/a', 0, NULL, NULL, 'done', 'others'),
        ('j', 5, 'A/IMG_0005.JPG', 500, 'jpeg', 'done', 'p/5.jpg', NULL, 'review', NULL, NULL, 'n/a', 0, NULL, NULL, 'done', 'selects'),
        ('j', 4, 'A/IMG_0004.JPG', 400, 'jpeg', 'done', 'p/4.jpg', NULL, 'failed', 'HTTP 500', NULL, 'n/a', 0, NULL, NULL, 'waiting_model', NULL),
        ('j', 3, 'A/IMG_0003.JPG', 300, 'jpeg', 'failed', NULL, NULL, 'pending', NULL, NULL, 'n/a', 0, NULL, NULL, 'failed', 'others'),
        ('j', 2, 'A/IMG_0002.CR3', 200, 'raw', 'plan', NULL, NULL, 'n/a', NULL, NULL, 'n/a', 0, NULL, NULL, 'done', 'selects'),
        ('j', 1, 'A/IMG_0001.JPG', 100, 'jpeg', 'done', 'p/1.jpg', NULL, 'done', NULL, '2025-06-01T10:00:01Z', 'n/a', 0, NULL, NULL, 'done', 'selects');
      -- File 6 has no copies at all. Destination 0 (full): every other file verified except 1, 3,
      -- 12 failed and 13, 14 pending.
      INSERT INTO copies (job_id, file_id, dest_idx, status, error)
        SELECT 'j', id, 0, CASE WHEN id IN (1, 3, 12) THEN 'failed' WHEN id IN (13, 14) THEN 'pending'
                                ELSE 'verified' END,
               CASE id WHEN 3 THEN 'Disk full' WHEN 12 THEN 'Checksum mismatch' END
        FROM files WHERE job_id = 'j' AND id <> 6 ORDER BY id DESC;
      -- Destination 1 (selects): of the selects 1 verified, 2 failed, 5 pending; of the others
      -- 3 verified, 4 failed, the rest pending.
      INSERT INTO copies (job_id, file_id, dest_idx, status, error)
        SELECT 'j', id, 1, CASE WHEN id IN (1, 3) THEN 'verified' WHEN id IN (2, 4) THEN 'failed' ELSE 'pending' END,
               CASE id WHEN 2 THEN 'Card read error' END
        FROM files WHERE job_id = 'j' AND id <> 6 ORDER BY id DESC;
      INSERT INTO originals (job_id, key, file_id, rel_path, status, error, upgrade_url) VALUES
        ('j', 'k6', 6, 'A/IMG_0006.CR3', 'complete', NULL, NULL),
        ('j', 'k2', 2, 'ignored.cr3', 'failed', NULL, NULL),
        ('j', 'k0', NULL, 'B/GONE.CR3', 'held', 'Storage full', 'https://storage');
    )sql");
    // Another job's rows must never leak into this job's numbers.
    add_job("other");
    sql(R"sql(
      INSERT INTO destinations (job_id, idx, path) VALUES ('other', 0, '/mnt/a');
      INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, video_status)
        VALUES ('other', 1, 'X.JPG', 999999, 'jpeg', 'failed', 'failed', 'failed');
      INSERT INTO copies (job_id, file_id, dest_idx, status, error) VALUES ('other', 1, 0, 'failed', NULL);
    )sql");
  }

};

std::string show(const DestinationCounts& d) {
  return std::to_string(d.idx) + " " + d.path + " " + std::string(to_text(d.role)) + " verified " +
         std::to_string(d.verified) + " failed " + std::to_string(d.failed) + " total " + std::to_string(d.total) +
         " left " + std::to_string(d.bytes_left);
}

TEST_F(ProgressTest, DestinationProgressCountsSelectsOnlyOnSelectsDestination) {
  add_fixture_job();
  auto got = destination_progress(*store_, "j");
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> shown;
  for (const auto& d : *got) shown.push_back(show(d));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       // 17 copies (all files but 6); failed 1, 3, 12; pending 13 (13000 B) and 14
                       // (14000 B); 12 verified.
                       "0 /mnt/a full verified 12 failed 3 total 17 left 27000",
                       // Only files 1, 2, 5 are placed in selects: 1 verified, 2 failed, 5 pending
                       // (500 B). The others' verified copy (3) and failed copy (4) do not count.
                       "1 /mnt/sel selects verified 1 failed 1 total 3 left 500",
                       // "Selects" with a capital reads as full; no copies at all gives zeros.
                       "2 /mnt/empty full verified 0 failed 0 total 0 left 0",
                   }));

  auto none = destination_progress(*store_, "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Of a destination's failed copies, only those whose read-back did not match failed
// verification; a copy that could not be written ("Disk full") did not, and a copy failed again
// for another reason loses the mark.
TEST_F(ProgressTest, OnlyCopiesReadBackWrongCountAsFailedVerification) {
  add_fixture_job();
  const auto read_back = [&] {
    auto got = destination_progress(*store_, "j");
    EXPECT_TRUE(got) << got.error().text();
    std::vector<std::int64_t> out;
    for (const auto& d : *got) out.push_back(d.read_back_failed);
    return out;
  };
  EXPECT_EQ(read_back(), (std::vector<std::int64_t>{0, 0, 0})) << "no copy is marked yet";
  ASSERT_TRUE(set_copy_failed_read_back(*store_, "j", 12, 0, "Checksum mismatch after write"));
  ASSERT_TRUE(set_copy_failed_read_back(*store_, "other", 1, 0, "Checksum mismatch after write"));
  EXPECT_EQ(read_back(), (std::vector<std::int64_t>{1, 0, 0}));
  ASSERT_TRUE(set_copy_status(*store_, "j", 12, 0, "failed", std::string("Disk full")));
  EXPECT_EQ(read_back(), (std::vector<std::int64_t>{0, 0, 0}));
}

TEST_F(ProgressTest, JobFileCountsOnFixture) {
  add_fixture_job();
  auto got = job_file_counts(*store_, "j");
  ASSERT_TRUE(got) << got.error().text();
  JobCounts want;
  want.total_files = 18;
  want.photos = 6;            // upload not n/a: 1 done, 3 pending, 4 failed, 5 and 18 review, 15 done
  want.previews_done = 4;     // 1, 4, 5, 15
  want.previews_failed = 1;   // 3
  want.unsupported = 1;       // 7
  want.uploads_done = 2;      // 1, 15
  want.uploads_failed = 1;    // 4
  want.paired = 1;            // 6
  want.review_waiting = 1;    // 5: review with its preview done (18's is still pending)
  want.plan_held = 1;         // 2
  want.videos = 7;            // 8 uploading, 9 processing, 10 and 17 failed, 12 ready, 13 and 16 pending
  want.videos_ready = 1;      // 12
  want.videos_processing = 1; // 9
  want.videos_failed = 2;     // 10, 17
  want.videos_held = 1;       // 11
  // 8000 + 9000 + 10000 + 12000 + 13000 + 16000 + 17000
  want.video_bytes = 85000;
  // sent 1000 (8) + size 9000 (9, processing) + sent 300 (10) + size 12000 (12, ready) + sent 0 (13)
  // + sent 400 (16) + sent 0 (17); the plan (11) and off (14) videos count nothing whatever they hold.
  want.video_bytes_sent = 22700;
  want.cull_done = 4;     // 1, 2, 5, 6
  want.cull_waiting = 1;  // 4
  want.cull_failed = 1;   // 3
  EXPECT_EQ(*got, want);

  auto empty = job_file_counts(*store_, "missing");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, JobCounts{});
}

AttentionItem item(std::int64_t file_id, std::string rel_path, std::string stage, std::string reason,
                   std::optional<std::int64_t> dest_idx = std::nullopt, bool live = false,
                   std::optional<std::string> upgrade = std::nullopt) {
  return {file_id, std::move(rel_path), std::move(stage), std::move(reason), dest_idx, live, std::move(upgrade)};
}

TEST_F(ProgressTest, AttentionItemsComePartByPartInAStableOrderAndLimitCutsAcross) {
  add_fixture_job();
  const std::vector<AttentionItem> all = {
      // Failed copies by file, then destination; 1 is published, 12 is a ready video: both live.
      item(1, "A/IMG_0001.JPG", "backup", "Copy failed", 0, true),
      item(2, "A/IMG_0002.CR3", "backup", "Card read error", 1),
      item(3, "A/IMG_0003.JPG", "backup", "Disk full", 0),
      item(4, "A/IMG_0004.JPG", "backup", "Copy failed", 1),
      item(12, "A/C12.MP4", "backup", "Checksum mismatch", 0, true),
      item(3, "A/IMG_0003.JPG", "preview", "Preview failed"),
      item(4, "A/IMG_0004.JPG", "upload", "HTTP 500"),
      item(10, "A/C10.MP4", "video", "Video upload failed"),
      item(17, "A/C17.MP4", "video", "Upload cancelled"),
      item(3, "A/IMG_0003.JPG", "cull", "Cull failed"),
      item(7, "A/DOC.PSD", "unsupported", "Unsupported format · backed up, no preview"),
      item(2, "A/IMG_0002.CR3", "plan", "RAW publishing is available on Pro and Studio · backed up, not published"),
      item(11, "A/C11.MP4", "plan", "Video publishing is available on Pro and Studio · backed up, not published",
           std::nullopt, false, "https://plans"),
      // Originals by key: k0 has no file, k2 takes its file's path; the job's own hold is not
      // listed while an original is held or failed.
      item(0, "B/GONE.CR3", "originals", "Storage full", std::nullopt, false, "https://storage"),
      item(2, "A/IMG_0002.CR3", "originals", "RAW original upload failed"),
  };
  auto got = list_attention_items(*store_, "j", 50);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, all);

  for (std::int64_t limit : {0, 1, 5, 7, 13, 14, 15}) {
    auto cut = list_attention_items(*store_, "j", limit);
    ASSERT_TRUE(cut) << cut.error().text();
    EXPECT_EQ(*cut, std::vector<AttentionItem>(all.begin(), all.begin() + limit)) << "limit " << limit;
  }
  auto negative = list_attention_items(*store_, "j", -1);
  ASSERT_TRUE(negative);
  EXPECT_TRUE(negative->empty());
}

// Files left on the card and failed originals, more of each than one read of the list takes at
// once, in by key from the last: each part still comes whole and in order, its first batch
// starting at an empty key and every later one after the last key of the one before.
TEST_F(ProgressTest, AttentionPartsKeyedByTextComeWholeAndInOrder) {
  add_job("t");
  std::vector<AttentionItem> want;
  for (int i = 23; i >= 0; --i) {
    sql(fmt::format("INSERT INTO left_behind (job_id, rel_path, reason) VALUES ('t', '{}', 'Unreadable')",
                    i == 0 ? std::string() : fmt::format("L/{:02}", i)));
    sql(fmt::format("INSERT INTO originals (job_id, key, rel_path, status, error) VALUES ('t', '{}', 'O/{}', 'failed', "
                    "'HTTP 500')",
                    i == 0 ? std::string() : fmt::format("k{:02}", i), i));
  }
  for (int i = 0; i <= 23; ++i) want.push_back(item(0, i == 0 ? "" : fmt::format("L/{:02}", i), "source", "Unreadable"));
  for (int i = 0; i <= 23; ++i) want.push_back(item(0, fmt::format("O/{}", i), "originals", "HTTP 500"));
  for (std::int64_t limit : {50, 30}) {
    auto got = list_attention_items(*store_, "t", limit);
    ASSERT_TRUE(got) << got.error().text();
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(limit), want.size());
    EXPECT_EQ(*got, std::vector<AttentionItem>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n)))
        << "limit " << limit;
  }
}

// A large held-RAW job whose rows go in against their order: highest file id first, failed
// copies from the last destination down, another job's failures between them. The list must
// still come by file, then destination, and stop at exactly the 50th item wherever it falls.
TEST_F(ProgressTest, AttentionListKeepsItsOrderAndLimitWhenRowsGoInOutOfOrder) {
  add_job("big");
  add_job("other");
  sql("INSERT INTO destinations (job_id, idx, path) VALUES ('big', 0, '/mnt/a'), ('big', 1, '/mnt/b'), "
      "('big', 2, '/mnt/c'), ('other', 0, '/mnt/a')");
  std::vector<AttentionItem> want_copies, want_held;
  for (int id = 120; id >= 1; --id) {
    const bool raw = id % 2 == 0;
    const std::string path = fmt::format("A/IMG_{:04}.{}", id, raw ? "CR3" : "JPG");
    sql(fmt::format("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status) "
                    "VALUES ('big', {0}, '{1}', 1, '{2}', '{3}', '{4}'), "
                    "('other', {0}, 'X/{0}.CR3', 1, 'raw', 'plan', 'n/a')",
                    id, path, raw ? "raw" : "jpeg", raw ? "plan" : "done", raw ? "n/a" : "done"));
    for (int dest = 2; dest >= 0; --dest) {
      // Every seventh file failed on two destinations, tied on the file.
      const bool failed = id % 7 == 0 && dest != 1;
      sql(fmt::format("INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES ('big', {}, {}, '{}')", id,
                      dest, failed ? "failed" : "verified"));
      sql(fmt::format("INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES ('other', {}, {}, 'failed')",
                      id, dest));
    }
  }
  for (int id = 1; id <= 120; ++id) {
    const bool raw = id % 2 == 0;
    const std::string path = fmt::format("A/IMG_{:04}.{}", id, raw ? "CR3" : "JPG");
    if (id % 7 == 0) {
      want_copies.push_back(item(id, path, "backup", "Copy failed", 0, !raw));
      want_copies.push_back(item(id, path, "backup", "Copy failed", 2, !raw));
    }
    if (raw) {
      want_held.push_back(item(id, path, "plan",
                               "RAW publishing is available on Pro and Studio · backed up, not published"));
    }
  }
  std::vector<AttentionItem> all = want_copies;  // 17 files, 34 items
  all.insert(all.end(), want_held.begin(), want_held.end());  // then 60 held RAWs

  for (std::int64_t limit : {50, 33, 34, 35, 94, 200}) {
    auto got = list_attention_items(*store_, "big", limit);
    ASSERT_TRUE(got) << got.error().text();
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(limit), all.size());
    EXPECT_EQ(*got, std::vector<AttentionItem>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)))
        << "limit " << limit;
  }

  // A held RAW that becomes publishable leaves the list and the next one moves up.
  sql("UPDATE files SET preview_status = 'pending', upload_status = 'pending' WHERE job_id = 'big' AND id = 2");
  auto got = list_attention_items(*store_, "big", 50);
  ASSERT_TRUE(got);
  std::vector<AttentionItem> want(all.begin(), all.begin() + 34);
  want.insert(want.end(), want_held.begin() + 1, want_held.begin() + 17);
  EXPECT_EQ(*got, want);
}

TEST_F(ProgressTest, JobHoldIsListedOnlyWhileNoOriginalIsHeldOrFailed) {
  add_job("h", ", originals_hold_error, originals_hold_upgrade_url", ", 'Archive is full', 'https://up'");
  sql("INSERT INTO originals (job_id, key, rel_path, status) VALUES ('h', 'a', 'a.cr3', 'complete')");
  auto got = list_attention_items(*store_, "h", 50);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector{item(0, "Smith Wedding", "originals", "Archive is full", std::nullopt, false,
                                    "https://up")}));

  sql("UPDATE originals SET status = 'held' WHERE job_id = 'h'");
  got = list_attention_items(*store_, "h", 50);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector{item(0, "a.cr3", "originals", "RAW original upload failed")}));
}

TEST_F(ProgressTest, OriginalsSummaryFiltersByModeAndAppliesTheJobHold) {
  add_job("o", ", originals", ", 'selects'");
  sql(R"sql(
    -- RAW 1..10 in selects, 11 in others, 12 not placed; 13 is a JPEG in selects.
    INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, cull_place)
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12)
      SELECT 'o', i, 'R' || i || '.CR3', 1, 'raw', 'pending', 'pending',
             CASE WHEN i <= 10 THEN 'selects' WHEN i = 11 THEN 'others' END FROM n;
    INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, cull_place)
      VALUES ('o', 13, 'J13.JPG', 1, 'jpeg', 'pending', 'pending', 'selects');
    INSERT INTO originals (job_id, key, file_id, rel_path, status, error) VALUES
      ('o', 'k01', 1, 'r', 'complete', NULL), ('o', 'k02', 2, 'r', 'complete', NULL),
      ('o', 'k03', 3, 'r', 'complete', NULL), ('o', 'k04', 4, 'r', 'failed', 'Upload rejected'),
      ('o', 'k05', 5, 'r', 'held', NULL), ('o', 'k06', 6, 'r', 'pending', NULL),
      ('o', 'k07', 7, 'r', 'uploading', NULL), ('o', 'k11', 11, 'r', 'complete', NULL),
      -- The first error in key order belongs to a RAW outside the selects; it is still the message.
      ('o', 'a12', 12, 'r', 'held', 'Over quota'),
      ('o', 'k13', 13, 'r', 'complete', NULL),
      ('o', 'z', NULL, 'gone.cr3', 'failed', 'Orphan failed');
  )sql");

  struct Case {
    OriginalsMode mode;
    bool hold;
    OriginalsProgress want;
  };
  const Case cases[] = {
      // selects: 10 RAW; complete 1-3, failed 4, held 5, pending 6 and 7.
      {OriginalsMode::Selects, false, {"selects", 10, 3, 2, 1, 1, "Over quota"}},
      // With the job held: max(10 - 3 - 1, 1, 0) = 6.
      {OriginalsMode::Selects, true, {"selects", 10, 3, 2, 6, 1, "Over quota"}},
      // split: placed RAW 1-11; complete adds 11.
      {OriginalsMode::Split, false, {"split", 11, 4, 2, 1, 1, "Over quota"}},
      {OriginalsMode::Split, true, {"split", 11, 4, 2, 6, 1, "Over quota"}},
      // full: all 12 RAW; held adds 12. The JPEG's and the orphan's rows never count.
      {OriginalsMode::Full, false, {"full", 12, 4, 2, 2, 1, "Over quota"}},
      {OriginalsMode::Full, true, {"full", 12, 4, 2, 7, 1, "Over quota"}},
      {OriginalsMode::Off, true, {"off", 0, 0, 0, 0, 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    sql(c.hold ? "UPDATE jobs SET originals_hold_error = 'Archive needs Studio' WHERE id = 'o'"
               : "UPDATE jobs SET originals_hold_error = NULL WHERE id = 'o'");
    auto got = originals_summary(*store_, "o", c.mode);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << to_text(c.mode) << (c.hold ? " held" : "");
  }

  // Without an original's error the message is the job's hold, and without a hold there is none.
  sql("UPDATE originals SET error = NULL WHERE job_id = 'o'");
  sql("UPDATE jobs SET originals_hold_error = 'Archive needs Studio' WHERE id = 'o'");
  EXPECT_EQ(originals_summary(*store_, "o", OriginalsMode::Full)->message, "Archive needs Studio");
  sql("UPDATE jobs SET originals_hold_error = NULL WHERE id = 'o'");
  EXPECT_EQ(originals_summary(*store_, "o", OriginalsMode::Full)->message, std::nullopt);

  auto missing = originals_summary(*store_, "missing", OriginalsMode::Full);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (OriginalsProgress{"full", 0, 0, 0, 0, 0, std::nullopt}));
}

TEST_F(ProgressTest, ActiveTimeVideosPreviewsAndVideoHold) {
  add_fixture_job();
  auto active = job_active_time(*store_, "j");
  ASSERT_TRUE(active) << active.error().text();
  // Photos and the PSD: 100 + 200 + ... + 700 = 2800, 1500 and 1800; videos 8000 + ... + 14000 =
  // 77000, 16000 and 17000.
  EXPECT_EQ(*active, std::make_pair(std::int64_t{90000}, std::int64_t{2800 + 1500 + 1800 + 77000 + 16000 + 17000}));

  auto videos = list_video_items(*store_, "j");
  ASSERT_TRUE(videos) << videos.error().text();
  EXPECT_EQ(*videos, (std::vector<VideoProgress>{
                         {8, "A/C8.MP4", "uploading", 8000, 1000},
                         {9, "A/C9.MP4", "processing", 9000, 9000},
                         {10, "A/C10.MP4", "failed", 10000, 300},
                         {17, "A/C17.MP4", "failed", 17000, 0},
                         {13, "A/C13.MP4", "pending", 13000, 0},
                         {16, "A/C16.MP4", "pending", 16000, 400},
                         {12, "A/C12.MP4", "ready", 12000, 12000},
                     }));

  EXPECT_EQ(*recent_published_previews(*store_, "j"), (std::vector<std::string>{"p/15.jpg", "p/1.jpg"}));

  EXPECT_EQ(*video_hold_error(*store_, "j"), "No video on this plan");
  // An off video without an error says nothing, even when it comes first.
  sql("UPDATE files SET video_status = 'off', video_error = NULL WHERE job_id = 'j' AND id = 13");
  EXPECT_EQ(*video_hold_error(*store_, "j"), "No video on this plan");
  sql("UPDATE files SET video_error = NULL WHERE job_id = 'j' AND id = 14");
  EXPECT_EQ(*video_hold_error(*store_, "j"), std::nullopt);

  auto missing = job_active_time(*store_, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), no_rows_error());
}

TEST_F(ProgressTest, EmptyJobGivesZerosAndEmptyLists) {
  add_job("e", ", active_ms", ", 1234");
  EXPECT_EQ(*job_file_counts(*store_, "e"), JobCounts{});
  EXPECT_TRUE(list_attention_items(*store_, "e", 50)->empty());
  EXPECT_TRUE(list_video_items(*store_, "e")->empty());
  EXPECT_TRUE(recent_published_previews(*store_, "e")->empty());
  EXPECT_EQ(*job_active_time(*store_, "e"), std::make_pair(std::int64_t{1234}, std::int64_t{0}));
}

TEST_F(ProgressTest, ListsStopAtTheirCapsNewestPreviewsFirst) {
  add_job("c");
  sql(R"sql(
    -- 60 pending videos (ids 1..60) and 10 published photos (ids 101..110); photos 105..110
    -- share one upload time, later than the rest.
    INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, video_status)
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
      SELECT 'c', i, 'V' || i || '.MP4', 10, 'video', 'n/a', 'n/a', 'pending' FROM n;
    INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, preview_path, upload_status, uploaded_at)
      WITH RECURSIVE n(i) AS (SELECT 101 UNION ALL SELECT i + 1 FROM n WHERE i < 110)
      SELECT 'c', i, 'P' || i || '.JPG', 10, 'jpeg', 'done', 'p/' || i || '.jpg', 'done',
             CASE WHEN i >= 105 THEN '2025-06-01T11:00:00Z' ELSE '2025-06-01T10:00:0' || (i - 100) || 'Z' END
      FROM n;
    -- Published but without a preview file: never listed.
    INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, uploaded_at)
      VALUES ('c', 200, 'N.JPG', 10, 'jpeg', 'done', 'done', '2025-06-02T00:00:00Z');
  )sql");
  auto videos = list_video_items(*store_, "c");
  ASSERT_TRUE(videos);
  ASSERT_EQ(videos->size(), 50u);
  EXPECT_EQ(videos->front().file_id, 1);
  EXPECT_EQ(videos->back().file_id, 50);
  EXPECT_EQ(*recent_published_previews(*store_, "c"),
            (std::vector<std::string>{"p/110.jpg", "p/109.jpg", "p/108.jpg", "p/107.jpg", "p/106.jpg", "p/105.jpg"}));
}

// How many steps of SQLite's virtual machine a read takes on the store's connection.
template <class F>
std::int64_t vm_steps(Store& store, F&& read) {
  std::int64_t steps = 0;
  auto count = [](void* n) {
    ++*static_cast<std::int64_t*>(n);
    return 0;
  };
  EXPECT_TRUE(store.with_conn([&](Connection& c) { sqlite3_progress_handler(c.raw(), 1, count, &steps); }));
  read();
  EXPECT_TRUE(store.with_conn([](Connection& c) { sqlite3_progress_handler(c.raw(), 0, nullptr, nullptr); }));
  return steps;
}

// A snapshot is taken every 400 ms for as long as a job runs, so each of its reads must cost
// what it shows, not the size of the job. Two jobs show the same items (failed copies, 60
// videos waiting, a failed original, a held RAW) beside 1,000 and 4,000 healthy files (ready
// videos, archived RAW originals, published photos); every read of the larger takes no more
// steps than of the smaller, give or take a little.
TEST_F(ProgressTest, EachSnapshotReadCostsWhatItShowsNotTheSizeOfTheJob) {
  for (const auto& [job, healthy] : {std::pair<std::string, int>{"small", 1000}, {"large", 4000}}) {
    add_job(job);
    sql(fmt::format(R"sql(
      INSERT INTO destinations (job_id, idx, path, role) VALUES ('{0}', 0, '/mnt/a', 'full'), ('{0}', 1, '/mnt/b', 'full');
      INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, preview_path, upload_status, uploaded_at,
                         video_status)
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1})
        SELECT '{0}', i, 'IMG_' || i || CASE i % 4 WHEN 0 THEN '.MP4' WHEN 1 THEN '.CR3' ELSE '.JPG' END, 10,
               CASE i % 4 WHEN 0 THEN 'video' WHEN 1 THEN 'raw' ELSE 'jpeg' END,
               CASE i % 4 WHEN 0 THEN 'n/a' WHEN 1 THEN 'paired' ELSE 'done' END,
               CASE WHEN i % 4 > 1 THEN 'p/' || i || '.jpg' END,
               CASE WHEN i % 4 > 1 THEN 'done' ELSE 'n/a' END,
               CASE WHEN i % 4 > 1 THEN '2025-06-01T10:00:00Z' END,
               CASE i % 4 WHEN 0 THEN 'ready' ELSE 'n/a' END
        FROM n;
      INSERT INTO originals (job_id, key, file_id, rel_path, status)
        SELECT job_id, 'k' || id, id, rel_path, 'complete' FROM files WHERE job_id = '{0}' AND kind = 'raw';
      -- What both jobs show: ids past the healthy files, the same in both.
      INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, video_status)
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
        SELECT '{0}', 100000 + i, 'V' || i || '.MP4', 10, 'video', 'n/a', 'n/a', 'pending' FROM n;
      INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status)
        VALUES ('{0}', 200000, 'HELD.CR3', 10, 'raw', 'plan', 'n/a');
      INSERT INTO originals (job_id, key, file_id, rel_path, status, error)
        VALUES ('{0}', 'kfailed', 200000, 'HELD.CR3', 'failed', 'HTTP 500');
      INSERT INTO copies (job_id, file_id, dest_idx, status, error)
        SELECT job_id, id, d.idx, CASE WHEN id % 500 = 3 THEN 'failed' ELSE 'verified' END,
               CASE WHEN id % 500 = 3 THEN 'Input/output error' END
        FROM files, (SELECT 0 AS idx UNION ALL SELECT 1) d WHERE job_id = '{0}' AND (id % 500 <> 3 OR id < 1000);
    )sql", job, healthy));
  }

  const std::vector<std::pair<std::string, std::function<bool(const std::string&)>>> reads = {
      {"destination_progress", [&](const std::string& j) { return destination_progress(*store_, j).has_value(); }},
      {"job_file_counts", [&](const std::string& j) { return job_file_counts(*store_, j).has_value(); }},
      {"list_attention_items", [&](const std::string& j) { return list_attention_items(*store_, j, 50).has_value(); }},
      {"originals_summary",
       [&](const std::string& j) { return originals_summary(*store_, j, OriginalsMode::Full).has_value(); }},
      {"job_active_time", [&](const std::string& j) { return job_active_time(*store_, j).has_value(); }},
      {"recent_published_previews", [&](const std::string& j) { return recent_published_previews(*store_, j).has_value(); }},
      {"list_video_items", [&](const std::string& j) { return list_video_items(*store_, j).has_value(); }},
      {"video_hold_error", [&](const std::string& j) { return video_hold_error(*store_, j).has_value(); }},
  };
  // The first reads count the totals that the store keeps from then on.
  for (const auto& [name, read] : reads) ASSERT_TRUE(read("small") && read("large")) << name;
  for (const auto& [name, read] : reads) {
    const std::int64_t small = vm_steps(*store_, [&] { EXPECT_TRUE(read("small")); });
    const std::int64_t large = vm_steps(*store_, [&] { EXPECT_TRUE(read("large")); });
    EXPECT_LE(large, small + small / 10 + 20) << name << ": " << small << " steps for the small job";
  }
  // The same items are shown for both.
  EXPECT_EQ(list_attention_items(*store_, "small", 50)->size(), list_attention_items(*store_, "large", 50)->size());
  EXPECT_EQ(list_video_items(*store_, "large")->size(), 50u);
  EXPECT_EQ(list_video_items(*store_, "large")->front().file_id, 100001);
}

// ---- apply_pair_mode ---------------------------------------------------------------------------

class PairModeTest : public ProgressTest {
 protected:
  std::vector<std::string> photo_states(const std::string& job) {
    return rows("SELECT id, preview_status, preview_error, upload_status, upload_error FROM files WHERE job_id = '" +
                job + "' AND kind <> 'video' ORDER BY id");
  }
  std::vector<std::string> video_states(const std::string& job) {
    return rows("SELECT id, video_status, video_error, video_upgrade_url FROM files WHERE job_id = '" + job +
                "' AND kind = 'video' ORDER BY id");
  }
  std::vector<std::string> all_files() { return rows("SELECT * FROM files ORDER BY job_id, id"); }
};

TEST_F(PairModeTest, RawPairModeRoundTrip) {
  add_job("p", ", pair_mode", ", 'raw'");
  sql(R"sql(
    INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, preview_error, upload_status, upload_error,
                       video_status, video_error, video_upgrade_url) VALUES
      ('p', 1, 'DCIM/IMG_0001.CR3', 1, 'raw', 'pending', NULL, 'pending', NULL, 'n/a', NULL, NULL),
      ('p', 2, 'DCIM/img_0001.jpg', 1, 'jpeg', 'paired', NULL, 'n/a', NULL, 'n/a', NULL, NULL),
      ('p', 3, 'DCIM/IMG_0002.CR3', 1, 'raw', 'failed', 'bad raw', 'failed', 'HTTP 502', 'n/a', NULL, NULL),
      ('p', 4, 'DCIM/IMG_0002.JPG', 1, 'jpeg', 'paired', NULL, 'n/a', NULL, 'n/a', NULL, NULL),
      ('p', 5, 'DCIM/IMG_0003.CR3', 1, 'raw', 'done', NULL, 'review', NULL, 'n/a', NULL, NULL),
      ('p', 6, 'DCIM/IMG_0004.CR3', 1, 'raw', 'paired', NULL, 'n/a', NULL, 'n/a', NULL, NULL),
      ('p', 7, 'DCIM/IMG_0004.JPG', 1, 'jpeg', 'done', NULL, 'done', NULL, 'n/a', NULL, NULL),
      ('p', 8, 'OTHER/IMG_0001.JPG', 1, 'jpeg', 'pending', NULL, 'pending', NULL, 'n/a', NULL, NULL),
      ('p', 14, 'DCIM/IMG_0005.CR3', 1, 'raw', 'pending', NULL, 'pending', NULL, 'n/a', NULL, NULL),
      ('p', 15, 'DCIM/IMG_0005.JPG', 1, 'jpeg', 'failed', 'bad jpeg', 'failed', 'HTTP 500', 'n/a', NULL, NULL),
      ('p', 9, 'V9.MP4', 1, 'video', 'n/a', NULL, 'n/a', NULL, 'off', 'no plan', 'https://u'),
      ('p', 10, 'V10.MP4', 1, 'video', 'n/a', NULL, 'n/a', NULL, 'plan', 'held', 'https://u'),
      ('p', 11, 'V11.MP4', 1, 'video', 'n/a', NULL, 'n/a', NULL, 'pending', NULL, NULL),
      ('p', 12, 'V12.MP4', 1, 'video', 'n/a', NULL, 'n/a', NULL, 'uploading', 'stalled', NULL),
      ('p', 13, 'V13.MP4', 1, 'video', 'n/a', NULL, 'n/a', NULL, 'processing', NULL, NULL);
  )sql");

  // The plan refuses RAW: queued or failed RAW files are held, and the JPEG partners that stood
  // aside for them are queued in their place. The paired RAW (6), the other folder's JPEG (8) and
  // the JPEG that never stood aside (15) are not touched.
  auto held = apply_pair_mode(*store_, "p", false, VideoMode::PlanHeld);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(*held, 4);
  const std::vector<std::string> held_photos = {
      "1|plan|-|n/a|-",  "2|pending|-|pending|-", "3|plan|-|n/a|-",  "4|pending|-|pending|-",
      "5|plan|-|n/a|-",  "6|paired|-|n/a|-",      "7|done|-|done|-", "8|pending|-|pending|-",
      "14|plan|-|n/a|-", "15|failed|bad jpeg|failed|HTTP 500",
  };
  EXPECT_EQ(photo_states("p"), held_photos);
  // Waiting videos are held by the plan with their texts cleared; the one already held keeps its
  // texts, the processing one is left alone.
  const std::vector<std::string> held_videos = {"9|plan|-|-", "10|plan|held|https://u", "11|plan|-|-",
                                                "12|plan|-|-", "13|processing|-|-"};
  EXPECT_EQ(video_states("p"), held_videos);

  // The same call again moves nothing.
  auto before = all_files();
  ASSERT_EQ(*apply_pair_mode(*store_, "p", false, VideoMode::PlanHeld), 4);
  EXPECT_EQ(all_files(), before);

  // Meanwhile JPEG 4 gets published. With RAW allowed, RAW 1 is queued and its JPEG stands aside
  // again; RAW 3 stands aside for its published JPEG; RAW 5 has no partner and is queued; the
  // failed JPEG 15 stands aside for its RAW with its errors cleared.
  sql("UPDATE files SET preview_status = 'done', upload_status = 'done' WHERE job_id = 'p' AND id = 4");
  auto allowed = apply_pair_mode(*store_, "p", true, VideoMode::Publish);
  ASSERT_TRUE(allowed) << allowed.error().text();
  EXPECT_EQ(*allowed, 0);
  EXPECT_EQ(photo_states("p"), (std::vector<std::string>{
                                   "1|pending|-|pending|-", "2|paired|-|n/a|-", "3|paired|-|n/a|-",
                                   "4|done|-|done|-", "5|pending|-|pending|-", "6|paired|-|n/a|-",
                                   "7|done|-|done|-", "8|pending|-|pending|-", "14|pending|-|pending|-",
                                   "15|paired|-|n/a|-"}));
  EXPECT_EQ(video_states("p"), (std::vector<std::string>{"9|pending|-|-", "10|pending|-|-", "11|pending|-|-",
                                                         "12|pending|-|-", "13|processing|-|-"}));
}

TEST_F(PairModeTest, ReviewRequeuesForReviewAndOtherPairModesNeverTouchJpegs) {
  for (const char* mode : {"both", "jpeg"}) {
    const std::string job = std::string("r-") + mode;
    add_job(job, ", pair_mode, review", std::string(", '") + mode + "', 1");
    sql("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, video_status) VALUES "
        "('" + job + "', 1, 'IMG_0001.CR3', 1, 'raw', 'pending', 'review', 'n/a'), "
        "('" + job + "', 2, 'IMG_0001.JPG', 1, 'jpeg', 'paired', 'n/a', 'n/a'), "
        "('" + job + "', 3, 'V.MP4', 1, 'video', 'n/a', 'n/a', 'off')");

    ASSERT_EQ(*apply_pair_mode(*store_, job, false, VideoMode::PlanHeld), 1) << mode;
    EXPECT_EQ(photo_states(job), (std::vector<std::string>{"1|plan|-|n/a|-", "2|paired|-|n/a|-"})) << mode;
    EXPECT_EQ(video_states(job), (std::vector<std::string>{"3|plan|-|-"})) << mode;

    ASSERT_EQ(*apply_pair_mode(*store_, job, true, VideoMode::Publish), 0) << mode;
    EXPECT_EQ(photo_states(job), (std::vector<std::string>{"1|pending|-|review|-", "2|paired|-|n/a|-"})) << mode;
    EXPECT_EQ(video_states(job), (std::vector<std::string>{"3|pending|-|-"})) << mode;
  }
}

// Review holds photos for approval, never videos: each mode moves the same videos with review
// on as with it off.
TEST_F(PairModeTest, EachVideoModeMovesOnlyItsStatusesWithOrWithoutReview) {
  const std::vector<std::string> statuses = {"n/a", "off", "plan", "pending", "uploading", "processing", "ready",
                                             "failed"};
  struct Case {
    VideoMode mode;
    std::vector<std::string> after;  // by the order of `statuses`; a moved video loses its texts
  };
  const Case cases[] = {
      {VideoMode::Publish,
       {"n/a|e|u", "pending|-|-", "pending|-|-", "pending|e|u", "uploading|e|u", "processing|e|u", "ready|e|u",
        "failed|e|u"}},
      {VideoMode::PlanHeld,
       {"n/a|e|u", "plan|-|-", "plan|e|u", "plan|-|-", "plan|-|-", "processing|e|u", "ready|e|u", "plan|-|-"}},
      {VideoMode::Off,
       {"n/a|e|u", "off|e|u", "off|-|-", "off|-|-", "off|-|-", "processing|e|u", "ready|e|u", "off|-|-"}},
  };
  add_job("v", ", review", ", 0");
  add_job("r", ", review", ", 1");
  for (const std::string job : {"v", "r"}) {
    for (const auto& c : cases) {
      sql("DELETE FROM files WHERE job_id = '" + job + "'");
      for (std::size_t i = 0; i < statuses.size(); ++i) {
        sql("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, video_status, "
            "video_error, video_upgrade_url) VALUES ('" + job + "', " +
            std::to_string(i) + ", 'V.MP4', 1, 'video', 'n/a', 'n/a', '" + statuses[i] + "', 'e', 'u')");
      }
      ASSERT_TRUE(apply_pair_mode(*store_, job, true, c.mode));
      EXPECT_EQ(rows("SELECT video_status, video_error, video_upgrade_url FROM files WHERE job_id = '" + job +
                     "' ORDER BY id"),
                c.after)
          << "review " << (job == "r") << ", mode " << static_cast<int>(c.mode);
    }
  }
}

TEST_F(PairModeTest, MissingJobFailsAndAFailedStepUndoesEverything) {
  add_fixture_job();
  auto before = all_files();
  auto missing = apply_pair_mode(*store_, "missing", false, VideoMode::Off);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), no_rows_error());
  EXPECT_EQ(all_files(), before);

  // A write that fails part-way (here on the last video) leaves no RAW or earlier video moved.
  add_job("f");
  sql(R"sql(
    INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, video_status) VALUES
      ('f', 1, 'A.CR3', 1, 'raw', 'pending', 'pending', 'n/a'),
      ('f', 2, 'B.CR3', 1, 'raw', 'pending', 'pending', 'n/a'),
      ('f', 3, 'V.MP4', 1, 'video', 'n/a', 'n/a', 'pending'),
      ('f', 4, 'W.MP4', 1, 'video', 'n/a', 'n/a', 'pending');
    CREATE TEMP TRIGGER refuse BEFORE UPDATE OF video_status ON files WHEN NEW.id = 4
      BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;
  )sql");
  before = all_files();
  auto failed = apply_pair_mode(*store_, "f", false, VideoMode::Off);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "disk I/O error");
  EXPECT_EQ(all_files(), before);
  EXPECT_TRUE(store_->with_conn([](Connection& c) { return !c.in_transaction(); }).value());
}

}  // namespace
}  // namespace tarnwick::db
