#include "util/task_set.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "testing/thread_name.h"
#include "util/clock.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

using testing::current_thread_name;

TEST(ThreadName, IsCutToFifteenBytesOnACharacterBoundary) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"copy", "copy"},
      {"fifteen-bytes-1", "fifteen-bytes-1"},
      {"card-watch-usb-0", "card-watch-usb-"},
      // Two-byte characters: the eighth would end at byte 16, so only seven fit.
      {"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4",
       "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"},
      {"abcdefghijklmn\u00f6", "abcdefghijklmn"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thread_name_within(c.name), c.expected) << c.name;
  }
  EXPECT_EQ(thread_name_within("blocking", 5), "block");
}

TEST(TaskSet, NamesTheThreadBeforeTheTaskRuns) {
  std::promise<std::string> seen;
  auto name = seen.get_future();
  {
    TaskSet tasks;
    ASSERT_TRUE(tasks.spawn("card-watch-usb-0",
                            [&seen](std::stop_token) { seen.set_value(current_thread_name()); }));
  }
  EXPECT_EQ(name.get(), "card-watch-usb-");
}

// Destroying the set must stop every task and wait for it. A task that is never asked to
// stop sleeps for 10 s and then reports it ran out of time rather than being stopped.
TEST(TaskSet, DestructionStopsAndJoinsEveryTask) {
  constexpr int kTasks = 3;
  std::atomic<int> stopped = 0;
  std::atomic<int> exited = 0;
  {
    TaskSet tasks;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(tasks.spawn("sleeper", [&](std::stop_token stop) {
        if (!system_clock().sleep_for(10s, stop)) ++stopped;
        ++exited;
      }));
    }
  }
  EXPECT_EQ(stopped, kTasks);
  EXPECT_EQ(exited, kTasks) << "the destructor returned before its tasks did";
}

TEST(TaskSet, SpawnAfterRequestStopStartsNothing) {
  std::atomic<bool> earlier_stopped = false;
  std::atomic<bool> later_ran = false;
  {
    TaskSet tasks;
    ASSERT_TRUE(tasks.spawn("earlier", [&](std::stop_token stop) {
      earlier_stopped = !system_clock().sleep_for(10s, stop);
    }));
    tasks.request_stop();
    EXPECT_TRUE(tasks.stop_requested());
    EXPECT_FALSE(tasks.spawn("later", [&](std::stop_token) { later_ran = true; }));
  }
  EXPECT_TRUE(earlier_stopped);
  EXPECT_FALSE(later_ran);
}

// Tasks may start more tasks, including while the set is being torn down; finished ones are
// reaped along the way.
TEST(TaskSet, TasksCanSpawnTasks) {
  std::atomic<int> ran = 0;
  {
    TaskSet tasks;
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(tasks.spawn("parent", [&](std::stop_token) {
        ++ran;
        tasks.spawn("child", [&](std::stop_token) { ++ran; });
      }));
    }
  }
  EXPECT_GE(ran, 20);
  EXPECT_LE(ran, 40);
}

}  // namespace
}  // namespace tarnwick
