/*
 * Runs the date-reading and face-counting stages on small temporary folders and checks what they
 * return, what progress they report and what they leave in the fact cache. A test builds a list of
 * source files, passes it to a stage with a SourceFacts cache, a progress callback and a cancel
 * check, then compares the collected reports with exact lists. Callbacks can arrive on several
 * threads, so the recorders here lock a mutex. The face-detection tests also watch the number of
 * running detection threads, which outlives a single counter and must return to zero before the
 * next test.
 */
#include "sources/stages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sources/fact_fixtures.h"
#include "sources/facts.h"
#include "testing/settles.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Keeps every report; reports come from several threads.
struct Reports {
  // The returned callback holds a bare pointer to this object, so the Reports must stay in place
  // until the stage it was given to has returned.
  ProgressFn fn() {
    return [this](const ScanProgress& p) {
      std::lock_guard lock(mutex);
      seen.push_back(p);
    };
  }
  // The done counts of one stage, sorted (workers may report slightly out of order).
  std::vector<std::uint64_t> done(const std::string& stage) {
    std::lock_guard lock(mutex);
    std::vector<std::uint64_t> out;
    for (const ScanProgress& p : seen) {
      if (p.stage == stage) out.push_back(p.done);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::uint64_t> totals() {
    std::lock_guard lock(mutex);
    std::vector<std::uint64_t> out;
    for (const ScanProgress& p : seen) out.push_back(p.total);
    return out;
  }
  std::mutex mutex;
  std::vector<ScanProgress> seen;
};

// Makes `count` files with the same content, so they differ by name alone. The zero-padded names
// keep name order equal to list order.
std::vector<SourceFile> text_files(const fs::path& root, int count) {
  std::vector<SourceFile> files;
  for (int i = 0; i < count; ++i) {
    const std::string rel = fmt::format("{:05}.txt", i);
    testing::put_dated_file(root / rel, testing::text_bytes("n"));
    files.push_back(testing::source_file(root, rel));
  }
  return files;
}

TEST(DatesStage, ReportsAtEveryHundredthAndAtTheEnd) {
  const testing::TempDir dir;
  struct Case {
    int files;
    std::uint64_t step;
  };
  // The step is a hundredth of the file count, rounded down but at least 1: 1234 files give 12,
  // while 50 and 0 files give 1.
  for (const Case c : {Case{1234, 12}, Case{50, 1}, Case{0, 1}}) {
    SCOPED_TRACE(c.files);
    const fs::path root = dir / fmt::format("card{}", c.files);
    fs::create_directories(root);
    const auto files = text_files(root, c.files);
    SourceFacts facts;
    Reports reports;
    auto got = read_capture_dates(root, files, facts, reports.fn(), nullptr);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size(), files.size());
    // With 1234 files the steps run 0, 12, 24 up to 1224, and 1234 is appended because the last
    // step misses it. With 50 files the steps already end at 50. With none, the single opening 0
    // is also the end and must not appear twice.
    std::vector<std::uint64_t> expected{0};
    for (std::uint64_t d = c.step; d <= files.size(); d += c.step) expected.push_back(d);
    if (expected.back() != files.size()) expected.push_back(files.size());
    EXPECT_EQ(reports.done("dates"), expected);
    // The total is known before the first report and stays the same through the stage.
    for (std::uint64_t total : reports.totals()) EXPECT_EQ(total, files.size());
  }
}

TEST(DatesStage, SupersededStageFailsWithCancelledAndKeepsWhatItLearned) {
  const testing::TempDir dir;
  const auto files = text_files(dir.path(), 30);
  SourceFacts facts;
  Reports reports;
  std::atomic<bool> superseded{true};
  auto got = read_capture_dates(dir.path(), files, facts, reports.fn(), [&] { return superseded.load(); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::msg("cancelled"));
  // The opening report is still sent when the stage is cancelled from the start, but no file is
  // counted.
  EXPECT_EQ(reports.done("dates"), (std::vector<std::uint64_t>{0}));

  // Cancelled after ten files: those ten are cached for the next stage of the run.
  std::atomic<int> checks{0};
  // The first ten checks answer no and the eleventh yes. Exactly ten cached files therefore means
  // one check per file, with a file that passed its check being finished and stored. The counter
  // is atomic because workers may ask at the same time.
  got = read_capture_dates(dir.path(), files, facts, nullptr, [&] { return ++checks > 10; });
  ASSERT_FALSE(got);
  int cached = 0;
  for (const SourceFile& f : files) cached += facts.capture_fact(fact_key(dir.path(), f.rel)).has_value();
  EXPECT_EQ(cached, 10);
}

class PeopleStage : public ::testing::Test {
 protected:
  // All seven files hold the same dated JPEG bytes, whatever their extension, so differences in
  // how they are treated come from their names. The order matters: a later test replaces entry 5,
  // which is IMG_4.JPG.
  void SetUp() override {
    for (const char* rel : {"DCIM/IMG_1.CR3", "DCIM/IMG_1.JPG", "DCIM/IMG_2.CR3", "DCIM/IMG_3.PNG", "DCIM/C0001.MP4",
                            "DCIM/IMG_4.JPG", "notes.txt"}) {
      testing::put_dated_file(dir_ / rel, testing::exif_jpeg(testing::kFirstDate, "Canon EOS R5"));
      files_.push_back(testing::source_file(dir_.path(), rel));
    }
  }

  // Counts by file name; remembers which photos it was asked about.
  FaceCounter counter() {
    return [this](const fs::path& photo, FileKind) -> std::optional<std::uint32_t> {
      std::lock_guard lock(mutex_);
      asked_.push_back(photo.lexically_relative(dir_.path()).string());
      // The answer is the number of photos asked about so far, so it depends on the order in which
      // workers call. Tests should compare which photos were asked, not the counts.
      return static_cast<std::uint32_t>(asked_.size());
    };
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    auto out = asked_;
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir_;
  std::vector<SourceFile> files_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

// IMG_1 exists as CR3 and JPG and is asked about once, through the JPG; IMG_2 has only its CR3, so
// that is used. The PNG, the video and the text file are not asked about. That leaves three
// groups, keyed by lower-case path without extension, and people reports from 0 to 3.
TEST_F(PeopleStage, CountsOnePhotoPerGroupJpegFirstWithoutTheDatesStage) {
  SourceFacts facts;
  Reports reports;
  Filters with;
  with.people = PeopleFilter::With;
  auto got = count_source_faces(dir_.path(), files_, with, facts, counter(), reports.fn(), nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->captures.empty());
  EXPECT_EQ(asked(), (std::vector<std::string>{"DCIM/IMG_1.JPG", "DCIM/IMG_2.CR3", "DCIM/IMG_4.JPG"}));
  std::vector<std::string> keys;
  for (const auto& [key, faces] : got->faces) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"dcim/img_1", "dcim/img_2", "dcim/img_4"}));
  EXPECT_TRUE(reports.done("dates").empty());
  EXPECT_EQ(reports.done("people"), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST_F(PeopleStage, DateFiltersRunTheDatesStageOverEveryFileAndSkipGroupsOutOfRange) {
  // IMG_4 says it was shot a day later than the rest.
  testing::put_dated_file(dir_ / "DCIM/IMG_4.JPG", testing::exif_jpeg(testing::kSecondDate, "Canon EOS R5"));
  // The entry is built again so that it describes the rewritten file and not the one SetUp made.
  files_[5] = testing::source_file(dir_.path(), "DCIM/IMG_4.JPG");
  SourceFacts facts;
  Reports reports;
  Filters filters;
  filters.people = PeopleFilter::Without;
  // Both ends are the same moment, yet photos shot at that moment pass, so the range includes its
  // ends.
  filters.range = TimeRange{testing::kFirstShot, testing::kFirstShot};
  auto got = count_source_faces(dir_.path(), files_, filters, facts, counter(), reports.fn(), nullptr);
  ASSERT_TRUE(got) << got.error().text();
  // Dates are gathered for all seven files, even those whose faces are never counted; the range
  // then drops IMG_4 before the counter is asked.
  EXPECT_EQ(got->captures.size(), files_.size());
  EXPECT_EQ(reports.done("dates").back(), files_.size());
  EXPECT_EQ(asked(), (std::vector<std::string>{"DCIM/IMG_1.JPG", "DCIM/IMG_2.CR3"}));
}

TEST_F(PeopleStage, NothingIsReadWhenNoFilterNeedsIt) {
  SourceFacts facts;
  Reports reports;
  auto got = count_source_faces(dir_.path(), files_, Filters{}, facts, counter(), reports.fn(), nullptr);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->captures.empty());
  EXPECT_TRUE(got->faces.empty());
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(reports.seen.empty());
}

// An exception from the counter must come back as the stage's error with its text kept. This
// differs from count_photo_faces, which turns a throwing detector into an empty answer.
TEST_F(PeopleStage, AFailingCounterFailsTheStage) {
  SourceFacts facts;
  Filters with;
  with.people = PeopleFilter::With;
  const FaceCounter throws = [](const fs::path&, FileKind) -> std::optional<std::uint32_t> {
    throw std::runtime_error("detector crashed");
  };
  auto got = count_source_faces(dir_.path(), files_, with, facts, throws, nullptr, nullptr);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("detector crashed"), std::string::npos) << got.error().text();
}

TEST(ScanProgressEvent, SendsTheThreeKeysInOrder) {
  struct Handle : platform::AppHandle {
    // Joins event name and payload into one string, so a single comparison pins the name, the keys
    // and their order.
    void emit(std::string_view event, const Json& payload) override { sent.push_back(std::string(event) + " " + payload.dump()); }
    std::vector<std::string> sent;
  } handle;
  emit_scan_progress(handle, ScanProgress{"people", 12, 340});
  EXPECT_EQ(handle.sent, (std::vector<std::string>{R"(scan-progress {"stage":"people","done":12,"total":340})"}));
}

// A detector that holds every call until released, and counts its calls.
struct HeldDetector {
  // Guards `released` and `calls`, which detection threads and the test both use.
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    // All held calls wait on the same condition, so waking just one would leave the others
    // hanging.
    cv.notify_all();
  }
};

// Waits, in real time, until every detection thread has ended.
bool face_threads_end() {
  // Polls until the count reaches zero and gives up after kHang, so a stuck thread fails the test
  // instead of blocking the run.
  const auto until = std::chrono::steady_clock::now() + testing::kHang;
  while (face_threads_running() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class FaceCounting : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::put_dated_file(dir_ / "IMG_1.JPG", testing::tiny_jpeg());
    testing::put_dated_file(dir_ / "broken.JPG", testing::text_bytes("not a jpeg"));
  }
  // The thread count belongs to no single counter, so a detection left running here would take a
  // slot from the next test.
  void TearDown() override { EXPECT_TRUE(face_threads_end()); }
  testing::TempDir dir_;
};

TEST_F(FaceCounting, TheDetectorsAnswerAtMostAHundred) {
  std::atomic<int> calls{0};
  std::atomic<std::uint32_t> width{0};
  auto count_with = [&](std::optional<std::uint32_t> answer) {
    // `answer` is copied because the counter is called after count_with has returned and its
    // parameter is gone; `calls` and `width` live until the test ends.
    return count_photo_faces([&, answer](const Image& photo) {
      ++calls;
      width = photo.width;
      return answer;
    });
  };
  EXPECT_EQ(count_with(3)(dir_ / "IMG_1.JPG", FileKind::Jpeg), 3u);
  EXPECT_EQ(width.load(), 16u);
  // 250 is cut to 100, while 3 passes unchanged and an empty answer stays empty.
  EXPECT_EQ(count_with(250)(dir_ / "IMG_1.JPG", FileKind::Jpeg), 100u);
  EXPECT_EQ(count_with(std::nullopt)(dir_ / "IMG_1.JPG", FileKind::Jpeg), std::nullopt);
  EXPECT_EQ(calls.load(), 3);
  // A photo that cannot be decoded never reaches the detector.
  EXPECT_EQ(count_with(3)(dir_ / "broken.JPG", FileKind::Jpeg), std::nullopt);
  EXPECT_EQ(calls.load(), 3);
  // A detector that fails is "can't tell".
  const FaceCounter throws = count_photo_faces([](const Image&) -> std::optional<std::uint32_t> {
    throw std::runtime_error("model missing");
  });
  EXPECT_EQ(throws(dir_ / "IMG_1.JPG", FileKind::Jpeg), std::nullopt);
}

TEST_F(FaceCounting, LateDetectionsAreCappedSoAHungDetectorCannotPileUpThreads) {
  auto held = std::make_shared<HeldDetector>();
  // The lambda shares ownership of the detector state, because a detection that timed out keeps
  // using it after its caller has moved on.
  const FaceDetector hangs = [held](const Image&) -> std::optional<std::uint32_t> {
    std::unique_lock lock(held->mutex);
    ++held->calls;
    held->cv.notify_all();
    held->cv.wait(lock, [&] { return held->released; });
    return 2;
  };
  // Each call gives up after 20 milliseconds, but its thread stays inside the detector and keeps
  // its slot. The loop thus fills all kFaceThreadLimit slots.
  const FaceCounter late = count_photo_faces(hangs, std::chrono::milliseconds(20));
  for (std::size_t i = 0; i < kFaceThreadLimit; ++i) {
    EXPECT_EQ(late(dir_ / "IMG_1.JPG", FileKind::Jpeg), std::nullopt);
  }
  EXPECT_EQ(face_threads_running(), kFaceThreadLimit);
  {
    std::unique_lock lock(held->mutex);
    // A caller can time out before its thread has entered the detector, so the calls are awaited
    // here before their number is compared below.
    ASSERT_TRUE(held->cv.wait_for(lock, testing::kHang, [&] { return held->calls == static_cast<int>(kFaceThreadLimit); }));
  }
  // Every slot is held by a hung detection: the answer comes at once, without a new thread,
  // however long the caller would be willing to wait.
  const FaceCounter patient = count_photo_faces(hangs, std::chrono::minutes(1));
  EXPECT_EQ(patient(dir_ / "IMG_1.JPG", FileKind::Jpeg), std::nullopt);
  {
    std::lock_guard lock(held->mutex);
    EXPECT_EQ(held->calls, static_cast<int>(kFaceThreadLimit));
  }
  held->release();
  ASSERT_TRUE(face_threads_end());
  // Once the threads have ended, the same counter works again. `released` stays true, so the
  // detector answers 2 without waiting.
  EXPECT_EQ(patient(dir_ / "IMG_1.JPG", FileKind::Jpeg), 2u);
}

}  // namespace
}  // namespace tarnwick
