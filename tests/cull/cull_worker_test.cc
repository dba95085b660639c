/*
 * Runs the culling of a single photo from start to end against a real store and real files in a
 * temporary folder, then reads back what was left behind. A test puts one generated photo on disk
 * with its job row, may swap in its own face analysis, and calls the worker through the fixture.
 * The outcome is checked in the returned report, the stored signals, the face columns of the file
 * row and the thumbnail. The fixture's queries carry no job filter, so they rely on the store
 * holding one job with one file.
 */
#include "cull/cull_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cull/picks.h"
#include "db/cull.h"
#include "db/files.h"
#include "db/jobs.h"
#include "media/image_codecs.h"
#include "media/image_fixtures.h"
#include "testing/files.h"
#include "testing/store_fixture.h"

namespace tarnwick::cull {
namespace {

using tarnwick::testing::put_file;

namespace fs = std::filesystem;
using tarnwick::testing::Bytes;

// A photo with detail in it: a grey ramp with a bright square.
Image scene(std::uint32_t w, std::uint32_t h) {
  Image image{w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The bounds are exclusive: at 1200x800 the square covers x 401 to 599 and y 267 to 399. Its
      // 250 lies above the ramp, which stops at 199, so its edges stay visible at every size used
      // here.
      const bool square = x > w / 3 && x < w / 2 && y > h / 3 && y < h / 2;
      const auto v = static_cast<std::uint8_t>(square ? 250 : (x * 7 + y * 3) % 200);
      std::fill_n(&image.pixels[(std::size_t{y} * w + x) * 3], 3, v);
    }
  }
  return image;
}

face::FaceAnalysis two_faces() {
  face::FaceAnalysis a;
  a.count = 2;
  a.eyes = face::EyesSummary{1, true};
  a.faces = {face::FaceBox{{0.1, 0.1, 0.4, 0.5}, {120, 80, 360, 320}, 0.12, 0.9f, 0.2f},
             face::FaceBox{{0.6, 0.2, 0.7, 0.3}, {720, 160, 120, 80}, 0.01, 0.1f, 0.7f}};
  return a;
}

class CullWorkerTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cull_ = new_cull_state({}, models::new_models_state(dir_ / "models"));
  }

  // A culled job with one photo (file id 0) on its only destination, or on the source when
  // `select_first`.
  void add_job(const Bytes& photo, bool select_first = false, const std::string& rel = "DCIM/IMG_0001.JPG") {
    db::NewJob job;
    job.id = "job";
    job.source = (dir_ / "card").string();
    job.source_label = "EOS R5";
    job.folder_name = "Wedding";
    job.cull = true;
    job.select_first = select_first;
    job.destinations = {(dir_ / "backup").string()};
    ASSERT_TRUE(db::insert_job(*store_, job, {{rel, std::nullopt, photo.size(), file_kind_for_path(rel)}}));
    sql("UPDATE files SET cull_status = 'pending'");
    // A destination holds the photo below the job's folder name, while the card holds it directly.
    // Only one of the two places gets the file, so reading the wrong one fails the cull.
    put_file((select_first ? dir_ / "card" : dir_ / "backup" / "Wedding") / rel, photo);
  }

  // Job, file and destinations are loaded afresh on each call, so a run sees the columns that a
  // test or an earlier run changed.
  Result<CullReport> cull_once(const Clock& clock = system_clock()) {
    auto job = db::load_job(*store_, "job");
    EXPECT_TRUE(job);
    auto files = db::list_files(*store_, "job");
    EXPECT_TRUE(files && files->size() == 1);
    auto destinations = db::destination_paths(*store_, "job");
    return cull_photo(*store_, *job, *destinations, files->front(), *cull_, dir_ / "previews", clock);
  }

  // A missing row is recorded as a failure and gives empty signals, so the caller's later checks
  // still run without reading a missing value.
  db::CullSignals signals() {
    auto rows = db::list_cull_rows(*store_, "job");
    EXPECT_TRUE(rows && rows->size() == 1 && rows->front().signals);
    return rows && !rows->empty() && rows->front().signals ? *rows->front().signals : db::CullSignals{};
  }

  fs::path thumb() { return dir_ / "previews" / "job" / "cull" / "0.jpg"; }

  std::shared_ptr<CullState> cull_;
};

TEST_F(CullWorkerTest, WithoutTheCullModelThePhotoIsMeasuredAndWaitsForItsEmbedding) {
  add_job(tarnwick::testing::jpeg_of(scene(1200, 800)));
  auto report = cull_once();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->waiting_model);
  EXPECT_FALSE(report->faces_measured);

  const db::CullSignals s = signals();
  EXPECT_EQ(s.width, 1200u);
  EXPECT_EQ(s.height, 800u);
  EXPECT_GT(s.sharp, 0);
  EXPECT_GT(s.peak, 0);
  EXPECT_EQ(s.embedding, std::nullopt);
  EXPECT_EQ(s.model, std::nullopt);
  // No face analysis in this build: faces not measured, and no face counts written.
  EXPECT_EQ(s.faces, std::nullopt);
  EXPECT_EQ(s.face_sharp, std::nullopt);
  EXPECT_GT(s.captured_at, 0) << "the file's modification time stands in for a capture time";

  // The thumbnail fits 480 pixels.
  auto header = read_jpeg_header(tarnwick::testing::read_bytes(thumb()));
  ASSERT_TRUE(header);
  // The longer side sets the scale: 480 / 1200 = 0.4, and 800 * 0.4 = 320.
  EXPECT_EQ(header->width, 480u);
  EXPECT_EQ(header->height, 320u);
}

TEST_F(CullWorkerTest, TheFaceAnalysisGivesTheStoredFacesWithTheirSharpnessAndTheFaceCounts) {
  add_job(tarnwick::testing::jpeg_of(scene(1200, 800)));
  // The answer is sent before the callback returns, so the worker has it without any wait on the
  // clock.
  cull_->analyse_faces = [](face::FaceAnalysisRequest request) { request.reply.send(two_faces()); };
  auto report = cull_once();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->faces_measured);

  const db::CullSignals s = signals();
  ASSERT_TRUE(s.faces);
  ASSERT_EQ(s.faces->size(), 2u);
  EXPECT_EQ((*s.faces)[0].box, (std::array<double, 4>{0.1, 0.1, 0.4, 0.5}));
  EXPECT_FLOAT_EQ((*s.faces)[0].blink, 0.9f);
  EXPECT_FLOAT_EQ((*s.faces)[1].smile, 0.7f);
  EXPECT_GT((*s.faces)[0].sharp, 0);
  EXPECT_EQ(s.face_sharp, (*s.faces)[0].sharp) << "the largest face stands for the photo";
  EXPECT_EQ(one("SELECT face_count, eyes_closed_count, eyes_closed_main FROM files"), "2|1|1");
}

// The eye columns decide: while they are NULL a new analysis replaces all three values, even a
// face count of 5, and once they are set, zeros included, nothing is overwritten.
TEST_F(CullWorkerTest, StoredFaceCountsAreOnlyFilledInOrCompleted) {
  struct Case {
    std::string stored;  // face_count, eyes_closed_count, eyes_closed_main
    std::string after;
  };
  const std::vector<Case> cases = {
      {"NULL, NULL, NULL", "2|1|1"},
      {"5, NULL, NULL", "2|1|1"},  // eyes undetermined: this run determines them
      {"5, 0, 0", "5|0|0"},        // determined earlier: kept
  };
  add_job(tarnwick::testing::jpeg_of(scene(320, 240)));
  cull_->analyse_faces = [](face::FaceAnalysisRequest request) { request.reply.send(two_faces()); };
  for (const Case& c : cases) {
    sql("UPDATE files SET (face_count, eyes_closed_count, eyes_closed_main) = (" + c.stored + ")");
    ASSERT_TRUE(cull_once());
    EXPECT_EQ(one("SELECT face_count, eyes_closed_count, eyes_closed_main FROM files"), c.after) << c.stored;
  }
}

TEST_F(CullWorkerTest, AFaceAnalysisLaterThanThreeAndAHalfSecondsIsDropped) {
  add_job(tarnwick::testing::jpeg_of(scene(320, 240)));
  sql("UPDATE files SET face_count = 3");
  // A count without eye results would be replaced by an answer that arrived in time, so the 3
  // surviving shows that the late one was dropped.
  auto release = std::make_shared<std::atomic<bool>>(false);
  FakeClock clock;
  // The callback blocks until the cull has returned, so it must run on another thread than the
  // cull. It holds its own share of the flag because it may still be reading it when the test body
  // ends.
  cull_->analyse_faces = [release](face::FaceAnalysisRequest request) {
    // Holds its answer until the worker has stopped waiting for it.
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    request.reply.send(two_faces());
  };
  std::jthread time_keeper([&clock] {
    // Time may move only once the worker is waiting; advanced earlier, the four seconds would pass
    // before its deadline was set and the wait would not end.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(std::chrono::seconds(4));
  });
  auto report = cull_once(clock);
  *release = true;
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(report->faces_measured);
  EXPECT_EQ(signals().faces, std::nullopt);
  EXPECT_EQ(one("SELECT face_count, eyes_closed_count FROM files"), "3|-") << "an absent count is not written";
}

TEST_F(CullWorkerTest, ALargePhotoIsAnalysedAtSixteenHundredPixels) {
  add_job(tarnwick::testing::png_of(scene(2400, 1600)), false, "DCIM/IMG_0001.PNG");
  ASSERT_TRUE(cull_once());
  EXPECT_EQ(signals().width, 1600u);
  // 1600 / 2400 is two thirds, and 800 * 4 / 3 = 1066.7 rounds up to 1067.
  EXPECT_EQ(signals().height, 1067u);
}

TEST_F(CullWorkerTest, CullingTwiceLeavesOneRowAndOneThumbnailAndMarksThePicksStale) {
  add_job(tarnwick::testing::jpeg_of(scene(400, 300)));
  // Picks must be cached first, or there would be no entry to turn stale. The generation is read
  // after storing them, so the difference below comes from the two culls alone.
  store_picks(*cull_, "job", CullPicks{}, picks_generation(*cull_, "job"), system_clock());
  const PicksGeneration before = picks_generation(*cull_, "job");
  ASSERT_TRUE(cull_once());
  ASSERT_TRUE(cull_once());
  EXPECT_EQ(count("SELECT COUNT(*) FROM cull_signals"), 1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(thumb().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"0.jpg"}) << "no temporary file is left beside the thumbnail";
  EXPECT_EQ(picks_generation(*cull_, "job"), before + 4) << "two saves per cull";
  EXPECT_TRUE(cached_entry(*cull_, "job")->stale);
}

TEST_F(CullWorkerTest, ASelectFirstJobIsCulledFromTheCard) {
  // The photo lies only on the card here, so a successful cull proves it was read from the source.
  add_job(tarnwick::testing::jpeg_of(scene(300, 200)), true);
  auto report = cull_once();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(signals().width, 300u);
}

TEST_F(CullWorkerTest, APhotoThatCannotBeDecodedFailsAndStoresNothing) {
  add_job(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3});
  auto report = cull_once();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), ErrorKind::Image);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cull_signals"), 0);
  EXPECT_FALSE(fs::exists(thumb()));
}

TEST(LoadCullImage, OtherKindsCannotBeCulled) {
  // The path does not exist, yet the error speaks of the kind: an unsupported kind is refused
  // whether or not the file can be read.
  auto image = load_cull_image("/nowhere/clip.mp4", FileKind::Video);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text(), "This file can't be culled");
}

}  // namespace
}  // namespace tarnwick::cull
