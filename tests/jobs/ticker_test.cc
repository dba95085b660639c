#include "jobs/ticker.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "jobs/control.h"
#include "jobs_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

TEST(TransferRates, FirstReadingHasNoRatesThenPlainThenOverTheWindow) {
  const Clock::SteadyTime t0{};
  struct Step {
    Clock::Duration at;
    std::vector<std::uint64_t> reading;
    std::vector<double> rates;
  };
  const Step steps[] = {
      {0ms, {0, 0, 0, 0}, {}},
      {500ms, {1'000'000, 0, 0, 500}, {2'000'000, 0, 0, 1000}},
      {1000ms, {1'000'000, 0, 0, 500}, {1'000'000, 0, 0, 500}},
      {1500ms, {1'000'000, 0, 0, 500}, {666'666.667, 0, 0, 333.333}},
      {1500ms, {9'000'000, 0, 0, 500}, {666'666.667, 0, 0, 333.333}},  // no time passed: rates stand
      // A drive that counts 4 MB every 4 s: the rate is its 1 MB/s whichever tick reads it.
      {4000ms, {4'000'000, 0}, {1'000'000, 0}},  // a shorter reading keeps fewer places
      {8000ms, {8'000'000, 0}, {1'000'000, 0}},
      {20000ms, {20'000'000, 0}, {1'000'000, 0}},
      // Readings older than the window no longer count: the oldest kept is the last one that is
      // at least the window old (the one at 1500 ms, then the one at 4000 ms).
      {22000ms, {20'000'000, 0}, {(20'000'000 - 1'000'000) / 20.5, 0}},
      {24000ms, {24'000'000, 0}, {(24'000'000 - 4'000'000) / 20.0, 0}},
  };
  jobs::TransferRates rates(t0);
  for (const auto& step : steps) {
    rates.add(step.reading, t0 + step.at);
    ASSERT_EQ(rates.rates().size(), step.rates.size()) << step.at.count();
    for (std::size_t i = 0; i < step.rates.size(); ++i) {
      EXPECT_NEAR(rates.rates()[i], step.rates[i], 1e-3) << step.at.count() << " #" << i;
    }
  }
}

TEST(TransferRates, ADestinationReadBackCountsHalfOfWhatItWroteAndReadBack) {
  jobs::JobControl control(2, "/card", std::nullopt);
  control.dest_bytes[0].store(8'000'000);
  control.dest_bytes[1].store(8'000'000);
  control.read_back_bytes[1].store(4'000'000);
  control.reads_back[1].store(true);
  control.upload_bytes.store(300);
  EXPECT_EQ(jobs::read_byte_counters(control), (std::vector<std::uint64_t>{8'000'000, 6'000'000, 300}));
}

// A paused run keeps getting summaries; after its runner stores "stopped" and clears
// `running`, one last summary shows both, and the queue is dispatched.
TEST_F(JobsTest, TickerReportsEveryPeriodAndOnceMoreAfterTheRunEnds) {
  const std::string eos = card("EOS");
  const std::string id = add_job({.source = eos, .destinations = 3});
  start(id);
  auto control = jobs::job_control(*state_, id);
  ASSERT_TRUE(events_.wait_for("job-progress", [&](const Json& s) { return s["jobId"] == id; }));

  control->dest_bytes[1].fetch_add(800'000);
  control->upload_bytes.fetch_add(400'000);
  tick();
  auto second = events_.wait_for("job-progress", [&](const Json& s) {
    return s["jobId"] == id && s["destinations"][1]["bytesPerSec"].get<double>() > 0;
  });
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ((*second)["destinations"][1]["bytesPerSec"].get<double>(), 2'000'000);
  EXPECT_DOUBLE_EQ((*second)["destinations"][0]["bytesPerSec"].get<double>(), 0);
  EXPECT_DOUBLE_EQ((*second)["uploadBytesPerSec"].get<double>(), 1'000'000);

  ASSERT_TRUE(jobs::pause_job(*state_, id));
  tick();
  ASSERT_TRUE(events_.wait_for("job-progress", [&](const Json& s) {
    return s["jobId"] == id && s["paused"] == true && s["status"] == "paused" && s["running"] == true;
  }));

  const std::string waiting = add_job({.source = eos});
  ASSERT_TRUE(jobs::queue_job(*state_, events_, waiting));
  ASSERT_TRUE(jobs::stop_job(*state_, events_, id));
  ASSERT_TRUE(runner_.wait_ended(id));
  EXPECT_EQ(runner_.started(waiting), 0);  // nothing dispatches before the ticker's last tick
  tick();
  auto last = events_.wait_for("job-progress", [&](const Json& s) { return s["jobId"] == id && s["running"] == false; });
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["status"], "stopped");
  EXPECT_EQ((*last)["activeSeconds"], 1.5);
  ASSERT_TRUE(runner_.wait_started(waiting));

  // The ended run's ticker is gone: only the new run's ticker sleeps, and no further summary of
  // the ended run comes.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  const auto sent = events_.named("job-progress").size();
  tick();
  ASSERT_TRUE(events_.wait_for("job-progress", [&, n = 0](const Json& s) mutable {
    return s["jobId"] == waiting && ++n >= 2;
  }));
  for (std::size_t i = sent; i < events_.named("job-progress").size(); ++i) {
    EXPECT_NE(events_.named("job-progress")[i]["jobId"], id);
  }
}

// A stopped run can end while a copy it left to finish its chunk still writes to the drive. The
// ticker goes on reporting, "stopping", until that copy lets go; its last summary says no more,
// and the queue was dispatched when the run ended, not held back by the copy.
TEST_F(JobsTest, TickerReportsAStoppedRunUntilItsLastCopyLetsGoOfTheDrive) {
  const std::string eos = card("EOS");
  const std::string id = add_job({.source = eos, .destinations = 1});
  start(id);
  auto control = jobs::job_control(*state_, id);
  jobs::copy_moves(*control);
  const std::string waiting = add_job({.source = eos});
  ASSERT_TRUE(jobs::queue_job(*state_, events_, waiting));
  ASSERT_TRUE(jobs::stop_job(*state_, events_, id));
  ASSERT_TRUE(runner_.wait_ended(id));
  tick();
  auto ended = events_.wait_for("job-progress", [&](const Json& s) { return s["jobId"] == id && s["running"] == false; });
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["status"], "stopped");
  EXPECT_EQ((*ended)["halting"], "stopping");
  ASSERT_TRUE(runner_.wait_started(waiting));

  // The queued job's ticker and this one's both sleep; the copy is still writing.
  tick(2);
  ASSERT_TRUE(events_.wait_for("job-progress", [&, n = 0](const Json& s) mutable {
    return s["jobId"] == id && s["halting"] == "stopping" && ++n >= 2;
  }));
  jobs::copy_stops(*control);
  tick(2);
  ASSERT_TRUE(events_.wait_for("job-progress", [&](const Json& s) {
    return s["jobId"] == id && s["running"] == false && s["halting"].is_null();
  }));
  // Then it is gone: only the queued job's ticker sleeps.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  const auto sent = events_.named("job-progress").size();
  tick(1);
  ASSERT_TRUE(events_.wait_for("job-progress", [&, n = 0](const Json& s) mutable { return s["jobId"] == waiting && ++n >= 3; }));
  const auto all = events_.named("job-progress");
  for (std::size_t i = sent; i < all.size(); ++i) EXPECT_NE(all[i]["jobId"], id);
}

}  // namespace
}  // namespace tarnwick::testing
