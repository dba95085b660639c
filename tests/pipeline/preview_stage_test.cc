/*
 * Makes photo previews from files written into the test's own folder and checks what ends up on
 * disk, in the store and in the publishing queue. The fixture's make_job stores a job and reads it
 * back into members, which run_worker or a direct make_preview call then uses. Photos go either
 * into a destination's job folder or onto the card; relist brings the rows in line with a card
 * written after the job was made. The later tests turn to face counts that arrive late or not at
 * all, the number of workers, and the memory budget that previews share.
 */
#include "pipeline/preview_stage.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/cull.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/publish.h"
#include "media/image_codecs.h"
#include "media/image_fixtures.h"
#include "testing/files.h"
#include "media/photo_decode.h"
#include "testing/file_size_limit.h"
#include "sources/source_open.h"
#include "testing/settles.h"
#include "testing/store_fixture.h"

namespace tarnwick::pipeline {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::Bytes;
using tarnwick::testing::corners;
using tarnwick::testing::flat;
using tarnwick::testing::jpeg_of;
using tarnwick::testing::quadrants;
using tarnwick::testing::raw_like;
using tarnwick::testing::Rgb;

constexpr Rgb R = tarnwick::testing::kRed, G = tarnwick::testing::kGreen, B = tarnwick::testing::kBlue,
              W = tarnwick::testing::kWhite;
// A destination with no local path, so no working copy can be read from it.
const std::string kCloud = "cloud:dropbox?folder=id%3Aabc&label=Backup";

Image solid(std::uint32_t w, std::uint32_t h, Rgb colour) {
  Image image = flat(w, h, 3, 0);
  // Steps by three because the image was made with three channels: each step writes one whole
  // pixel.
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) std::copy(colour.begin(), colour.end(), &image.pixels[i]);
  return image;
}

class PreviewStageTest : public tarnwick::testing::StoreTest {
 protected:
  struct File {
    std::string rel;
    FileKind kind = FileKind::Jpeg;
    std::optional<std::string> dest_rel;
    std::uint64_t size = 0;
  };

  // Stores a gallery job with previews of at most 400 pixels.
  void make_job(const std::string& id, const std::vector<File>& files, const std::vector<std::string>& destinations,
                bool select_first = false, bool review = false) {
    db::NewJob job;
    job.id = id;
    job.source = (dir_ / "card").string();
    job.source_label = "EOS";
    job.folder_name = "Smith Wedding";
    job.gallery = db::JobGallery{"gal", "Gallery"};
    job.preview_long_edge = 400;
    job.preview_quality = 90;
    job.select_first = select_first;
    // Both flags follow the one argument, so a selects-first job is also a culled one here.
    job.cull = select_first;
    job.review = review;
    job.destinations = destinations;
    std::vector<db::NewJobFile> rows;
    for (const auto& f : files) {
      db::NewJobFile row;
      row.rel_path = f.rel;
      row.dest_rel = f.dest_rel;
      row.kind = f.kind;
      row.size = f.size;
      rows.push_back(row);
    }
    auto stored = db::insert_job(*store_, job, rows);
    ASSERT_TRUE(stored) << stored.error().text();
    // Read back instead of built by hand, so the tests pass on the records just as the store gives
    // them.
    job_ = *db::load_job(*store_, id);
    destinations_ = *db::destination_paths(*store_, id);
    // Tests call make_job once for each case, so the previous job's rows have to go; ids begin at
    // 0 again in each job.
    files_.clear();
    auto listed = db::list_files(*store_, id);
    ASSERT_TRUE(listed) << listed.error().text();
    for (auto& row : *listed) files_[row.id] = row;
    // A fresh control for each job keeps a stop set in one case from reaching the next.
    control_ = std::make_unique<jobs::JobControl>(destinations.size(), job.source, std::nullopt);
  }

  // The job's files listed as they are on the card now (their size and time), as the walk lists
  // them when a job is made; for tests that write the card after making the job.
  void relist() {
    for (auto& [id, row] : files_) {
      struct stat info {};
      // A file that is not on the card keeps the size and time it was stored with.
      if (::stat(card(row.rel_path).c_str(), &info) != 0) continue;
      row.size = static_cast<std::uint64_t>(info.st_size);
      // Seconds and nanoseconds become one count: 2 s and 5 ns give 2,000,000,005.
      row.modified_ns = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
      // The store gets the same values as the row in files_, so the two agree whichever one is
      // read.
      sql(fmt::format("UPDATE files SET size = {}, modified_ns = {} WHERE job_id = '{}' AND id = {}", row.size,
                      *row.modified_ns, job_.id, id));
    }
  }

  GalleryStageContext context(FaceSwitches faces = {}, SummariseFaces summarise = {}) {
    return GalleryStageContext{store_, previews_, {}, faces, std::move(summarise)};
  }

  // Runs one worker over these ids and gives the ids it handed on to publishing.
  std::vector<std::int64_t> run_worker(const GalleryStageContext& ctx, const std::vector<std::int64_t>& ids,
                                       Result<void>* result = nullptr) {
    auto [queue_in, queue_out] = make_channel<std::int64_t>();
    auto [publish_in, publish_out] = make_channel<std::int64_t>();
    // The ids are all queued and the sender then goes out of scope, which closes the queue. The
    // stage runs on this thread, so without that close it would wait for more ids and never
    // return.
    for (auto id : ids) queue_in.send(id);
    { auto closing = std::move(queue_in); }
    auto r = preview_stage(GalleryTask{ctx, job_, destinations_, files_, *control_}, queue_out, publish_in);
    if (result != nullptr) *result = r;
    // A caller that passes no result expects success; one that passes it judges the outcome
    // itself.
    EXPECT_TRUE(r || result != nullptr) << r.error().text();
    std::vector<std::int64_t> handed;
    while (auto id = publish_out.try_recv()) handed.push_back(*id);
    return handed;
  }

  Image preview_of(const std::string& job, std::int64_t id) {
    const fs::path file = join_preview_path(previews_, job, id);
    // A preview shows the photo: no other user of the computer may read it.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
    auto bytes = tarnwick::testing::read_bytes(file);
    auto image = decode_image(bytes, ImageFormat::Jpeg);
    EXPECT_TRUE(image) << "no readable preview of " << job << "/" << id;
    // After an unreadable preview an empty image is returned, so the caller's checks fail instead
    // of reading through an empty optional.
    return image ? *image : Image{};
  }

  fs::path card(const std::string& rel) const { return dir_ / "card" / rel; }

  fs::path previews_ = dir_ / "cache" / "previews";
  db::JobRecord job_;
  std::vector<std::string> destinations_;
  FilesById files_;
  std::unique_ptr<jobs::JobControl> control_;
};

using tarnwick::testing::put_file;

// One worker goes through all the photos, so the test also shows that a failed photo does not end
// the run: the ones queued after it still get rows of their own.
TEST_F(PreviewStageTest, EachPhotoGetsItsUprightPreviewOrItsOwnFailure) {
  struct Case {
    std::string rel;
    FileKind kind;
    std::function<void(const fs::path&)> make;  // writes the photo at the working copy
    // Clockwise quarter turns added to the photo's own orientation, starting over after four.
    // Orientation 6 is one turn, so with 3 more the picture is back at 400 by 300; 5 on an
    // unturned photo equals one turn and gives 300 by 400.
    std::uint8_t rotate;
    // Done: the preview's size and corners; failed: a piece of the sentence.
    std::uint32_t width, height;
    // Listed clockwise from the top left. One clockwise turn makes {R, G, W, B} into {B, R, G, W},
    // as the bottom left corner moves to the top left.
    std::array<std::optional<Rgb>, 4> corners;
    std::string error;
  };
  // With the job's long edge of 400, 800 by 600 becomes 400 by 300. The 200 by 100 photo below is
  // already within the limit and is not enlarged.
  const Bytes landscape = jpeg_of(quadrants(800, 600));
  const auto jpeg = [&](int orientation) {
    // The orientation is captured by value, as the parameter is gone by the time a case calls this
    // function.
    return [&, orientation](const fs::path& p) {
      put_file(p, landscape);
      if (orientation != 1) tarnwick::testing::set_orientation_with_exiftool(p, orientation);
    };
  };
  const std::vector<Case> cases{
      {"DCIM/PLAIN.JPG", FileKind::Jpeg, jpeg(1), 0, 400, 300, {R, G, W, B}, ""},
      {"DCIM/TURNED.JPG", FileKind::Jpeg, jpeg(6), 0, 300, 400, {B, R, G, W}, ""},
      {"DCIM/TURNED_BACK.JPG", FileKind::Jpeg, jpeg(6), 3, 400, 300, {R, G, W, B}, ""},
      {"DCIM/ROTATE5.JPG", FileKind::Jpeg, jpeg(1), 5, 300, 400, {B, R, G, W}, ""},
      {"DCIM/RAW.CR3", FileKind::Raw, [&](const fs::path& p) { put_file(p, raw_like({landscape}, 6)); }, 0, 300, 400,
       {B, R, G, W}, ""},
      {"DCIM/SMALL.JPG", FileKind::Jpeg, [&](const fs::path& p) { put_file(p, jpeg_of(quadrants(200, 100))); }, 0, 200,
       100, {R, G, W, B}, ""},
      {"DCIM/GONE.JPG", FileKind::Jpeg, [](const fs::path&) {}, 0, 0, 0, {}, "No such file or directory"},
      {"DCIM/CUT.JPG", FileKind::Jpeg,
       [&](const fs::path& p) { put_file(p, Bytes(landscape.begin(), landscape.begin() + landscape.size() / 2)); }, 0, 0, 0,
       {}, "The photo is damaged: its data ends early"},
      {"DCIM/GARBAGE.JPG", FileKind::Jpeg, [](const fs::path& p) { put_file(p, Bytes(4000, 0x5A)); }, 0, 0, 0, {}, ""},
      {"DCIM/BARE.CR3", FileKind::Raw, [](const fs::path& p) { put_file(p, raw_like({}, 1)); }, 0, 0, 0, {},
       "No embedded preview found in this RAW file"},
  };
  std::vector<File> files;
  for (const auto& c : cases) files.push_back({c.rel, c.kind});
  const fs::path dest = dir_ / "dest";
  // The cloud destination comes first, so the photos under dest are found only if the stage passes
  // over it.
  make_job("j", files, {kCloud, dest.string()});
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i);
    ids.push_back(id);
    cases[i].make(dest / "Smith Wedding" / cases[i].rel);
    // Only the store is changed; files_ was loaded earlier and still has the old value. The turn
    // can therefore reach the preview only if it is read from the store.
    sql("UPDATE files SET rotate = " + std::to_string(cases[i].rotate) + " WHERE id = " + std::to_string(id));
  }

  auto ctx = context();
  const auto handed = run_worker(ctx, ids);

  std::vector<std::int64_t> done;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto id = static_cast<std::int64_t>(i);
    SCOPED_TRACE(c.rel);
    const auto row = one("SELECT preview_status, COALESCE(preview_path, '-'), COALESCE(preview_error, '-') FROM files "
                         "WHERE id = " + std::to_string(id));
    // A width of 0 marks a case that must fail: the row holds an error and no path, and no file
    // lies where the preview would be.
    if (c.width == 0) {
      EXPECT_TRUE(row.starts_with("failed|-|")) << row;
      EXPECT_NE(row.find(c.error), std::string::npos) << row;
      EXPECT_FALSE(fs::exists(join_preview_path(previews_, "j", id)));
      continue;
    }
    done.push_back(id);
    EXPECT_EQ(row, "done|" + join_preview_path(previews_, "j", id).string() + "|-");
    const Image preview = preview_of("j", id);
    EXPECT_EQ(preview.width, c.width);
    EXPECT_EQ(preview.height, c.height);
    EXPECT_EQ(corners(preview), c.corners);
    // The digest of the file read is what the gallery will know the photo by.
    const std::string read = tarnwick::testing::read_text(dest / "Smith Wedding" / c.rel);
    EXPECT_EQ(one("SELECT source_hash FROM files WHERE id = " + std::to_string(id)),
              tarnwick::testing::xxh128_text(read));
  }
  // Failed photos are not handed on, and with a single worker the others keep the order in which
  // they were queued.
  EXPECT_EQ(handed, done);
}

TEST_F(PreviewStageTest, ReadsTheWorkingCopyOnTheFirstLocalDestination) {
  // The source is red; the first local destination green; any later one blue.
  struct Case {
    std::vector<std::string> destinations;  // "A" and "B" are local folders of the case
    bool select_first;
    std::optional<std::string> dest_rel, place;
    Rgb want;
  };
  // The card is read, giving red, when selects come first or when no destination is local.
  // Otherwise the first local folder is read, wherever the cloud stands in the list.
  const std::vector<Case> cases{
      {{"cloud", "A", "B"}, false, std::nullopt, std::nullopt, G},
      {{"A", "cloud", "B"}, false, "Smith_0001.JPG", "selects", G},
      {{"cloud"}, false, std::nullopt, std::nullopt, R},
      {{"A", "B"}, true, std::nullopt, std::nullopt, R},
      {{}, false, std::nullopt, std::nullopt, R},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const std::string job = "j" + std::to_string(n);
    SCOPED_TRACE(job);
    const fs::path a = dir_ / job / "A", b = dir_ / job / "B";
    std::vector<std::string> destinations;
    // The table uses only three words, so what is neither "cloud" nor "A" is B.
    for (const auto& d : c.destinations) destinations.push_back(d == "cloud" ? kCloud : (d == "A" ? a : b).string());
    make_job(job, {{"DCIM/IMG_1.JPG", FileKind::Jpeg, c.dest_rel}}, destinations, c.select_first);
    const std::int64_t id = files_.begin()->first;
    if (c.place) {
      sql("UPDATE files SET cull_place = '" + *c.place + "' WHERE id = " + std::to_string(id));
      // make_preview is given the row from files_ below, so that copy has to carry the place as
      // well as the store.
      files_[id].cull_place = c.place;
    }
    const std::string name = c.dest_rel.value_or("DCIM/IMG_1.JPG");
    // A culled photo lies in the folder of its place: Smith_0001.JPG with the place "selects" is
    // at Selects/Smith_0001.JPG. Without a place it lies at its plain name.
    const fs::path placed = c.place ? fs::path("Selects") / name : fs::path(name);
    // All three copies are written in every case, even where A or B is not a destination, so
    // reading the wrong one shows as a wrong colour and not just as a missing file.
    put_file(card("DCIM/IMG_1.JPG"), jpeg_of(solid(64, 48, R)));
    put_file(a / "Smith Wedding" / placed, jpeg_of(solid(64, 48, G)));
    put_file(b / "Smith Wedding" / placed, jpeg_of(solid(64, 48, B)));
    relist();

    auto ctx = context();
    auto made = make_preview(ctx, job_, destinations_, files_.at(id));
    ASSERT_TRUE(made) << made.error().text();
    // JPEG shifts colours a little, so the middle of the 64 by 48 picture is compared for
    // nearness, not equality.
    EXPECT_TRUE(tarnwick::testing::near(preview_of(job, id), 32, 24, c.want));
  }
}

TEST_F(PreviewStageTest, APhotoReadFromTheCardThatNowLinksOutsideGetsNoPreview) {
  // Selects first: the preview is made from the card, where the photo was replaced by a link to
  // a picture of the computer after the walk.
  make_job("j", {{"DCIM/IMG_1.JPG"}, {"DCIM/IMG_2.JPG"}}, {(dir_ / "A").string()}, true);
  put_file(card("DCIM/IMG_1.JPG"), jpeg_of(solid(64, 48, R)));
  put_file(dir_ / "home/private.jpg", jpeg_of(solid(64, 48, B)));
  fs::create_symlink(dir_ / "home/private.jpg", card("DCIM/IMG_2.JPG"));
  // stat follows links, so the second row gets the size and time of the picture it points to.
  // Comparing those two values could not tell the link from a listed photo; the refusal has to
  // come from where the path leads.
  relist();

  auto ctx = context();
  // The ordinary photo next to the link works, so the refusal below is not due to the job or the
  // card as a whole.
  ASSERT_TRUE(make_preview(ctx, job_, destinations_, files_.at(0)));
  EXPECT_TRUE(tarnwick::testing::near(preview_of("j", 0), 32, 24, R));
  auto refused = make_preview(ctx, job_, destinations_, files_.at(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kLeadsOutsideSource);
  EXPECT_FALSE(fs::exists(join_preview_path(previews_, "j", 1)));
  auto digest = db::file_source_hash(*store_, "j", 1);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, std::nullopt) << "nothing of the link's target is recorded";
}

// The status and the handing on are checked apart. Under review the preview is made but no id goes
// to publishing; after a stop the queued photo stays pending and nothing is handed on.
TEST_F(PreviewStageTest, ReviewKeepsPreviewsBackAndAStopLeavesTheTakenPhoto) {
  struct Case {
    bool review, stopped;
    std::string status;
    std::vector<std::int64_t> handed;
  };
  for (const Case& c : {Case{false, false, "done", {0}}, Case{true, false, "done", {}}, Case{false, true, "pending", {}}}) {
    SCOPED_TRACE(std::to_string(c.review) + std::to_string(c.stopped));
    // Gives j, jr and js: the cases share one store, and the status query below picks its row by
    // job id.
    const std::string job = std::string("j") + (c.review ? "r" : "") + (c.stopped ? "s" : "");
    const fs::path dest = dir_ / job;
    make_job(job, {{"A.JPG"}}, {dest.string()}, false, c.review);
    put_file(dest / "Smith Wedding" / "A.JPG", jpeg_of(solid(32, 32, B)));
    // Set before the worker starts, so the outcome does not depend on when the stop is noticed.
    control_->stopped = c.stopped;
    auto ctx = context();
    EXPECT_EQ(run_worker(ctx, {0}), c.handed);
    EXPECT_EQ(one("SELECT preview_status FROM files WHERE job_id = '" + job + "'"), c.status);
  }
}

TEST_F(PreviewStageTest, AFailedWriteLeavesTheEarlierPreviewWholeAndNoPartialFile) {
  // Noise does not compress: its preview is several megabytes, past the size limit below.
  Image noise = flat(2000, 1500, 3, 0);
  // The fixed seed gives the same noise, and so the same file size, on each run.
  std::mt19937 gen(7);
  for (auto& v : noise.pixels) v = static_cast<std::uint8_t>(gen());
  const fs::path dest = dir_ / "dest";
  make_job("j", {{"NOISE.JPG"}}, {dest.string()});
  // make_job sets 400 pixels and quality 90, which would make the preview much smaller. These
  // values keep all 2000 by 1500 pixels at top quality, and job_ is loaded again to carry them.
  sql("UPDATE jobs SET preview_long_edge = 2000, preview_quality = 100");
  job_ = *db::load_job(*store_, "j");
  put_file(dest / "Smith Wedding" / "NOISE.JPG", jpeg_of(noise, 100));
  const fs::path final_path = join_preview_path(previews_, "j", 0);
  const Bytes earlier = jpeg_of(solid(16, 16, G));
  // With a preview already in place, the test can tell a file left alone from one that was emptied
  // or half overwritten.
  put_file(final_path, earlier);

  const fs::path data = dir_ / "data";
  // The store is closed before the limited run, which opens its own, and is opened again
  // afterwards, so the two are not open side by side.
  store_.reset();
  // 1 << 20 is 1,048,576 bytes, which the noise preview exceeds. The store's own writes have to
  // fit, as the failure is recorded under the same limit. The returned number names the step that
  // went wrong, with 4 for a preview made in spite of the limit; 0 is the expected course.
  const int code = tarnwick::testing::run_with_file_size_limit(1 << 20, [&] {
    auto store = db::open_store(data);
    if (!store) return 3;
    GalleryStageContext ctx{*store, previews_, {}, {}, {}};
    auto made = make_preview(ctx, job_, destinations_, files_.at(0));
    if (made) return 4;
    // make_preview is called without the stage here, so the test itself writes the failed row from
    // the returned error.
    auto r = db::set_preview_status(**store, "j", 0, "failed", std::nullopt, made.error().text());
    return r ? 0 : 5;
  });
  ASSERT_EQ(code, 0);
  store_ = *db::open_store(data);

  const std::string row = one("SELECT preview_status, preview_error FROM files WHERE id = 0");
  EXPECT_TRUE(row.starts_with("failed|")) << row;
  EXPECT_NE(row.find("File too large"), std::string::npos) << row;
  EXPECT_EQ(tarnwick::testing::read_bytes(final_path), earlier);
  // A partial file left next to the preview would show up as a second entry.
  EXPECT_EQ(tarnwick::testing::entries_under(final_path.parent_path()), std::vector<std::string>{"0.jpg"});
}

TEST_F(PreviewStageTest, FaceCountsKeepWhatArrivedInTime) {
  // How the measurement answers: the count (none: never), the closed eyes (none: never;
  // a none inside: no face qualified), and whether it keeps its channels open without answering.
  struct Script {
    std::optional<std::uint32_t> count;
    std::optional<std::optional<EyesSummary>> eyes;
  };
  struct Case {
    std::string name;
    FaceSwitches switches;
    bool measurer;  // false: this build has no face models
    Script script;
    std::optional<Clock::Duration> wait;  // how long the test moves time while the preview waits
    std::string want;                     // face_count|eyes_closed_count|eyes_closed_main
  };
  // The rows start as 7|2|1 and keep that when nothing is measured. Once a measurement runs,
  // values that were switched off or came too late are cleared, not left at the old number: "count
  // only" ends as 3|-|-, and "eyes only" drops the count of 2 that was sent and ends as -|1|1.
  const std::vector<Case> cases{
      {"switches off", {false, false}, true, {3, EyesSummary{1, true}}, std::nullopt, "7|2|1"},
      {"no face models", {true, true}, false, {}, std::nullopt, "7|2|1"},
      {"count only", {true, false}, true, {3, EyesSummary{1, true}}, std::nullopt, "3|-|-"},
      {"eyes only", {false, true}, true, {2, EyesSummary{1, true}}, std::nullopt, "-|1|1"},
      {"no face qualified", {true, true}, true, {4, std::optional<EyesSummary>()}, std::nullopt, "4|-|-"},
      {"count late", {true, true}, true, {}, kFaceCountWait, "-|-|-"},
      {"eyes late", {true, true}, true, {5, std::nullopt}, kClosedEyesWait, "5|-|-"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string job = "j" + std::to_string(n);
    const fs::path dest = dir_ / job;
    make_job(job, {{"A.JPG"}}, {dest.string()});
    put_file(dest / "Smith Wedding" / "A.JPG", jpeg_of(solid(64, 48, W)));
    // No script sends a face count of 7 or a closed-eyes count of 2, so either one in the result
    // can only be the old value.
    sql("UPDATE files SET face_count = 7, eyes_closed_count = 2, eyes_closed_main = 1 WHERE job_id = '" + job + "'");

    // Whatever the script does not answer stays open until the test ends.
    auto parked = std::make_shared<std::vector<FaceSummaryRequest>>();
    auto parked_mutex = std::make_shared<std::mutex>();
    SummariseFaces measure;
    if (c.measurer) {
      measure = [script = c.script, parked, parked_mutex](FaceSummaryRequest request) {
        if (script.count) request.count.send(*script.count);
        // Eyes are sent only on request: the "count only" script has an answer for them that must
        // stay unsent.
        if (script.count && request.want_eyes && script.eyes) request.eyes.send(*script.eyes);
        if (!script.count || (request.want_eyes && !script.eyes)) {
          std::lock_guard lock(*parked_mutex);
          // Keeping the request keeps its senders alive. If they were dropped, the channels would
          // close and the preview could stop waiting before its limit.
          parked->push_back(std::move(request));
        }
      };
    }
    FakeClock clock;
    auto ctx = context(c.switches, measure);
    // Runs on its own thread because the preview waits on the fake clock, which this thread has to
    // move.
    auto made = std::async(std::launch::async, [&] { return make_preview(ctx, job_, destinations_, files_.at(0), clock); });
    if (c.wait && !c.script.count) {
      // The count's wait is the only one: it lasts exactly its limit.
      ASSERT_TRUE(clock.wait_for_waiters(1));
      clock.advance(*c.wait - std::chrono::milliseconds(1));
      EXPECT_EQ(clock.waiters(), 1u);
      clock.advance(std::chrono::milliseconds(1));
    } else if (c.wait) {
      // The eyes' wait begins when the count arrives from the measurement's own thread. Once the
      // count is queued no passing of time can lose it; from then on move time on each time the
      // preview waits, until it is done.
      for (bool sent = false; !sent; std::this_thread::yield()) {
        std::lock_guard lock(*parked_mutex);
        sent = !parked->empty();
      }
      while (made.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // The 20 ms are real time: if the preview has finished and no waiter comes, the loop gets
        // back to checking the future instead of blocking here.
        if (clock.wait_for_waiters(1, std::chrono::milliseconds(20))) clock.advance(*c.wait);
      }
    }
    auto path = made.get();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(one("SELECT COALESCE(face_count, '-') || '|' || COALESCE(eyes_closed_count, '-') || '|' || "
                  "COALESCE(eyes_closed_main, '-') FROM files WHERE job_id = '" + job + "'"),
              c.want);
  }
}

TEST(PreviewWorkers, HalfTheProcessorsBetweenOneAndFour) {
  // Halves are rounded down, so 7 processors give 3 workers, and from 8 on the upper limit of 4
  // holds. A count of 0 means unknown and gives 2.
  const std::pair<unsigned, std::size_t> cases[] = {{0, 2}, {1, 1}, {3, 1}, {4, 2}, {7, 3}, {8, 4}, {64, 4}};
  for (auto [processors, workers] : cases) EXPECT_EQ(preview_worker_count(processors), workers) << processors;
}

TEST(PreviewWorkers, NoMoreThanTheJobsMemoryHoldsAndAlwaysOne) {
  constexpr std::uint64_t MB = 1'000'000;
  const std::optional<std::uint64_t> unknown;
  struct Case {
    const char* what;
    unsigned processors;
    PreviewLoad load;
    std::size_t workers;
  };
  // The lower of two limits wins, processors or memory. Eight processors allow 4 workers, but 48
  // MP JPEGs bring that down to 2, and the same pixels in a 60 MB RAW file to 1.
  const Case cases[] = {
      {"12 MP JPEGs on many processors", 64, {4000 * 3000, 6 * MB}, 4},
      {"12 MP JPEGs on two processors", 2, {4000 * 3000, 6 * MB}, 1},
      {"12 MP JPEGs, processors unknown", 0, {4000 * 3000, 6 * MB}, 2},
      {"24 MP JPEGs", 8, {6000 * 4000, 12 * MB}, 4},
      {"48 MP JPEGs", 8, {8000 * 6000, 20 * MB}, 2},
      {"48 MP RAW files held whole", 8, {8000 * 6000, 60 * MB}, 1},
      // The shared budget bounds these as each photo's size is read.
      {"sizes unknown", 64, {unknown, 8 * MB}, 4},
      {"sizes unknown, processors unknown", 0, {unknown, 8 * MB}, 2},
      {"a 200 MP panorama", 64, {20000 * 10000, 90 * MB}, 1},
      {"no photo to preview", 8, {0, 0}, 4},
  };
  for (const Case& c : cases) {
    const std::size_t workers = preview_worker_count(c.processors, c.load);
    EXPECT_EQ(workers, c.workers) << c.what;
    // More than one of a known size only when all of them together fit.
    if (workers > 1 && c.load.pixels) {
      EXPECT_LE(workers * preview_peak_bytes(c.load), kPreviewMemoryBudget) << c.what;
    }
  }
  // The peaks of one preview measured by bench/preview_bench.sh (the whole process's, less the
  // 5,824 KiB it takes for a 64-pixel photo) are within the estimate.
  struct Measured {
    std::uint64_t pixels, file_bytes, peak_kib;
  };
  const Measured measured[] = {
      {4240 * 2832, 5'693'213, 51'456}, {6000 * 4000, 11'379'116, 97'692}, {8496 * 5664, 22'814'517, 190'740}};
  for (const Measured& m : measured) {
    // The fixed share comes off before KiB become bytes. For the first photo, 51,456 - 5,824 =
    // 45,632 KiB, so the estimate must be at least 46,727,168 bytes.
    EXPECT_GE(preview_peak_bytes({m.pixels, m.file_bytes}), (m.peak_kib - 5'824) * 1024) << m.pixels;
  }
}

TEST_F(PreviewStageTest, APreviewWaitsWhileOthersHoldTheMemoryItNeedsAndRunsBesideThemWhenItFits) {
  const Bytes photo = jpeg_of(solid(640, 480, R));
  // The estimate of a preview of this photo.
  const std::uint64_t one = preview_peak_bytes({640 * 480, photo.size()});
  struct Case {
    const char* what;
    std::uint64_t total;
    bool overlaps;
  };
  // With one estimate already taken, the first total leaves room for half a preview and the second
  // for nine.
  const Case cases[] = {{"two do not fit", one * 3 / 2, false}, {"ten fit", one * 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string job = c.overlaps ? "fits" : "tight";
    // Selects first makes the card the place to read from. The row is given the photo's real size
    // here, as no relist follows.
    make_job(job, {{"DCIM/IMG_1.JPG", FileKind::Jpeg, {}, photo.size()}}, {(dir_ / job).string()}, true);
    put_file(card("DCIM/IMG_1.JPG"), photo);
    MemoryBudget memory(c.total);
    // Another preview of a photo of the same size is being made.
    auto other = memory.take(one);
    auto ctx = context();
    auto made = std::async(std::launch::async, [&] {
      return make_preview(ctx, job_, destinations_, files_.at(0), system_clock(), &memory);
    });
    if (c.overlaps) {
      // The other share is still held at this point, so finishing now proves that the two ran side
      // by side.
      ASSERT_EQ(made.wait_for(tarnwick::testing::kHang), std::future_status::ready);
    } else {
      // A short look only ever sees it waiting while the other holds its memory.
      EXPECT_EQ(made.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    }
    other.release();
    ASSERT_EQ(made.wait_for(tarnwick::testing::kHang), std::future_status::ready);
    auto path = made.get();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(memory.used(), 0u) << "the preview gave its memory back";
    // The high mark tells the cases apart afterwards: two estimates if both were held at once, one
    // if they took turns.
    EXPECT_EQ(memory.most_used(), c.overlaps ? 2 * one : one);
  }
}

TEST_F(PreviewStageTest, WorkersSharingATightBudgetStayWithinItAndTakeEachPhotosRealSize) {
  // Sizes unknown to the store: the first guess is the whole budget, later ones the largest
  // seen, put right by each photo's header.
  const Bytes small = jpeg_of(solid(64, 48, G)), large = jpeg_of(solid(640, 480, B));
  std::vector<File> files;
  for (int i = 0; i < 6; ++i) {
    // Photos 2 and 5 are large and the other four small, so both sizes pass through the workers.
    const Bytes& photo = i % 3 == 2 ? large : small;
    files.push_back({"DCIM/IMG_" + std::to_string(i) + ".JPG", FileKind::Jpeg, {}, photo.size()});
    put_file(card(files.back().rel), photo);
  }
  make_job("tight", files, {(dir_ / "A").string()}, true);
  const std::uint64_t largest = preview_peak_bytes({640 * 480, large.size()});
  // Not even the large photo and a small one fit together.
  MemoryBudget memory(largest + preview_peak_bytes({64 * 48, small.size()}) / 2);
  auto ctx = context();
  // All three workers share this one task, and through it the same budget.
  const GalleryTask task{ctx, job_, destinations_, files_, *control_, &memory};
  auto [queue_in, queue_out] = make_channel<std::int64_t>();
  auto [publish_in, publish_out] = make_channel<std::int64_t>();
  // Everything is queued and the sender closed before a worker starts, so each worker ends once
  // the queue is drained.
  for (const auto& [id, row] : files_) queue_in.send(id);
  { auto closing = std::move(queue_in); }
  std::vector<std::future<Result<void>>> workers;
  for (int i = 0; i < 3; ++i) {
    // The captures give each worker its own copies of the channel ends; mutable is needed to move
    // them on into the stage.
    workers.push_back(std::async(std::launch::async, [&, in = queue_out, out = publish_in]() mutable {
      return preview_stage(task, std::move(in), std::move(out));
    }));
  }
  for (auto& worker : workers) {
    // Checked with a time limit before get(), which would wait without one if the workers blocked
    // each other over memory.
    ASSERT_EQ(worker.wait_for(tarnwick::testing::kHang), std::future_status::ready);
    auto r = worker.get();
    EXPECT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM files WHERE job_id = 'tight' AND preview_status = 'done'"), "6");
  EXPECT_LE(memory.most_used(), memory.total());
  // The first guess was the whole budget, which is more than this, so guesses do not count towards
  // the largest size seen.
  EXPECT_EQ(memory.largest(), largest) << "the large photos took their real size";
  EXPECT_EQ(memory.used(), 0u);
}

TEST_F(PreviewStageTest, TheLoadIsTheJobsLargestPhotoAndUnknownWhileAnyPhotoHasNoSize) {
  make_job("load",
           {{"a.jpg", FileKind::Jpeg, {}, 9'000'000},
            {"b.cr3", FileKind::Raw, {}, 30'000'000},
            {"c.mp4", FileKind::Video, {}, 4'000'000'000},
            {"d.png", FileKind::Image, {}, 2'000'000}},
           {(dir_ / "dest").string()});
  auto load = preview_load(*store_, "load");
  ASSERT_TRUE(load) << load.error().text();
  EXPECT_EQ(load->file_bytes, 30'000'000u) << "the video is never previewed";
  EXPECT_EQ(load->pixels, std::nullopt);

  // Ids follow the order of the list above: 0 is the JPEG, 1 the RAW file, 2 the video and 3 the
  // PNG.
  const auto measured = [&](std::int64_t id, std::uint32_t width, std::uint32_t height) {
    db::CullSignals signals;
    signals.width = width;
    signals.height = height;
    ASSERT_TRUE(db::save_cull_signals(*store_, "load", id, signals));
  };
  measured(0, 6000, 4000);
  measured(1, 8192, 5464);
  load = preview_load(*store_, "load");
  ASSERT_TRUE(load) << load.error().text();
  EXPECT_EQ(load->pixels, std::nullopt) << "the PNG's size is still unknown";

  // This was the last photo without a size. The video never gets one, so the known result below
  // shows that it is left out of the pixels too.
  measured(3, 1000, 1000);
  load = preview_load(*store_, "load");
  ASSERT_TRUE(load) << load.error().text();
  // The RAW file's 44,761,088 pixels beat the JPEG's 24,000,000 and the PNG's 1,000,000.
  EXPECT_EQ(load->pixels, std::uint64_t{8192} * 5464);
}

}  // namespace
}  // namespace tarnwick::pipeline
