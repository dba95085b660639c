#include "app/handoff_commands.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "handoff/culled_job.h"
#include "handoff/sort.h"
#include "testing/app_fixture.h"
#include "testing/settles.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

const std::vector<testing::CulledFile> kFiles{
    {"IMG_0001.CR2", FileKind::Raw, "keeper"},
    {"IMG_0002.JPG", FileKind::Jpeg, "reject"},
};

class HandoffCommandsTest : public tarnwick::testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    testing::add_culled_job(*state_->store, "j", dir_ / "work", kFiles);
    state_->handoff.start_mirror = [this](std::shared_ptr<db::Store>, std::vector<std::string>, db::JobRecord,
                                          std::shared_ptr<cull::CullState>, fs::path) { ++mirrors_; };
  }

  // Waits for the job's "cull-sort" thread to end; false when it never does.
  bool sort_thread_ends(const std::string& id) {
    const auto give_up = std::chrono::steady_clock::now() + testing::kHang;
    while (handoff::sort_running(*state_->handoff_sorts, id)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  Json answer(const std::string& command) {
    auto r = call(command, R"({"jobId":"j"})");
    EXPECT_TRUE(r.accepted);
    EXPECT_TRUE(r.answer) << r.answer.error();
    return r.answer ? *r.answer : Json();
  }

  fs::path job_folder() const { return dir_ / "work" / "Wedding"; }

  std::atomic<int> mirrors_{0};
};

TEST_F(HandoffCommandsTest, CullHandoffStartsOneSortThreadAndAnswersWaitingAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> sorts{0};
  std::string thread_name;
  auto real = state_->handoff.sort;
  state_->handoff.sort = [&, real, released](const handoff::HandoffJob& job) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    ++sorts;
    released.wait();
    return real(job);
  };

  Json first = answer("cull_handoff");
  EXPECT_EQ(first["state"], "waiting") << first.dump();
  EXPECT_TRUE(handoff::sort_running(*state_->handoff_sorts, "j"));
  Json second = answer("cull_handoff");
  EXPECT_EQ(second["state"], "sorted") << "the plan's view while the first sort runs";
  EXPECT_EQ(second["selects"]["photos"], 1);
  EXPECT_TRUE(fs::exists(job_folder() / "IMG_0001.CR2")) << "nothing moved yet";

  release.set_value();
  ASSERT_TRUE(sort_thread_ends("j"));
  EXPECT_EQ(sorts.load(), 1) << "the second poll started nothing";
  EXPECT_EQ(thread_name, "cull-sort");
  EXPECT_EQ(mirrors_.load(), 1) << "the sort thread asks for the mirror when it has sorted";
  EXPECT_TRUE(fs::exists(job_folder() / "Selects/IMG_0001.CR2"));
  EXPECT_TRUE(fs::exists(job_folder() / "Others/IMG_0002.JPG"));

  Json later = answer("cull_handoff");
  EXPECT_EQ(later["state"], "sorted");
  EXPECT_EQ(later["others"]["photos"], 1);
  EXPECT_FALSE(handoff::sort_running(*state_->handoff_sorts, "j")) << "nothing left to sort, no thread";
  EXPECT_EQ(sorts.load(), 1);
}

// The poll that starts a sort is answered "waiting", and on a finished job nothing else moves
// afterwards: the page hears of the sort's end through the job's cull progress, and asks again.
TEST_F(HandoffCommandsTest, ASortThreadThatEndsTellsThePageOfItsJob) {
  const auto cull_progress = [this] {
    std::lock_guard lock(handle_.mutex);
    return std::count(handle_.events.begin(), handle_.events.end(),
                      std::pair<std::string, Json>{"cull-progress", Json{{"jobId", "j"}}});
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto real = state_->handoff.sort;
  state_->handoff.sort = [real, released](const handoff::HandoffJob& job) {
    released.wait();
    return real(job);
  };
  EXPECT_EQ(answer("cull_handoff")["state"], "waiting");
  EXPECT_EQ(cull_progress(), 0) << "nothing to tell while the sort runs";
  release.set_value();
  ASSERT_TRUE(sort_thread_ends("j"));
  EXPECT_EQ(cull_progress(), 1);
  EXPECT_EQ(answer("cull_handoff")["state"], "sorted");
}

TEST_F(HandoffCommandsTest, SortCullSortsAFinishedJobAndMovesNothingOfABusyOne) {
  ASSERT_TRUE(state_->store->with_conn([](db::Connection& c) { return c.exec("UPDATE jobs SET status = 'running'"); }));
  Json busy = answer("sort_cull");
  EXPECT_EQ(busy["state"], "waiting");
  EXPECT_TRUE(fs::exists(job_folder() / "IMG_0001.CR2"));
  EXPECT_TRUE(fs::exists(job_folder() / "IMG_0002.JPG"));

  ASSERT_TRUE(state_->store->with_conn([](db::Connection& c) { return c.exec("UPDATE jobs SET status = 'complete'"); }));
  Json sorted = answer("sort_cull");
  EXPECT_EQ(sorted["state"], "sorted");
  EXPECT_EQ(sorted["notSorted"], 0);
  EXPECT_TRUE(fs::exists(job_folder() / "Selects/IMG_0001.CR2"));
  EXPECT_EQ(mirrors_.load(), 0) << "no selects drive, no mirror";
}

TEST_F(HandoffCommandsTest, AnUnknownJobAnswersTheStoresError) {
  for (const std::string command : {"cull_handoff", "sort_cull"}) {
    auto r = call(command, R"({"jobId":"nope"})");
    ASSERT_TRUE(r.accepted);
    ASSERT_FALSE(r.answer) << command;
    EXPECT_FALSE(r.answer.error().empty());
  }
}

TEST_F(HandoffCommandsTest, WorkThatThrowsIsReportedAsACrash) {
  state_->handoff.status = [](const handoff::HandoffJob&) -> Result<handoff::HandoffStatus> {
    throw std::runtime_error("the drive went away");
  };
  state_->handoff.sort = state_->handoff.status;
  auto check = call("cull_handoff", R"({"jobId":"j"})");
  ASSERT_FALSE(check.answer);
  EXPECT_EQ(check.answer.error(), "Hand-off check crashed: the drive went away");
  auto sort = call("sort_cull", R"({"jobId":"j"})");
  ASSERT_FALSE(sort.answer);
  EXPECT_EQ(sort.answer.error(), "Sort crashed: the drive went away");
}

}  // namespace
}  // namespace tarnwick
