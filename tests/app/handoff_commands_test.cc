#include "app/handoff_commands.h"

#include <pthread.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "db/files.h"
#include "db/jobs.h"
#include "handoff/culled_job.h"
#include "handoff/in_step.h"
#include "handoff/sort.h"
#include "originals/handoff_reader.h"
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

// A move that fails every time (a plain file named "Selects" in the job folder): the poll says
// so in its own words and counts the photo as not sorted, does not start a sort at every poll but
// tries again after a wait on the application's clock that grows each time, and the originals go
// on for what was sorted; once the file is gone, "Sort again" sorts it at once.
TEST_F(HandoffCommandsTest, AMoveThatAlwaysFailsIsSaidAndTriedAgainOnlyAfterAGrowingWait) {
  FakeClock clock;
  state_->clock = &clock;
  std::atomic<int> sorts{0};
  auto real = state_->handoff.sort;
  state_->handoff.sort = [&, real](const handoff::HandoffJob& job) {
    ++sorts;
    return real(job);
  };
  testing::put_file(job_folder() / "Selects", "not a folder");
  const Json failed = Json::array({"IMG_0001.CR2: couldn't move it (Not a directory)"});

  EXPECT_EQ(answer("cull_handoff")["state"], "waiting");
  ASSERT_TRUE(sort_thread_ends("j"));
  ASSERT_EQ(sorts.load(), 1);
  for (int poll = 0; poll < 3; ++poll) {
    Json polled = answer("cull_handoff");
    EXPECT_EQ(polled["state"], "short") << polled.dump();
    EXPECT_EQ(polled["problems"], failed) << polled.dump();
    EXPECT_EQ(polled["notSorted"], 1) << polled.dump();
    EXPECT_EQ(polled["selects"]["photos"], 0) << polled.dump();
    EXPECT_EQ(polled["others"]["photos"], 1) << polled.dump();
    ASSERT_TRUE(sort_thread_ends("j"));
  }
  EXPECT_EQ(sorts.load(), 1) << "no sort at every poll";
  EXPECT_TRUE(fs::exists(job_folder() / "Others/IMG_0002.JPG")) << "what could move, moved";

  // The status the mirror and the originals uploader read holds nothing back for the failed move.
  auto job = *db::load_job(*state_->store, "j");
  const auto destinations = *db::destination_paths(*state_->store, "j");
  auto status = handoff::handoff_status(handoff::HandoffJob{*state_->store, destinations, job, *state_->cull,
                                                            state_->previews_dir});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_FALSE(status->sort_pending);
  auto originals = originals::originals_handoff_reader(*state_, destinations)(job);
  ASSERT_TRUE(originals) << originals.error().text();
  EXPECT_EQ(*originals, originals::HandoffState::Sorted);

  // Tried again after 30 s (handoff::kFirstSortRetry), then after 60 s more.
  const auto first_wait = std::chrono::seconds(30);
  clock.advance(first_wait);
  EXPECT_EQ(answer("cull_handoff")["state"], "waiting");
  ASSERT_TRUE(sort_thread_ends("j"));
  EXPECT_EQ(sorts.load(), 2);
  clock.advance(first_wait);
  EXPECT_EQ(answer("cull_handoff")["problems"], failed);
  ASSERT_TRUE(sort_thread_ends("j"));
  EXPECT_EQ(sorts.load(), 2) << "the second wait is twice the first";
  clock.advance(first_wait);
  EXPECT_EQ(answer("cull_handoff")["state"], "waiting");
  ASSERT_TRUE(sort_thread_ends("j"));
  EXPECT_EQ(sorts.load(), 3);

  fs::remove(job_folder() / "Selects");
  Json again = answer("sort_cull");
  EXPECT_EQ(again["state"], "sorted");
  EXPECT_EQ(again["problems"], Json::array());
  EXPECT_EQ(again["notSorted"], 0);
  EXPECT_TRUE(fs::exists(job_folder() / "Selects/IMG_0001.CR2"));
  Json settled = answer("cull_handoff");
  EXPECT_EQ(settled["problems"], Json::array()) << settled.dump();
  EXPECT_EQ(settled["selects"]["photos"], 1);
  EXPECT_FALSE(handoff::sort_running(*state_->handoff_sorts, "j"));
  EXPECT_EQ(sorts.load(), 4);
}

// Photos moved by hand while the application was closed: the first poll of the opened job finds
// them away from where their records say and sorts again at once, which puts back the one it
// finds and says of the one it finds nowhere that it is missing, on every poll after.
TEST_F(HandoffCommandsTest, AnOpenedJobIsCheckedAgainstItsDriveAndWhatMovedIsPutBackOrSaid) {
  EXPECT_EQ(answer("sort_cull")["problems"], Json::array());
  fs::rename(job_folder() / "Selects/IMG_0001.CR2", job_folder() / "IMG_0001.CR2");
  fs::remove(job_folder() / "Others/IMG_0002.JPG");
  Json unopened = answer("cull_handoff");
  EXPECT_EQ(unopened["state"], "sorted") << "polls look at the drive only for photos that have to move";

  auto opened = call("cull_handoff", R"({"jobId":"j","opened":true})");
  ASSERT_TRUE(opened.answer) << opened.answer.error();
  EXPECT_EQ((*opened.answer)["state"], "waiting") << opened.answer->dump();
  ASSERT_TRUE(sort_thread_ends("j"));
  EXPECT_TRUE(fs::exists(job_folder() / "Selects/IMG_0001.CR2")) << "put back where its record says";
  EXPECT_FALSE(fs::exists(job_folder() / "IMG_0001.CR2"));
  for (int poll = 0; poll < 2; ++poll) {
    Json polled = answer("cull_handoff");
    EXPECT_EQ(polled["state"], "short") << polled.dump();
    EXPECT_EQ(polled["selects"]["photos"], 1) << polled.dump();
    EXPECT_EQ(polled["others"]["photos"], 0) << polled.dump();
    EXPECT_EQ(polled["notSorted"], 1) << polled.dump();
    EXPECT_EQ(polled["problems"], Json::array({"IMG_0002.JPG: it is missing from the working drive"}))
        << polled.dump();
    EXPECT_FALSE(handoff::sort_running(*state_->handoff_sorts, "j"));
  }

  // Put back by hand: the next opening finds it and the job is whole again.
  testing::put_file(job_folder() / "Others/IMG_0002.JPG", "bytes of IMG_0002.JPG");
  auto reopened = call("cull_handoff", R"({"jobId":"j","opened":true})");
  ASSERT_TRUE(reopened.answer) << reopened.answer.error();
  ASSERT_TRUE(sort_thread_ends("j"));
  Json whole = answer("cull_handoff");
  EXPECT_EQ(whole["problems"], Json::array()) << whole.dump();
  EXPECT_EQ(whole["notSorted"], 0);
  EXPECT_EQ(whole["others"]["photos"], 1);
}

// A sorted job's folders changed by hand while the job stays open (nothing opens it again): the
// next ordinary poll looks for every photo, says which are gone and sorts again, and every poll
// after says them missing. With a store write beside the change, the poll makes its status
// because the store changed, and still looks.
TEST_F(HandoffCommandsTest, AFolderChangedByHandUnderASortedJobIsSaidAtTheNextPoll) {
  struct Case {
    std::string job;
    std::function<void(const fs::path& job_folder)> change;
    bool store_written;
    std::vector<std::string> gone;
    std::string sentence;  // of the poll after the change
  };
  const Case cases[] = {
      {"selects", [](const fs::path& folder) { fs::remove_all(folder / "Selects"); }, false, {"IMG_0001.CR2"},
       "1 of 2 photos couldn't be sorted because it isn't where the job left it on the working drive."},
      {"selects-written", [](const fs::path& folder) { fs::remove_all(folder / "Selects"); }, true,
       {"IMG_0001.CR2"},
       "1 of 2 photos couldn't be sorted because it isn't where the job left it on the working drive."},
      {"renamed", [](const fs::path& folder) { fs::rename(folder, folder.parent_path() / "Wedding (old)"); }, false,
       {"IMG_0001.CR2", "IMG_0002.JPG"},
       "2 of 2 photos couldn't be sorted because they aren't where the job left them on the working drive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    const fs::path folder = dir_ / c.job / "Wedding";
    testing::add_culled_job(*state_->store, c.job, dir_ / c.job, kFiles);
    const auto poll = [&](const char* command) {
      auto r = call(command, fmt::format(R"({{"jobId":"{}"}})", c.job));
      EXPECT_TRUE(r.answer) << r.answer.error();
      return r.answer ? r.value() : Json();
    };
    ASSERT_EQ(poll("sort_cull")["state"], "sorted");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(poll("cull_handoff")["state"], "sorted");
    ASSERT_TRUE(fs::exists(folder / "Selects/IMG_0001.CR2"));

    c.change(folder);
    if (c.store_written) {
      ASSERT_TRUE(state_->store->with_conn([&](db::Connection& conn) {
        return conn.run("UPDATE jobs SET active_ms = active_ms + 1 WHERE id = ?1", c.job);
      }));
    }
    Json next = poll("cull_handoff");
    Json lines = Json::array();
    for (const std::string& name : c.gone) lines.push_back(name + ": it isn't where the job left it on the working drive");
    EXPECT_EQ(next["state"], "waiting") << next.dump();
    EXPECT_EQ(next["waitingFor"], "sort") << "what moved is sorted again at once: " << next.dump();
    EXPECT_EQ(next["notSorted"], c.gone.size()) << next.dump();
    EXPECT_EQ(next["problems"], lines) << next.dump();
    EXPECT_EQ(next["notSortedText"], c.sentence) << next.dump();
    ASSERT_TRUE(sort_thread_ends(c.job));

    Json missing = Json::array();
    for (const std::string& name : c.gone) missing.push_back(name + ": it is missing from the working drive");
    for (int i = 0; i < 3; ++i) {
      Json polled = poll("cull_handoff");
      EXPECT_EQ(polled["state"], "short") << polled.dump();
      EXPECT_EQ(polled["notSorted"], c.gone.size()) << polled.dump();
      EXPECT_EQ(polled["problems"], missing) << polled.dump();
      EXPECT_FALSE(handoff::sort_running(*state_->handoff_sorts, c.job)) << "nothing more to sort";
    }
  }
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

TEST_F(HandoffCommandsTest, DecisionsInARowEndWithTheFoldersAsTheLastSaysAndNoStatusSeesThemBehind) {
  ASSERT_EQ(answer("sort_cull")["state"], "sorted");
  ASSERT_TRUE(fs::exists(job_folder() / "Selects/IMG_0001.CR2"));
  ASSERT_TRUE(fs::exists(job_folder() / "Others/IMG_0002.JPG"));

  // The drive's first round of following is held until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> rounds{0};
  auto real = state_->handoff.sort_changed;
  state_->handoff.sort_changed = [&, real, released](const handoff::HandoffJob& job, const cull::CullView& view,
                                                     const std::vector<std::int64_t>& files) {
    if (rounds++ == 0) released.wait();
    return real(job, view, files);
  };

  for (const auto& [file, decision] : std::vector<std::pair<int, std::string>>{
           {0, "reject"}, {0, "keeper"}, {1, "keeper"}, {0, "reject"}}) {
    auto r = call("set_cull_state", fmt::format(R"({{"jobId":"j","fileId":{},"state":"{}"}})", file, decision));
    ASSERT_TRUE(r.answer) << r.answer.error();
    const Json view = r.value();
    const Json& photos = view["photos"];
    const auto entry = std::ranges::find_if(photos, [&](const Json& p) { return p["id"] == file; });
    ASSERT_NE(entry, photos.end());
    EXPECT_EQ((*entry)["state"], decision) << "each answer is the view after its own decision";
  }

  auto status = std::async(std::launch::async, [this] { return call("cull_handoff", R"({"jobId":"j"})"); });
  const auto give_up = std::chrono::steady_clock::now() + testing::kHang;
  while (handoff::changes_in_step().waiting("j") == 0 &&
         status.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  const bool answered_early = status.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  release.set_value();
  ASSERT_EQ(status.wait_for(testing::kHang), std::future_status::ready);
  EXPECT_FALSE(answered_early) << "the status waits for the drive to follow what was answered";
  auto r = status.get();
  ASSERT_TRUE(r.answer) << r.answer.error();
  EXPECT_EQ((*r.answer)["state"], "sorted") << r.answer->dump();
  EXPECT_EQ((*r.answer)["selects"]["photos"], 1) << r.answer->dump();
  EXPECT_EQ((*r.answer)["others"]["photos"], 1) << r.answer->dump();
  EXPECT_FALSE(handoff::sort_running(*state_->handoff_sorts, "j")) << "nothing was left for a whole sort";

  EXPECT_TRUE(fs::exists(job_folder() / "Others/IMG_0001.CR2"));
  EXPECT_TRUE(fs::exists(job_folder() / "Others/IMG_0001.xmp"));
  EXPECT_TRUE(fs::exists(job_folder() / "Selects/IMG_0002.JPG"));
  EXPECT_FALSE(fs::exists(job_folder() / "Selects/IMG_0001.CR2"));
  EXPECT_FALSE(fs::exists(job_folder() / "Others/IMG_0002.JPG"));
  auto places = db::list_files(*state_->store, "j");
  ASSERT_TRUE(places);
  EXPECT_EQ((*places)[0].cull_place, "others");
  EXPECT_EQ((*places)[1].cull_place, "selects");
}

}  // namespace
}  // namespace tarnwick
