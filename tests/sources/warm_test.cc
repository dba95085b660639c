/*
 * Checks the warm-up of a source, which reads the photos' dates and then, when the people settings
 * allow it, counts faces, reporting progress on the way. WarmSourceTest sends the warm_source
 * command and can hold the face counter to catch a warm-up halfway; WarmUpBodyTest calls
 * warm_source_blocking directly with a generation taken from supersede_warm_ups. Both then read
 * the shared WarmState: the current slot names the running warm-up, and dates_ready the one whose
 * dates are done. A warm-up with an outdated generation has to end quietly and leave a newer one's
 * slot alone.
 */
#include "sources/warm.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/fixtures.h"
#include "sources/facts.h"
#include "sources/reader_fixtures.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

using testing::kHang;
using testing::put_file;
using Slot = std::optional<std::pair<std::filesystem::path, std::uint64_t>>;

void put_photos(const std::filesystem::path& folder, int count) {
  for (int i = 1; i <= count; ++i) put_file(folder / fmt::format("DCIM/IMG_{:04}.JPG", i), testing::tiny_jpeg());
}

// Returns a copy made under the lock, so the test can compare it while a warm-up is still running.
Slot current_of(WarmState& warm) {
  std::lock_guard lock(warm.current_mutex);
  return warm.current;
}

// This slot has a mutex of its own, so reading it after current_of gives two separate moments, not
// one joint snapshot.
Slot dates_ready_of(WarmState& warm) {
  std::lock_guard lock(warm.dates_ready_mutex);
  return warm.dates_ready;
}

// The counter runs on the warm-up's threads while the test's thread holds, releases and counts.
// mutex_ guards hold_ and calls_, and changed_ signals a change of either.
class WarmSourceTest : public tarnwick::testing::SourceCommandsTest {
 protected:
  std::string payload(const std::filesystem::path& path) { return fmt::format(R"({{"path": {}}})", quoted(path)); }

  // A face counter that counts its calls and, while `hold` is set, waits until released.
  void install_counter(bool hold) {
    // Set without the lock, so install the counter before starting a warm-up.
    hold_ = hold;
    state_->face_counter = [this](const std::filesystem::path&, FileKind) {
      std::unique_lock lock(mutex_);
      // Counted before the wait, so wait_for_calls can return while this call is still held.
      ++calls_;
      changed_.notify_all();
      // Waiting gives up the mutex, so several workers can be held here at once. The time limit
      // lets a test that failed before release() still end.
      changed_.wait_for(lock, kHang, [this] { return !hold_; });
      // Zero faces is a known count, unlike an empty optional, so warming the same source again
      // need not ask.
      return std::optional<std::uint32_t>(0);
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  // False when fewer than n calls came within kHang.
  bool wait_for_calls(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHang, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int calls_ = 0;
};

// With detection off only the dates stage runs. The first warm-up takes generation 1, gives up the
// current slot at its end and leaves its source and generation in dates_ready.
TEST_F(WarmSourceTest, FinishedWarmUpLeavesOnlyItsDatesReady) {
  put_photos(source_, 3);
  set_people(false, true);
  EXPECT_EQ(ok("warm_source", payload(source_)), nullptr);

  EXPECT_EQ(state_->warm_up->generation.load(), 1u);
  EXPECT_EQ(current_of(*state_->warm_up), std::nullopt);
  EXPECT_EQ(dates_ready_of(*state_->warm_up), Slot(std::pair{source_, 1u}));
  const std::vector<Json> progress = progress_events();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (Json{{"stage", "dates"}, {"done", 0}, {"total", 3}}));
  // Workers report as they finish, so the last report need not arrive last.
  EXPECT_EQ(std::ranges::count(progress, Json{{"stage", "dates"}, {"done", 3}, {"total", 3}}), 1);
}

TEST_F(WarmSourceTest, FacesAreCountedOnlyWithDetectionAndAutomaticScanOn) {
  install_counter(false);
  struct Case {
    bool detection, auto_scan;
    int counted;
  };
  const Case cases[] = {{false, true, 0}, {true, false, 0}, {false, false, 0}, {true, true, 3}};
  int folder = 0;
  for (const Case& c : cases) {
    // A fresh source each time, so no face count is already known.
    const auto source = dir_ / fmt::format("card-{}", ++folder);
    put_photos(source, 3);
    set_people(c.detection, c.auto_scan);
    // calls_ keeps growing over the cases, so each is judged by its difference: 0, 0, 0, then 3.
    const int before = calls();
    EXPECT_EQ(ok("warm_source", payload(source)), nullptr);
    EXPECT_EQ(calls() - before, c.counted) << "detection " << c.detection << ", auto scan " << c.auto_scan;
  }
  // Warming the counted source again finds every count known.
  const int before = calls();
  // folder is still 4, the one source whose faces were counted, and both settings are still on
  // from that case.
  EXPECT_EQ(ok("warm_source", payload(dir_ / fmt::format("card-{}", folder))), nullptr);
  EXPECT_EQ(calls(), before);
}

TEST_F(WarmSourceTest, NullStopsTheRunningWarmUpBeforeItsNextPhotoAndSilencesIt) {
  // Has to exceed the number of workers counting at once; otherwise each photo could be claimed
  // while held and the check for fewer than 8 calls would fail.
  constexpr int kPhotos = 8;
  put_photos(source_, kPhotos);
  set_people(true, true);
  install_counter(true);

  auto first = start("warm_source", payload(source_));
  ASSERT_TRUE(wait_for_calls(1)) << "the warm-up never reached its people stage";
  // Answers at once, although the first warm-up is still counting.
  EXPECT_EQ(ok("warm_source", R"({"path": null})"), nullptr);
  // A null path takes a generation too, which is how the running warm-up learns that it is
  // outdated.
  EXPECT_EQ(state_->warm_up->generation.load(), 2u);
  // Taken before release(), so a report sent by the resumed workers would change the number.
  const std::size_t reports = progress_events().size();
  release();

  ASSERT_EQ(first.wait_for(kHang), std::future_status::ready);
  const IpcAnswer answer = first.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nullptr);
  // Each worker finished the photo it held and claimed no other.
  EXPECT_LT(calls(), kPhotos);
  EXPECT_EQ(progress_events().size(), reports) << "a superseded warm-up reported progress";
  EXPECT_EQ(current_of(*state_->warm_up), std::nullopt);
  // The dates were complete before the people stage was stopped, so they stay ready under
  // generation 1.
  EXPECT_EQ(dates_ready_of(*state_->warm_up), Slot(std::pair{source_, 1u}));
}

// A failure is reported as long as no newer warm-up has started, and the current slot is cleared
// on this path as well.
TEST_F(WarmSourceTest, MissingSourceFailsWhileCurrent) {
  const std::string text = error("warm_source", payload(dir_ / "gone"));
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(current_of(*state_->warm_up), std::nullopt) << "a failed warm-up still names its source";
  EXPECT_EQ(dates_ready_of(*state_->warm_up), std::nullopt);
}

class WarmUpBodyTest : public ::testing::Test {
 protected:
  // Declared first because facts_ opens its database inside it, and members are destroyed in
  // reverse order.
  testing::TempDir dir_;
  std::shared_ptr<SourceFacts> facts_ = open_source_facts_db(dir_ / "cache/source-facts.db");
  WarmState warm_;
  FaceCounter counter_ = [](const std::filesystem::path&, FileKind) { return std::optional<std::uint32_t>(); };
};

TEST_F(WarmUpBodyTest, SupersededWarmUpDropsItsFailure) {
  // The second call makes this generation outdated before the body runs, so the missing folder, an
  // error for a current warm-up, ends as success.
  const std::uint64_t old = supersede_warm_ups(warm_);
  supersede_warm_ups(warm_);
  auto r = warm_source_blocking((dir_ / "gone").string(), old, false, warm_, *facts_, counter_,
                                [](const ScanProgress&) {});
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(current_of(warm_), std::nullopt);
}

TEST_F(WarmUpBodyTest, SupersededWarmUpLeavesTheNewerOnesSlot) {
  const auto card_a = dir_ / "a";
  const auto card_b = dir_ / "b";
  put_photos(card_a, 3);
  const std::uint64_t mine = supersede_warm_ups(warm_);
  std::uint64_t newer = 0;
  int reports = 0;
  // A newer warm-up of another card starts while this one reports its first progress.
  auto emit = [&](const ScanProgress&) {
    ++reports;
    // Zero means that no newer warm-up has started yet; later reports only add to the count.
    if (newer != 0) return;
    newer = supersede_warm_ups(warm_);
    std::lock_guard lock(warm_.current_mutex);
    warm_.current.emplace(card_b, newer);
  };
  auto r = warm_source_blocking(card_a.string(), mine, true, warm_, *facts_, counter_, emit);
  EXPECT_TRUE(r) << r.error().text();
  // The single report is the one during which the newer warm-up began.
  EXPECT_EQ(reports, 1);
  // The older warm-up may clear the slot only while it is its own; here it has to leave card_b
  // there.
  EXPECT_EQ(current_of(warm_), Slot(std::pair{card_b, newer}));
  EXPECT_EQ(dates_ready_of(warm_), std::nullopt) << "a warm-up stopped during its dates marked them ready";
}

}  // namespace
}  // namespace tarnwick
