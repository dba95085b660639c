#include "jobs/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "app/app_state.h"
#include "jobs/registry_followers.h"
#include "jobs_fixture.h"

namespace tarnwick::testing {
namespace {

TEST_F(JobsTest, SummaryPlacesTheRatesAndSumsTheProblems) {
  const std::string id = add_job({.source = card("EOS"), .destinations = 3, .files = photos(60)});
  sql("UPDATE copies SET status = 'failed', error = 'Input/output error' WHERE dest_idx < 2");
  sql("UPDATE copies SET status = 'verified' WHERE dest_idx = 2");
  const double rates[] = {10, 20, 30, 40};
  auto summary = jobs::build_job_summary(*state_->store, id, nullptr, rates);
  ASSERT_TRUE(summary) << summary.error().text();

  std::vector<std::string> keys;
  for (const auto& item : summary->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"jobId", "status", "running", "paused", "halting", "offline", "signInEnded", "galleryId",
                                            "galleryTitle", "uploadsEnabled", "review", "cull", "originals", "source",
                                            "sourceLabel", "folderName", "jobNumber", "jobName", "createdAt", "firstVisibleAt", "destinations",
                                            "counts", "uploadBytesPerSec", "activeSeconds", "copySeconds", "totalBytes", "copiedBytes",
                                            "backupComplete", "leftBehind", "selectsCopyOwed", "selectFirst", "attention", "attentionTotal",
                                            "recentPreviews", "videos", "videoNotice", "filters"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*summary)["destinations"][i]["bytesPerSec"], 10.0 * (i + 1)) << i;
  EXPECT_EQ((*summary)["uploadBytesPerSec"], 40.0);
  EXPECT_EQ((*summary)["attention"].size(), 50u);
  EXPECT_EQ((*summary)["attentionTotal"], 120);
  EXPECT_EQ((*summary)["backupComplete"], false);
  EXPECT_EQ((*summary)["totalBytes"], 60000);
  EXPECT_EQ((*summary)["running"], false);
}

TEST_F(JobsTest, SummaryOfAJobWithoutDestinationsIsBackedUpUnlessSelectsAreOwed) {
  const std::string id = add_job({.source = card("EOS"), .gallery = true, .destinations = 0});
  const double rates[] = {1234};
  for (bool select_first : {false, true}) {
    sql("UPDATE jobs SET select_first = " + std::to_string(select_first) + " WHERE id = '" + id + "'");
    auto summary = jobs::build_job_summary(*state_->store, id, nullptr, rates);
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ((*summary)["destinations"], Json::array());
    EXPECT_EQ((*summary)["uploadBytesPerSec"], 1234.0);
    EXPECT_EQ((*summary)["backupComplete"], !select_first);
  }
}

TEST_F(JobsTest, SnapshotCommandReadsTheRegistry) {
  const std::string id = add_job({.source = card("EOS")});
  auto before = call("get_snapshot", {{"jobId", id}});
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ((*before)["running"], false);
  EXPECT_EQ((*before)["paused"], false);
  EXPECT_EQ((*before)["offline"], false);

  start(id);
  jobs::job_control(*state_, id)->offline.store(true);
  auto during = call("get_snapshot", {{"jobId", id}});
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ((*during)["running"], true);
  EXPECT_EQ((*during)["offline"], true);
  EXPECT_EQ((*during)["destinations"][0]["bytesPerSec"], 0.0);

  EXPECT_FALSE(call("get_snapshot", {{"jobId", "no-such-job"}}));
}

// A drive that filled up took less than the other: what the job copied off the card is what
// reached the drive that took the most, and each drive tells its own; the selects drive aside.
TEST_F(JobsTest, TheCopiedBytesAreTheMostAFullDriveTookAndEachDriveTellsItsOwn) {
  const std::string id = add_job({.source = card("EOS"), .destinations = 3, .files = photos(10)});
  sql("UPDATE destinations SET role = 'selects' WHERE idx = 2 AND job_id = '" + id + "'");
  sql("UPDATE copies SET status = 'verified' WHERE dest_idx = 0 AND file_id < 2");  // then full
  sql("UPDATE copies SET status = 'verified' WHERE dest_idx IN (1, 2)");
  auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ((*summary)["copiedBytes"], 10'000);
  EXPECT_EQ((*summary)["totalBytes"], 10'000);
  EXPECT_EQ((*summary)["destinations"][0]["verifiedBytes"], 2'000);
  EXPECT_EQ((*summary)["destinations"][1]["verifiedBytes"], 10'000);
}

// The time left is what the store counts as left, less what the copies in flight have done of
// it, over the rate: it goes down smoothly as a copy's read-back lands and its end is stored,
// instead of leaping by the copy's size.
TEST_F(JobsTest, TheTimeLeftTakesOffWhatTheCopiesInFlightHaveDone) {
  using namespace std::chrono_literals;
  constexpr std::int64_t MB = 1'000'000;
  std::vector<db::NewJobFile> files;
  for (int i = 0; i < 3; ++i) files.push_back({"DCIM/MVI_" + std::to_string(i) + ".MP4", std::nullopt, 10 * MB, FileKind::Video, false, std::nullopt});
  const std::string id = add_job({.source = card("EOS"), .files = files});
  jobs::JobControl control(1, card("EOS"), std::nullopt);
  const double rates[] = {1'000'000, 0};
  const auto left = [&] {
    auto summary = jobs::build_job_summary(*state_->store, id, &control, rates);
    EXPECT_TRUE(summary) << summary.error().text();
    return summary ? (*summary)["destinations"][0]["secondsLeft"] : Json();
  };
  EXPECT_EQ(left(), 30.0);  // nothing in flight yet

  // The first copy written in 30 s and read back in 10: writing is three quarters of the cost.
  jobs::flow_write_begins(control, 0);
  control.dest_bytes[0].fetch_add(10 * MB);
  jobs::flow_write_ends(control, 0, true, 30s);
  jobs::flow_read_begins(control, 0);
  control.read_back_bytes[0].fetch_add(10 * MB);
  jobs::flow_read_ends(control, 0, 10s);
  // The second under way, 4 MB of it written.
  jobs::flow_write_begins(control, 0);
  control.dest_bytes[0].fetch_add(4 * MB);
  // Written 14 of 30 and read back 10 of 30: ¾ × 16 + ¼ × 20 = 17 MB of work at 1 MB/s.
  EXPECT_DOUBLE_EQ(left().get<double>(), 17.0);
  // The first copy's end stored, as its stage stores it: the flow let go of first.
  jobs::flow_recorded(control, 0);
  sql("UPDATE copies SET status = 'verified' WHERE file_id = (SELECT MIN(id) FROM files WHERE job_id = '" + id + "')");
  EXPECT_DOUBLE_EQ(left().get<double>(), 17.0);

  // Without a rate, or once the run is over, there is no time to tell.
  const double none[] = {0.5, 0};
  auto slow = jobs::build_job_summary(*state_->store, id, &control, none);
  ASSERT_TRUE(slow);
  EXPECT_EQ((*slow)["destinations"][0]["secondsLeft"], nullptr);
  control.running.store(false);
  EXPECT_EQ(left(), nullptr);
}

// A run stores how it ended, then says it is over. A snapshot taken while a run ends either
// still sees it running or sees how it ended: never a run over whose job still says "running",
// which a page polling until the run is over would then show as its last word.
TEST_F(JobsTest, ASnapshotOfARunThatIsEndingNeverShowsItOverAndStillRunning) {
  const std::string id = add_job({.source = card("EOS"), .files = photos(40)});
  for (int round = 0; round < 100; ++round) {
    jobs::JobControl control(1, card("EOS"), std::nullopt);
    sql("UPDATE jobs SET status = 'running' WHERE id = '" + id + "'");
    std::atomic<bool> go{false};
    std::jthread ending([&] {
      while (!go.load()) std::this_thread::yield();
      EXPECT_TRUE(jobs::end_run(*state_->store, id, control, "complete", 10, std::nullopt));
    });
    for (bool over = false; !over;) {
      go.store(true);
      auto summary = jobs::build_job_summary(*state_->store, id, &control, {});
      ASSERT_TRUE(summary) << summary.error().text();
      over = !(*summary)["running"].get<bool>();
      if (over) {
        ASSERT_EQ((*summary)["status"], "complete") << "round " << round;
      }
    }
  }
}

// "Paused" and "Stopped" are what a person reads before pulling the drive: the snapshot says
// "pausing" or "stopping" while a copy still writes, and a stop also while the run still goes.
TEST_F(JobsTest, ASnapshotSaysPausingOrStoppingUntilNoCopyWritesAnyMore) {
  const std::string id = add_job({.source = card("EOS"), .files = photos(4)});
  struct Case {
    const char* name;
    bool running, paused, stopped;
    int moving;
    Json halting;
  };
  const Case cases[] = {
      {"running, a copy writing", true, false, false, 1, nullptr},
      {"paused, a copy finishing its chunk", true, true, false, 1, "pausing"},
      {"paused, no copy moving", true, true, false, 0, nullptr},
      {"stop asked, the run still going", true, false, true, 0, "stopping"},
      {"stopped, a copy left to finish its chunk", false, false, true, 2, "stopping"},
      {"paused then stopped, a copy finishing", false, true, true, 1, "stopping"},
      {"stopped, every copy let go", false, false, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    jobs::JobControl control(1, card("EOS"), std::nullopt);
    control.running.store(c.running);
    control.paused.store(c.paused);
    control.stopped.store(c.stopped);
    for (int i = 0; i < c.moving; ++i) jobs::copy_moves(control);
    auto summary = jobs::build_job_summary(*state_->store, id, &control, {});
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ((*summary)["halting"], c.halting) << c.name;
  }
  auto without = jobs::build_job_summary(*state_->store, id, nullptr, {});
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_EQ((*without)["halting"], nullptr);
}

// A run paused, then stopped, leaves its control paused in the registry; once the job is
// discarded nothing can resume it, and its snapshot must not offer to.
TEST_F(JobsTest, ADiscardedJobIsNotPausedWhateverItsLastRunWas) {
  const std::string id = add_job({.source = card("EOS")});
  start(id);
  ASSERT_TRUE(call("pause_job", {{"jobId", id}}));
  ASSERT_TRUE(call("stop_job", {{"jobId", id}}));
  ASSERT_TRUE(runner_.wait_ended(id));
  auto discarded = call("discard_job", {{"jobId", id}});
  ASSERT_TRUE(discarded) << discarded.error();
  auto snapshot = call("get_snapshot", {{"jobId", id}});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["status"], "discarded");
  EXPECT_EQ((*snapshot)["running"], false);
  EXPECT_EQ((*snapshot)["paused"], false);
}

// Followers: one per job id (compared exactly), "once more" when asked again while it runs,
// none started twice, and none at all without a follower in the build.
TEST_F(JobsTest, FollowersStartOncePerJobAndRunOnceMoreWhenAsked) {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::map<std::string, int> rounds;
  bool release = false;
  const std::string a = add_job({.source = card("A"), .gallery = true});
  const std::string b = add_job({.source = card("B"), .gallery = true});
  sql("UPDATE files SET video_status = 'processing', video_id = 'v1' WHERE job_id = '" + b + "'");

  state_->pipeline.follow_videos = nullptr;
  jobs::ensure_follower(*state_, events_, a);  // no follower in the build: nothing registers
  EXPECT_FALSE(jobs::follower_registered(state_->followers, a));

  state_->pipeline.follow_videos = [&](platform::AppHandle&, const std::string& id, std::stop_token stop) {
    std::unique_lock lock(mutex);
    ++rounds[id];
    changed.notify_all();
    changed.wait(lock, stop, [&] { return release; });
  };
  auto wait_rounds = [&](const std::string& id, int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kHang, [&] { return rounds[id] >= n; });
  };
  jobs::ensure_follower(*state_, events_, a);
  ASSERT_TRUE(wait_rounds(a, 1));
  const std::string upper_a = "JOB" + a.substr(3);
  jobs::resume_followers(*state_, events_, {a, a, upper_a});
  ASSERT_TRUE(wait_rounds(upper_a, 1));
  ASSERT_TRUE(call("get_snapshot", {{"jobId", b}}));  // b has a video still processing
  ASSERT_TRUE(wait_rounds(b, 1));
  ASSERT_TRUE(call("get_snapshot", {{"jobId", b}}));  // already followed: no extra round
  jobs::ensure_follower(*state_, events_, a);          // asked again while it runs
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(wait_rounds(a, 2));
  state_.reset();  // joins the followers
  EXPECT_EQ(rounds, (std::map<std::string, int>{{a, 2}, {upper_a, 1}, {b, 1}}));
}

}  // namespace
}  // namespace tarnwick::testing
