#include "handoff/in_step.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/settles.h"

namespace tarnwick::handoff {
namespace {

// A decision stored while a status reads: the read is made again once the decision's photo has
// followed, and only then. Each test has a job name of its own, the registry being the process's.
TEST(ReadInStep, AChangeBegunDuringTheReadIsWaitedForAndReadAgain) {
  ChangesInStep& changes = changes_in_step();
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  };
  std::thread decision;
  auto status = std::async(std::launch::async, [&] {
    return read_in_step("read-again", [&] {
      note("read");
      if (!decision.joinable()) {
        changes.begin("read-again");
        decision = std::thread([&] {
          const auto give_up = std::chrono::steady_clock::now() + testing::kHang;
          while (changes.waiting("read-again") == 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
          }
          note("followed");
          changes.abandon("read-again");
        });
      }
      std::lock_guard lock(mu);
      return static_cast<int>(seen.size());
    });
  });
  ASSERT_EQ(status.wait_for(testing::kHang), std::future_status::ready);
  decision.join();
  EXPECT_EQ(status.get(), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"read", "followed", "read"}));
}

TEST(ReadInStep, ReadsOnceWhenNoChangeOfTheJobBegins) {
  ChangesInStep& changes = changes_in_step();
  int reads = 0;
  read_in_step("read-once", [&] {
    // Another job's decision is no reason to read this one again.
    changes.begin("read-once-other");
    changes.abandon("read-once-other");
    return ++reads;
  });
  EXPECT_EQ(reads, 1);
}

TEST(ReadInStep, UnderAStreamOfChangesTheLastReadIsGiven) {
  ChangesInStep& changes = changes_in_step();
  int reads = 0;
  const int given = read_in_step("read-stream", [&] {
    changes.begin("read-stream");
    changes.abandon("read-stream");
    return ++reads;
  });
  EXPECT_EQ(given, kMostInStepReads);
  EXPECT_EQ(reads, kMostInStepReads);
}

}  // namespace
}  // namespace tarnwick::handoff
