#include "judge/judge_loop.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "cull/picks.h"
#include "judge/judge_fixture.h"
#include "platform/child_process.h"
#include "testing/settles.h"

namespace tarnwick::judge {
namespace {

using namespace std::chrono_literals;
using testing::good_reply;

class JudgeLoopTest : public tarnwick::judge::testing::JudgeStoreTest {
 protected:
  void SetUp() override {
    JudgeStoreTest::SetUp();
    llama_->clock = &clock_;
    llama_->last_use = clock_.steady_now();
  }

  void TearDown() override { stop(); }

  void model_ready() { models::set_model_state(*cull_->models, models::kJudgeModelId, models::Ready{}); }

  void start() {
    JudgePassInput pass = input();
    pass.clock = &clock_;
    JudgeLoopInput loop{std::move(pass), llama_, cull_->models, [this] {
                          std::lock_guard lock(rounds_mu_);
                          ++rounds_;
                          rounds_cv_.notify_all();
                          return job_active_;
                        }};
    thread_ = std::jthread([this, loop = std::move(loop)](std::stop_token stop) { judge_loop(loop, clock_, stop); });
  }

  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

  // Rounds that ran a pass (each asks once whether a job is active).
  int rounds() {
    std::lock_guard lock(rounds_mu_);
    return rounds_;
  }

  // Waits until `n` passes have begun and the loop waits again after the last of them.
  void settle_rounds(int n) {
    {
      std::unique_lock lock(rounds_mu_);
      ASSERT_TRUE(rounds_cv_.wait_for(lock, tarnwick::testing::kHang, [&] { return rounds_ >= n; }))
          << "only " << rounds_ << " passes";
    }
    ASSERT_TRUE(clock_.wait_for_waiters(1));
  }

  // Moves past the loop's wake period and waits until it waits again.
  void next_round() {
    clock_.advance(kJudgeWakePeriod);
    ASSERT_TRUE(clock_.wait_for_waiters(1));
  }

  FakeClock clock_;
  std::shared_ptr<LlamaServer> llama_ = std::make_shared<LlamaServer>();
  bool job_active_ = false;
  std::mutex rounds_mu_;
  std::condition_variable rounds_cv_;
  int rounds_ = 0;
  std::jthread thread_;
};

TEST_F(JudgeLoopTest, APassRunsAtOnceWhenTheModelIsReadyAndWakeUpsDuringItAreNotKept) {
  model_ready();
  add_job("j");
  for (int i = 0; i < 3; ++i) add_photo("j", i + 1, fmt::format("{}.jpg", i), i, 5, i);
  // The cull worker's wake-up, given while the pass runs.
  judge_.answer([this](const std::string&) -> JudgeResult {
    cull_->judge_wakeup.notify_all();
    return good_reply();
  });

  ::testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_EQ(judge_.asked().size(), 3u);
  EXPECT_EQ(rounds(), 1) << "the wake-ups given during the pass did not start another";

  // A wake-up given while the loop waits starts the next pass without the 15 seconds.
  cull_->judge_wakeup.notify_all();
  settle_rounds(2);
  // So does the period.
  next_round();
  EXPECT_EQ(rounds(), 3);
  stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "judge: 3 verdicts in 1 cycle\n") << "passes without verdicts say nothing";
  EXPECT_EQ(judge_.asked().size(), 3u);
}

TEST_F(JudgeLoopTest, WithoutTheModelNoPassRunsUntilTheModelsChange) {
  add_job("j");
  add_photo("j", 1, "a.jpg", 1, 5, 0);
  const Clock::SteadyTime started = llama_->last_use;

  ::testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  next_round();
  EXPECT_EQ(rounds(), 0);
  EXPECT_TRUE(judge_.asked().empty());
  EXPECT_EQ(llama_last_use(*llama_), started) << "the server is not used";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The model becomes ready: the change wakes the loop before its period is over.
  model_ready();
  cull_->models->changed.notify_all();
  clock_.advance(kJudgeModelsLook);
  settle_rounds(1);
  EXPECT_EQ(judge_.asked(), std::vector<std::string>{"a.jpg"});
}

TEST_F(JudgeLoopTest, AnIdleServerIsStoppedFrom180Seconds) {
  struct Case {
    Clock::Duration last_use_before_start;  // negative: in the future
    bool stopped;
  };
  // The second round runs 15 s after the start.
  const Case cases[] = {{164s, false}, {165s, true}, {-1000s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.last_use_before_start).count());
    auto child = platform::ChildProcess::spawn({{"/bin/sleep", "600"}});
    ASSERT_TRUE(child) << child.error().text();
    const pid_t pid = child->pid();
    {
      std::lock_guard lock(llama_->child_mutex);
      llama_->child = std::move(*child);
    }
    llama_->last_use = clock_.steady_now() - c.last_use_before_start;

    start();
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    {
      std::lock_guard lock(llama_->child_mutex);
      EXPECT_TRUE(llama_->child) << "idle for less than 180 s at the first round";
    }
    next_round();
    stop();
    std::lock_guard lock(llama_->child_mutex);
    EXPECT_EQ(!llama_->child, c.stopped);
    if (c.stopped) {
      EXPECT_EQ(::kill(pid, 0), -1) << "the process was ended and reaped";
      EXPECT_EQ(errno, ESRCH);
    }
    llama_->child.reset();
  }
}

// The loop's stop reaches the pass under way: the photo the quit cut short keeps no verdict, and
// the loop ends without waiting for the rest of the job.
TEST_F(JudgeLoopTest, AStopEndsThePassUnderWayWithoutStoringThePhotoItCutShort) {
  model_ready();
  job_active_ = true;  // one worker: the photos are asked about in order
  add_job("j");
  add_photo("j", 1, "a.jpg", 1, 5, 0);
  add_photo("j", 2, "b.jpg", 2, 5, 1);
  std::promise<void> asked;
  std::atomic<bool> quit{false};
  judge_.answer([&](const std::string& name) -> JudgeResult {
    if (name == "a.jpg") asked.set_value();
    while (!quit.load()) std::this_thread::sleep_for(1ms);
    return std::unexpected(JudgeError{AppError::msg("llama-server didn't finish its answer: Connection reset by peer")});
  });

  start();
  asked.get_future().wait();
  thread_.request_stop();
  quit.store(true);  // as the quit ends the server under the exchange
  stop();
  EXPECT_EQ(judge_.asked(), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(text("SELECT count(*) || '' FROM files WHERE judge_status IS NOT NULL"), "0")
      << "the quit's failure was stored as the photo's";
}

// A job the pass leaves at its cycle limit is taken up by the next pass at once: nothing else
// would wake the loop for it before its period is over.
TEST_F(JudgeLoopTest, AJobLeftAtTheCycleLimitGoesOnWithoutAWait) {
  model_ready();
  job_active_ = true;  // one worker: one photo a cycle after the first
  add_job("j");
  add_photo("j", 1, "a.jpg", 1, 5, 0);
  add_photo("j", 2, "b.jpg", 2, 5, 1);
  // Each of the first 70 verdicts re-opens the other photo, as if it had been judged by another
  // model: 65 verdicts fill a pass's 64 cycles, and the rest need a second pass.
  std::atomic<int> answers{0};
  judge_.answer([&](const std::string& name) -> JudgeResult {
    if (++answers <= 70) {
      const int other = name == "a.jpg" ? 2 : 1;
      EXPECT_TRUE(store_->with_conn([&](db::Connection& c) {
        return c.exec(
            fmt::format("UPDATE files SET judge_model = 'older' WHERE id = {} AND judge_model IS NOT NULL", other));
      }));
      cull::mark_cull_picks_stale(*cull_, "j");
    }
    return good_reply();
  });

  ::testing::internal::CaptureStderr();
  start();
  // The clock never moves: only a pass that follows without a wait judges the rest.
  settle_rounds(2);
  EXPECT_EQ(judge_.asked().size(), 71u);
  EXPECT_EQ(rounds(), 2) << "the job's second pass found nothing more, and the loop waits";
  stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "judge: 65 verdicts in 64 cycles\njudge: 6 verdicts in 6 cycles\n");
}

TEST_F(JudgeLoopTest, APassThatThrowsIsWrittenAndTheLoopGoesOn) {
  model_ready();
  add_job("j");
  add_photo("j", 1, "a.jpg", 1, 5, 0);
  judge_.answer([](const std::string&) -> JudgeResult { throw std::runtime_error("out of memory"); });

  ::testing::internal::CaptureStderr();
  start();
  settle_rounds(1);
  next_round();
  EXPECT_EQ(rounds(), 2);
  stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "judge: worker crashed: out of memory\njudge: worker crashed: out of memory\n");
  EXPECT_EQ(text("SELECT judge_status FROM files"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::judge
