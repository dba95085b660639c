/*
 * Checks what the history, unfinished-jobs and running-ids commands answer, and which jobs may be
 * hidden from history. Tests build jobs through the fixture, bend their rows into the wanted state
 * with raw SQL, then send a command through call() and compare the JSON. Two sources feed the
 * answers: the rows in the store, and the live runs and queue in the app state. Several tests set
 * the two against each other, since a job's stored status alone does not decide the result.
 */
#include "jobs/lists.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/app_state.h"
#include "jobs/control.h"
#include "jobs/snapshot.h"
#include "jobs_fixture.h"

namespace tarnwick::testing {
namespace {

// A running job, a paused run and a job queued behind the running one: the jobs a run or the
// queue holds.
struct HeldJobs {
  // Job ids. Tests unpack them by position with structured bindings, and as the three share one
  // type, a changed order here would still compile and swap their meaning.
  std::string running, paused, queued;
};

class ListsTest : public JobsTest {
 protected:
  // Goes through the real start, pause and queue calls, so that the live state holds the jobs and
  // not just a stored status. The checks inside are EXPECT, since a gtest ASSERT can't be used in
  // a function that returns a value.
  HeldJobs held_jobs() {
    const std::string eos = card("EOS");
    HeldJobs held;
    held.running = add_job({.source = eos});
    start(held.running);
    held.paused = add_job({.source = card("P")});
    start(held.paused);
    EXPECT_TRUE(jobs::pause_job(*state_, held.paused));
    // Same card as the running job, which keeps this one waiting in the queue for as long as that
    // run lasts.
    held.queued = add_job({.source = eos});
    EXPECT_TRUE(jobs::queue_job(*state_, events_, held.queued));
    return held;
  }
};

TEST_F(JobsTest, EmptyStoreListsNothing) {
  for (const char* command : {"unfinished_jobs", "job_history", "running_job_ids"}) {
    auto answer = call(command, Json::object());
    ASSERT_TRUE(answer) << command << ": " << answer.error();
    EXPECT_EQ(*answer, Json::array()) << command;
  }
}

TEST_F(JobsTest, HistoryCountsVerifiedPublishedAndFailedFilesOverFullDestinations) {
  // Destinations 0 and 1 are full, 2 takes the selects.
  const std::string id = add_job({.source = card("EOS"), .gallery = true, .destinations = 3, .files = photos(6)});
  sql("UPDATE jobs SET job_number = '2025-041', created_at = '2025-06-01T10:00:00Z' WHERE id = '" + id + "'");
  // This update and the file and copy updates below name no job, so they must run before other
  // jobs are added, whose rows they could change too.
  sql("UPDATE destinations SET role = 'selects' WHERE idx = 2");
  sql(R"sql(
    UPDATE copies SET status = 'verified' WHERE file_id IN (0, 4);             -- 0, 4: verified everywhere
    UPDATE copies SET status = 'verified' WHERE file_id = 1 AND dest_idx = 0;  -- 1: one full copy pending
    DELETE FROM copies WHERE file_id = 2 AND dest_idx < 2;                     -- 2: only a selects copy,
    UPDATE copies SET status = 'failed' WHERE file_id = 2;                     --    and it failed
    UPDATE files SET upload_status = 'done' WHERE id IN (3, 4);                -- 3: published, copy failed
    UPDATE copies SET status = 'failed' WHERE file_id = 3 AND dest_idx = 1;
    UPDATE files SET video_status = 'ready' WHERE id = 5;                      -- 5: a ready video
    UPDATE files SET upload_status = 'failed' WHERE id = 1;
  )sql");
  // No destinations means no copies at all: the expected counts show that such a file is not taken
  // as verified, even though no copy is outstanding.
  const std::string gallery_only = add_job({.source = card("EOS2"), .gallery = true, .destinations = 0});
  // Dated a day after the first job, so it must come first: history lists the newest job first.
  sql("UPDATE jobs SET created_at = '2025-06-02T10:00:00Z', status = 'complete' WHERE id = '" + gallery_only + "'");
  const std::string hidden = add_job({.source = card("EOS3")});
  ASSERT_TRUE(call("hide_job", {{"jobId", hidden}}));
  auto again = call("hide_job", {{"jobId", hidden}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This job is no longer in history");

  auto history = call("job_history", Json::object());
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0], Json::parse(R"({"id":")" + gallery_only + R"(","createdAt":"2025-06-02T10:00:00Z",
      "sourceLabel":"EOS_DIGITAL","galleryId":"gal-1","galleryTitle":"Smith Wedding","status":"complete",
      "jobNumber":null,"jobName":null,"files":1,"destinations":0,"drives":0,"verified":0,"published":0,"failed":0,
      "failedBy":{"backup":0,"preview":0,"upload":0,"video":0,"cull":0,"originals":0},"verifiedByDrive":[]})"));
  // Each full drive's own count: the first holds 0, 1 and 4, the second 0 and 4.
  Json by_drive = Json::array({Json{{"path", (dir_ / "backup0").string()}, {"verified", 3}},
                               Json{{"path", (dir_ / "backup1").string()}, {"verified", 2}}});
  // verified is 2, files 0 and 4, as file 1 lacks its second copy and file 2 has no full copy
  // left. published is 3: uploads 3 and 4 and video 5. failed is 3: the copies of files 2 and 3,
  // and the upload of file 1. The selects folder is left out of destinations, yet its failed copy
  // still counts under backup.
  EXPECT_EQ((*history)[1], Json::parse(R"({"id":")" + id + R"(","createdAt":"2025-06-01T10:00:00Z",
      "sourceLabel":"EOS_DIGITAL","galleryId":"gal-1","galleryTitle":"Smith Wedding","status":"running",
      "jobNumber":"2025-041","jobName":null,"files":6,"destinations":2,"drives":2,"verified":2,"published":3,"failed":3,
      "failedBy":{"backup":2,"preview":0,"upload":1,"video":0,"cull":0,"originals":0},"verifiedByDrive":)" +
                                        by_drive.dump() + "}"));

  // Two folders on one drive are one count: a file is verified there once it is in both.
  sql("UPDATE destinations SET filesystem = 'uuid-1' WHERE job_id = '" + id + "' AND idx < 2");
  history = call("job_history", Json::object());
  ASSERT_TRUE(history) << history.error();
  // The two folders collapse into one entry under the first one's path. File 1 is only in backup0,
  // so the count falls from that folder's 3 to 2.
  EXPECT_EQ((*history)[1]["verifiedByDrive"],
            Json::array({Json{{"path", (dir_ / "backup0").string()}, {"verified", 2}}}));
}

// The history's failed count is the number of problems the job itself lists: a preview that
// failed and a failed video are two, a photo that could not be culled is one more.
TEST_F(JobsTest, HistoryCountsTheFailuresTheJobLists) {
  const std::string id = add_job({.source = card("EOS"), .destinations = 1, .files = photos(4)});
  // Verifying every copy first leaves just the failures set below. File 3 fails twice, in upload
  // and in copy, so four files give five failures: counting failed files instead of failed steps
  // would give 4.
  sql(R"sql(
    UPDATE copies SET status = 'verified';
    UPDATE files SET preview_status = 'failed' WHERE id = 0;
    UPDATE files SET video_status = 'failed' WHERE id = 1;
    UPDATE files SET cull_status = 'failed' WHERE id = 2;
    UPDATE files SET upload_status = 'failed' WHERE id = 3;
    UPDATE copies SET status = 'failed' WHERE file_id = 3;
  )sql");
  const double rates[] = {0, 0};
  auto summary = jobs::build_job_summary(*state_->store, id, nullptr, rates);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ((*summary)["attention"].size(), 5u) << (*summary)["attention"].dump();
  EXPECT_EQ((*summary)["attentionTotal"], 5);

  auto history = call("job_history", Json::object());
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0]["failed"], 5) << "the history and the job disagree on the failures";
  // Each failure by the step the job's problems name it with.
  std::map<std::string, int> listed;
  for (const auto& item : (*summary)["attention"]) ++listed[item["stage"].get<std::string>()];
  for (const auto& [stage, n] : (*history)[0]["failedBy"].items()) {
    // A step with no listed problem is created here with 0, so the history must report 0 for it
    // too, as with originals.
    EXPECT_EQ(n.get<int>(), listed[stage]) << stage << " in " << (*summary)["attention"].dump();
  }
}

// What holds a job in the history is a run or a queue place, not its stored status: a paused run
// holds it, a job stored "paused" or "running" with nothing working on it does not.
TEST_F(ListsTest, HideJobRefusesJobsThatARunOrTheQueueHoldsAndJobsNotInHistory) {
  const std::string stop_first = "Stop this job before removing it from history";
  const std::string gone = "This job is no longer in history";
  const auto [running, paused, queued] = held_jobs();
  const std::string left_paused = add_job({.source = card("L")});
  sql("UPDATE jobs SET status = 'paused' WHERE id = '" + left_paused + "'");
  const std::string left_running = add_job({.source = card("R")});  // stored "running", no run
  const std::string complete = add_job({.source = card("C")});
  sql("UPDATE jobs SET status = 'complete' WHERE id = '" + complete + "'");
  const std::string attention = add_job({.source = card("A")});
  sql("UPDATE jobs SET status = 'attention' WHERE id = '" + attention + "'");

  struct Case {
    std::string id;
    std::optional<std::string> error;
  };
  // Order matters: complete comes twice, first hidden with success, then refused because it has
  // already gone. An empty id is answered like an unknown one.
  const Case cases[] = {
      {running, stop_first},  {paused, stop_first},      {queued, stop_first},   {left_paused, std::nullopt},
      {left_running, std::nullopt}, {complete, std::nullopt}, {complete, gone},  {attention, std::nullopt},
      {"no-such-job", gone},  {"", gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto answer = call("hide_job", {{"jobId", c.id}});
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(answer->is_null());
    }
  }

  auto history = call("job_history", Json::object());
  ASSERT_TRUE(history) << history.error();
  std::set<std::string> listed;
  for (const auto& job : *history) listed.insert(job["id"].get<std::string>());
  // Just the three refused jobs are left, which shows both that a refusal changes nothing and that
  // each successful hide took effect.
  EXPECT_EQ(listed, std::set<std::string>({running, paused, queued}));
}

// Only the jobs left unfinished with nothing working on them can be resumed or discarded.
TEST_F(ListsTest, UnfinishedJobsLeaveOutRunningQueuedAndFinishedJobs) {
  const auto [running, paused, queued] = held_jobs();
  const std::string stopped = add_job({.source = card("S")});
  const std::string left_running = add_job({.source = card("L")});  // stored "running", no run
  const std::string complete = add_job({.source = card("C")});
  const std::string discarded = add_job({.source = card("D")});
  sql("UPDATE jobs SET status = 'stopped', created_at = '2025-06-03T00:00:00Z' WHERE id = '" + stopped + "'");
  sql("UPDATE jobs SET created_at = '2025-06-02T00:00:00Z' WHERE id = '" + left_running + "'");
  sql("UPDATE jobs SET status = 'complete' WHERE id = '" + complete + "'");
  sql("UPDATE jobs SET status = 'stopped' WHERE id = '" + discarded + "'");
  ASSERT_TRUE(call("discard_job", {{"jobId", discarded}}));
  // All copies are verified, yet the job must still be listed: the stopped status keeps it there,
  // however much of the work is done.
  sql("UPDATE copies SET status = 'verified' WHERE job_id = '" + stopped + "'");

  auto unfinished = call("unfinished_jobs", Json::object());
  ASSERT_TRUE(unfinished) << unfinished.error();
  // Seven jobs exist; the three held ones, the complete one and the discarded one drop out.
  ASSERT_EQ(unfinished->size(), 2u) << unfinished->dump();
  EXPECT_EQ((*unfinished)[0], Json::parse(R"({"id":")" + stopped + R"(","createdAt":"2025-06-03T00:00:00Z",
      "sourceLabel":"EOS_DIGITAL","galleryTitle":"","status":"stopped","jobNumber":null,"jobName":null,
      "files":1,"destinations":1,"verified":1,"forGallery":0,"published":0})"));
  EXPECT_EQ((*unfinished)[1]["id"], left_running);

  auto ids = call("running_job_ids", Json::object());
  ASSERT_TRUE(ids);
  // The paused run and the queued job count as running here. They are the same jobs that
  // unfinished_jobs left out, so none of the held jobs shows up in both answers.
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ((*ids)[2], queued);  // the queue follows the running jobs
  EXPECT_EQ(std::set<std::string>({(*ids)[0], (*ids)[1]}), std::set<std::string>({running, paused}));
}

}  // namespace
}  // namespace tarnwick::testing
