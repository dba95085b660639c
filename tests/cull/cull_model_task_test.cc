/*
 * Exercises the culling that waits for the cull model, both as single passes through
 * cull_model_cycle and as the background task that sleeps until the model is ready. The fixture
 * puts one photo on a job's destination and replaces the face analysis with a counter, so a test
 * can tell from the counter whether a photo was decoded and from the store what became of it. A
 * cycle returns false when no pass may run and true when one ran, even if it had nothing to cull.
 */
#include "cull/cull_model_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "db/jobs.h"
#include "media/image_fixtures.h"
#include "testing/files.h"
#include "models/registry.h"
#include "testing/store_fixture.h"

namespace tarnwick::cull {
namespace {

using tarnwick::testing::put_file;

namespace fs = std::filesystem;

class CullModelTaskTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cull_ = new_cull_state({}, models::new_models_state(dir_ / "models"));
    // Counts the photos decoded: each cull asks for their faces once. This one never finds any
    // in time (the reply is released unsent).
    cull_->analyse_faces = [analysed = analysed_](face::FaceAnalysisRequest) { ++*analysed; };
    // The job check reads job_active_ at each call, so a test can switch it between cycles without
    // building the input again.
    input_ = CullModelTaskInput{store_, cull_, dir_ / "previews", [this] { return job_active_.load(); }};
  }

  // A culled job with one photo on its destination, in the given cull status.
  void add_photo(const std::string& job_id, const std::string& cull_status, bool cull = true) {
    // The row and the file must agree: the photo lies under destination, folder name and relative
    // name. It is put only there and not at the source, so a pass has to read it from the
    // destination.
    db::NewJob job;
    job.id = job_id;
    job.source = (dir_ / "card").string();
    job.source_label = "EOS R5";
    job.folder_name = job_id;
    job.cull = cull;
    job.destinations = {(dir_ / "backup").string()};
    photo_ = dir_ / "backup" / job_id / "IMG_0001.JPG";
    const auto bytes = tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(64, 48));
    put_file(photo_, bytes);
    ASSERT_TRUE(db::insert_job(*store_, job, {{"IMG_0001.JPG", std::nullopt, bytes.size(), FileKind::Jpeg}}));
    // The status is written over the inserted row, which lets a test start from any state without
    // running a cull first.
    sql("UPDATE files SET cull_status = '" + cull_status + "' WHERE job_id = '" + job_id + "'");
  }

  void make_model_ready() {
    // State first, then the signal, so that a task woken by it already finds the model ready.
    models::set_model_state(*cull_->models, models::kCullModelId, models::Ready{});
    cull_->models->changed.notify_all();
  }

  std::shared_ptr<CullState> cull_;
  // Shared with the face hook, which holds its own reference, so the count stays valid as long as
  // the hook does.
  std::shared_ptr<std::atomic<int>> analysed_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> job_active_ = false;
  CullModelTaskInput input_;
  fs::path photo_;
};

// One condition is changed at a time: first only the model is missing, then only the job stands in
// the way. The refused cycles leave the photo waiting, so the last one still culls it.
TEST_F(CullModelTaskTest, NoPassRunsWhileTheModelIsMissingOrAJobRuns) {
  add_photo("j", "waiting_model");
  EXPECT_FALSE(cull_model_cycle(input_));
  make_model_ready();
  job_active_ = true;
  EXPECT_FALSE(cull_model_cycle(input_));
  EXPECT_EQ(*analysed_, 0);
  job_active_ = false;
  EXPECT_TRUE(cull_model_cycle(input_));
  EXPECT_EQ(*analysed_, 1);
}

TEST_F(CullModelTaskTest, TheTaskWakesWhenTheModelBecomesReadyAndCullsTheWaitingPhotos) {
  add_photo("j", "waiting_model");
  FakeClock clock;
  // Declared after the clock, so it is destroyed first: the jthread asks for a stop and joins
  // while the clock still exists.
  std::jthread task([&](std::stop_token stop) { cull_model_task(input_, stop, clock); });
  ASSERT_TRUE(clock.wait_for_waiters(1)) << "the task waits for the registry";
  EXPECT_EQ(*analysed_, 0);
  make_model_ready();  // no time passes: the registry's signal alone wakes it
  // A limit in real time, because the fake clock stands still; it ends the loop if the task never
  // wakes.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count("SELECT COUNT(*) FROM cull_signals") == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM cull_signals"), 1) << "its signals are saved";
  EXPECT_EQ(*analysed_, 1);
}

TEST_F(CullModelTaskTest, APhotoOwingFacesIsNotDecodedAgainUntilSomethingChanged) {
  add_photo("j", "done");
  make_model_ready();
  ASSERT_TRUE(cull_model_cycle(input_));
  EXPECT_EQ(*analysed_, 1);
  // No faces came: the photo still owes them, but the same conditions give the same answer.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cull_model_cycle(input_));
  EXPECT_EQ(*analysed_, 1);
  EXPECT_EQ(one("SELECT cull_status FROM files"), "done");

  // The photo changed on its disk: it is tried again once.
  fs::last_write_time(photo_, fs::last_write_time(photo_) + std::chrono::seconds(5));
  // Two cycles for one more decode: the first sees the new modification time, and the second finds
  // nothing changed since.
  ASSERT_TRUE(cull_model_cycle(input_));
  ASSERT_TRUE(cull_model_cycle(input_));
  EXPECT_EQ(*analysed_, 2);

  // The models changed: once more.
  cull_->models->changed.notify_all();
  ASSERT_TRUE(cull_model_cycle(input_));
  EXPECT_EQ(*analysed_, 3);
}

// A rename keeps the modification time, so the photo comes back exactly as it was. It must be
// tried all the same, which means the passes without it may not be remembered as an attempt.
TEST_F(CullModelTaskTest, APhotoWhoseDriveIsGoneKeepsItsStatusAndIsTriedWhenItComesBack) {
  add_photo("j", "waiting_model");
  make_model_ready();
  const fs::path away = dir_ / "away.jpg";
  fs::rename(photo_, away);
  ASSERT_TRUE(cull_model_cycle(input_));
  ASSERT_TRUE(cull_model_cycle(input_));
  EXPECT_EQ(one("SELECT cull_status FROM files"), "waiting_model") << "a missing drive is no reason to fail";
  EXPECT_EQ(*analysed_, 0);
  fs::rename(away, photo_);
  ASSERT_TRUE(cull_model_cycle(input_));
  EXPECT_EQ(*analysed_, 1);
}

TEST_F(CullModelTaskTest, ADamagedPhotoFailsWithItsSentence) {
  add_photo("j", "waiting_model");
  put_file(photo_, tarnwick::testing::Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0});
  make_model_ready();
  ASSERT_TRUE(cull_model_cycle(input_));
  const std::string row = one("SELECT cull_status, cull_error FROM files");
  EXPECT_TRUE(row.starts_with("failed|")) << row;
  // The columns are joined by "|", so anything beyond the prefix is the saved error text.
  EXPECT_GT(row.size(), std::string("failed|").size());
}

// The status alone would select this photo; the job's cull flag keeps it out. The pass still
// counts as run.
TEST_F(CullModelTaskTest, PhotosOfAJobThatIsNotCulledAreLeftAlone) {
  add_photo("j", "waiting_model", false);
  make_model_ready();
  ASSERT_TRUE(cull_model_cycle(input_));
  EXPECT_EQ(*analysed_, 0);
  EXPECT_EQ(one("SELECT cull_status FROM files"), "waiting_model");
}

// The stop is requested before the pass begins, so the result does not depend on timing. The photo
// keeps its waiting status and is left for a later pass.
TEST_F(CullModelTaskTest, AClosingProgramEndsAPassWithoutCullingTheRest) {
  add_photo("j", "waiting_model");
  make_model_ready();
  std::stop_source closing;
  closing.request_stop();
  ASSERT_TRUE(cull_model_cycle(input_, system_clock(), closing.get_token()));
  EXPECT_EQ(*analysed_, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cull_signals"), 0);
  EXPECT_EQ(one("SELECT cull_status FROM files"), "waiting_model");
}

// Two of these errors are built with msg() and get opposite answers, so the kind of error is not
// enough there: the text about the model failing to load makes the difference.
TEST(MayPass, FileStoreAndRuntimeFailuresMayPassDecodeFailuresDoNot) {
  EXPECT_TRUE(may_pass(AppError::io("No such file or directory")));
  EXPECT_TRUE(may_pass(AppError::db("database is locked")));
  EXPECT_TRUE(may_pass(AppError::msg("The cull model couldn't load: libonnxruntime.so.1: cannot open")));
  EXPECT_FALSE(may_pass(AppError::image("The photo is damaged: its data ends early")));
  EXPECT_FALSE(may_pass(AppError::msg("This file can't be culled")));
}

}  // namespace
}  // namespace tarnwick::cull
