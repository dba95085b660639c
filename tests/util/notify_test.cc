#include "util/notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "testing/settles.h"
#include "util/clock.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

using testing::kHang;
using testing::settles;

TEST(Notify, ReturnsAtOnceWithoutBlocking) {
  struct Case {
    const char* name;
    bool notified_since_seen;
    std::optional<Clock::Duration> timeout;
    bool stop_first;
    std::uint64_t expected_bumps;
  };
  const Case cases[] = {
      {"generation already moved past the one seen", true, std::nullopt, false, 1},
      {"time-out of zero", false, 0s, false, 0},
      {"stop already requested", false, std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Notify notify;
    const std::uint64_t seen = notify.generation();
    if (c.notified_since_seen) notify.notify_all();
    std::stop_source stop;
    if (c.stop_first) stop.request_stop();
    auto wait = std::async(std::launch::async,
                           [&] { return notify.wait(seen, stop.get_token(), clock, c.timeout); });
    ASSERT_TRUE(settles(wait, stop));
    EXPECT_EQ(wait.get(), seen + c.expected_bumps);
  }
}

TEST(Notify, BlockedWaitEndsOnNotifyTimeOutOrStop) {
  struct Case {
    const char* name;
    std::function<void(Notify&, FakeClock&, std::stop_source&)> end_wait;
    std::uint64_t expected_bumps;
  };
  const Case cases[] = {
      {"notify", [](Notify& n, FakeClock&, std::stop_source&) { n.notify_all(); }, 1},
      {"time-out passes on the clock",
       [](Notify&, FakeClock& clock, std::stop_source&) {
         clock.advance(5s - 1ns);
         ASSERT_EQ(clock.waiters(), 1u) << "woke before its time-out";
         clock.advance(1ns);
       },
       0},
      {"stop", [](Notify&, FakeClock&, std::stop_source& stop) { stop.request_stop(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Notify notify;
    std::stop_source stop;
    const std::uint64_t seen = notify.generation();
    auto wait = std::async(std::launch::async,
                           [&] { return notify.wait(seen, stop.get_token(), clock, 5s); });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    c.end_wait(notify, clock, stop);
    ASSERT_TRUE(settles(wait, stop));
    EXPECT_EQ(wait.get(), seen + c.expected_bumps);
  }
}

// The reason Notify is a counter: a notify that lands after the waiter read the generation
// but before it blocked must still end the wait. Several waiters race one notify, many
// times over, with varied timing.
TEST(Notify, NotifyRacingTheWaitersIsNeverLost) {
  constexpr int kRounds = 400;
  constexpr int kWaiters = 3;
  for (int round = 0; round < kRounds; ++round) {
    Notify notify;
    std::stop_source stop;
    const std::uint64_t seen = notify.generation();
    std::vector<std::future<std::uint64_t>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.push_back(std::async(
          std::launch::async, [&] { return notify.wait(seen, stop.get_token(), system_clock()); }));
    }
    for (int spin = 0; spin < round % 16; ++spin) std::this_thread::yield();
    notify.notify_all();
    for (auto& w : waiters) {
      ASSERT_TRUE(settles(w, stop)) << "lost notify in round " << round;
      ASSERT_EQ(w.get(), seen + 1);
    }
  }
}

}  // namespace
}  // namespace tarnwick
