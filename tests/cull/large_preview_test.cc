#include "cull/large_preview.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <future>
#include <random>
#include <thread>

#include "db/destination_paths.h"
#include "db/jobs.h"
#include "media/image_codecs.h"
#include "media/image_fixtures.h"
#include "testing/files.h"
#include "testing/store_fixture.h"

namespace tarnwick::cull {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::Bytes;
using tarnwick::testing::put_file;

// make_job has to run before working_copy, which builds its path from job_. A second make_job
// replaces job_, while the earlier job stays in the store.
class LargePreviewTest : public tarnwick::testing::StoreTest {
 protected:
  // A job "j" whose one photo (file 0) is a 1200 x 800 JPEG with coloured quadrants, copied to
  // the first local destination (or only on the card, as the options say).
  void make_job(std::vector<std::string> destinations, bool select_first = false, const std::string& id = "j") {
    db::NewJob job;
    job.id = id;
    job.source = (dir_ / "card").string();
    job.source_label = "EOS R5";
    job.folder_name = "Smith Wedding";
    job.cull = true;
    job.select_first = select_first;
    job.destinations = std::move(destinations);
    ASSERT_TRUE(db::insert_job(*store_, job, {{"DCIM/IMG_0001.JPG", std::nullopt, 10, FileKind::Jpeg}}));
    // The job is read back so that job_ holds what the store returns rather than what was passed
    // in.
    auto record = db::load_job(*store_, id);
    ASSERT_TRUE(record);
    job_ = *record;
  }

  void put_photo(const fs::path& path, const Image& image) { put_file(path, tarnwick::testing::jpeg_of(image)); }

  // Only works out where the copy belongs; put_photo creates the file. A failure gives an empty
  // path, as EXPECT does not stop the test.
  fs::path working_copy(const std::string& root) {
    auto p = destination_file_path(root, job_, "DCIM/IMG_0001.JPG", FileKind::Jpeg, std::nullopt);
    EXPECT_TRUE(p);
    return p ? *p : fs::path();
  }

  Result<fs::path> preview(std::uint32_t edge, std::int64_t file = 0, const std::string& job = "j") {
    return large_preview(*store_, previews_, job, file, edge);
  }

  // A file that cannot be decoded gives an empty image, so later size checks fail instead of
  // reading a missing result.
  static Image decoded(const fs::path& path) {
    const Bytes bytes = tarnwick::testing::read_bytes(path);
    auto image = decode_image(bytes, ImageFormat::Jpeg);
    EXPECT_TRUE(image) << path;
    return image ? *image : Image{};
  }

  // dir_ belongs to the base class, which is constructed first, so it can be used here. The folder
  // itself is not created, which lets a test check that a refused request made none.
  fs::path previews_ = dir_ / "previews";
  fs::path local_ = dir_ / "backup";
  db::JobRecord job_;
};

TEST_F(LargePreviewTest, TheEdgeIsHeldBetween320And5120AndNamesTheFile) {
  make_job({local_.string()});
  put_photo(working_copy(local_.string()), tarnwick::testing::quadrants(1200, 800));
  struct Case {
    std::uint32_t asked;
    std::string name;
    std::uint32_t width;
  };
  // The name carries the edge after clamping, so 0 and 100 share one file. For 10000 the name says
  // 5120 although the picture keeps its 1200 pixels. Heights follow the 3:2 shape, rounded down:
  // 320 gives 213.
  for (const Case& c : {Case{0, "0_320_r0.jpg", 320}, Case{100, "0_320_r0.jpg", 320},
                        Case{960, "0_960_r0.jpg", 960}, Case{10000, "0_5120_r0.jpg", 1200}}) {
    auto path = preview(c.asked);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, previews_ / "j" / "large" / c.name) << c.asked;
    const Image image = decoded(*path);
    EXPECT_EQ(image.width, c.width) << "a smaller photo keeps its size; " << c.asked;
    EXPECT_EQ(image.height, c.width * 2 / 3) << c.asked;
  }
}

TEST_F(LargePreviewTest, ASecondRequestIsServedFromTheCacheWithoutReadingThePhoto) {
  make_job({local_.string()});
  const fs::path photo = working_copy(local_.string());
  put_photo(photo, tarnwick::testing::quadrants(1200, 800));
  auto first = preview(1280);
  ASSERT_TRUE(first) << first.error().text();
  // With the photo gone, only the cached file can answer the next request.
  fs::remove(photo);
  auto second = preview(1280);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(preview(2560)) << "another edge is another file, and the photo is gone";
}

TEST_F(LargePreviewTest, TheStoredRotationTurnsThePreviewAndGivesANewFile) {
  make_job({local_.string()});
  put_photo(working_copy(local_.string()), tarnwick::testing::quadrants(1200, 800));
  auto upright = preview(600);
  ASSERT_TRUE(upright);
  // 5 is one quarter turn: only the two low bits count.
  sql("UPDATE files SET rotate = 5 WHERE job_id = 'j' AND id = 0");
  // The request is the same as before; the rotation is read from the store, where 5 & 3 = 1 leads
  // to the new name.
  auto turned = preview(600);
  ASSERT_TRUE(turned) << turned.error().text();
  EXPECT_EQ(turned->filename(), "0_600_r1.jpg");
  EXPECT_TRUE(fs::exists(*upright)) << "the earlier file stays";
  const Image image = decoded(*turned);
  EXPECT_EQ(image.width, 400U);
  EXPECT_EQ(image.height, 600U);
  // Turned clockwise, the top-left corner shows what was bottom-left (blue).
  EXPECT_TRUE(tarnwick::testing::near(image, 10, 10, tarnwick::testing::kBlue));
  // Red was top-left and is now top-right; a turn the other way would have put it bottom-left.
  EXPECT_TRUE(tarnwick::testing::near(image, 390, 10, tarnwick::testing::kRed));
}

// The two flat greys, 20 and 230, tell which file was read. Both files exist in every case, so the
// job's options decide, not which file happens to be there. Cloud destinations are passed over,
// and select_first reads the card even with a local destination.
TEST_F(LargePreviewTest, ThePhotoIsReadFromTheWorkingCopyOrElseFromTheCard) {
  const Image on_card = tarnwick::testing::flat(300, 200, 3, 20);
  const Image copied = tarnwick::testing::flat(300, 200, 3, 230);
  struct Case {
    std::string name;
    std::vector<std::string> destinations;
    bool select_first;
    std::uint8_t expected;
  };
  const std::vector<Case> cases = {
      {"local", {local_.string()}, false, 230},
      {"cloud_then_local", {"cloud:dropbox:/Weddings", local_.string()}, false, 230},
      {"select_first", {local_.string()}, true, 20},
      {"only_cloud", {"cloud:dropbox:/Weddings"}, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own job id and so its own preview folder; otherwise the first case's
    // cached file would answer for the rest.
    make_job(c.destinations, c.select_first, c.name);
    put_photo(dir_ / "card" / "DCIM/IMG_0001.JPG", on_card);
    put_photo(working_copy(local_.string()), copied);
    auto path = preview(320, 0, c.name);
    ASSERT_TRUE(path) << path.error().text();
    const Image image = decoded(*path);
    ASSERT_FALSE(image.pixels.empty());
    // JPEG is lossy, so a small difference is allowed; the two greys are far enough apart to stay
    // distinct.
    EXPECT_NEAR(image.pixels[0], c.expected, 4);
  }
}

TEST_F(LargePreviewTest, APhotoOfNoJobOrOfAnotherJobIsRefused) {
  make_job({local_.string()});
  make_job({local_.string()}, false, "other");
  auto unknown = preview(1280, 7);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Unknown photo");
  // File ids are per job: "other" has a file 0, "j" has no file 1.
  EXPECT_EQ(preview(1280, 1, "j").error().text(), "Unknown photo");

  // The job id becomes a folder name, so it has to be found in the store before any path is built
  // from it.
  for (const std::string job : {"nope", "..", "../.."}) {
    auto r = preview(1280, 0, job);
    ASSERT_FALSE(r) << job;
    EXPECT_EQ(r.error().text(), "This job no longer exists") << job;
  }
  EXPECT_FALSE(fs::exists(previews_)) << "a refused job id names no folder";
}

TEST_F(LargePreviewTest, ConcurrentRequestsForOneFileShareNoTemporaryFile) {
  make_job({local_.string()});
  put_photo(working_copy(local_.string()), tarnwick::testing::quadrants(2400, 1600));
  std::vector<std::future<Result<fs::path>>> requests;
  // launch::async forces real threads; the default policy could run each request only at get(),
  // one after another. Futures from std::async wait when destroyed, so an early return cannot
  // leave a thread using the fixture.
  for (int i = 0; i < 6; ++i) requests.push_back(std::async(std::launch::async, [&] { return preview(2000); }));
  for (auto& r : requests) {
    auto path = r.get();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(path->filename(), "0_2000_r0.jpg");
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(previews_ / "j" / "large")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"0_2000_r0.jpg"}) << "no temporary file is left behind";
  EXPECT_EQ(decoded(previews_ / "j" / "large" / "0_2000_r0.jpg").width, 2000U) << "the file is whole";
}

// Keeps files this process writes below `bytes` while it lives, so a write fails part-way.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process when the limit is passed; once it is ignored, the write
  // fails with an error instead.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
    // again in the destructor.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(LargePreviewTest, AWriteThatFailsPartWayLeavesNoFileThatALaterRequestWouldServe) {
  make_job({local_.string()});
  // Noise compresses badly, so its preview is far larger than the limit below.
  Image noise{1600, 1200, 3, std::vector<std::uint8_t>(std::size_t{1600} * 1200 * 3)};
  // A fixed seed keeps the picture, and so its JPEG size, the same on every run.
  std::mt19937 random(7);
  for (auto& v : noise.pixels) v = static_cast<std::uint8_t>(random());
  put_photo(working_copy(local_.string()), noise);
  // Created beforehand because is_empty throws on a missing folder, which a request that fails
  // early might leave.
  fs::create_directories(previews_ / "j" / "large");
  // The database is read, never grown, by the request, so only the preview's write hits the limit.
  {
    FileSizeLimit limit(16 * 1024);
    auto failed = preview(1600);
    ASSERT_FALSE(failed);
  }
  EXPECT_TRUE(fs::is_empty(previews_ / "j" / "large")) << "neither a torn preview nor its temporary file";
  // The limit ended with the block above, so the same request must now make the file. A torn one
  // left under the final name would be served from the cache here and fail to decode as a whole
  // picture.
  auto made = preview(1600);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(decoded(*made).width, 1600U);
}

}  // namespace
}  // namespace tarnwick::cull
