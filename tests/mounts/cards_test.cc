#include "sources/cards.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "mounts/private_mounts.h"
#include "testing/settles.h"
#include "util/channel.h"
#include "util/task_set.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MountTest;
using testing::RecordingHandle;
using testing::TmpfsMount;

const Card kA{"/media/anna/A", "Card (A)"};
const Card kB{"/media/anna/B", "Card (B)"};

Json list(std::vector<Card> cards) { return Json(std::move(cards)); }

TEST(CardLists, DifferOnlyInMembersNotInOrder) {
  struct Case {
    std::vector<Card> last;
    std::vector<Card> now;
    bool differ;
  };
  const Card a_renamed{kA.path, "Card (other)"};
  const Case cases[] = {
      {{}, {}, false},
      {{kA, kB}, {kB, kA}, false},
      {{kA}, {kA, kB}, true},
      {{kA, kB}, {kA}, true},
      {{kA}, {}, true},
      {{kA}, {a_renamed}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(card_lists_differ(c.last, c.now), c.differ);
}

TEST(CardLists, SerialiseAsPathThenLabel) {
  EXPECT_EQ(list({kA}).dump(), R"json([{"path":"/media/anna/A","label":"Card (A)"}])json");
  EXPECT_EQ(list({}).dump(), "[]");
}

// A scanner that answers from a script (the last answer repeats) and notes the clock's time
// of every scan.
class ScriptedScans {
 public:
  ScriptedScans(const FakeClock& clock, std::vector<std::vector<Card>> script)
      : clock_(clock), script_(std::move(script)) {}

  CardScanner scanner() {
    return [this] {
      std::lock_guard lock(mu_);
      times_.push_back(clock_.steady_now());
      if (during_scan_) during_scan_(times_.size());
      return script_[std::min(times_.size(), script_.size()) - 1];
    };
  }
  // Offsets of the scans from the first (the baseline).
  std::vector<Clock::Duration> offsets() {
    std::lock_guard lock(mu_);
    std::vector<Clock::Duration> out;
    for (auto t : times_) out.push_back(t - times_.front());
    return out;
  }
  // Called with the scan's number (1 for the baseline) inside the scan.
  std::function<void(std::size_t)> during_scan_;

 private:
  const FakeClock& clock_;
  std::vector<std::vector<Card>> script_;
  std::mutex mu_;
  std::vector<Clock::SteadyTime> times_;
};

// Runs the loop on its own thread until the channel closes.
class RescanLoop {
 public:
  RescanLoop(Receiver<CardSignal> rx, RecordingHandle& handle, FakeClock& clock, CardScanner scan)
      : clock_(clock) {
    done_ = std::async(std::launch::async, [rx = std::move(rx), &handle, &clock, scan = std::move(scan),
                                            stop = rescue_.get_token()] {
      card_rescan_loop(rx, handle, clock, stop, scan);
    });
  }
  // Moves the clock in quarter-second steps, each once the loop is waiting on it.
  void run_for(Clock::Duration span) {
    for (Clock::Duration passed{}; passed < span; passed += 250ms) {
      ASSERT_TRUE(clock_.wait_for_waiters(1));
      clock_.advance(250ms);
    }
    ASSERT_TRUE(clock_.wait_for_waiters(1));
  }
  // A loop left running by a failed test is stopped rather than waited for.
  ~RescanLoop() { rescue_.request_stop(); }
  // True once the loop has returned.
  bool ends() { return testing::settles(done_, rescue_); }

 private:
  FakeClock& clock_;
  std::stop_source rescue_;
  std::future<void> done_;
};

TEST(CardRescanLoop, ABurstOfSignalsGivesFourQuickRescansThenOneEveryTenSecondsForTwoMinutes) {
  FakeClock clock;
  RecordingHandle handle;
  ScriptedScans scans(clock, {{}});
  auto [tx, rx] = make_channel<CardSignal>();
  // Queued before the loop starts, so the first wait on the clock is the first pause.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send({}));

  RescanLoop loop(std::move(rx), handle, clock, scans.scanner());
  loop.run_for(180s);
  std::vector<Clock::Duration> expected{0ms, 250ms, 1750ms, 5750ms, 15750ms};
  // The last pause that still ends within two minutes of the signal ends at 115.75 s.
  for (auto at = 25750ms; at <= 115750ms; at += 10s) expected.push_back(at);
  EXPECT_EQ(scans.offsets(), expected) << "then idle until the mount table changes again";

  { auto gone = std::move(tx); }
  EXPECT_TRUE(loop.ends()) << "the loop must end once the channel has no sender";
  EXPECT_TRUE(handle.events().empty());
}

TEST(CardRescanLoop, ASignalDuringARescanStartsTheSeriesAgain) {
  FakeClock clock;
  RecordingHandle handle;
  ScriptedScans scans(clock, {{}});
  auto [tx, rx] = make_channel<CardSignal>();
  std::optional<Sender<CardSignal>> during = tx;
  scans.during_scan_ = [&](std::size_t n) {
    if (n == 2) {
      during->send({});
      during.reset();
    }
  };
  ASSERT_TRUE(tx.send({}));

  RescanLoop loop(std::move(rx), handle, clock, scans.scanner());
  loop.run_for(20s);
  EXPECT_EQ(scans.offsets(), (std::vector<Clock::Duration>{0ms, 250ms, 500ms, 2000ms, 6000ms, 16000ms}));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(loop.ends());
}

TEST(CardRescanLoop, EmitsTheWholeListOnlyWhenItChanges) {
  FakeClock clock;
  RecordingHandle handle;
  // Baseline, then the four rescans of one series, then the four of a second.
  ScriptedScans scans(clock, {{kA}, {kA, kB}, {kA, kB}, {kB, kA}, {kB, kA}, {kB, kA}, {}, {}, {}});
  auto [tx, rx] = make_channel<CardSignal>();
  // The second series is asked for during the first one's last rescan, so it starts as soon
  // as the loop would go idle.
  std::optional<Sender<CardSignal>> during = tx;
  scans.during_scan_ = [&](std::size_t n) {
    if (n == 5) {
      during->send({});
      during.reset();
    }
  };
  ASSERT_TRUE(tx.send({}));

  RescanLoop loop(std::move(rx), handle, clock, scans.scanner());
  loop.run_for(40s);
  EXPECT_EQ(scans.offsets().size(), 9u);
  { auto gone = std::move(tx); }
  ASSERT_TRUE(loop.ends());

  auto events = handle.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "cards-changed");
  EXPECT_EQ(events[0].second, list({kA, kB}));
  EXPECT_EQ(events[1].second, list({}));
}

// Cards among real mounts.
class CardsOnMounts : public MountTest {};

TEST_F(CardsOnMounts, AVolumeIsACardWhenItsRootHoldsADcimFolder) {
  TmpfsMount card(dir_ / "EOS_DIGITAL");
  TmpfsMount linked(dir_ / "linked");
  TmpfsMount file_only(dir_ / "file_only");
  TmpfsMount empty(dir_ / "empty");
  for (auto* m : {&card, &linked, &file_only, &empty}) ASSERT_EQ(m->error(), "");
  fs::create_directory(card.path() / "DCIM");
  fs::create_directory(linked.path() / "real");
  fs::create_directory_symlink("real", linked.path() / "DCIM");
  std::ofstream(file_only.path() / "DCIM") << "not a folder";

  // The machine's own cards are hidden here (private_mounts_test.cc): these are the only ones.
  EXPECT_EQ(list(scan_card_drives()),
            list({{card.path().string(), "Card (EOS_DIGITAL)"}, {linked.path().string(), "Card (linked)"}}))
      << "sorted by path";
}

TEST(CardsOn, PseudoNetworkAndUnnamableMountsAreNeverLookedAt) {
  testing::TempDir dir_;
  // Real folders with DCIM inside, described by mount entries of each kind.
  auto with_dcim = [&](const std::string& name) {
    fs::path p = dir_ / name;
    fs::create_directories(p / "DCIM");
    return p;
  };
  std::vector<platform::MountEntry> mounts = {
      {1, 0, 0, 50, "/", with_dcim("nfs"), "nfs4", "nas:/photos"},
      {2, 0, 0, 51, "/", with_dcim("proc"), "proc", "proc"},
      {3, 0, 0, 52, "/", with_dcim("dav"), "fuse", "https://dav.example/"},
      {4, 0, 0, 53, "/", with_dcim("bad\xff"), "tmpfs", "tmpfs"},
      {5, 0, 0, 54, "/", with_dcim("kept"), "tmpfs", "tmpfs"},
      // The same mount point twice counts once; the later entry decides.
      {6, 0, 0, 55, "/", with_dcim("twice"), "tmpfs", "tmpfs"},
      {7, 0, 0, 56, "/", dir_ / "twice", "ext4", "/dev/sdz1"},
      {8, 0, 0, 57, "/", with_dcim("covered"), "tmpfs", "tmpfs"},
      {9, 0, 0, 58, "/", dir_ / "covered", "sysfs", "sysfs"},
  };
  EXPECT_EQ(cards_on(mounts), (std::vector<Card>{{(dir_ / "kept").string(), "Card (kept)"},
                                                 {(dir_ / "twice").string(), "Card (twice)"}}));
}

// The two threads together, against the real mount table.
class CardWatch : public MountTest {
 protected:
  // Moves the fake clock a quarter-second at a time until `count` events have come.
  bool advance_until_events(FakeClock& clock, RecordingHandle& handle, std::size_t count) {
    for (int i = 0; i < 400; ++i) {
      if (handle.wait_for(count, 10ms)) return true;
      clock.advance(250ms);
    }
    return false;
  }
  // Lets any series the watch started run out, one wait at a time.
  void run_out_series(FakeClock& clock) {
    for (Clock::Duration passed{}; passed < 20s; passed += 250ms) {
      ASSERT_TRUE(clock.wait_for_waiters(1));
      clock.advance(250ms);
    }
  }
};

TEST_F(CardWatch, MountingAndUnmountingACardSendTheNewList) {
  FakeClock clock;
  RecordingHandle handle;
  ASSERT_EQ(list(scan_card_drives()), list({})) << "the machine's own cards are hidden from the tests";
  {
    TaskSet tasks;
    spawn_card_watch_threads(tasks, handle, clock);
    ASSERT_TRUE(clock.wait_for_waiters(1)) << "card-check never reached its idle wait";

    TmpfsMount plain(dir_ / "plain");
    ASSERT_EQ(plain.error(), "");
    run_out_series(clock);
    EXPECT_TRUE(handle.events().empty()) << "a volume without DCIM changes no list";

    auto card = std::make_unique<TmpfsMount>(dir_ / "NIKON");
    ASSERT_EQ(card->error(), "");
    fs::create_directory(card->path() / "DCIM");
    ASSERT_TRUE(advance_until_events(clock, handle, 1));
    EXPECT_EQ(handle.events()[0].second, list({Card{card->path().string(), "Card (NIKON)"}}));
    run_out_series(clock);
    EXPECT_EQ(handle.events().size(), 1u) << "later rescans of the series find no change";

    const fs::path gone = card->path();
    card.reset();
    ASSERT_FALSE(testing::is_mounted(gone));
    ASSERT_TRUE(advance_until_events(clock, handle, 2));
    EXPECT_EQ(handle.events()[1].second, list({}));
  }
  // The task set is gone: both threads have ended.
  for (const auto& [name, payload] : handle.events()) EXPECT_EQ(name, "cards-changed");
}

// A phone mounted through FUSE lists nothing until it trusts the computer, and a camera over
// MTP lists its card once it has read it: the DCIM folder comes after the quick rescans, and the
// mount table does not change when it does.
TEST_F(CardWatch, ADcimFolderThatShowsAfterTheQuickRescansStillMakesACard) {
  FakeClock clock;
  RecordingHandle handle;
  ASSERT_EQ(list(scan_card_drives()), list({})) << "the machine's own cards are hidden from the tests";
  TaskSet tasks;
  spawn_card_watch_threads(tasks, handle, clock);
  ASSERT_TRUE(clock.wait_for_waiters(1)) << "card-check never reached its idle wait";

  TmpfsMount phone(dir_ / "PHONE");
  ASSERT_EQ(phone.error(), "");
  ASSERT_TRUE(clock.wait_for_timed_waiters(1)) << "the mount was never reported";
  run_out_series(clock);
  ASSERT_TRUE(handle.events().empty());

  fs::create_directory(phone.path() / "DCIM");
  ASSERT_TRUE(advance_until_events(clock, handle, 1)) << "the card was never listed";
  EXPECT_EQ(handle.events()[0].second, list({Card{phone.path().string(), "Card (PHONE)"}}));
}

}  // namespace
}  // namespace tarnwick
