#include "pipeline/cull_stage.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "cull/picks.h"
#include "db/cull.h"
#include "db/files.h"
#include "db/jobs.h"
#include "media/image_fixtures.h"
#include "testing/files.h"
#include "testing/settles.h"
#include "testing/store_fixture.h"

namespace tarnwick::pipeline {
namespace {

using tarnwick::testing::put_file;

namespace fs = std::filesystem;

class CullStageTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db::NewJob job;
    job.id = "job";
    job.source = (dir_ / "card").string();
    job.source_label = "EOS R5";
    job.folder_name = "Wedding";
    job.cull = true;
    job.destinations = {(dir_ / "backup").string()};
    const auto bytes = tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(64, 48));
    put_file(dir_ / "backup" / "Wedding" / "IMG_0001.JPG", bytes);
    ASSERT_TRUE(db::insert_job(*store_, job, {{"IMG_0001.JPG", std::nullopt, bytes.size(), FileKind::Jpeg}}));
    sql("UPDATE files SET cull_status = 'pending'");
    job_ = *db::load_job(*store_, "job");
    destinations_ = *db::destination_paths(*store_, "job");
    auto rows = db::list_files(*store_, "job");
    ASSERT_TRUE(rows);
    for (auto& row : *rows) files_.emplace(row.id, row);
  }

  CullTask task() { return CullTask{*store_, *cull_, previews_, job_, destinations_, files_, control_}; }

  std::shared_ptr<cull::CullState> cull_ = cull::new_cull_state({}, models::new_models_state("/nowhere"));
  fs::path previews_ = dir_ / "previews";
  db::JobRecord job_;
  std::vector<std::string> destinations_;
  FilesById files_;
  jobs::JobControl control_{1, "card", std::nullopt};
};

TEST_F(CullStageTest, AStopWhileTheWorkerHoldsAnIdOnAPausedJobWritesNothing) {
  control_.paused = true;
  auto [out, in] = make_channel<std::int64_t>();
  out.send(0);
  FakeClock clock;
  Result<void> result = fail(AppError::msg("not ended"));
  std::jthread worker([&] { result = cull_stage(task(), in, {}, clock); });
  ASSERT_TRUE(clock.wait_for_waiters(1)) << "the worker waits at the pause gate with the id";
  control_.stopped = true;
  control_.wake.notify_all();
  worker.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(one("SELECT cull_status FROM files"), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM cull_signals"), 0);
}

TEST_F(CullStageTest, TheOutcomeOfEachPhotoIsItsCullStatus) {
  struct Case {
    std::string name;
    std::string photo;  // what the destination holds
    std::string status_error;
    std::string times;  // cull_started_at and cull_scored_at set?
  };
  const std::vector<Case> cases = {
      // Without the cull model: measured, waiting for the embedding; the job's times stay empty.
      {"no model", "jpeg", "waiting_model|-", "0|0"},
      // A photo that cannot be decoded fails with the decoder's sentence; being the last one
      // still owed, it stamps both times.
      {"damaged", "damaged", "failed|", "1|1"},
  };
  for (const Case& c : cases) {
    sql("UPDATE files SET cull_status = 'pending', cull_error = NULL");
    sql("UPDATE jobs SET cull_started_at = NULL, cull_scored_at = NULL");
    if (c.photo == "damaged") {
      put_file(dir_ / "backup" / "Wedding" / "IMG_0001.JPG",
                                     tarnwick::testing::Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0});
    }
    // A reader's picks, taken before the outcome was stored.
    cull::store_picks(*cull_, "job", {}, cull::picks_generation(*cull_, "job"), system_clock());
    const std::uint64_t woken = cull_->judge_wakeup.generation();
    auto [out, in] = make_channel<std::int64_t>();
    out.send(0);
    out = Sender<std::int64_t>();
    ASSERT_TRUE(cull_stage(task(), in)) << c.name;
    // Whatever the outcome, the picks and the judge hear of it: the last photo owed may be the
    // one that failed, and the judge would otherwise sleep out its wake period before it starts.
    EXPECT_TRUE(cull::cached_entry(*cull_, "job")->stale) << c.name;
    EXPECT_GT(cull_->judge_wakeup.generation(), woken) << c.name;
    const std::string row = one("SELECT cull_status, cull_error FROM files");
    EXPECT_TRUE(row.starts_with(c.status_error)) << c.name << ": " << row;
    if (c.photo == "damaged") {
      EXPECT_GT(row.size(), c.status_error.size()) << "the sentence is kept";
    }
    EXPECT_EQ(one("SELECT cull_started_at IS NOT NULL, cull_scored_at IS NOT NULL FROM jobs"), c.times) << c.name;
  }
}

// A RAW without a preview beside its JPEG, which stood aside for it: the worker culls the JPEG
// in the RAW's place, at once when its copy can be read, else once the channel has ended (every
// copy of the pass made); a JPEG whose copy still can't be read stays "pending" for the next pass.
TEST_F(CullStageTest, AFailedRawsJpegIsCulledInItsPlaceOnceItsCopyCanBeRead) {
  db::NewJob pair;
  pair.id = "pair";
  pair.source = (dir_ / "card").string();
  pair.source_label = "EOS R5";
  pair.folder_name = "Pair";
  pair.cull = true;
  pair.destinations = {(dir_ / "backup").string()};
  const auto bytes = tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(64, 48));
  put_file(dir_ / "backup" / "Pair" / "IMG_0002.CR3", std::string("not a raw file"));
  put_file(dir_ / "backup" / "Pair" / "IMG_0002.JPG", bytes);
  ASSERT_TRUE(db::insert_job(*store_, pair,
                             {{"IMG_0002.CR3", std::nullopt, 14, FileKind::Raw},
                              {"IMG_0002.JPG", std::nullopt, bytes.size(), FileKind::Jpeg}}));
  const db::JobRecord record = *db::load_job(*store_, "pair");
  auto rows = db::list_files(*store_, "pair");
  ASSERT_TRUE(rows);
  FilesById files;
  for (auto& row : *rows) files.emplace(row.id, row);
  const auto status_of = [&](int id) {
    return one(fmt::format("SELECT cull_status FROM files WHERE job_id = 'pair' AND id = {}", id));
  };

  struct Case {
    std::string name;
    std::vector<bool> readable;  // the answers to each question, the last one repeated
    std::string while_open;      // the JPEG's status while the channel is open
    std::string after;           // and once the worker has ended
  };
  const std::vector<Case> cases = {
      {"readable", {true}, "waiting_model", "waiting_model"},
      {"verified later", {false, true}, "pending", "waiting_model"},
      {"never verified", {false}, "pending", "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("UPDATE files SET cull_status = CASE kind WHEN 'raw' THEN 'pending' ELSE 'n/a' END, cull_error = NULL "
        "WHERE job_id = 'pair'");
    std::atomic<std::size_t> asked = 0;
    const CullTask t{*store_, *cull_, previews_, record, destinations_, files, control_,
                     [&](std::int64_t id) -> Result<bool> {
                       EXPECT_EQ(id, 1) << "only the JPEG taking over is asked about";
                       return c.readable[std::min<std::size_t>(asked++, c.readable.size() - 1)];
                     }};
    auto [out, in] = make_channel<std::int64_t>();
    out.send(0);
    Result<void> result = fail(AppError::msg("not ended"));
    std::jthread worker([&, in = std::move(in)]() mutable { result = cull_stage(t, std::move(in)); });
    const auto deadline = std::chrono::steady_clock::now() + tarnwick::testing::kHang;
    while ((asked == 0 || status_of(1) != c.while_open) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(status_of(1), c.while_open);
    EXPECT_EQ(status_of(0), "n/a") << "the RAW stands aside for the JPEG";
    out = Sender<std::int64_t>();
    worker.join();
    EXPECT_TRUE(result) << result.error().text();
    EXPECT_EQ(status_of(1), c.after);
  }
}

TEST_F(CullStageTest, AnIdMissingFromThePassEndsTheWorkerWithAnError) {
  auto [out, in] = make_channel<std::int64_t>();
  out.send(42);
  out = Sender<std::int64_t>();
  auto result = cull_stage(task(), in);
  ASSERT_FALSE(result);
  EXPECT_EQ(one("SELECT cull_status FROM files"), "pending");
}

TEST(CullWorkerCount, AnEighthOfTheProcessorsBetweenTwoAndEight) {
  struct Case {
    unsigned processors;
    std::size_t workers;
  };
  for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{8, 2}, Case{16, 2}, Case{24, 3}, Case{32, 4}, Case{64, 8},
                        Case{128, 8}}) {
    EXPECT_EQ(cull_worker_count(c.processors), c.workers) << c.processors;
  }
}

}  // namespace
}  // namespace tarnwick::pipeline
