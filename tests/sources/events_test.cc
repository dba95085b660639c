/*
 * Checks how the files of a source are split into events by time, first by calling
 * build_source_events on lists made in memory, then by running the source_events command on a real
 * folder with EXIF dates. The in-memory tests go through events_of, which sorts the files, fills
 * the walk list and the capture map, and compares two totals of the result before returning it.
 * The command tests share one set of photos and a text file. The last of them needs two calls to
 * overlap, so its handle holds the first call inside a progress report until the second has raised
 * the shared call counter.
 */
#include "sources/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/fixtures.h"
#include "sources/reader_fixtures.h"

namespace tarnwick {
namespace {

using testing::kHang;
using testing::put_file;
// Times at both ends of the range reach the places where a distance between two times no longer
// fits in 64 signed bits.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using testing::exif_info;
// A date with no camera and the weakest origin: it counts as undated unless another file of the
// same group brings a capture.
CaptureInfo modified(std::int64_t at) { return CaptureInfo{at, CaptureSource::Modified, std::nullopt}; }

// A file as a test states it. The size defaults to one byte, so only tests about bytes need to
// give one.
struct File {
  std::string rel;
  std::optional<CaptureInfo> capture;
  std::uint64_t size = 1;
};

// The events of these files, taken in walk order (byte order of their paths).
SourceEvents events_of(std::vector<File> files, std::int64_t gap = kDefaultEventGapSecs) {
  // Tests may list their files in any order; only the path decides here, never the time.
  std::ranges::sort(files, {}, &File::rel);
  std::vector<SourceFile> walked;
  CaptureMap captures;
  for (const File& f : files) {
    walked.push_back(SourceFile{f.rel, f.size, std::nullopt});
    // A file without a capture stays in the walk but is missing from the map, which is how the
    // builder meets a file it can't place.
    if (f.capture) captures.emplace(f.rel, *f.capture);
  }
  SourceEvents events = build_source_events(walked, captures, gap);
  // Every dated file lands in exactly one event and under exactly one camera.
  const std::uint64_t in_events = std::accumulate(events.events.begin(), events.events.end(), std::uint64_t{0},
                                                  [](std::uint64_t n, const SourceEvent& e) { return n + e.files; });
  const std::uint64_t by_camera = std::accumulate(events.cameras.begin(), events.cameras.end(), std::uint64_t{0},
                                                  [](std::uint64_t n, const SourceCamera& c) { return n + c.files; });
  // This holds only if files without a camera are counted under the empty name. In the camera test
  // below, 3 + 2 + 2 by camera equals 5 + 2 by event. A mismatch is reported but doesn't stop the
  // calling test.
  EXPECT_EQ(in_events, by_camera);
  return events;
}

// Reduces the events to their start and end times, so that one comparison covers a whole split.
std::vector<std::pair<std::int64_t, std::int64_t>> spans(const SourceEvents& events) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const SourceEvent& e : events.events) out.emplace_back(e.start, e.end);
  return out;
}

TEST(EventGap, NothingIsThreeHoursAndShortGapsAMinute) {
  // Only a missing gap takes the default. A given one is raised to at least 60 seconds, so 0, -5
  // and kMin all give 60, while 61 and larger values pass unchanged.
  const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
      {std::nullopt, 10800}, {0, 60}, {-5, 60}, {kMin, 60}, {60, 60}, {61, 61}, {7200, 7200}, {kMax, kMax}};
  for (const auto& [given, used] : cases) EXPECT_EQ(resolve_event_gap(given), used) << given.value_or(-1);
}

TEST(SourceEventsBuild, NoFilesGiveNothingButTheGap) {
  // The gap is part of the answer even with nothing to split, and empty lists are written as []
  // and not left out.
  EXPECT_EQ(Json(events_of({}, 60)).dump(), R"({"events":[],"cameras":[],"undated":0,"undatedFiles":[],"gapSecs":60})");
}

TEST(SourceEventsBuild, AGroupFurtherThanTheGapOpensANewEvent) {
  struct Case {
    std::vector<std::int64_t> times;
    std::int64_t gap;
    std::vector<std::pair<std::int64_t, std::int64_t>> want;
  };
  // A distance equal to the gap still belongs to the event: 1000 and 1060 stay together at gap 60,
  // 1061 splits. In the third case 7200 to 10801 is 3601 seconds, one more than allowed.
  const Case cases[] = {
      {{1000, 1060}, 60, {{1000, 1060}}},
      {{1000, 1061}, 60, {{1000, 1000}, {1061, 1061}}},
      {{0, 3600, 7200, 10801}, 3600, {{0, 7200}, {10801, 10801}}},
      // Each break is measured from the previous group, not from the event's start.
      {{0, 50, 100, 150, 200}, 60, {{0, 200}}},
      {{-100, -40, 30}, 60, {{-100, -40}, {30, 30}}},
      // The distance between these overflows a signed subtraction; it must still split.
      {{kMin, kMax}, 10800, {{kMin, kMin}, {kMax, kMax}}},
      {{kMax - 60, kMax}, 60, {{kMax - 60, kMax}}},
  };
  for (const Case& c : cases) {
    std::vector<File> files;
    // Each file has its own stem and so forms a group alone; the distances between the times are
    // then the distances between groups.
    for (std::size_t i = 0; i < c.times.size(); ++i) files.push_back({fmt::format("IMG_{}.JPG", i), exif_info(c.times[i])});
    const SourceEvents events = events_of(files, c.gap);
    EXPECT_EQ(spans(events), c.want) << "gap " << c.gap << ", first time " << c.times.front();
    // An id is the event's place in the list, counted from 0.
    for (std::size_t i = 0; i < events.events.size(); ++i) EXPECT_EQ(events.events[i].id, i);
  }
}

TEST(SourceEventsBuild, CountsKindsOfEachGroupAndPicksItsJpegAsSample) {
  // The times run from 100 to 600, well within the default gap, so one event holds all files. The
  // first two form a pair although their stems differ in case, and only the RAW names a camera.
  const SourceEvents events = events_of({
      {"DCIM/IMG_1.CR3", exif_info(100, "EOS R5"), 30},
      {"DCIM/img_1.jpg", exif_info(100), 10},
      {"DCIM/IMG_2.PNG", exif_info(200), 5},
      {"DCIM/IMG_3.HEIC", exif_info(300), 7},
      {"DCIM/MVI_4.MP4", CaptureInfo{400, CaptureSource::Video, std::nullopt}, 100},
      {"DCIM/GL_5.LRV", modified(500), 20},
      {"DCIM/notes.txt", modified(600), 1},
  });
  ASSERT_EQ(events.events.size(), 1u);
  const SourceEvent& e = events.events[0];
  EXPECT_EQ(e.files, 7u);
  // 30 + 10 + 5 + 7 + 100 + 20 + 1: both halves of the pair and the text file add their bytes.
  EXPECT_EQ(e.bytes, 173u);
  EXPECT_EQ(e.photos, 3u);  // the pair and the PNG; a HEIC only adds to files and bytes
  EXPECT_EQ(e.raw, 1u);
  EXPECT_EQ(e.jpeg, 1u);
  // The MP4 and the LRV, which counts as a video even though only a modified time places it.
  EXPECT_EQ(e.videos, 2u);
  EXPECT_EQ(e.undated, 2u);
  // The JPEG stands for its RAW. As the only candidate it is listed once, not as both first and
  // last sample.
  EXPECT_EQ(e.thumbs, (std::vector<std::string>{"DCIM/img_1.jpg"}));
  EXPECT_EQ(e.cameras, (std::vector<std::string>{"EOS R5"}));
  EXPECT_EQ(events.undated, 2u);
  EXPECT_EQ(events.undated_files, (std::vector<std::string>{"DCIM/GL_5.LRV", "DCIM/notes.txt"}));
}

TEST(SourceEventsBuild, RawWithSidecarIsDatedByTheRawAndSoIsItsSidecar) {
  // On its own the sidecar would lie 89000 seconds after the RAW, far beyond the default 10800,
  // and open a second event.
  const SourceEvents events = events_of({{"IMG_2.CR3", exif_info(1000)}, {"IMG_2.xmp", modified(90000)}});
  ASSERT_EQ(events.events.size(), 1u);
  const SourceEvent& e = events.events[0];
  EXPECT_EQ(e.start, 1000);
  EXPECT_EQ(e.end, 1000);
  EXPECT_EQ(e.files, 2u);
  EXPECT_EQ(e.photos, 1u);
  // With no JPEG in the group, the RAW itself becomes the sample.
  EXPECT_EQ(e.thumbs, (std::vector<std::string>{"IMG_2.CR3"}));
}

TEST(SourceEventsBuild, JpegsCaptureBeatsItsRawsModifiedTime) {
  // The RAW has the earlier time and comes first in walk order, so a start of 5000 can only come
  // from preferring a capture over a modified time.
  const SourceEvents events = events_of({{"IMG_7.CR3", modified(50)}, {"IMG_7.JPG", exif_info(5000)}});
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].start, 5000);
}

// "Dated by file modified time" is said only of files that a modified time places: a RAW or a
// sidecar whose group takes its partner's capture time is placed by that capture.
TEST(SourceEventsBuild, OnlyFilesPlacedByAModifiedTimeAreUndated) {
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> undated;
  };
  // Sharing a stem is what spares a file: IMG_2.xmp has only a modified time and isn't listed,
  // while IMG_9.JPG is, since the dated IMG_1.JPG belongs to another group.
  const Case cases[] = {
      {"RAW beside a JPEG with a capture", {{"IMG_7.CR3", modified(50)}, {"IMG_7.JPG", exif_info(5000)}}, {}},
      {"sidecar beside a RAW with a capture", {{"IMG_2.CR3", exif_info(1000)}, {"IMG_2.xmp", modified(90000)}}, {}},
      {"RAW and JPEG both without one", {{"IMG_8.CR3", modified(50)}, {"IMG_8.JPG", modified(60)}}, {"IMG_8.CR3", "IMG_8.JPG"}},
      {"a lone JPEG without one", {{"IMG_9.JPG", modified(70)}, {"IMG_1.JPG", exif_info(10)}}, {"IMG_9.JPG"}},
  };
  for (const Case& c : cases) {
    const SourceEvents events = events_of(c.files);
    std::uint64_t in_events = 0;
    // The same files are counted per event and for the whole source, and both counts must match
    // the list.
    for (const SourceEvent& e : events.events) in_events += e.undated;
    EXPECT_EQ(in_events, c.undated.size()) << c.name;
    EXPECT_EQ(events.undated, c.undated.size()) << c.name;
    EXPECT_EQ(events.undated_files, c.undated) << c.name;
  }
}

TEST(SourceEventsBuild, SamplesAreTheFirstAndLastCandidates) {
  std::vector<File> files;
  for (int i = 1; i <= 5; ++i) files.push_back({fmt::format("IMG_{}.JPG", i), exif_info(i * 10)});
  // The PNG at 5 and the MOV at 100 are the ends of the event but no candidates, so the samples
  // come from further in: IMG_1 at 10 and IMG_5 at 50.
  files.push_back({"IMG_9.PNG", exif_info(5)});
  files.push_back({"MVI_9.MOV", exif_info(100)});
  EXPECT_EQ(events_of(files).events.at(0).thumbs, (std::vector<std::string>{"IMG_1.JPG", "IMG_5.JPG"}));
  EXPECT_EQ(events_of({{"IMG_3.CR3", exif_info(1)}}).events.at(0).thumbs, (std::vector<std::string>{"IMG_3.CR3"}));
  // An event without a candidate still exists; it just has no samples.
  EXPECT_TRUE(events_of({{"IMG_9.PNG", exif_info(1)}, {"MVI_9.MOV", exif_info(2)}}).events.at(0).thumbs.empty());
}

TEST(SourceEventsBuild, EqualTimesAreOrderedByPairKey) {
  // Walk order puts B.JPG first (upper case sorts first); the pair keys put a.jpg first.
  const SourceEvents events = events_of({{"B.JPG", exif_info(100, "Z")}, {"a.jpg", exif_info(100, "Y")}, {"c.jpg", exif_info(99)}});
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].thumbs, (std::vector<std::string>{"c.jpg", "B.JPG"}));
  EXPECT_EQ(events.events[0].cameras, (std::vector<std::string>{"Y", "Z"}));
}

TEST(SourceEventsBuild, CamerasAreCountedOverTheSourceMostFilesFirst) {
  const SourceEvents events = events_of({
      {"a/IMG_1.CR3", exif_info(10, "R5")}, {"a/IMG_1.JPG", exif_info(10)}, {"a/IMG_2.JPG", exif_info(20, "R5")},
      {"b/DSC_1.JPG", exif_info(30)},       {"b/DSC_2.JPG", modified(40)},
      {"c/P_1.JPG", exif_info(50000, "A1")}, {"c/P_2.JPG", exif_info(50001, "A1")},
  });
  ASSERT_EQ(events.cameras.size(), 3u);
  // a/IMG_1.JPG names no camera itself and counts with its RAW's, which makes three files for R5.
  EXPECT_EQ(events.cameras[0], (SourceCamera{"R5", 3}));
  // Equal counts go by name, and files without a camera count under the empty name.
  EXPECT_EQ(events.cameras[1], (SourceCamera{"", 2}));
  EXPECT_EQ(events.cameras[2], (SourceCamera{"A1", 2}));
  // From 40 to 50000 is more than 10800 seconds. Folders play no part: a and b share the first
  // event.
  ASSERT_EQ(events.events.size(), 2u);
  // This event also holds the two files without a camera, but the empty name appears only in the
  // counts for the source.
  EXPECT_EQ(events.events[0].cameras, (std::vector<std::string>{"R5"}));
  EXPECT_EQ(events.events[1].cameras, (std::vector<std::string>{"A1"}));
}

TEST(SourceEventsBuild, UndatedFilesListHoldsTheFirstFifty) {
  std::vector<File> files;
  // Two digits keep byte order equal to number order, so f50 is the one name cut from the list,
  // while the count still includes it.
  for (int i = 0; i < 51; ++i) files.push_back({fmt::format("f{:02}.txt", i), modified(i)});
  // Sorts ahead of the others in walk order, so if it were wrongly taken as undated it would show
  // at the front of the list.
  files.push_back({"IMG.JPG", exif_info(10)});
  const SourceEvents events = events_of(files);
  EXPECT_EQ(events.undated, 51u);
  ASSERT_EQ(events.undated_files.size(), 50u);
  EXPECT_EQ(events.undated_files.front(), "f00.txt");
  EXPECT_EQ(events.undated_files.back(), "f49.txt");
}

TEST(SourceEventsBuild, FilesWithoutACaptureAreLeftOut) {
  const SourceEvents events = events_of({{"IMG_1.JPG", exif_info(10)}, {"IMG_2.JPG", std::nullopt}});
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].files, 1u);
}

TEST(SourceEventsBuild, AnswerKeysInOrder) {
  const SourceEvents events = events_of({{"IMG_1.JPG", exif_info(10, "R5"), 4}}, 60);
  // Comparing the dumped text fixes the names and the order of the keys as well as the values.
  EXPECT_EQ(Json(events).dump(),
            R"({"events":[{"id":0,"start":10,"end":10,"files":1,"bytes":4,"photos":1,"raw":0,"jpeg":1,"videos":0,)"
            R"("undated":0,"thumbs":["IMG_1.JPG"],"cameras":["R5"]}],"cameras":[{"name":"R5","files":1}],)"
            R"("undated":0,"undatedFiles":[],"gapSecs":60})");
}

class SourceEventsCommandTest : public tarnwick::testing::SourceCommandsTest {
 protected:
  void SetUp() override {
    SourceCommandsTest::SetUp();
    put_file(source_ / "DCIM/IMG_1.JPG", testing::tiny_jpeg());
    put_file(source_ / "DCIM/IMG_2.JPG", testing::tiny_jpeg());
    put_file(source_ / "DCIM/IMG_3.JPG", testing::tiny_jpeg());
    put_file(source_ / "notes.txt", "hello");
    // A fatal failure here keeps the test body from running on photos that have no dates.
    ASSERT_TRUE(testing::run_exiftool(
        dir_.path(),
        {testing::exiftool_edit(source_ / "DCIM/IMG_1.JPG", {"-DateTimeOriginal=2024:06:01 10:00:00", "-Model=EOS R5"}),
         testing::exiftool_edit(source_ / "DCIM/IMG_2.JPG", {"-DateTimeOriginal=2024:06:01 10:30:00", "-Model=EOS R5"}),
         testing::exiftool_edit(source_ / "DCIM/IMG_3.JPG", {"-DateTimeOriginal=2024:06:01 18:00:00"})}));
  }

  // The gap is put in as raw JSON, so a test can pass null, a negative number or a fraction.
  std::string payload(const std::string& gap) {
    return fmt::format(R"({{"path": {}, "gapSecs": {}}})", quoted(source_), gap);
  }

  // Takes the wall-clock time as if it were UTC, since the EXIF dates above name no zone; the zone
  // of the machine must not matter.
  static std::int64_t june_first(std::chrono::seconds time_of_day) {
    return (std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2024} / 6 / 1}} + time_of_day)
        .time_since_epoch()
        .count();
  }
};

TEST_F(SourceEventsCommandTest, GroupsTheSourceByCaptureTime) {
  using namespace std::chrono_literals;
  // The morning photos are 1800 seconds apart and stay together; the evening one follows 27000
  // seconds later.
  const Json events = ok("source_events", payload("3600"));
  EXPECT_EQ(events["gapSecs"], 3600);
  // The two morning photos, the evening photo, and the text file dated by its modification time.
  ASSERT_EQ(events["events"].size(), 3u);
  EXPECT_EQ(events["events"][0]["start"], june_first(10h));
  EXPECT_EQ(events["events"][0]["end"], june_first(10h + 30min));
  EXPECT_EQ(events["events"][0]["cameras"], Json({"EOS R5"}));
  EXPECT_EQ(events["events"][0]["thumbs"], Json({"DCIM/IMG_1.JPG", "DCIM/IMG_2.JPG"}));
  EXPECT_EQ(events["events"][1]["start"], june_first(18h));
  // The text file was written just now, so its event comes after the photos of 2024.
  EXPECT_EQ(events["events"][2]["undated"], 1);
  EXPECT_EQ(events["undatedFiles"], Json({"notes.txt"}));
  EXPECT_EQ(events["cameras"], Json::parse(R"([{"name":"","files":2},{"name":"EOS R5","files":2}])"));

  const std::vector<Json> progress = progress_events();
  ASSERT_FALSE(progress.empty());
  // A report with nothing done must come first, ahead of those from the workers, and already carry
  // the total of four files.
  EXPECT_EQ(progress.front(), (Json{{"stage", "dates"}, {"done", 0}, {"total", 4}}));
  // Workers report as they finish, so the last report need not arrive last.
  EXPECT_EQ(std::ranges::count(progress, Json{{"stage", "dates"}, {"done", 4}, {"total", 4}}), 1);

  // No gap means three hours, still shorter than the seven and a half between morning and evening.
  const Json default_gap = ok("source_events", payload("null"));
  EXPECT_EQ(default_gap["gapSecs"], 10800);
  EXPECT_EQ(default_gap["events"].size(), 3u);
  EXPECT_EQ(ok("source_events", payload("-5"))["gapSecs"], 60);
}

TEST_F(SourceEventsCommandTest, GapThatIsNotAnIntegerIsRefusedBeforeAnyWork) {
  const std::string text = error("source_events", payload("1.5"));
  EXPECT_TRUE(text.starts_with("invalid args `gapSecs` for command `source_events`")) << text;
  // Still 0, so the refused call took no number and can't have cancelled a call that was running.
  EXPECT_EQ(state_->events_generation.load(), 0u);
}

// A handle whose first "scan-progress" report (the dates stage has begun) starts a second
// events call, and holds the first stage until that call has taken its number.
class SupersedingHandle : public platform::AppHandle {
 public:
  explicit SupersedingHandle(std::function<void()> on_first) : on_first_(std::move(on_first)) {}
  void emit(std::string_view event, const Json&) override {
    // Reports may come from several threads at once. The exchange lets one through, and because
    // the name is tested first, other events don't use up that one chance.
    if (event == "scan-progress" && !fired_.exchange(true)) on_first_();
  }

 private:
  std::function<void()> on_first_;
  std::atomic<bool> fired_{false};
};

TEST_F(SourceEventsCommandTest, NewerCallCancelsTheOneStillReadingDates) {
  // Set by the callback while the first call runs, and read below only after that call has
  // answered.
  std::future<IpcAnswer> second;
  SupersedingHandle handle([&] {
    // Read before the second call starts, so any later change means that the newer call has taken
    // its number.
    const std::uint64_t mine = state_->events_generation.load();
    second = start("source_events", payload("null"));
    // Returning too soon could let the first call finish its dates and answer normally. The limit
    // of 10000 sleeps keeps a second call that never starts from hanging the test.
    for (int i = 0; i < 10000 && state_->events_generation.load() == mine; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto first = start("source_events", payload("null"), &handle);
  ASSERT_EQ(first.wait_for(kHang), std::future_status::ready);
  const IpcAnswer first_answer = first.get();
  ASSERT_FALSE(first_answer) << first_answer->dump();
  EXPECT_EQ(first_answer.error(), "cancelled");

  // The future stays empty if no report ever ran the callback, and waiting on an empty future is
  // undefined behaviour.
  ASSERT_TRUE(second.valid());
  ASSERT_EQ(second.wait_for(kHang), std::future_status::ready);
  const IpcAnswer second_answer = second.get();
  ASSERT_TRUE(second_answer) << second_answer.error();
  EXPECT_EQ((*second_answer)["events"].size(), 3u);
}

}  // namespace
}  // namespace tarnwick
