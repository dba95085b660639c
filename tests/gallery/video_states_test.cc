/*
 * Checks what the store holds after a video refusal, after a state reported by the service and
 * after an upload address is saved or cleared. The tests set rows up with plain SQL, call the
 * function and read the columns back as text joined by bars, in which a dash means NULL. A refusal
 * may change one file or the waiting videos of its whole job, while the other writes concern one
 * file. The choice whether a kept address may be used again is checked on values alone, without
 * the store.
 */
#include "gallery/video_states.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/store_fixture.h"

namespace tarnwick::gallery {
namespace {

// Ids run from 1 to 5 across both jobs, so the row of file id stands at index id - 1 in videos();
// the tests rely on this.
class VideoStatesTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_job("j");
    add_job("k");
    // Videos of job j in every state the stage meets, and a waiting one of another job.
    add_video("j", 1, "pending");
    add_video("j", 2, "uploading");
    add_video("j", 3, "processing");
    add_video("j", 4, "ready");
    add_video("k", 5, "pending");
  }

  void add_video(const std::string& job, int id, const std::string& status) {
    // Each row starts with the error 'earlier', so a test can tell an error that was cleared or
    // replaced from one left alone.
    sql("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, video_status, "
        "video_error) VALUES ('" + job + "', " + std::to_string(id) + ", 'MVI_" + std::to_string(id) +
        ".MP4', 10, 'video', 'unsupported', 'n/a', '" + status + "', 'earlier')");
  }

  // status|error|upgrade address of every file, in id order.
  std::vector<std::string> videos() {
    return rows("SELECT video_status, video_error, video_upgrade_url FROM files ORDER BY id");
  }
};

TEST_F(VideoStatesTest, RefusalsAreRecordedOnTheFileOrOnEveryWaitingVideo) {
  const std::vector<std::string> untouched = videos();
  // Copies the untouched rows and replaces only the ids named, so each case also claims that the
  // other rows, job k's included, stay as they were.
  auto with = [&](std::vector<std::pair<int, std::string>> changed) {
    auto rows = untouched;
    for (auto& [id, row] : changed) rows[id - 1] = row;
    return rows;
  };
  struct Case {
    VideoRefusal refusal;
    bool try_again;
    std::vector<std::string> after;
  };
  // Trying later returns true and writes nothing. A plan hold or a disabled feature changes the
  // pending and uploading videos of job j, files 1 and 2, while the remaining kinds fail file 1
  // only. The upgrade address is stored for a plan hold alone: "ignored" ends as NULL.
  const Case cases[] = {
      {{RefusalKind::TryLater, "", ""}, true, untouched},
      {{RefusalKind::PlanHold, "Video needs Pro", "https://p.test/studio/settings/plan"},
       false,
       with({{1, "plan|Video needs Pro|https://p.test/studio/settings/plan"},
             {2, "plan|Video needs Pro|https://p.test/studio/settings/plan"}})},
      {{RefusalKind::NotEnabled, "Ask the owner", "ignored"}, false,
       with({{1, "off|Ask the owner|-"}, {2, "off|Ask the owner|-"}})},
      {{RefusalKind::SignInEnded, "", ""}, false,
       with({{1, "failed|Your Plumeris connection has ended. Sign in again, then retry.|-"}})},
      {{RefusalKind::NotInStudio, "Not your gallery", ""}, false, with({{1, "failed|Not your gallery|-"}})},
      {{RefusalKind::Refused, "Plumeris refused the video (HTTP 410)", ""}, false,
       with({{1, "failed|Plumeris refused the video (HTTP 410)|-"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.refusal.kind));
    // Undoes the previous case's writes; the values must match those of SetUp, where the untouched
    // rows come from.
    sql("UPDATE files SET video_status = CASE id WHEN 1 THEN 'pending' WHEN 2 THEN 'uploading' WHEN 3 THEN "
        "'processing' WHEN 4 THEN 'ready' ELSE 'pending' END, video_error = 'earlier', video_upgrade_url = NULL");
    auto r = apply_video_refusal(*store_, "j", 1, c.refusal);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.try_again);
    EXPECT_EQ(videos(), c.after);
  }

  // A store that cannot take the write says so instead of pretending it was recorded.
  sql("ALTER TABLE files RENAME TO files_gone");
  // With its table renamed the update can't run, and the result must carry a database error, not a
  // false that reads as "recorded, don't retry".
  auto broken = apply_video_refusal(*store_, "j", 1, VideoRefusal{RefusalKind::Refused, "x", ""});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Db);
}

TEST_F(VideoStatesTest, ServiceStatesMapToStoredStates) {
  struct Case {
    std::string word;
    std::optional<std::string> error;
    std::string row;
  };
  // Words are matched by exact case, so "Ready" is unexpected, and so is "uploading", though a row
  // may hold that state. A missing error gets a standard text, while an empty one is kept empty.
  for (const Case& c : {
           Case{"processing", "ignored", "processing|-|-"},
           Case{"ready", std::nullopt, "ready|-|-"},
           Case{"failed", std::nullopt, "failed|Plumeris couldn't process this video|-"},
           Case{"failed", "Unsupported codec", "failed|Unsupported codec|-"},
           Case{"failed", "", "failed||-"},
           Case{"Ready", std::nullopt, "failed|Plumeris reported an unexpected video state (Ready)|-"},
           Case{"uploading", std::nullopt, "failed|Plumeris reported an unexpected video state (uploading)|-"},
           Case{"", std::nullopt, "failed|Plumeris reported an unexpected video state ()|-"},
       }) {
    // Puts the old error back each time, so the dash expected for "processing" and "ready" proves
    // that it was cleared.
    sql("UPDATE files SET video_status = 'uploading', video_error = 'earlier' WHERE id = 2");
    auto r = map_video_state(*store_, "j", 2, c.word, c.error);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r);
    EXPECT_EQ(videos()[1], c.row) << c.word;
  }
  // "ready" makes the job visible, once.
  EXPECT_NE(one("SELECT first_visible_at FROM jobs WHERE id = 'j'"), "-");
  EXPECT_EQ(one("SELECT first_visible_at FROM jobs WHERE id = 'k'"), "-");
}

TEST_F(VideoStatesTest, UploadAddressIsKeptWithItsStreamAndResumedOnlyUnderIt) {
  const std::string upload =
      "SELECT video_upload_url, video_upload_stream, video_upload_length, video_sent, video_reach FROM files "
      "WHERE id = 2";
  // Progress is set above zero first, so the zeros read afterwards show that saving an address
  // resets it: bytes counted for one upload mean nothing for another.
  sql("UPDATE files SET video_sent = 4096, video_reach = 8192 WHERE id = 2");
  ASSERT_TRUE(save_video_upload(*store_, "j", 2, StoredUpload{"https://video.bunnycdn.com/tusupload/abc", "host-1", 9000}));
  EXPECT_EQ(one(upload), "https://video.bunnycdn.com/tusupload/abc|host-1|9000|0|0");
  sql("UPDATE files SET video_sent = 4096, video_reach = 8192 WHERE id = 2");
  // Saving no address clears all three upload columns and the progress with them.
  ASSERT_TRUE(save_video_upload(*store_, "j", 2, std::nullopt));
  EXPECT_EQ(one(upload), "-|-|-|0|0");
  EXPECT_EQ(one("SELECT video_upload_url FROM files WHERE id = 1"), "-");

  using Text = std::optional<std::string>;
  struct Case {
    Text url, stored_stream, current_stream, want;
  };
  const Text url = "https://video.bunnycdn.com/tusupload/abc";
  // The address is given back only when it exists and both streams are present and exactly equal;
  // "HOST-1" doesn't match "host-1", and a missing stream on either side gives none.
  for (const Case& c : {
           Case{url, "host-1", "host-1", url},
           Case{url, "host-1", "host-2", std::nullopt},  // fresh credentials for another host video
           Case{url, "host-1", "HOST-1", std::nullopt},
           Case{url, std::nullopt, "host-1", std::nullopt},
           Case{url, "host-1", std::nullopt, std::nullopt},
           Case{std::nullopt, "host-1", "host-1", std::nullopt},
       }) {
    EXPECT_EQ(reuse_upload_url(c.url, c.stored_stream, c.current_stream), c.want)
        << c.stored_stream.value_or("-") << " / " << c.current_stream.value_or("-");
  }
}

}  // namespace
}  // namespace tarnwick::gallery
