#include "updater/auto_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick::updater {
namespace {

struct Calls {
  std::atomic<int> checks{0};
  std::atomic<int> downloads{0};
};

AutoUpdateHooks hooks(Calls& calls, Updates& updates, const Clock& clock, bool off, bool job,
                      UpdateStatus after_check) {
  return {[off] { return off; }, [job] { return job; },
          [&calls, &updates, &clock, after_check] {
            ++calls.checks;
            std::lock_guard slot(updates.slot_lock);
            updates.slot.last_check = clock.steady_now();
            std::lock_guard status(updates.status_lock);
            updates.status = after_check;
          },
          [&calls] { ++calls.downloads; }};
}

TEST(AutoUpdateCycle, ChecksWhenDueAndDownloadsWhatIsAvailableWhileNoJobRuns) {
  using namespace std::chrono_literals;
  const UpdateStatus available = status::Available{"2.0.0", {}};
  const UpdateStatus up_to_date = status::UpToDate{"2026-12-18T04:00:00Z"};
  struct Case {
    std::string name;
    bool off;
    bool job;
    std::optional<std::chrono::seconds> last_check_ago;  // none: never checked
    UpdateStatus after_check;
    int checks;
    int downloads;
  };
  const Case cases[] = {
      {"first cycle, update offered", false, false, std::nullopt, available, 1, 1},
      {"switched off", true, false, std::nullopt, available, 0, 0},
      {"a job runs", false, true, std::nullopt, available, 1, 0},
      {"checked an hour ago, still available", false, false, 3600s, available, 0, 1},
      {"checked just under six hours ago", false, false, 21'599s, up_to_date, 0, 0},
      {"checked six hours ago", false, false, 21'600s, up_to_date, 1, 0},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    clock.advance(30'000s);
    Updates updates;
    if (c.last_check_ago) {
      updates.slot.last_check = clock.steady_now() - *c.last_check_ago;
      updates.status = c.after_check;
    }
    Calls calls;
    auto_update_cycle(updates, hooks(calls, updates, clock, c.off, c.job, c.after_check), clock);
    EXPECT_EQ(calls.checks, c.checks) << c.name;
    EXPECT_EQ(calls.downloads, c.downloads) << c.name;
  }
}

TEST(AutoUpdateLoop, FirstCycleAfterTwentySecondsThenEveryTenMinutes) {
  using namespace std::chrono_literals;
  FakeClock clock;
  Updates updates;
  Calls calls;
  const auto h = hooks(calls, updates, clock, false, false, status::UpToDate{"2026-12-18T04:00:00Z"});
  // A failed assertion leaves the test with the loop still running: the jthread stops it.
  std::jthread loop([&](std::stop_token stop) { auto_update_loop(updates, h, clock, stop); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // An advance unlists, before it returns, every wait it makes due, so once the loop is listed
  // again after an advance it has done whatever that advance woke it for.
  clock.advance(19s);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(calls.checks, 0) << "checked before twenty seconds";
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(calls.checks, 1);
  // Every cycle looks again, but the next check is due only six hours after the last one: at
  // the 36th cycle.
  for (int cycle = 1; cycle <= 36; ++cycle) {
    clock.advance(600s);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(calls.checks, cycle < 36 ? 1 : 2) << "after cycle " << cycle;
  }
}

}  // namespace
}  // namespace tarnwick::updater
