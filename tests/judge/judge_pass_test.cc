#include "judge/judge_pass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "cull/picks.h"
#include "cull/progress_poller.h"
#include "db/cull.h"
#include "judge/judge_fixture.h"
#include "testing/settles.h"

namespace tarnwick::judge {
namespace {

using testing::FakeJudge;
using testing::good_reply;

class JudgePassTest : public tarnwick::judge::testing::JudgeStoreTest {
 protected:
  // One stack of three similar frames (a, b, c; a the sharpest), a soft frame of its own (d)
  // and a second sharp frame of its own (e): the keepers are a and e, and d is the best of a
  // stack without a keeper.
  void add_wedding(const std::string& job) {
    add_photo(job, 1, "a.jpg", 1, 10, 0);
    add_photo(job, 2, "b.jpg", 2, 8, 0);
    add_photo(job, 3, "c.jpg", 3, 6, 0);
    add_photo(job, 4, "d.jpg", 4, 0.5, 1);
    add_photo(job, 5, "e.jpg", 5, 9, 2);
  }

  JudgePassResult pass(bool job_active = false) { return judge_pass(input(), job_active); }

  std::string stamps(const std::string& job) {
    auto scored = text("SELECT cull_scored_at FROM jobs WHERE id = '" + job + "'");
    auto done = text("SELECT cull_done_at FROM jobs WHERE id = '" + job + "'");
    return fmt::format("{}|{}", scored ? "scored" : "-", done ? "done" : "-");
  }

  std::string verdict(const std::string& job, std::int64_t id) {
    auto v = text(fmt::format(
        "SELECT judge_status || ' ' || judge_keep || ' ' || judge_model FROM files WHERE job_id = '{}' AND id = {}",
        job, id));
    return v.value_or("-");
  }
};

TEST_F(JudgePassTest, AsksOnlyAboutWhatThePicksPutForwardUntilNothingIsLeft) {
  add_job("j");
  add_wedding("j");
  // a turns out weak, which demotes it: b, the next in its stack, comes forward.
  judge_.answer([](const std::string& name) -> JudgeResult {
    Reply r = good_reply();
    if (name == "a.jpg") r.keep = 2;
    if (name == "d.jpg") r.keep = 3;
    return r;
  });
  const std::uint64_t wakes = cull::cull_progress_wake().generation();

  JudgePassResult result = pass();

  EXPECT_EQ(result.verdicts, 4u);
  EXPECT_EQ(judge_.asked_count(), (std::map<std::string, int>{{"a.jpg", 1}, {"b.jpg", 1}, {"d.jpg", 1}, {"e.jpg", 1}}))
      << "c stays similar to b and is never asked about";
  ASSERT_EQ(judge_.asked().size(), 4u);
  EXPECT_EQ(judge_.asked()[3], "b.jpg") << "b only after a's verdict moved the picks";
  EXPECT_EQ(verdict("j", 3), "-");
  EXPECT_EQ(verdict("j", 2), "done 8 gemma-4-e4b-it@a69f018d");
  EXPECT_EQ(stamps("j"), "scored|done");
  EXPECT_EQ(handoff_.calls, (std::vector<std::string>{"status j", "status j"})) << "one update per cycle with verdicts";
  EXPECT_GT(cull::cull_progress_wake().generation(), wakes);

  // Nothing is left: the next pass asks nothing, changes nothing and counts nothing.
  judge_.forget();
  handoff_.calls.clear();
  const std::uint64_t quiet = cull::cull_progress_wake().generation();
  EXPECT_EQ(pass().verdicts, 0u);
  EXPECT_TRUE(judge_.asked().empty());
  EXPECT_TRUE(handoff_.calls.empty());
  EXPECT_EQ(cull::cull_progress_wake().generation(), quiet);
}

TEST_F(JudgePassTest, VerdictsOfTheCurrentModelAreFinalAndOthersAreAskedAgain) {
  add_job("j");
  add_wedding("j");
  set_verdict("j", 1, 8, "gemma-4-e4b-it@a69f018d", "done");
  set_verdict("j", 4, 1, "gemma-4-e4b-it@a69f018d", "failed");
  set_verdict("j", 5, 2, "gemma-3-old@1234", "done");
  exec("UPDATE jobs SET cull_scored_at = 'earlier' WHERE id = 'j'");

  EXPECT_EQ(pass().verdicts, 1u);
  EXPECT_EQ(judge_.asked(), std::vector<std::string>{"e.jpg"});
  EXPECT_EQ(verdict("j", 5), "done 8 gemma-4-e4b-it@a69f018d");
  EXPECT_EQ(verdict("j", 4), "failed 1 gemma-4-e4b-it@a69f018d");
  EXPECT_EQ(text("SELECT cull_scored_at FROM jobs"), "earlier") << "a stamp keeps its first value";
  EXPECT_TRUE(text("SELECT cull_done_at FROM jobs"));
}

TEST_F(JudgePassTest, EverythingJudgedAlreadyOnlyStampsTheJob) {
  add_job("j");
  add_photo("j", 1, "a.jpg", 1, 5, 0);
  set_verdict("j", 1, 8, "gemma-4-e4b-it@a69f018d", "done");
  EXPECT_EQ(pass().verdicts, 0u);
  EXPECT_TRUE(judge_.asked().empty());
  EXPECT_TRUE(handoff_.calls.empty());
  EXPECT_EQ(stamps("j"), "scored|done");
}

TEST_F(JudgePassTest, AJobWithCullsStillPendingWaitsForThem) {
  add_job("j");
  add_photo("j", 1, "a.jpg", 1, 5, 0);
  add_photo("j", 2, "b.jpg", 2, 5, 1);
  for (const char* status : {"pending", "waiting_model"}) {
    exec(fmt::format("UPDATE files SET cull_status = '{}' WHERE id = 2", status));
    EXPECT_EQ(pass().verdicts, 0u) << status;
    EXPECT_TRUE(judge_.asked().empty()) << status;
    EXPECT_EQ(stamps("j"), "-|-") << status;
  }
  exec("UPDATE files SET cull_status = 'done' WHERE id = 2");
  EXPECT_EQ(pass().verdicts, 2u);
  EXPECT_EQ(stamps("j"), "scored|done");
}

TEST_F(JudgePassTest, APhotoTheJudgeCannotReadIsStoredAsFailedAndNotAskedAgain) {
  add_job("j");
  add_photo("j", 1, "a.jpg", 1, 5, 0);
  judge_.answer([](const std::string&) -> JudgeResult {
    return std::unexpected(JudgeError{AppError::msg("The judge's reply had no JSON")});
  });

  ::testing::internal::CaptureStderr();
  JudgePassResult first = pass();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(first.verdicts, 0u) << "a failure is stored but is no verdict";
  EXPECT_NE(log.find("judge: a.jpg failed: The judge's reply had no JSON\n"), std::string::npos) << log;
  EXPECT_EQ(verdict("j", 1), "failed 1 gemma-4-e4b-it@a69f018d");
  EXPECT_EQ(stamps("j"), "-|-") << "a cycle without verdicts ends the job unstamped";

  judge_.forget();
  EXPECT_EQ(pass().verdicts, 0u);
  EXPECT_TRUE(judge_.asked().empty());
  EXPECT_EQ(stamps("j"), "scored|done");
}

// A judge server that can never start fails every photo; each failure is the photo's stored
// verdict, so the job's cull finishes (and its hand-off goes on) instead of waiting for ever.
TEST_F(JudgePassTest, AJudgeServerThatCannotStartFailsEveryPhotoAndTheJobFinishes) {
  add_job("old", "2026-01-01T00:00:00Z");
  add_photo("old", 10, "old.jpg", 1, 5, 0);
  add_job("new", "2026-02-01T00:00:00Z");
  add_photo("new", 1, "a.jpg", 1, 5, 0);
  add_photo("new", 2, "b.jpg", 2, 5, 1);
  judge_.answer([](const std::string&) -> JudgeResult {
    return std::unexpected(JudgeError{AppError::msg("llama-server couldn't start: Permission denied")});
  });

  ::testing::internal::CaptureStderr();
  JudgePassResult result = pass();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(result.verdicts, 0u);
  EXPECT_EQ(judge_.asked_count(), (std::map<std::string, int>{{"a.jpg", 1}, {"b.jpg", 1}, {"old.jpg", 1}}));
  for (const auto& [job, id] : std::vector<std::pair<std::string, int>>{{"new", 1}, {"new", 2}, {"old", 10}}) {
    EXPECT_EQ(verdict(job, id), "failed 1 gemma-4-e4b-it@a69f018d") << job << " " << id;
  }
  EXPECT_NE(log.find("judge: a.jpg failed: llama-server couldn't start: Permission denied\n"), std::string::npos) << log;

  // Nothing is left to ask about: the next pass stamps both jobs done without asking again.
  judge_.forget();
  EXPECT_EQ(pass().verdicts, 0u);
  EXPECT_TRUE(judge_.asked().empty());
  EXPECT_EQ(stamps("new"), "scored|done");
  EXPECT_EQ(stamps("old"), "scored|done");
}

// Quitting ends the exchange under the photo being judged; that failure is not the photo's, and
// no further photo is taken.
TEST_F(JudgePassTest, AQuitStoresNothingForThePhotoItCutShort) {
  add_job("j");
  add_photo("j", 1, "a.jpg", 1, 5, 0);
  add_photo("j", 2, "b.jpg", 2, 5, 1);
  std::stop_source quit;
  std::promise<void> asked;
  judge_.answer([&](const std::string&) -> JudgeResult {
    asked.set_value();
    // The quit ends the server, and with it this exchange.
    while (!quit.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::unexpected(JudgeError{AppError::msg("llama-server didn't finish its answer: Connection reset by peer")});
  });

  auto running = std::async(std::launch::async, [&] { return judge_pass(input(), /*job_active=*/true, quit.get_token()); });
  asked.get_future().wait();
  quit.request_stop();
  ASSERT_EQ(running.wait_for(tarnwick::testing::kHang), std::future_status::ready);
  EXPECT_EQ(running.get().verdicts, 0u);
  EXPECT_EQ(judge_.asked(), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(verdict("j", 1), "-") << "the quit's failure was stored as the photo's";
  EXPECT_EQ(verdict("j", 2), "-");
  EXPECT_EQ(stamps("j"), "-|-");
}

TEST_F(JudgePassTest, TwoPhotosAreJudgedAtOnceUnlessOnlyOneIsLeftOrAJobIsRunning) {
  struct Case {
    int photos;
    bool job_active;
    std::size_t threads;
  };
  const Case cases[] = {{2, false, 2}, {2, true, 1}, {1, false, 1}};
  int job_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} photos, job active {}", c.photos, c.job_active));
    const std::string job = fmt::format("j{}", ++job_number);
    add_job(job);
    for (int i = 0; i < c.photos; ++i) {
      add_photo(job, job_number * 10 + i, fmt::format("{}-{}.jpg", job, i), i, 5, i);
    }

    // Each question waits for a second one to come in at the same time: with two workers it
    // does at once; with one it never can, so the wait is kept short there.
    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0;
    int most = 0;
    std::set<std::thread::id> threads;
    const auto patience = c.threads == 2 ? tarnwick::testing::kHang : std::chrono::milliseconds(200);
    judge_.answer([&](const std::string&) -> JudgeResult {
      std::unique_lock lock(mu);
      threads.insert(std::this_thread::get_id());
      most = std::max(most, ++in_flight);
      cv.notify_all();
      cv.wait_for(lock, std::chrono::duration_cast<std::chrono::milliseconds>(patience), [&] { return most >= 2; });
      --in_flight;
      return good_reply();
    });

    EXPECT_EQ(pass(c.job_active).verdicts, static_cast<std::size_t>(c.photos));
    EXPECT_EQ(threads.size(), c.threads);
    EXPECT_EQ(static_cast<std::size_t>(most), c.threads);
  }
}

TEST_F(JudgePassTest, AJobStopsAfterSixtyFourCyclesAndGoesOnInTheNextPass) {
  add_job("j");
  add_photo("j", 1, "a.jpg", 1, 5, 0);
  add_photo("j", 2, "b.jpg", 2, 5, 1);
  // Each verdict re-opens the other photo, as if it had been judged by another model: every
  // cycle then has exactly one photo to ask about.
  judge_.answer([this](const std::string& name) -> JudgeResult {
    const int other = name == "a.jpg" ? 2 : 1;
    auto r = store_->with_conn([&](db::Connection& c) {
      return c.exec(
          fmt::format("UPDATE files SET judge_model = 'older' WHERE id = {} AND judge_model IS NOT NULL", other));
    });
    EXPECT_TRUE(r);
    // As every writer of a verdict does, so a cycle's picks see the change.
    cull::mark_cull_picks_stale(*cull_, "j");
    return good_reply();
  });

  JudgePassResult first = pass(/*job_active=*/true);
  EXPECT_EQ(first.verdicts, 65u) << "two photos in the first cycle, one in each of the other 63";
  EXPECT_EQ(judge_.asked().size(), 65u);
  EXPECT_EQ(stamps("j"), "-|-");

  judge_.forget();
  judge_.answer({});
  EXPECT_EQ(pass().verdicts, 1u);
  EXPECT_EQ(judge_.asked().size(), 1u);
  EXPECT_EQ(stamps("j"), "scored|done");
}

TEST_F(JudgePassTest, TheSortedFoldersFollowOnlyForAJobSortedOrSent) {
  struct Case {
    std::string state;
    bool mirror_pending;
    std::optional<std::string> status_error;
    std::optional<std::string> sort_error;
    std::vector<std::string> calls;  // for job "j"
    std::string log;                 // a line expected in the log, or empty
  };
  const Case cases[] = {
      {"waiting", true, {}, {}, {"status"}, ""},
      {"off", true, {}, {}, {"status"}, ""},
      // The RAW originals that wait for the sort are started after it.
      {"sorted", false, {}, {}, {"status", "sort", "originals"}, ""},
      {"sorted", true, {}, {}, {"status", "sort", "mirror", "originals"}, ""},
      {"sent", true, {}, {}, {"status", "sort", "mirror", "originals"}, ""},
      {"sorted", true, "no status", {}, {"status"}, "couldn't update the sorted folders: no status"},
      {"sent", true, {}, "no sort", {"status", "sort"}, "couldn't update the sorted folders: no sort"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.state, c.mirror_pending));
    const std::string job = fmt::format("j{}", ++n);
    add_job(job);
    add_photo(job, n, fmt::format("{}.jpg", job), 1, 5, 0);
    handoff_.state = c.state;
    handoff_.mirror_pending = c.mirror_pending;
    handoff_.status_error = c.status_error;
    handoff_.sort_error = c.sort_error;
    handoff_.calls.clear();

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pass().verdicts, 1u);
    const std::string log = ::testing::internal::GetCapturedStderr();

    std::vector<std::string> expected;
    for (const auto& call : c.calls) expected.push_back(call + " " + job);
    EXPECT_EQ(handoff_.calls, expected) << "earlier jobs, with nothing new, are left alone";
    if (!c.log.empty()) {
      EXPECT_NE(log.find(fmt::format("judge: {}: {}\n", job, c.log)), std::string::npos) << log;
    }
    EXPECT_EQ(stamps(job), "scored|done") << "a failed update does not stop the job";
  }
}

// The passes between cycles are the hand-off's: a sort may move the photos the next cycle asks
// about, and the cull may measure a photo again. The judge looks for each photo where it is when
// it is asked about, each cycle's picks are those decided from the store as it is (the hand-off
// is served them), and photos measured again change what is asked.
class JudgePassBetweenCyclesTest : public JudgePassTest {
 protected:
  using path = std::filesystem::path;

  void SetUp() override {
    JudgePassTest::SetUp();
    add_job("j");
    // Read from the working copy, so the photo's place folder is part of where it is.
    exec("UPDATE jobs SET select_first = 0 WHERE id = 'j'");
    exec(fmt::format("INSERT INTO destinations (job_id, idx, path) VALUES ('j', 0, '{}')", drive().string()));
    // One stack: a its keeper, then b, then c; a turns out weak.
    add_photo("j", 1, "a.jpg", 1, 10, 0);
    add_photo("j", 2, "b.jpg", 2, 8, 0);
    add_photo("j", 3, "c.jpg", 3, 6, 0);
  }

  path drive() const { return dir_ / "drive"; }

  // Runs a pass whose hand-off is sorted and calls `between` at each of its status reads, and
  // gives the paths the judge was asked about.
  std::vector<path> pass_with(const std::function<void()>& between) {
    std::vector<path> asked;
    std::mutex mu;
    JudgePassInput in = input();
    in.judge = [&](const path& photo, std::optional<FileKind>) -> JudgeResult {
      std::lock_guard lock(mu);
      asked.push_back(photo);
      Reply r = testing::good_reply();
      if (photo.filename() == "a.jpg") r.keep = 2;
      return r;
    };
    in.handoff.status = [&](const handoff::HandoffJob& job) -> Result<handoff::HandoffStatus> {
      // What the hand-off would be served is what deciding the picks from the store gives.
      auto rows = db::list_cull_rows(*store_, job.job.id);
      EXPECT_TRUE(rows);
      const auto served = cull::usable_cached_picks(*cull_, job.job.id, system_clock());
      EXPECT_EQ(served, cull::decide_picks(cull::collect_pick_inputs(*rows)));
      between();
      return handoff::HandoffStatus{.state = "sorted"};
    };
    in.handoff.sort = [&](const handoff::HandoffJob&) -> Result<handoff::HandoffStatus> {
      return handoff::HandoffStatus{.state = "sorted"};
    };
    judge_pass(in, /*job_active=*/true);
    return asked;
  }
};

TEST_F(JudgePassBetweenCyclesTest, APhotoASortMovedIsJudgedInItsNewPlace) {
  // The sort puts every photo into Others and records it there.
  const auto asked = pass_with([this] { exec("UPDATE files SET cull_place = 'others' WHERE job_id = 'j'"); });
  EXPECT_EQ(asked, (std::vector<path>{drive() / "Wedding" / "a.jpg", drive() / "Wedding" / "Others" / "b.jpg"}));
}

TEST_F(JudgePassBetweenCyclesTest, APhotoMeasuredAgainChangesWhatIsAsked) {
  // c measured again, now the sharpest of the stack, as the cull worker stores it.
  bool culled = false;
  const auto asked = pass_with([&] {
    if (std::exchange(culled, true)) return;
    db::CullSignals signals;
    signals.captured_at = 1'700'000'003;
    signals.sharp = signals.peak = 20;
    signals.embedding = std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0};
    signals.model = "dinov2-small@8b1f705a";
    signals.faces = std::vector<db::FaceSignal>{};
    signals.width = 6000;
    signals.height = 4000;
    ASSERT_TRUE(db::save_cull_signals(*store_, "j", 3, signals));
    cull::mark_cull_picks_stale(*cull_, "j");
  });
  EXPECT_EQ(asked, (std::vector<path>{drive() / "Wedding" / "a.jpg", drive() / "Wedding" / "c.jpg"}))
      << "c, not b, comes forward once a is weak";
}

// A cycle reads again only the rows it judged and keeps the others it read: after each of a
// sequence of small cycles, the picks it hands on are those a full read of the store decides,
// including when another photo's signals change between two cycles.
TEST_F(JudgePassTest, EachSmallCycleEndsWithThePicksAFullReadDecides) {
  add_job("j");
  // One stack of six frames, sharpest first, and a frame of its own; every frame of the stack
  // turns out weak, so each cycle demotes the stack's keeper and puts the next frame forward.
  for (int i = 0; i < 6; ++i) add_photo("j", i + 1, fmt::format("s{}.jpg", i), i + 1, 20.0 - i, 0);
  add_photo("j", 7, "lone.jpg", 7, 9, 1);
  judge_.answer([this](const std::string& name) -> JudgeResult {
    if (name == "s2.jpg") {
      // The lone frame measured again, softer, while the cycle judges, as the cull worker
      // stores it: the cycle's picks must not keep the signals the pass read first.
      db::CullSignals signals;
      signals.captured_at = 1'700'000'007;
      signals.sharp = signals.peak = 0.5;
      signals.embedding = std::vector<float>{0, 1, 0, 0, 0, 0, 0, 0};
      signals.model = "dinov2-small@8b1f705a";
      signals.faces = std::vector<db::FaceSignal>{};
      signals.width = 6000;
      signals.height = 4000;
      EXPECT_TRUE(db::save_cull_signals(*store_, "j", 7, signals));
      cull::mark_cull_picks_stale(*cull_, "j");
    }
    Reply r = good_reply();
    if (name.starts_with("s")) r.keep = 2;
    return r;
  });
  int statuses = 0;
  JudgePassInput in = input();
  in.handoff.status = [&](const handoff::HandoffJob& job) -> Result<handoff::HandoffStatus> {
    ++statuses;
    auto rows = db::list_cull_rows(*store_, job.job.id);
    EXPECT_TRUE(rows);
    EXPECT_EQ(cull::usable_cached_picks(*cull_, job.job.id, system_clock()),
              cull::decide_picks(cull::collect_pick_inputs(*rows)))
        << "after status " << statuses;
    return handoff::HandoffStatus{.state = "waiting"};
  };

  judge_pass(in, /*job_active=*/true);
  EXPECT_EQ(judge_.asked(), (std::vector<std::string>{"s0.jpg", "lone.jpg", "s1.jpg", "s2.jpg", "s3.jpg", "s4.jpg",
                                                      "s5.jpg"}));
  EXPECT_EQ(statuses, 6) << "one status after each cycle that stored a verdict";
  EXPECT_EQ(stamps("j"), "scored|done");
}

TEST_F(JudgePassTest, AJobThatCannotBeReadIsWrittenAndSkipped) {
  add_job("good", "2026-01-01T00:00:00Z");
  add_photo("good", 1, "a.jpg", 1, 5, 0);
  add_job("broken", "2026-02-01T00:00:00Z");
  add_photo("broken", 2, "b.jpg", 1, 5, 0);
  exec("UPDATE files SET kind = 'not a kind', rotate = 300 WHERE job_id = 'broken'");

  ::testing::internal::CaptureStderr();
  JudgePassResult result = pass();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("judge: broken: "), std::string::npos) << log;
  EXPECT_EQ(result.verdicts, 1u);
  EXPECT_EQ(judge_.asked(), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(stamps("broken"), "-|-");
}

}  // namespace
}  // namespace tarnwick::judge
