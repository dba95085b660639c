/*
 * Runs the functions that record preview, upload and video results on file rows, then reads the
 * rows back with plain SQL. Rows are also seeded by SQL, and results come back as one text per
 * row, with columns joined by "|" and NULL shown as "-". Much of it guards the job's
 * first_visible_at, which is set by the first finished upload or ready video and then stays put.
 * The later tests cover holding videos, listing jobs to poll, pairing JPEGs and counting rows held
 * by plan.
 */
#include "db/publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/store_fixture.h"

namespace tarnwick::db {
namespace {

// Job "j" exists before each test body, because a file row needs its job row first. Tests that use
// another job add it themselves before its files.
class PublishTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_job("j");
  }

  // Builds the statement by joining text, so no argument may contain a single quote. Both the
  // preview and the upload start as pending; columns not named here keep their schema defaults.
  void add_file(const std::string& job, int id, const std::string& kind, const std::string& rel_path,
                const std::string& video_status = "n/a") {
    sql("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, video_status) VALUES ('" +
        job + "', " + std::to_string(id) + ", '" + rel_path + "', 10, '" + kind + "', 'pending', 'pending', '" +
        video_status + "')");
  }

  // Gives "-" while job j has no stamp yet.
  std::string first_visible() { return one("SELECT first_visible_at FROM jobs WHERE id = 'j'"); }

};

// The stored time form: 2024-05-23T09:41:07Z.
bool is_stamp(const std::string& s) {
  // The length is tested first, so the fixed indexes here and below stay inside the string.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') {
    return false;
  }
  // These 14 digit positions and the 6 separators above make up the 20 characters. Only the form
  // is checked, so month 99 would pass too.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Stamps hold whole seconds, so two writes in one test could carry equal times. A date this far
// back differs from any fresh stamp, which shows whether a write moved it.
constexpr const char* kOld = "2000-01-01T00:00:00Z";

TEST_F(PublishTest, PreviewWriteReplacesPathAndError) {
  add_file("j", 1, "jpeg", "A.JPG");
  ASSERT_TRUE(set_preview_status(*store_, "j", 1, "done", std::string("/cache/j/1.jpg"), std::nullopt));
  EXPECT_EQ(one("SELECT preview_status, preview_path, preview_error FROM files WHERE id = 1"), "done|/cache/j/1.jpg|-");
  // Passing no path must clear the path of the earlier success, not leave it beside the failure.
  ASSERT_TRUE(set_preview_status(*store_, "j", 1, "failed", std::nullopt, std::string("Not a JPEG")));
  EXPECT_EQ(one("SELECT preview_status, preview_path, preview_error FROM files WHERE id = 1"), "failed|-|Not a JPEG");
  // No file 9 exists: the update touches no row and still counts as success.
  EXPECT_TRUE(set_preview_status(*store_, "j", 9, "done", std::nullopt, std::nullopt));
}

TEST_F(PublishTest, UploadResultsKeepTheGalleryIdAndStampTheJobOnce) {
  add_file("j", 1, "jpeg", "A.JPG");
  add_file("j", 2, "jpeg", "B.JPG");
  const std::string file1 = "SELECT upload_status, asset_id, upload_error, uploaded_at FROM files WHERE id = 1";

  ASSERT_TRUE(set_upload_status(*store_, "j", 1, "done", std::string("a1"), std::nullopt));
  // The WHERE clause pins one file and one job, so the cross join gives a single row.
  auto stamped = rows("SELECT uploaded_at, first_visible_at FROM files, jobs WHERE files.id = 1 AND jobs.id = 'j'");
  ASSERT_EQ(stamped.size(), 1u);
  // The first stamp fills positions 0 to 19 and the separator is at 20, so the second starts at
  // 21.
  EXPECT_TRUE(is_stamp(stamped[0].substr(0, 20)) && is_stamp(stamped[0].substr(21))) << stamped[0];

  // Put known old times in place so that what each later write moves is visible.
  sql(std::string("UPDATE jobs SET first_visible_at = '") + kOld + "'; UPDATE files SET uploaded_at = '" + kOld + "'");

  // A failure keeps the id and time of the earlier success.
  ASSERT_TRUE(set_upload_status(*store_, "j", 1, "failed", std::nullopt, std::string("HTTP 500")));
  EXPECT_EQ(one(file1), std::string("failed|a1|HTTP 500|") + kOld);

  // A success without an id keeps the stored one, clears the error and moves the time; the job's
  // first stamp stays.
  ASSERT_TRUE(set_upload_status(*store_, "j", 1, "done", std::nullopt, std::nullopt));
  auto after = one(file1);
  // The prefix "done|a1|-|" is 10 characters long; what follows it is the upload time.
  EXPECT_EQ(after.substr(0, 10), "done|a1|-|");
  EXPECT_TRUE(is_stamp(after.substr(10))) << after;
  EXPECT_NE(after.substr(10), kOld);
  EXPECT_EQ(first_visible(), kOld);

  // A new id replaces the old one; the second photo gets its own time.
  ASSERT_TRUE(set_upload_status(*store_, "j", 2, "done", std::string("a2"), std::nullopt));
  EXPECT_EQ(one("SELECT asset_id FROM files WHERE id = 2"), "a2");
  EXPECT_TRUE(is_stamp(one("SELECT uploaded_at FROM files WHERE id = 2")));
  EXPECT_EQ(first_visible(), kOld);

  // A success with no id on a photo that never had one leaves it NULL.
  add_file("j", 3, "jpeg", "C.JPG");
  ASSERT_TRUE(set_upload_status(*store_, "j", 3, "done", std::nullopt, std::nullopt));
  EXPECT_EQ(one("SELECT asset_id FROM files WHERE id = 3"), "-");
}

TEST_F(PublishTest, OnlyExactDoneOrReadyOfAnExistingFileStampsFirstVisible) {
  add_file("j", 1, "jpeg", "A.JPG");
  add_file("j", 2, "video", "V.MP4", "uploading");
  // Near misses in case and trailing space are tried beside real other states. An asset id goes
  // with each, so an id alone must not stamp the job either.
  for (const char* status : {"Done", "done ", "failed", "pending", "review"}) {
    ASSERT_TRUE(set_upload_status(*store_, "j", 1, status, std::string("a1"), std::nullopt));
    EXPECT_EQ(first_visible(), "-") << status;
  }
  for (const char* status : {"Ready", "ready ", "processing", "uploading", "failed"}) {
    ASSERT_TRUE(set_video_status(*store_, "j", 2, status, std::nullopt));
    EXPECT_EQ(first_visible(), "-") << status;
  }
  // A file that is not in the store published nothing.
  ASSERT_TRUE(set_upload_status(*store_, "j", 9, "done", std::string("a9"), std::nullopt));
  ASSERT_TRUE(set_video_status(*store_, "j", 9, "ready", std::nullopt));
  EXPECT_EQ(first_visible(), "-");

  // A video that becomes ready is the job's first visible item.
  ASSERT_TRUE(set_video_status(*store_, "j", 2, "ready", std::nullopt));
  EXPECT_TRUE(is_stamp(first_visible())) << first_visible();
  // Backdating the stamp makes a second one visible: neither a finished photo nor the same video
  // reported ready again may move it.
  sql(std::string("UPDATE jobs SET first_visible_at = '") + kOld + "'");
  ASSERT_TRUE(set_upload_status(*store_, "j", 1, "done", std::string("a1"), std::nullopt));
  ASSERT_TRUE(set_video_status(*store_, "j", 2, "ready", std::nullopt));
  EXPECT_EQ(first_visible(), kOld);
}

TEST_F(PublishTest, VideoStatusAndUploadInfo) {
  // Written out in full because add_file leaves the upload columns unset. The size is above
  // 4294967295, so a read cut to 32 bits would show, and the old error is there for the next write
  // to clear.
  sql("INSERT INTO files (job_id, id, rel_path, dest_rel, size, kind, preview_status, upload_status, video_status, "
      "video_upload_url, video_upload_stream, video_upload_length, video_sent, video_error) VALUES ('j', 4, "
      "'DCIM/MVI_0004.MP4', 'Smith-0004.MP4', 5000000000, 'video', 'n/a', 'n/a', 'pending', 'https://tus/abc', "
      "'stream-1', 5000000000, 16777216, 'old')");
  auto info = video_upload_info(*store_, "j", 4);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->rel_path, "DCIM/MVI_0004.MP4");
  EXPECT_EQ(info->dest_rel, "Smith-0004.MP4");
  EXPECT_EQ(info->size, 5000000000);
  EXPECT_EQ(info->video_upload_url, "https://tus/abc");
  EXPECT_EQ(info->video_upload_stream, "stream-1");
  EXPECT_EQ(info->video_upload_length, 5000000000);
  EXPECT_EQ(info->video_sent, 16777216);

  ASSERT_TRUE(set_video_status(*store_, "j", 4, "uploading", std::nullopt));
  EXPECT_EQ(one("SELECT video_status, video_error FROM files WHERE id = 4"), "uploading|-");
  ASSERT_TRUE(set_video_status(*store_, "j", 4, "failed", std::string("Connection reset")));
  EXPECT_EQ(one("SELECT video_status, video_error FROM files WHERE id = 4"), "failed|Connection reset");

  // Reading a missing file is an error, unlike the status writes, which succeed without touching a
  // row.
  auto missing = video_upload_info(*store_, "j", 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Query returned no rows");
}

TEST_F(PublishTest, HoldVideosTakesOnlyWaitingVideosOfTheJob) {
  // The index becomes the file id, so ordering by id below returns the rows in this order.
  const char* statuses[] = {"n/a", "off", "plan", "pending", "uploading", "processing", "ready", "failed"};
  for (int i = 0; i < 8; ++i) add_file("j", i, "video", "V.MP4", statuses[i]);
  add_job("other");
  add_file("other", 1, "video", "W.MP4", "pending");
  // Every row gets the same marks, so a row that was left alone still reads e and u.
  sql("UPDATE files SET video_error = 'e', video_upgrade_url = 'u'");

  // Only ids 3 (pending) and 4 (uploading) change. Id 2 is already at plan and keeps its old
  // message and link.
  ASSERT_TRUE(hold_videos(*store_, "j", "plan", "Video needs Pro", std::string("https://plans")));
  EXPECT_EQ(rows("SELECT video_status, video_error, video_upgrade_url FROM files WHERE job_id = 'j' ORDER BY id"),
            (std::vector<std::string>{"n/a|e|u", "off|e|u", "plan|e|u", "plan|Video needs Pro|https://plans",
                                      "plan|Video needs Pro|https://plans", "processing|e|u", "ready|e|u",
                                      "failed|e|u"}));
  EXPECT_EQ(one("SELECT video_status, video_error, video_upgrade_url FROM files WHERE job_id = 'other'"),
            "pending|e|u");

  // The caller chooses the held status, and passing no link clears the stored u.
  ASSERT_TRUE(hold_videos(*store_, "other", "off", "No video publishing", std::nullopt));
  EXPECT_EQ(one("SELECT video_status, video_error, video_upgrade_url FROM files WHERE job_id = 'other'"),
            "off|No video publishing|-");
}

TEST_F(PublishTest, JobsWithProcessingVideosAreListedOnceAndNeedAVideoId) {
  for (const char* job : {"a", "b", "c"}) add_job(job);
  add_file("a", 1, "video", "1.MP4", "processing");
  add_file("a", 2, "video", "2.MP4", "processing");
  add_file("b", 1, "video", "1.MP4", "processing");  // no video id yet
  add_file("c", 1, "video", "1.MP4", "ready");
  add_file("j", 1, "video", "1.MP4", "processing");
  // In SQLite || joins text, so file 1 of job a gets "va1". Job b keeps NULL.
  sql("UPDATE files SET video_id = 'v' || job_id || id WHERE job_id <> 'b'");

  auto jobs = jobs_with_processing_videos(*store_);
  ASSERT_TRUE(jobs) << jobs.error().text();
  // Sorted here so that the test doesn't depend on the order of the listing.
  std::sort(jobs->begin(), jobs->end());
  // Job a has two matching videos but appears once; b lacks an id and c is already ready.
  EXPECT_EQ(*jobs, (std::vector<std::string>{"a", "j"}));
}

TEST_F(PublishTest, JpegPartnersByPairKeyLaterFileWinsAndPlanCount) {
  // Ids 5 and 2 share a key (stem case and extension differ); 5 is inserted first, so only an
  // id-ordered read makes it the later one.
  add_file("j", 5, "jpeg", "DCIM/100CANON/img_0001.jpeg");
  add_file("j", 2, "jpeg", "DCIM/100CANON/IMG_0001.JPG");
  // Same file name in another folder: it must get a key of its own.
  add_file("j", 3, "jpeg", "DCIM/101CANON/IMG_0001.JPG");
  add_file("j", 4, "raw", "DCIM/100CANON/IMG_0002.CR3");
  add_file("j", 6, "jpeg", "DCIM/100CANON/IMG_0002.JPG");
  add_job("other");
  add_file("other", 1, "jpeg", "DCIM/100CANON/IMG_0009.JPG");
  // Marking only file 5 as done lets the status, as well as the id, show which of the two files
  // sharing a key won.
  sql("UPDATE files SET upload_status = 'done' WHERE job_id = 'j' AND id = 5;"
      "UPDATE files SET preview_status = 'plan' WHERE job_id = 'j' AND id IN (4, 6);"
      "UPDATE files SET preview_status = 'plan' WHERE job_id = 'other'");

  auto partners = store_->with_conn([](Connection& c) { return jpeg_partners(c, "j"); });
  ASSERT_TRUE(partners) << partners.error().text();
  std::vector<std::string> shown;
  for (const auto& [key, p] : *partners) shown.push_back(key + " " + std::to_string(p.id) + " " + p.upload_status);
  std::sort(shown.begin(), shown.end());
  // The raw file 4 has the same key as JPEG 6 but is no partner, and the other job's JPEG stays
  // out.
  EXPECT_EQ(shown, (std::vector<std::string>{"dcim/100canon/img_0001 5 done", "dcim/100canon/img_0002 6 pending",
                                             "dcim/101canon/img_0001 3 pending"}));

  // Counts files 4 and 6 whatever their kind, without the other job's held file. An unknown job
  // gives 0, not an error.
  EXPECT_EQ(*store_->with_conn([](Connection& c) { return count_plan_held(c, "j"); }), 2);
  EXPECT_EQ(*store_->with_conn([](Connection& c) { return count_plan_held(c, "missing"); }), 0);
}

}  // namespace
}  // namespace tarnwick::db
