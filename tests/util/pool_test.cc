#include "util/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/settles.h"
#include "testing/thread_name.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

using testing::kHang;

using testing::current_thread_name;

// Jobs that meet here prove they were running at the same time.
class Meeting {
 public:
  explicit Meeting(int expected) : expected_(expected) {}
  // Returns true if all expected arrived within kHang.
  bool arrive_and_wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, kHang, [this] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int expected_;
};

TEST(ThreadPool, RunsJobsAtOnceOnAllItsNamedWorkers) {
  struct Case {
    const char* name;
    std::size_t threads;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"blocking", 3, {"blocking-0", "blocking-1", "blocking-2"}},
      {"tarnwick-commands", 2, {"tarnwick-comm-0", "tarnwick-comm-1"}},
      {"lonely", 0, {"lonely-0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadPool pool(c.name, c.threads);
    ASSERT_EQ(pool.size(), c.expected.size());
    Meeting meeting(static_cast<int>(pool.size()));
    std::vector<std::future<std::string>> names;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      names.push_back(pool.submit([&meeting] {
        if (!meeting.arrive_and_wait()) throw std::runtime_error("workers did not run together");
        return current_thread_name();
      }));
    }
    std::set<std::string> seen;
    for (auto& n : names) seen.insert(n.get());
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(ThreadPool, JobsStartInPostingOrder) {
  ThreadPool pool("ordered", 1);
  std::vector<int> order;  // touched only by the single worker until the last job is done
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.post([&order, i] { order.push_back(i); }));
  pool.submit([] {}).get();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, SubmitCarriesResultsAndExceptionsThroughTheFuture) {
  ThreadPool pool("submit", 2);
  EXPECT_EQ(pool.submit([] { return 42; }).get(), 42);
  EXPECT_EQ(*pool.submit([] { return std::make_unique<int>(7); }).get(), 7);

  bool ran = false;
  pool.submit([&ran] { ran = true; }).get();
  EXPECT_TRUE(ran);

  auto failed = pool.submit([]() -> int { throw std::runtime_error("card was removed"); });
  // Let the worker drop its share of the result before this thread reads the exception. The
  // exception's reference count lives in the uninstrumented C++ runtime, so ThreadSanitizer
  // cannot see that the two releases are ordered and would report a race that is not there.
  failed.wait();
  pool.shutdown();
  try {
    failed.get();
    ADD_FAILURE() << "the exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "card was removed");
  }
}

// Shutdown, whether called or run by the destructor, drops the jobs that have not started
// without running them, and does so while the running job is still going; it returns only
// once that running job has finished.
TEST(ThreadPool, ShutdownDropsUnstartedJobsAndWaitsForRunningOnes) {
  for (bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destructor" : "shutdown()");
    std::atomic<int> ran = 0;
    std::atomic<bool> running_finished = false;
    std::atomic<bool> dropped_while_running = false;
    std::promise<void> started;

    auto pool = std::make_optional<ThreadPool>("draining", 1);
    {
      auto all_destroyed = std::make_shared<std::promise<void>>();
      std::future<void> destroyed = all_destroyed->get_future();
      ASSERT_TRUE(pool->post([&, destroyed = std::move(destroyed)]() mutable {
        started.set_value();
        dropped_while_running = destroyed.wait_for(kHang) == std::future_status::ready;
        running_finished = true;
      }));
      // Each queued job owns a copy; the promise is kept when the last copy is destroyed.
      auto keeper =
          std::shared_ptr<void>(nullptr, [all_destroyed](void*) { all_destroyed->set_value(); });
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool->post([&ran, keeper] { ++ran; }));
      }
    }
    started.get_future().wait();

    if (by_destructor) {
      pool.reset();
    } else {
      pool->shutdown();
    }
    EXPECT_TRUE(dropped_while_running);
    EXPECT_TRUE(running_finished) << "shutdown returned before the running job";
    EXPECT_EQ(ran, 0) << "an unstarted job ran";
  }
}

TEST(ThreadPool, RefusesWorkOnceShutDown) {
  ThreadPool pool("closed", 2);
  pool.shutdown();
  pool.shutdown();  // a second call is harmless

  bool ran = false;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  EXPECT_FALSE(pool.post([&ran, captured = std::move(captured)] { ran = true; }));
  EXPECT_TRUE(watch.expired()) << "a refused job must be destroyed at once";

  auto refused = pool.submit([] { return 1; });
  try {
    refused.get();
    ADD_FAILURE() << "a refused submit produced a value";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
  EXPECT_FALSE(ran);
}

TEST(ShareWork, EveryItemOnceOnTheCallerAndHelpersAtOnce) {
  constexpr std::size_t kItems = 200;
  constexpr std::size_t kHelpers = 3;
  ThreadPool pool("sharing", kHelpers);
  std::vector<std::atomic<int>> calls(kItems);
  std::mutex mu;
  std::set<std::size_t> workers;
  // The first two items taken wait for each other, which only two threads at once can do.
  Meeting first_two(2);
  std::atomic<int> met = 0;
  share_work(&pool, kHelpers, kItems, [&](std::size_t worker, std::size_t item) {
    ++calls[item];
    {
      std::lock_guard lock(mu);
      workers.insert(worker);
    }
    if (item < 2 && first_two.arrive_and_wait()) ++met;
  });
  for (std::size_t item = 0; item < kItems; ++item) EXPECT_EQ(calls[item], 1) << item;
  EXPECT_EQ(met, 2) << "no helper ran beside the caller";
  EXPECT_GE(workers.size(), 2u);
  EXPECT_LE(*workers.rbegin(), kHelpers);
}

// The caller never waits for a helper that has not started: with the pool's only worker busy it
// does every item itself, and the helpers that run later touch nothing (under AddressSanitizer a
// call of the caller's gone `work` would be reported).
TEST(ShareWork, WithEveryWorkerBusyTheCallerDoesItAllAndLateHelpersTouchNothing) {
  ThreadPool pool("busy", 1);
  std::promise<void> release;
  std::promise<void> busy;
  ASSERT_TRUE(pool.post([&busy, released = release.get_future()] {
    busy.set_value();
    released.wait();
  }));
  busy.get_future().wait();

  auto calls = std::make_shared<std::atomic<int>>(0);
  std::set<std::size_t> workers;  // the caller's alone while the pool is busy
  auto shared = std::async(std::launch::async, [&pool, calls, &workers] {
    const std::function<void(std::size_t, std::size_t)> work = [calls, &workers](std::size_t worker, std::size_t) {
      ++*calls;
      workers.insert(worker);
    };
    share_work(&pool, 4, 10, work);
  });
  const bool returned = shared.wait_for(kHang) == std::future_status::ready;
  release.set_value();
  shared.get();
  EXPECT_TRUE(returned) << "share_work waited for a helper still in the queue";
  EXPECT_EQ(*calls, 10);
  EXPECT_EQ(workers, std::set<std::size_t>{0});

  pool.submit([] {}).get();  // after the helpers, which were queued first
  EXPECT_EQ(*calls, 10) << "a helper that started late took an item";

  std::size_t alone = 0;
  share_work(nullptr, 4, 5, [&alone](std::size_t worker, std::size_t) { alone += worker == 0 ? 1 : 100; });
  EXPECT_EQ(alone, 5u) << "without a pool the caller does every item";
}

}  // namespace
}  // namespace tarnwick
