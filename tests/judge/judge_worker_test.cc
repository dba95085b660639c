/*
 * Runs judge_rows against a temporary store with a fake judge and checks what ends up in the files
 * table, which paths were asked about and how the counters move. The fixture's judge() loads a job
 * and its culled rows, starts the workers over one shared row counter and hands back the tallies
 * once they have all ended. Each test sets up the job and files first, calls judge(), then reads
 * the rows back. The last test builds the worker context by hand, because it has to change the
 * store between reading the rows and judging them.
 */
#include "judge/judge_worker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "db/cull.h"
#include "db/destination_paths.h"
#include "db/jobs.h"
#include "testing/cull_store_fixture.h"

namespace tarnwick::judge {
namespace {

namespace fs = std::filesystem;

class JudgeWorkerTest : public tarnwick::testing::CullStoreTest {
 protected:
  // `stored` counts successful verdicts alone, while `stale_marks` also goes up for failures,
  // since a failed verdict is written too.
  struct Run {
    std::size_t stored = 0;
    std::size_t stale_marks = 0;
    std::map<std::string, int> asked;  // photo path -> times asked
  };

  // Runs `workers` workers over the job's culled rows with a judge that fails for any photo
  // whose name contains "bad", finds its server down for one containing "down", and otherwise
  // answers from the name.
  Run judge(const std::string& job_id, const std::vector<std::string>& destinations, int workers) {
    auto job = db::load_job(*store_, job_id);
    EXPECT_TRUE(job) << job.error().text();
    // The workers get this one snapshot, so changes made to the store after it are not seen by the
    // run.
    auto rows = db::list_cull_rows(*store_, job_id);
    EXPECT_TRUE(rows) << rows.error().text();
    if (!job || !rows) return {};

    // Every worker's context shares this counter; it is how the rows are split so that no two
    // workers take the same one.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> stored{0};
    std::atomic<std::size_t> stale{0};
    std::mutex mutex;
    Run run;
    JudgePhoto fake = [&](const fs::path& photo, std::optional<FileKind>) -> JudgeResult {
      {
        // Workers call the fake at the same time and std::map has no locking of its own.
        std::lock_guard lock(mutex);
        ++run.asked[photo.string()];
      }
      const std::string name = photo.filename().string();
      if (name.find("bad") != std::string::npos) return std::unexpected(JudgeError{AppError::image("unreadable")});
      if (name.find("down") != std::string::npos)
        return std::unexpected(JudgeError{AppError::msg("llama-server didn't answer: refused")});
      Reply reply;
      reply.moment = "portrait";
      reply.people = 2;
      reply.keep = 8;
      reply.issues = {"soft \"focus\""};
      reply.why = photo.filename().string();
      return reply;
    };
    std::vector<std::jthread> threads;
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([&] {
        JudgeWorkerContext context{next, *rows, destinations, *job, *store_, fake, stored, [&] { ++stale; }};
        judge_rows(context);
      });
    }
    // Destroying a jthread joins it. This must come before the tallies are read and before the
    // locals the threads use by reference go away.
    threads.clear();
    run.stored = stored;
    run.stale_marks = stale;
    return run;
  }
};

TEST_F(JudgeWorkerTest, TwoWorkersJudgeEachRowOnceAndStoreFailuresAsFailedVerdicts) {
  add_job("j", true, true);  // selects first: every photo is read from the card
  const int kRows = 40;
  for (int id = 1; id <= kRows; ++id) add_file("j", id, fmt::format("{}{}.jpg", id % 5 == 0 ? "bad" : "ok", id));
  // A row that isn't culled must stay out of list_cull_rows: the loop below demands a verdict on
  // every listed row, and this one never gets any.
  add_file("j", kRows + 1, "skipped.jpg", "cull_status = 'n/a'");

  ::testing::internal::CaptureStderr();
  Run run = judge("j", {(dir_ / "drive").string()}, 2);
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(run.asked.size(), static_cast<std::size_t>(kRows));
  for (const auto& [path, times] : run.asked) EXPECT_EQ(times, 1) << path;
  // Ids 5, 10, up to 40 are the bad ones, so 8 of the 40 fail and 32 count as stored, yet all 40
  // mark the picks stale.
  EXPECT_EQ(run.stored, static_cast<std::size_t>(kRows - kRows / 5));
  EXPECT_EQ(run.stale_marks, static_cast<std::size_t>(kRows));
  EXPECT_NE(log.find("judge: bad5.jpg failed: unreadable\n"), std::string::npos) << log;

  auto rows = db::list_cull_rows(*store_, "j");
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) {
    ASSERT_TRUE(row.judge) << row.rel_path;
    if (row.rel_path.starts_with("bad")) {
      // A failure is stored as a full verdict with the lowest keep of the fake's runs, 1, and with
      // no people count, issues or reason.
      EXPECT_EQ(*row.judge, (db::JudgeVerdict{"other", std::string(db::kJudgeModelId), std::nullopt, 1, {}, std::nullopt,
                                          "failed"}));
    } else {
      EXPECT_EQ(*row.judge, (db::JudgeVerdict{"portrait", std::string(db::kJudgeModelId), 2, 8, {"soft \"focus\""},
                                          row.rel_path, "done"}));
    }
  }
  // The quotes inside the issue show that the list is written as escaped JSON; a failed photo gets
  // an empty list, not NULL.
  EXPECT_EQ(text("SELECT judge_issues FROM files WHERE id = 1"), R"(["soft \"focus\""])");
  EXPECT_EQ(text("SELECT judge_issues FROM files WHERE id = 5"), "[]");
  EXPECT_EQ(text("SELECT judge_model FROM files WHERE id = " + std::to_string(kRows + 1)), std::nullopt);
}

// A judge server that cannot answer fails the photo like any other failure: the failure is
// stored and logged, and the workers go on, so the job's cull can finish.
TEST_F(JudgeWorkerTest, AServerFailureIsStoredAsTheFailedVerdictAndTheWorkersGoOn) {
  add_job("j", true, true);
  add_file("j", 1, "ok1.jpg");
  add_file("j", 2, "down2.jpg");
  for (int id = 3; id <= 20; ++id) add_file("j", id, fmt::format("ok{}.jpg", id));

  ::testing::internal::CaptureStderr();
  // With a single worker, rows 3 to 20 can only be judged if that same worker carries on after the
  // failure at row 2.
  Run run = judge("j", {}, 1);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(run.stored, 19u);
  EXPECT_EQ(run.asked.size(), 20u);
  EXPECT_EQ(text("SELECT judge_status FROM files WHERE id = 1"), "done");
  EXPECT_EQ(text("SELECT judge_status FROM files WHERE id = 2"), "failed");
  EXPECT_EQ(text("SELECT judge_status FROM files WHERE id = 3"), "done");
  EXPECT_NE(log.find("judge: down2.jpg failed: llama-server didn't answer: refused\n"), std::string::npos) << log;
}

TEST_F(JudgeWorkerTest, PhotoComesFromTheFirstLocalDestinationUnlessSelectsGoFirstOrAllAreInTheCloud) {
  add_job("j");
  // The first file has its own name and place at the destination, the second has neither and falls
  // back to its path on the card.
  add_file("j", 1, "DCIM/a.jpg", "dest_rel = 'Smith_0001.jpg', cull_place = 'selects'");
  add_file("j", 2, "DCIM/b.jpg");
  const fs::path drive_a = dir_ / "drive-a";
  const fs::path drive_b = dir_ / "drive-b";
  auto job = db::load_job(*store_, "j");
  ASSERT_TRUE(job) << job.error().text();
  auto expected_a1 = destination_file_path(drive_a, *job, "Smith_0001.jpg", FileKind::Jpeg, "selects");
  auto expected_a2 = destination_file_path(drive_a, *job, "DCIM/b.jpg", FileKind::Jpeg, std::nullopt);
  ASSERT_TRUE(expected_a1 && expected_a2);

  // The cloud entry is passed over although it comes first, and drive_b is not asked about because
  // drive_a is already local.
  Run local = judge("j", {"cloud:dropbox", drive_a.string(), drive_b.string()}, 1);
  EXPECT_EQ(local.asked, (std::map<std::string, int>{{expected_a1->string(), 1}, {expected_a2->string(), 1}}));

  const fs::path card = dir_ / "card";
  const std::map<std::string, int> from_card = {{(card / "DCIM/a.jpg").string(), 1},
                                                {(card / "DCIM/b.jpg").string(), 1}};
  // These runs go over rows that already have verdicts and still ask about each one: judge_rows
  // does not skip judged rows, so choosing what to ask is up to the caller.
  EXPECT_EQ(judge("j", {"cloud:dropbox", "cloud:drive"}, 1).asked, from_card);
  EXPECT_EQ(judge("j", {}, 1).asked, from_card);
  // judge() loads the job anew on each call, so this update takes effect in the next run.
  exec("UPDATE jobs SET select_first = 1");
  EXPECT_EQ(judge("j", {drive_a.string()}, 1).asked, from_card);
}

TEST_F(JudgeWorkerTest, UnsafeNamesAreJudgedAsFailedWithoutReadingAnything) {
  add_job("j");
  add_file("j", 1, "a.jpg", "dest_rel = '../../escape.jpg'");
  add_file("j", 2, "../outside.jpg");
  add_file("j", 3, "/etc/passwd");

  ::testing::internal::CaptureStderr();
  // At the drive, row 1 fails through its dest_rel and rows 2 and 3 through their own paths. From
  // the card dest_rel plays no part, so row 1 is read as a.jpg and only the other two fail.
  Run to_drive = judge("j", {(dir_ / "drive").string()}, 1);
  // Read between the two runs, because the second one replaces row 1's failed verdict with a done
  // one.
  auto after_drive = db::list_cull_rows(*store_, "j");
  Run to_card = judge("j", {"cloud:x"}, 1);
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(to_drive.asked.empty());
  EXPECT_EQ(to_drive.stored, 0u);
  ASSERT_TRUE(after_drive);
  for (const auto& row : *after_drive) {
    ASSERT_TRUE(row.judge) << row.rel_path;
    EXPECT_EQ(row.judge->status, "failed") << row.rel_path;
  }

  EXPECT_EQ(to_card.asked, (std::map<std::string, int>{{(dir_ / "card" / "a.jpg").string(), 1}}));
  EXPECT_EQ(to_card.stored, 1u);
  EXPECT_EQ(to_card.stale_marks, 3u);
  EXPECT_NE(log.find("judge: ../outside.jpg failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("judge: /etc/passwd failed: "), std::string::npos) << log;
  auto rows = db::list_cull_rows(*store_, "j");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].judge->status, "done");
  EXPECT_EQ((*rows)[1].judge->status, "failed");
  EXPECT_EQ((*rows)[2].judge->status, "failed");
}

TEST_F(JudgeWorkerTest, RowThatNoLongerExistsIsNotCountedAsStored) {
  add_job("j", true, true);
  add_file("j", 1, "a.jpg");
  add_file("j", 2, "b.jpg");
  auto job = db::load_job(*store_, "j");
  auto rows = db::list_cull_rows(*store_, "j");
  ASSERT_TRUE(job && rows);
  // The rows were read before this delete, so the worker still takes row 2, but its verdict finds
  // no row to update and only row 1 is counted.
  exec("DELETE FROM files WHERE id = 2");

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stored{0};
  const std::vector<std::string> destinations;
  // The last member, the stale-mark callback, is left empty, so judge_rows has to work without
  // one.
  JudgeWorkerContext context{next,
                             *rows,
                             destinations,
                             *job,
                             *store_,
                             [](const fs::path&, std::optional<FileKind>) -> JudgeResult { return Reply{"other"}; },
                             stored,
                             {}};
  judge_rows(context);
  EXPECT_EQ(stored, 1u);
  EXPECT_EQ(text("SELECT judge_status FROM files WHERE id = 1"), "done");
}

}  // namespace
}  // namespace tarnwick::judge
