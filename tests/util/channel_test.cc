#include "util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "testing/settles.h"
#include "util/clock.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

using testing::kHang;
using testing::settles;

// The two blocking ways to receive; behaviour that does not involve time must match.
struct Receive {
  const char* name;
  std::function<std::optional<int>(const Receiver<int>&, const Clock&, std::stop_token)> call;
};
const Receive kReceives[] = {
    {"recv", [](const Receiver<int>& rx, const Clock&,
                std::stop_token stop) { return rx.recv(std::move(stop)); }},
    {"recv_for", [](const Receiver<int>& rx, const Clock& clock,
                    std::stop_token stop) { return rx.recv_for(1h, clock, std::move(stop)); }},
};

TEST(Channel, QueuedValuesComeInOrderBeforeTheClose) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  for (int v : {1, 2, 3}) ASSERT_TRUE(tx.send(v));
  { auto gone = std::move(tx); }

  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.recv({}), 2);
  EXPECT_EQ(rx.recv_for(0s, system_clock(), {}), 3);
  EXPECT_EQ(rx.recv({}), std::nullopt) << "closed and empty";
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// The channel closes only when the last of several sender copies goes, and that wakes a
// receiver that is already waiting.
TEST(Channel, LastSenderCopyLeavingWakesAWaitingReceiver) {
  FakeClock clock;
  auto [tx, rx] = make_channel<int>();
  std::vector<Sender<int>> senders = {tx, tx};
  senders.push_back(std::move(tx));

  std::stop_source rescue;
  auto got = std::async(std::launch::async,
                        [&, &rx = rx] { return rx.recv_for(1h, clock, rescue.get_token()); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  while (senders.size() > 1) {
    senders.pop_back();
    ASSERT_EQ(clock.waiters(), 1u) << "woke while a sender copy was still alive";
  }
  senders.pop_back();
  ASSERT_TRUE(settles(got, rescue));
  EXPECT_EQ(got.get(), std::nullopt);
}

// The close races the receiver's check-then-block, many times, for both ways of waiting.
TEST(Channel, CloseRacingAReceiverIsNeverLost) {
  constexpr int kRounds = 300;
  FakeClock clock;
  for (const Receive& receive : kReceives) {
    SCOPED_TRACE(receive.name);
    for (int round = 0; round < kRounds; ++round) {
      auto [tx, rx] = make_channel<int>();
      std::stop_source rescue;
      auto got = std::async(std::launch::async,
                            [&, &rx = rx] { return receive.call(rx, clock, rescue.get_token()); });
      for (int spin = 0; spin < round % 16; ++spin) std::this_thread::yield();
      { auto gone = std::move(tx); }
      ASSERT_TRUE(settles(got, rescue)) << "lost close in round " << round;
      ASSERT_EQ(got.get(), std::nullopt);
    }
  }
}

TEST(Channel, StopEndsAWaitingReceiverAndLeavesValuesQueued) {
  FakeClock clock;
  for (const Receive& receive : kReceives) {
    SCOPED_TRACE(receive.name);
    auto [tx, rx] = make_channel<int>();
    std::stop_source stop;
    auto got = std::async(std::launch::async,
                          [&, &rx = rx] { return receive.call(rx, clock, stop.get_token()); });
    stop.request_stop();
    ASSERT_EQ(got.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(got.get(), std::nullopt);

    // A stopped receiver takes nothing, even with a value ready for it.
    ASSERT_TRUE(tx.send(7));
    EXPECT_EQ(receive.call(rx, clock, stop.get_token()), std::nullopt);
    EXPECT_EQ(rx.try_recv(), 7);
  }
}

TEST(Channel, RecvForTimesOutOnTheClockWithoutLosingLaterValues) {
  FakeClock clock;
  auto [tx, rx] = make_channel<int>();
  std::stop_source rescue;
  auto got = std::async(std::launch::async,
                        [&, &rx = rx] { return rx.recv_for(5s, clock, rescue.get_token()); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(5s);
  ASSERT_TRUE(settles(got, rescue));
  EXPECT_EQ(got.get(), std::nullopt);

  ASSERT_TRUE(tx.send(8));
  EXPECT_EQ(rx.try_recv(), 8);
}

// Every receiver copy keeps the channel's far end alive; once all are gone, sends fail and
// nothing stays queued.
TEST(Channel, SendsFailOnceEveryReceiverCopyIsGone) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto rx_copy = std::make_optional(rx);
  { auto gone = std::move(rx); }

  auto queued = std::make_shared<int>(1);
  std::weak_ptr<int> queued_watch = queued;
  ASSERT_TRUE(tx.send(std::move(queued))) << "a receiver copy is still alive";
  EXPECT_FALSE(queued_watch.expired());

  rx_copy.reset();
  EXPECT_TRUE(queued_watch.expired()) << "values nobody can take are dropped";

  auto refused = std::make_shared<int>(2);
  std::weak_ptr<int> refused_watch = refused;
  EXPECT_FALSE(tx.send(std::move(refused)));
  EXPECT_TRUE(refused_watch.expired()) << "a refused value is not kept";
}

TEST(Channel, DetachedHandlesDoNothing) {
  Sender<int> tx;
  Receiver<int> rx;
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(rx.recv({}), std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// Many producers and consumers at once: each value arrives exactly once, and each consumer
// sees any one producer's values in the order they were sent.
TEST(Channel, ManySendersAndReceiversDeliverEachValueOnceInSenderOrder) {
  constexpr int kSenders = 4;
  constexpr int kReceivers = 3;
  constexpr int kPerSender = 2000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();  // (sender, sequence)

  std::stop_source rescue;
  std::vector<std::future<std::vector<std::pair<int, int>>>> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.push_back(std::async(std::launch::async, [&rescue, rx = rx] {
      std::vector<std::pair<int, int>> got;
      while (auto v = rx.recv(rescue.get_token())) got.push_back(*v);
      return got;
    }));
  }
  { auto gone = std::move(rx); }
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, tx = tx] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send({s, i}));
    });
  }
  { auto gone = std::move(tx); }
  senders.clear();  // joins; their copies go with them, which closes the channel

  std::set<std::pair<int, int>> all;
  for (auto& r : receivers) {
    ASSERT_TRUE(settles(r, rescue));
    std::vector<int> last(kSenders, -1);
    for (auto [s, i] : r.get()) {
      EXPECT_GT(i, last[s]) << "sender " << s << " out of order";
      last[s] = i;
      EXPECT_TRUE(all.insert({s, i}).second) << "delivered twice: " << s << "/" << i;
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kSenders * kPerSender));
}

}  // namespace
}  // namespace tarnwick
