// The model keeper without a network: passes over folders on disk, the back-off, and the task's
// waits on a fake clock. Downloads are tested against the stand-in host (tests/models/host).
#include "models/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "models/sha256_vectors.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/task_set.h"

namespace tarnwick::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

using testing::kAbc;
using testing::kDef;

using testing::put_file;

ModelSpec two_file_model() {
  return ModelSpec{"pair@00000000",
                   {{"a.bin", std::string(kAbc), {}, 3}, {"b.bin", std::string(kDef), {}, 3}},
                   "Pair notice\n"};
}

// Polls in real time until the model's state is `want`; the manager runs on its own thread.
bool becomes(ModelsState& models, std::string_view id, const ModelState& want) {
  for (int i = 0; i < 1000; ++i) {
    if (model_state(models, id) == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ModelBackoff, DelaysFromFiveSecondsToTenMinutes) {
  // The wall clock's sub-second part gives the jitter: at .000 none, at .999999999 the most.
  const Clock::WallTime whole{std::chrono::seconds(1'700'000'000)};
  const Clock::WallTime late = whole + 999'999'999ns;
  struct Case {
    std::uint32_t failures;
    long low, high;
  };
  const Case cases[] = {{1, 5, 5},     {2, 10, 11},   {3, 20, 22},    {4, 40, 44},         {5, 80, 88},
                        {6, 160, 176}, {7, 320, 352}, {8, 600, 660},  {9, 600, 660},       {11, 600, 660},
                        {50, 600, 660}, {std::numeric_limits<std::uint32_t>::max(), 600, 660}};
  for (const auto& c : cases) {
    EXPECT_EQ(failure_delay(c.failures, whole).count(), c.low) << c.failures;
    const auto most = failure_delay(c.failures, late).count();
    EXPECT_GE(most, c.low) << c.failures;
    EXPECT_LE(most, c.high) << c.failures;
  }
  // The jitter is the nanoseconds modulo a tenth of the base plus one.
  EXPECT_EQ(failure_delay(8, whole + 60ns).count(), 660);
  EXPECT_EQ(failure_delay(8, whole + 61ns).count(), 600);
  EXPECT_EQ(failure_delay(3, whole + 61ns).count(), 21);
  EXPECT_EQ(failure_delay(1, whole + 61ns).count(), 5);
  // Before the epoch there is no jitter.
  EXPECT_EQ(failure_delay(3, Clock::WallTime{-1500ms}).count(), 20);
}

TEST(ModelPass, IntactModelBecomesReadyOnceHashedThenByFingerprints) {
  TempDir dir;
  auto models = new_models_state(dir.path());
  const auto spec = two_file_model();
  put_file(model_folder(*models, spec.id) / "a.bin", "abc");
  put_file(model_folder(*models, spec.id) / "b.bin", "def");
  std::uint32_t failures = 3;

  const auto seen = models->changed.generation();
  EXPECT_EQ(model_pass(*models, spec, {}, failures, {}), PassEnd::Ready);
  EXPECT_TRUE(model_is_ready(*models, spec.id));
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(models->changed.generation(), seen + 1);
  EXPECT_TRUE(verified_fingerprints(*models, spec.id));
  // Only a download writes the notice.
  EXPECT_FALSE(fs::exists(model_folder(*models, spec.id) / "NOTICE.txt"));

  EXPECT_EQ(model_pass(*models, spec, {}, failures, {}), PassEnd::Nothing);

  // Reported damaged: the fingerprints are gone, so the files are hashed again.
  mark_model_damaged(*models, spec.id);
  EXPECT_EQ(model_pass(*models, spec, {}, failures, {}), PassEnd::Ready);
}

TEST(ModelPass, HalfCorruptPairNeverBecomesReadyUnverified) {
  // The first file is present with its catalogue size but damaged; the second is missing, so
  // the full check of a complete folder does not run and the download has to look at the first.
  TempDir dir;
  auto models = new_models_state(dir.path());
  const auto spec = two_file_model();
  const auto folder = model_folder(*models, spec.id);
  put_file(folder / "a.bin", "abX");
  std::uint32_t failures = 0;

  EXPECT_EQ(model_pass(*models, spec, {}, failures, {}), PassEnd::Failed);
  EXPECT_FALSE(model_is_ready(*models, spec.id));
  EXPECT_FALSE(fs::exists(folder / "a.bin")) << "the damaged file is deleted to be fetched again";
  EXPECT_EQ(model_state(*models, spec.id), ModelState(Failed{"Couldn't download a.bin"}));
  EXPECT_EQ(failures, 1u);
}

TEST(ModelPass, NoDigestNeverReady) {
  TempDir dir;
  auto models = new_models_state(dir.path());
  ModelSpec spec = two_file_model();
  spec.files[1].sha256.clear();
  const auto folder = model_folder(*models, spec.id);
  put_file(folder / "a.bin", "abc");
  put_file(folder / "b.bin", "def");
  std::uint32_t failures = 0;

  EXPECT_EQ(model_pass(*models, spec, {}, failures, {}), PassEnd::Failed);
  EXPECT_EQ(model_state(*models, spec.id),
            ModelState(Failed{"No published checksum is known for b.bin, so it can't be downloaded or verified; the "
                              "model catalogue must give its SHA-256."}));
  EXPECT_TRUE(fs::exists(folder / "b.bin")) << "a file that cannot be checked is not taken for damaged";
}

TEST(ModelPass, FileWithoutSourcesFails) {
  TempDir dir;
  auto models = new_models_state(dir.path());
  const auto spec = two_file_model();
  std::uint32_t failures = 0;
  EXPECT_EQ(model_pass(*models, spec, {}, failures, {}), PassEnd::Failed);
  EXPECT_EQ(model_state(*models, spec.id), ModelState(Failed{"Couldn't download a.bin"}));
  EXPECT_TRUE(fs::is_directory(model_folder(*models, spec.id)));
}

class ModelKeeperTask : public ::testing::Test {
 protected:
  void start(const ModelSpec& spec) {
    tasks_.spawn("keeper", [this, spec](std::stop_token stop) { model_manager(models_, spec, {}, clock_, stop); });
  }

  TempDir dir_;
  std::shared_ptr<ModelsState> models_ = new_models_state(dir_.path());
  FakeClock clock_;
  TaskSet tasks_;  // last: stopped and joined first
};

TEST_F(ModelKeeperTask, DamageReportWakesTheKeeperWhichDeletesTheDamagedFile) {
  const auto spec = two_file_model();
  const auto folder = model_folder(*models_, spec.id);
  put_file(folder / "a.bin", "abc");
  put_file(folder / "b.bin", "def");
  start(spec);
  ASSERT_TRUE(becomes(*models_, spec.id, Ready{}));
  ASSERT_TRUE(clock_.wait_for_waiters(1));

  // Altered in place with the same size: only a user's own check notices and reports it.
  put_file(folder / "b.bin", "deX");
  mark_model_damaged(*models_, spec.id);
  ASSERT_TRUE(becomes(*models_, spec.id, Failed{"Couldn't download b.bin"}));
  EXPECT_TRUE(fs::exists(folder / "a.bin"));
  EXPECT_FALSE(fs::exists(folder / "b.bin"));
}

TEST_F(ModelKeeperTask, MissingFileNoticedAtTheMinuteLookAndFailuresBackOff) {
  const auto spec = two_file_model();
  const auto folder = model_folder(*models_, spec.id);
  put_file(folder / "a.bin", "abc");
  put_file(folder / "b.bin", "def");
  start(spec);
  ASSERT_TRUE(becomes(*models_, spec.id, Ready{}));
  ASSERT_TRUE(clock_.wait_for_waiters(1));

  fs::remove(folder / "a.bin");
  // A wait that 59 s made due is released inside advance(): the keeper still waiting right after
  // it has not looked, and one that looked early has left Ready before it waits again.
  clock_.advance(59s);
  EXPECT_EQ(clock_.waiters(), 1u) << "the keeper looked before the minute was up";
  EXPECT_EQ(model_state(*models_, spec.id), ModelState(Ready{})) << "still ready until the minute's look";
  clock_.advance(1s);
  ASSERT_TRUE(becomes(*models_, spec.id, Failed{"Couldn't download a.bin"}));

  // The next pass comes after 5 s: put the file back and it becomes ready then, not before.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  put_file(folder / "a.bin", "abc");
  clock_.advance(4s);
  EXPECT_EQ(clock_.waiters(), 1u) << "the keeper passed again before its 5 s";
  EXPECT_NE(model_state(*models_, spec.id), ModelState(Ready{}));
  clock_.advance(1s);
  EXPECT_TRUE(becomes(*models_, spec.id, Ready{}));
}

}  // namespace
}  // namespace tarnwick::models
