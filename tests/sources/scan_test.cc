/*
 * Tests the source scan from its helpers up to the whole command. Date checks, path comparison and
 * counting are called directly on values built in memory. The command tests write a small card to
 * disk, call "scan_source" through the dispatcher and read both the answer and the progress
 * events. The last group runs the blocking scan on its own threads against a fake clock and a
 * warm-up state that the test edits. Cancellation in both groups rests on a generation number: a
 * scan whose number is no longer the current one answers "cancelled".
 */
#include "sources/scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "capture/file_kind.h"
#include "capture/fixtures.h"
#include "sources/facts.h"
#include "sources/reader_fixtures.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::kHang;
using testing::put_file;

// Fills in only the file list of the walk; the last field of each file stays empty.
SourceWalk walk_of(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  SourceWalk walk;
  for (const auto& [rel, size] : files) walk.files.push_back(SourceFile{rel, size, std::nullopt});
  return walk;
}

TEST(ScanFilterDates, FirstReversedRangeRefusesTheScan) {
  struct Case {
    std::optional<std::vector<TimeRange>> events;
    std::optional<TimeRange> range;
    bool refused;
  };
  // A range of one instant (5 to 5) is fine, and so is an empty event list. Events and the range
  // are both checked: {4, 3} refuses the scan although the range 1 to 9 is in order, and {2, 1}
  // refuses it although the event is.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, TimeRange{5, 5}, false},
      {std::nullopt, TimeRange{6, 5}, true},
      {std::vector<TimeRange>{}, std::nullopt, false},
      {std::vector<TimeRange>{{1, 2}, {4, 3}}, TimeRange{1, 9}, true},
      {std::vector<TimeRange>{{1, 1}}, TimeRange{2, 1}, true},
      {std::vector<TimeRange>{{-9, -3}, {0, 0}}, TimeRange{-1, 1}, false},
  };
  for (const Case& c : cases) {
    Filters f;
    f.events = c.events;
    f.range = c.range;
    auto r = check_filter_dates(f);
    EXPECT_EQ(!r, c.refused) << serialize_filters(f);
    // The error may be read only when there is one, so a case that wrongly passes fails at the
    // check above without touching it.
    if (!r) {
      EXPECT_EQ(r.error().text(), "The start of a date range must come before its end");
    }
  }
}

TEST(SourcePaths, AreComparedComponentByComponent) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Repeated separators, "." and a trailing separator make no difference, but letter case does,
  // and a relative path never equals an absolute one.
  const Case cases[] = {
      {"/media/card", "/media/card", true},    {"/media/card", "/media/card/", true},
      {"/media//card", "/media/card", true},   {"/media/./card", "/media/card", true},
      {"/media/Card", "/media/card", false},   {"media/card", "/media/card", false},
      {"/media/card", "/media/cards", false},  {"/media/card/DCIM", "/media/card", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_source_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // The comparison has to give the same result with its arguments swapped.
    EXPECT_EQ(same_source_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(path_starts_with("/media/card/DCIM/a.jpg", "/media/card/"));
  EXPECT_TRUE(path_starts_with("/media/card", "/media/card"));
  // "/media/card" is a prefix of this text but not of its components, so a plain string comparison
  // would wrongly accept it.
  EXPECT_FALSE(path_starts_with("/media/cards/a.jpg", "/media/card"));
  EXPECT_FALSE(path_starts_with("/media", "/media/card"));
}

TEST(ScanCounts, FormatsByCountThenFirstAppearance) {
  // The sizes are distinct powers of two, so a byte total shows exactly which files were added:
  // 1023 is all ten, and 1023 - 128 is all but h.jpg.
  const SourceWalk walk = walk_of({{"a.JPG", 1}, {"b.jpeg", 2}, {"c.CR3", 4}, {"d.cr3", 8}, {"e.png", 16},
                                   {"f.heic", 32}, {"g.txt", 64}, {"h.jpg", 128}, {"i.insv", 256}, {".jpg", 512}});
  const std::vector<bool> keep{true, true, true, true, true, true, true, false, true, true};
  const SourceScan s = count_source_scan("/card", walk, keep, FilterFacts{});
  // CR3 leads with two files (c.CR3 and d.cr3 count as one format). The others have one each and
  // follow in walk order. If the unselected h.jpg were counted, JPG would also have two and come
  // first.
  EXPECT_EQ(s.formats, (std::vector<std::string>{"CR3", "JPG", "JPEG", "PNG"}));
  EXPECT_EQ(s.files, 9u);
  EXPECT_EQ(s.bytes, 1023u - 128u);
  // Photos, unsupported, other and video add up to the selected files: 5 + 1 + 2 + 1 = 9. The one
  // counted under `images` is already among the photos.
  EXPECT_EQ(s.photos, 5u);
  EXPECT_EQ(s.unsupported, 1u);
  EXPECT_EQ(s.images, 1u);
  EXPECT_EQ(s.other, 2u);  // g.txt and .jpg, whose only dot is its first character
  EXPECT_EQ(s.video, 1u);
  EXPECT_EQ(s.video_publishable, 0u);
  // The source totals ignore the mask and cover the whole walk.
  EXPECT_EQ(s.source_files, 10u);
  EXPECT_EQ(s.source_bytes, 1023u);
}

TEST(ScanCounts, UndatedAndUnknownFacesComeFromTheGatheredFacts) {
  const SourceWalk walk = walk_of({{"DCIM/IMG_1.CR3", 1}, {"DCIM/IMG_1.JPG", 1}, {"DCIM/IMG_2.CR3", 1}, {"clip.mp4", 1},
                                   {"DCIM/IMG_3.PNG", 1}});
  FilterFacts facts;
  facts.captures = {{"DCIM/IMG_1.CR3", CaptureInfo{10, CaptureSource::Exif, "R5"}},
                    {"DCIM/IMG_1.JPG", CaptureInfo{20, CaptureSource::Modified, std::nullopt}},
                    {"DCIM/IMG_2.CR3", CaptureInfo{30, CaptureSource::Exif, std::nullopt}},
                    {"clip.mp4", CaptureInfo{40, CaptureSource::Modified, std::nullopt}},
                    {"DCIM/IMG_3.PNG", CaptureInfo{50, CaptureSource::Modified, std::nullopt}}};
  // A key present without a value means that counting was tried and gave no number. Facts are
  // keyed by group here, while captures are keyed by file.
  facts.faces = {{pair_key("DCIM/IMG_1.CR3"), std::nullopt}, {pair_key("DCIM/IMG_2.CR3"), 3u},
                 {pair_key("DCIM/IMG_3.PNG"), std::nullopt}};

  const SourceScan all = count_source_scan("/card", walk, {true, true, true, true, true}, facts);
  // Undated means dated by modification time only, judged for each file and not for its group:
  // IMG_1.JPG counts although its RAW has an EXIF date. The other two are the movie and the PNG.
  EXPECT_EQ(all.undated, 3u);
  EXPECT_EQ(all.faces_unknown, 2u);  // both halves of IMG_1; a PNG is never a counted photo
  EXPECT_EQ(all.pairs, 1u);
  EXPECT_EQ(all.raw_only, 1u);

  // Selects just the two RAW files. Both have EXIF dates, so nothing is undated, and the unknown
  // count of IMG_1 now concerns one file instead of two.
  const SourceScan raws = count_source_scan("/card", walk, {true, false, true, false, false}, facts);
  EXPECT_EQ(raws.undated, 0u);
  EXPECT_EQ(raws.faces_unknown, 1u);
  EXPECT_EQ(raws.pairs, 0u);  // the JPEG twin is not selected
  // A RAW whose JPEG is not selected counts as RAW only, so IMG_1 joins IMG_2.
  EXPECT_EQ(raws.raw_only, 2u);
}

// Each test puts its own files under `source_` before calling the command; nothing is written
// there by default.
class ScanSourceTest : public tarnwick::testing::SourceCommandsTest {
 protected:
  // A scaled-down card: 12 RAW+JPEG pairs, 3 movies, 2 GoPro low-resolution videos and a
  // Windows thumbnail cache.
  void make_card() {
    // Together with the loops below this makes 12 + 12 + 3 + 2 + 1 = 30 files and 1200 + 600 + 600
    // + 60 + 7 = 2467 bytes, the totals expected in the answers.
    for (int i = 1; i <= 12; ++i) {
      put_file(source_ / fmt::format("DCIM/100CANON/IMG_{:04}.CR3", i), std::string(100, 'r'));
      put_file(source_ / fmt::format("DCIM/100CANON/IMG_{:04}.JPG", i), std::string(50, 'j'));
    }
    for (int i = 1; i <= 3; ++i) {
      put_file(source_ / fmt::format("DCIM/100CANON/MVI_{:04}.MP4", i), std::string(200, 'm'));
    }
    for (int i = 1; i <= 2; ++i) {
      put_file(source_ / fmt::format("DCIM/100GOPRO/GL01000{}.LRV", i), std::string(30, 'l'));
    }
    put_file(source_ / "Thumbs.db", std::string(7, 't'));
  }

  // `filters` is inserted as raw JSON, so the caller passes "null", an object or an array as text.
  // The doubled braces are literal ones for fmt.
  std::string scan_payload(const std::string& filters) {
    return fmt::format(R"({{"path": {}, "filters": {}}})", quoted(source_), filters);
  }
};

TEST_F(ScanSourceTest, CountsACardUnderEachFileTypeFilter) {
  make_card();
  const std::string path = source_.string();
  struct Case {
    std::string filters;
    Json want;
  };
  // Without a filter the two LRV files count as video but not as publishable, hence 5 and 3. With
  // a filter, sourceFiles and sourceBytes keep describing the whole card. The array in the last
  // case is another accepted form, in which "jpeg" is read as the file type.
  const Case cases[] = {
      {"null",
       Json{{"path", path}, {"files", 30}, {"bytes", 2467}, {"photos", 24}, {"unsupported", 0}, {"raw", 12},
            {"jpeg", 12}, {"images", 0}, {"other", 1}, {"unreadable", Json::array()}, {"pairs", 12}, {"rawOnly", 0},
            {"video", 5}, {"videoPublishable", 3}, {"formats", {"CR3", "JPG"}}, {"sourceFiles", 30},
            {"sourceBytes", 2467}, {"undated", 0}, {"facesUnknown", 0}, {"skipped", Json::array()}}},
      {R"({"fileTypes": "raw"})",
       Json{{"path", path}, {"files", 12}, {"bytes", 1200}, {"photos", 12}, {"unsupported", 0}, {"raw", 12},
            {"jpeg", 0}, {"images", 0}, {"other", 0}, {"unreadable", Json::array()}, {"pairs", 0}, {"rawOnly", 12},
            {"video", 0}, {"videoPublishable", 0}, {"formats", {"CR3"}}, {"sourceFiles", 30}, {"sourceBytes", 2467},
            {"undated", 0}, {"facesUnknown", 0}, {"skipped", Json::array()}}},
      {R"(["jpeg"])",
       Json{{"path", path}, {"files", 12}, {"bytes", 600}, {"photos", 12}, {"unsupported", 0}, {"raw", 0},
            {"jpeg", 12}, {"images", 0}, {"other", 0}, {"unreadable", Json::array()}, {"pairs", 0}, {"rawOnly", 0},
            {"video", 0}, {"videoPublishable", 0}, {"formats", {"JPG"}}, {"sourceFiles", 30}, {"sourceBytes", 2467},
            {"undated", 0}, {"facesUnknown", 0}, {"skipped", Json::array()}}},
  };
  for (const Case& c : cases) {
    // Key order is part of the answer, so the texts are compared.
    EXPECT_EQ(ok("scan_source", scan_payload(c.filters)).dump(), c.want.dump()) << c.filters;
  }
  EXPECT_TRUE(progress_events().empty()) << "no filter needed a fact, so no stage ran";
}

TEST_F(ScanSourceTest, PathIsAnsweredAsReceivedAndMissingFiltersAreTheDefaults) {
  put_file(source_ / "a.jpg", "j");
  // The added slash is what tells an unchanged echo of the path from a normalised one.
  const std::string with_slash = source_.string() + "/";
  const Json scan = ok("scan_source", fmt::format(R"({{"path": {}}})", Json(with_slash).dump()));
  EXPECT_EQ(scan["path"], with_slash);
  EXPECT_EQ(scan["files"], 1);
}

TEST_F(ScanSourceTest, RawAndJpegPairOnlyInTheSameFolder) {
  put_file(source_ / "A/IMG_1.CR3", "r");
  put_file(source_ / "A/img_1.jpg", "j");
  // These two share a name but not a folder. The RAW counts under rawOnly, and the JPEG in B adds
  // to neither number.
  put_file(source_ / "A/IMG_2.CR3", "r");
  put_file(source_ / "B/IMG_2.JPG", "j");
  const Json scan = ok("scan_source", scan_payload("null"));
  EXPECT_EQ(scan["pairs"], 1);
  EXPECT_EQ(scan["rawOnly"], 1);
}

TEST_F(ScanSourceTest, MissingSourceFailsWithTheFileError) {
  const std::string text = error("scan_source", fmt::format(R"({{"path": {}}})", quoted(dir_ / "gone")));
  EXPECT_FALSE(text.empty());
  // The text comes from the file system error and is not fixed here; it only has to differ from
  // the answer a superseded scan gives.
  EXPECT_NE(text, "cancelled");
}

TEST_F(ScanSourceTest, FiltersTheReaderRefusesNeverReachTheScan) {
  const std::string text = error("scan_source", scan_payload(R"({"fileTypes": null})"));
  EXPECT_TRUE(text.starts_with("invalid args `filters` for command `scan_source`")) << text;
  // Refused while the arguments are being read, so no scan has taken a number yet.
  EXPECT_EQ(state_->scan_generation.load(), 0u);
}

TEST_F(ScanSourceTest, ReversedRangeIsRefusedWithoutSupersedingTheRunningScan) {
  put_file(source_ / "a.jpg", "j");
  // Moves the generation on first, so the comparison below is made after a real scan has taken its
  // number.
  ok("scan_source", scan_payload("null"));
  const std::uint64_t before = state_->scan_generation.load();
  // The range 1 to 2 is in order, so the event from 5 to 4 alone causes the refusal.
  EXPECT_EQ(error("scan_source", scan_payload(R"({"events": [{"from": 5, "to": 4}], "range": [1, 2]})")),
            "The start of a date range must come before its end");
  // The dates have to be checked before a new number is taken. Otherwise a request that is refused
  // anyway would still cancel the scan in progress.
  EXPECT_EQ(state_->scan_generation.load(), before);
}

TEST_F(ScanSourceTest, DateRangeRunsTheDatesStageOverEveryWalkedFile) {
  put_file(source_ / "DCIM/IMG_1.JPG", testing::tiny_jpeg());
  put_file(source_ / "DCIM/IMG_2.JPG", testing::tiny_jpeg());
  put_file(source_ / "DCIM/IMG_3.JPG", testing::tiny_jpeg());
  put_file(source_ / "DCIM/MVI_4.MP4", "not really a movie");
  put_file(source_ / "notes.txt", "hello");
  // Writes the capture dates into the JPEGs. IMG_3 gets 10 June, outside the range, so it has to
  // be dated and then dropped.
  ASSERT_TRUE(testing::run_exiftool(
      dir_.path(),
      {testing::exiftool_edit(source_ / "DCIM/IMG_1.JPG", {"-DateTimeOriginal=2024:06:01 10:00:00", "-Model=EOS R5"}),
       testing::exiftool_edit(source_ / "DCIM/IMG_2.JPG", {"-DateTimeOriginal=2024:06:01 18:30:00", "-Model=EOS R5"}),
       testing::exiftool_edit(source_ / "DCIM/IMG_3.JPG", {"-DateTimeOriginal=2024:06:10 09:00:00"})}));
  // The movie has no header, so it is dated by its modification time, set inside the range.
  const std::chrono::sys_seconds noon = std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + 12h;
  std::filesystem::last_write_time(source_ / "DCIM/MVI_4.MP4",
                                   std::filesystem::file_time_type::clock::from_sys(noon));

  const std::int64_t may31 = std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2024} / 5 / 31}}
                                 .time_since_epoch()
                                 .count();
  // The range runs from 31 May 00:00 to 3 June 00:00, 36 hours on either side of noon on 1 June.
  // No time zone offset can push the movie's modification time out of it.
  const std::int64_t june3 = may31 + 3 * 86400;
  const Json scan =
      ok("scan_source", scan_payload(fmt::format(R"({{"range": {{"from": {}, "to": {}}}}})", may31, june3)));
  // IMG_1, IMG_2 and the movie. Only the movie is undated, as its date comes from the modification
  // time.
  EXPECT_EQ(scan["files"], 3);
  EXPECT_EQ(scan["photos"], 2);
  EXPECT_EQ(scan["video"], 1);
  EXPECT_EQ(scan["undated"], 1);
  EXPECT_EQ(scan["sourceFiles"], 5);

  const std::vector<Json> progress = progress_events();
  ASSERT_FALSE(progress.empty());
  // The total is 5, not 3: every file is dated before the filter can decide which ones stay.
  EXPECT_EQ(progress.front(), (Json{{"stage", "dates"}, {"done", 0}, {"total", 5}}));
  // Workers report as they finish, so the last report need not arrive last.
  EXPECT_EQ(std::ranges::count(progress, Json{{"stage", "dates"}, {"done", 5}, {"total", 5}}), 1);
}

TEST_F(ScanSourceTest, PeopleFilterCountsFacesOnlyWhenDetectionIsOn) {
  put_file(source_ / "DCIM/IMG_1.CR3", "raw bytes");
  put_file(source_ / "DCIM/IMG_1.JPG", testing::tiny_jpeg());
  put_file(source_ / "DCIM/IMG_2.PNG", testing::tiny_png());
  put_file(source_ / "DCIM/IMG_3.CR3", "raw bytes");
  std::atomic<int> counted{0};
  std::mutex mutex;
  std::vector<std::string> photos;
  // Stands in for face detection: it records which photo was asked for and returns no count, as if
  // counting had failed. Scans call it from their own threads, so the list is guarded by the
  // mutex.
  state_->face_counter = [&](const std::filesystem::path& photo, FileKind) {
    std::lock_guard lock(mutex);
    photos.push_back(photo.filename().string());
    ++counted;
    return std::optional<std::uint32_t>();
  };

  // With detection off the people filter has no counts to go by, so all four files stay, no stage
  // runs and nothing is reported as unknown.
  set_people(false, true);
  Json scan = ok("scan_source", scan_payload(R"({"people": "with"})"));
  EXPECT_EQ(counted.load(), 0);
  EXPECT_EQ(scan["facesUnknown"], 0);
  EXPECT_EQ(scan["files"], 4);
  EXPECT_TRUE(progress_events().empty());

  set_people(true, true);
  scan = ok("scan_source", scan_payload(R"({"people": "without"})"));
  {
    std::lock_guard lock(mutex);
    std::ranges::sort(photos);
    // One photo per group holding a JPEG or RAW, the JPEG when it has both; never the PNG.
    EXPECT_EQ(photos, (std::vector<std::string>{"IMG_1.JPG", "IMG_3.CR3"}));
  }
  // Photos whose faces could not be counted stay selected and are reported.
  EXPECT_EQ(scan["files"], 4);
  // Two photos were tried, but the number is in files: IMG_1.CR3, IMG_1.JPG and IMG_3.CR3. The PNG
  // is never counted and so never unknown.
  EXPECT_EQ(scan["facesUnknown"], 3);
  const std::vector<Json> progress = progress_events();
  ASSERT_FALSE(progress.empty());
  // The total is the number of groups to count, 2, and not the 4 files.
  EXPECT_EQ(progress.front(), (Json{{"stage", "people"}, {"done", 0}, {"total", 2}}));
}

TEST_F(ScanSourceTest, SupersededScanAnswersCancelled) {
  put_file(source_ / "IMG_1.JPG", testing::tiny_jpeg());
  set_people(true, true);
  std::mutex mutex;
  std::condition_variable changed;
  // The two flags form a handshake: `entered` tells the test that the first scan is counting
  // faces, and `released` lets it go on. Both are guarded by `mutex`.
  bool entered = false;
  bool released = false;
  state_->face_counter = [&](const std::filesystem::path&, FileKind) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // Waiting gives up the mutex, so the test can set `released` meanwhile. The limit lets the
    // scan's thread go even if the test fails before releasing it.
    changed.wait_for(lock, kHang, [&] { return released; });
    return std::optional<std::uint32_t>(1);
  };
  // The flag is set under the lock, so the change cannot slip in between the counter's check of
  // `released` and its sleep and be missed.
  auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };

  // Started without waiting for the answer, since this call cannot finish before `release()`.
  auto first = start("scan_source", scan_payload(R"({"people": "with"})"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kHang, [&] { return entered; })) << "the first scan never counted faces";
  }
  // The first scan is inside its "people" stage; a second one supersedes it and answers.
  const Json second = ok("scan_source", scan_payload("null"));
  EXPECT_EQ(second["files"], 1);
  release();

  ASSERT_EQ(first.wait_for(kHang), std::future_status::ready);
  const IpcAnswer answer = first.get();
  // The first scan did receive a count of 1 after its release, but its number is out of date, so
  // its result is discarded.
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error(), "cancelled");
}

// Waiting for a warm-up of the same source, driven by a clock that moves only when told.
class WarmUpWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { put_file(source_ / "IMG_1.JPG", testing::tiny_jpeg()); }

  // A scan that still waits when a check has failed is let go, so a failing test ends: with no
  // warm-up named and its number superseded it returns at its next look.
  void TearDown() override {
    clear_current();
    // The scans here carry the numbers 0 and 1, so this jump supersedes them all.
    generation_ += 1000;
    for (auto& f : scans_) {
      // A future already read with `get()` is no longer valid and is skipped. The clock is moved
      // again on each round because a scan may go to sleep only after the previous move. At 10 ms
      // a round, this gives up after about 10 s per scan.
      for (int i = 0; i < 1000 && f.valid() && f.wait_for(10ms) != std::future_status::ready; ++i) {
        clock_.advance(kWarmUpPollInterval);
      }
    }
  }

  using Scan = std::future<Result<SourceScan>>;

  // Returns a reference into `scans_`. Adding to the end of a deque leaves references to its
  // elements valid, so a test can hold one scan while it starts another.
  Scan& scan(Filters filters, std::uint64_t number = 1) {
    // The future of `std::async` blocks in its destructor until the task ends, which is why
    // TearDown has to let waiting scans go. The task uses the fixture's members, so they have to
    // outlive it.
    return scans_.emplace_back(std::async(std::launch::async, [this, filters, number] {
      return scan_source_blocking(source_.string(), filters, number, *facts_, warm_, generation_, counter_,
                                  [](const ScanProgress&) {}, clock_);
    }));
  }

  // Names the folder being warmed and the warm-up's number. The scan runs on another thread, hence
  // the lock.
  void set_current(std::filesystem::path source, std::uint64_t generation) {
    std::lock_guard lock(warm_.current_mutex);
    warm_.current.emplace(std::move(source), generation);
  }
  void clear_current() {
    std::lock_guard lock(warm_.current_mutex);
    warm_.current.reset();
  }
  // Dates count as ready for one folder and one warm-up number; the number has to match the one in
  // `current`.
  void set_dates_ready(std::filesystem::path source, std::uint64_t generation) {
    std::lock_guard lock(warm_.dates_ready_mutex);
    warm_.dates_ready.emplace(std::move(source), generation);
  }

  // With the clock standing still, a scan that sleeps even once never ends by itself.
  static bool ends_without_sleeping(Scan& f) { return f.wait_for(kHang) == std::future_status::ready; }

  static Filters with_range() {
    Filters f;
    // Wide enough to keep the test file whatever its modification time, so the range only makes
    // the scan need dates.
    f.range = TimeRange{0, std::numeric_limits<std::int64_t>::max()};
    return f;
  }

  // Declared first, because the members below build their paths from it in declaration order, and
  // so removed after them.
  testing::TempDir dir_;
  std::filesystem::path source_ = dir_ / "card";
  std::shared_ptr<SourceFacts> facts_ = open_source_facts_db(dir_ / "cache/source-facts.db");
  WarmState warm_;
  // Equals the default scan number, so a scan is current unless a test gives it another number.
  std::atomic<std::uint64_t> generation_{1};
  FaceCounter counter_ = [](const std::filesystem::path&, FileKind) { return std::optional<std::uint32_t>(); };
  FakeClock clock_;
  std::deque<Scan> scans_;  // declared last: let go in TearDown, destroyed first
};

TEST_F(WarmUpWaitTest, ScansThatNeedNoFactsOrAnotherSourceNeverWait) {
  // A warm-up of this very folder is running, but filters that need no facts give the scan no
  // reason to wait for it.
  set_current(source_, 7);
  Scan& plain = scan(Filters{});
  EXPECT_TRUE(ends_without_sleeping(plain));
  EXPECT_TRUE(plain.get());

  set_current(dir_ / "other-card", 7);
  Scan& other = scan(with_range());
  EXPECT_TRUE(ends_without_sleeping(other));
  EXPECT_TRUE(other.get());
}

TEST_F(WarmUpWaitTest, DatesOnlyScanWaitsUntilTheWarmUpsDatesAreReady) {
  // The warm-up names the source with a trailing separator; it is still the same folder.
  set_current(source_.string() + "/", 7);
  set_dates_ready(source_, 6);  // an older warm-up's dates do not count
  Scan& waiting = scan(with_range());
  // A registered waiter on the clock proves that the scan is asleep and not merely slow, so the
  // check that it has not finished is no race.
  ASSERT_TRUE(clock_.wait_for_waiters(1)) << "the scan did not wait for the warm-up";
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  // The state is changed before the clock moves. The other way round, the scan could wake, see
  // nothing new and sleep again on a clock that stands still.
  set_dates_ready(source_, 7);
  clock_.advance(kWarmUpPollInterval);
  ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->files, 1u);

  // With its dates ready, a new scan does not wait at all.
  Scan& at_once = scan(with_range());
  // The warm-up is still marked as current, so it is the ready dates alone that let this scan
  // through.
  EXPECT_TRUE(ends_without_sleeping(at_once));
}

TEST_F(WarmUpWaitTest, PeopleScanWaitsForTheWholeWarmUp) {
  set_current(source_, 7);
  // The dates are ready under the matching number, which would be enough for a scan that needs
  // only dates. Face counts come with the rest of the warm-up, so this scan still has to wait.
  set_dates_ready(source_, 7);
  Filters people;
  people.people = PeopleFilter::With;
  Scan& waiting = scan(people);
  ASSERT_TRUE(clock_.wait_for_waiters(1)) << "the scan did not wait for the warm-up's face counts";

  // An empty `current` is how the scan learns that the warm-up is over.
  clear_current();
  clock_.advance(kWarmUpPollInterval);
  ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST_F(WarmUpWaitTest, SupersededScanStopsWaitingAndIsCancelled) {
  set_current(source_, 7);
  // Number 0 against a generation of 1 makes the scan superseded from the start. It has to notice
  // this before its first sleep, because nobody moves the clock.
  Scan& superseded = scan(with_range(), /*number=*/0);
  EXPECT_TRUE(ends_without_sleeping(superseded));
  auto result = superseded.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "cancelled");
}

}  // namespace
}  // namespace tarnwick
