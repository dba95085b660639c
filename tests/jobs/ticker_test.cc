#include "jobs/ticker.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "db/job_state.h"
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
      // at least the window old (the one at 8000 ms, then the one at 22000 ms).
      {22000ms, {20'000'000, 0}, {(20'000'000 - 8'000'000) / 14.0, 0}},
      {24000ms, {24'000'000, 0}, {(24'000'000 - 8'000'000) / 16.0, 0}},
      {32000ms, {24'000'000, 0}, {(24'000'000 - 20'000'000) / 10.0, 0}},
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

// A place counts only the intervals it worked at both ends: the seconds of a pause, or of a drive
// waiting for Retry, and what its counter did meanwhile (a copy given up takes its bytes back),
// are in no rate, and after them it goes on from the seconds of work before.
TEST(TransferRates, SecondsAPlaceStandsStillCountInNoRate) {
  const Clock::SteadyTime t0{};
  struct Step {
    Clock::Duration at;
    std::vector<std::uint64_t> reading;
    std::vector<bool> active;
    std::vector<double> rates;
  };
  const Step steps[] = {
      {0s, {0, 0}, {true, true}, {}},
      {1s, {1'000'000, 1'000'000}, {true, true}, {1'000'000, 1'000'000}},
      {2s, {1'500'000, 2'000'000}, {false, true}, {1'000'000, 1'000'000}},  // the first paused
      {12s, {500'000, 12'000'000}, {false, true}, {1'000'000, 1'000'000}},  // its copy given up
      {13s, {1'500'000, 13'000'000}, {true, true}, {1'000'000, 1'000'000}},  // resumed in between
      {14s, {2'500'000, 14'000'000}, {true, true}, {1'000'000, 1'000'000}},
      {16s, {4'500'000, 16'000'000}, {true, true}, {1'000'000, 1'000'000}},
  };
  jobs::TransferRates rates(t0);
  for (const auto& step : steps) {
    rates.add(step.reading, t0 + step.at, step.active);
    ASSERT_EQ(rates.rates().size(), step.rates.size()) << step.at.count();
    for (std::size_t i = 0; i < step.rates.size(); ++i) {
      EXPECT_NEAR(rates.rates()[i], step.rates[i], 1e-3) << step.at.count() << " #" << i;
    }
  }
  // The first worked 4 s of the 16 and counted 4 MB in them; the second all 16 s, its rate over
  // the 14 s since the newest reading that is at least the window old.
  EXPECT_DOUBLE_EQ(rates.total(0).seconds, 4.0);
  EXPECT_EQ(rates.total(0).counted, 4'000'000u);
  EXPECT_DOUBLE_EQ(rates.window(1).seconds, 14.0);
  EXPECT_EQ(rates.window(1).counted, 14'000'000u);
}

TEST(TransferRates, TheCountersAreEachDestinationsWrittenAndReadBackThenTheUploads) {
  jobs::JobControl control(2, "/card", std::nullopt);
  control.dest_bytes[0].store(8'000'000);
  control.dest_bytes[1].store(8'000'000);
  control.read_back_bytes[1].store(4'000'000);
  control.upload_bytes.store(300);
  EXPECT_EQ(jobs::read_byte_counters(control),
            (std::vector<std::uint64_t>{8'000'000, 0, 8'000'000, 4'000'000, 300}));
}

// One copy of `bytes` to the destination, written in `write` and read back in `read`, and its end
// stored.
void copy_through(jobs::JobControl& control, std::size_t idx, std::uint64_t bytes, Clock::Duration write,
                  Clock::Duration read) {
  jobs::flow_write_begins(control, idx);
  control.dest_bytes[idx].fetch_add(bytes);
  jobs::flow_write_ends(control, idx, true, write);
  jobs::flow_read_begins(control, idx);
  control.read_back_bytes[idx].fetch_add(bytes);
  jobs::flow_read_ends(control, idx, read);
  jobs::flow_recorded(control, idx);
}

// A drive that writes ten times slower than it reads: its copies get done at nearly the pace of
// its writing, whether a read-back has just landed or not. Before any read-back is timed the
// written bytes alone count.
TEST(TransferRates, ADestinationsRateWeighsItsWritingAndReadingBackByWhatEachCostsThere) {
  jobs::JobControl control(2, "/card", std::nullopt);
  EXPECT_DOUBLE_EQ(jobs::read_flow(control, 0).write_share, 1.0);
  copy_through(control, 0, 10'000'000, 10s, 1s);
  EXPECT_NEAR(jobs::read_flow(control, 0).write_share, 10.0 / 11.0, 1e-9);
  // Written 3.8 MB/s and read back 0 (a large file under way), then 3.8 and 3.8 × 5.
  const auto rates = jobs::destination_rates(control, {3'800'000, 0, 2'000'000, 2'000'000, 500});
  ASSERT_EQ(rates.size(), 3u);
  EXPECT_NEAR(rates[0], 3'800'000 * 10.0 / 11.0, 1e-3);
  EXPECT_DOUBLE_EQ(rates[1], 2'000'000);
  EXPECT_DOUBLE_EQ(rates[2], 500);
  const auto landed = jobs::destination_rates(control, {3'800'000, 19'000'000, 0, 0, 0});
  EXPECT_NEAR(landed[0], 3'800'000 * 10.0 / 11.0 + 19'000'000 / 11.0, 1e-3);
  // Reads that cost as much as the writes weigh the same.
  copy_through(control, 1, 1'000'000, 2s, 2s);
  EXPECT_DOUBLE_EQ(jobs::read_flow(control, 1).write_share, 0.5);
  // A clock that does not move (a test's) gives the two halves alike too.
  jobs::JobControl still(1, "/card", std::nullopt);
  copy_through(still, 0, 1'000'000, 0s, 0s);
  EXPECT_DOUBLE_EQ(jobs::read_flow(still, 0).write_share, 0.5);
  EXPECT_TRUE(jobs::destination_rates(control, {}).empty());
}

// The bytes of the copies in flight: the one being written, the one written that waits, and the
// one read back until its end is stored; an abandoned write takes its bytes back.
TEST(TransferRates, TheFlowCountsTheCopiesWhoseEndIsNotStored) {
  jobs::JobControl control(1, "/card", std::nullopt);
  jobs::flow_write_begins(control, 0);
  control.dest_bytes[0].fetch_add(3'000'000);
  EXPECT_EQ(jobs::read_flow(control, 0).in_flight_written, 3'000'000u);
  jobs::flow_write_ends(control, 0, true, 1s);
  jobs::flow_write_begins(control, 0);
  control.dest_bytes[0].fetch_add(1'000'000);
  auto flow = jobs::read_flow(control, 0);
  EXPECT_EQ(flow.in_flight_written, 4'000'000u);
  EXPECT_EQ(flow.in_flight_read_back, 0u);
  jobs::flow_read_begins(control, 0);
  control.read_back_bytes[0].fetch_add(2'000'000);
  flow = jobs::read_flow(control, 0);
  EXPECT_EQ(flow.in_flight_written, 4'000'000u);
  EXPECT_EQ(flow.in_flight_read_back, 2'000'000u);
  control.dest_bytes[0].fetch_sub(1'000'000);  // the write in hand abandoned
  jobs::flow_write_ends(control, 0, false, 1s);
  control.read_back_bytes[0].fetch_add(1'000'000);
  jobs::flow_read_ends(control, 0, 1s);
  flow = jobs::read_flow(control, 0);
  EXPECT_EQ(flow.in_flight_written, 3'000'000u);
  EXPECT_EQ(flow.in_flight_read_back, 3'000'000u);
  jobs::flow_recorded(control, 0);
  flow = jobs::read_flow(control, 0);
  EXPECT_EQ(flow.in_flight_written, 0u);
  EXPECT_EQ(flow.in_flight_read_back, 0u);
  jobs::flow_write_begins(control, 0);
  control.dest_bytes[0].fetch_add(1'000'000);
  jobs::flow_ends(control, 0);
  EXPECT_EQ(jobs::read_flow(control, 0).in_flight_written, 0u);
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
  // The page's own look at the job shows the same rates as the ticker's last word.
  auto asked = call("get_snapshot", {{"jobId", id}});
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_DOUBLE_EQ((*asked)["destinations"][1]["bytesPerSec"].get<double>(), 2'000'000);
  EXPECT_DOUBLE_EQ((*asked)["uploadBytesPerSec"].get<double>(), 1'000'000);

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
  // The run is over: nothing moves on its drives any more.
  auto after = call("get_snapshot", {{"jobId", id}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_DOUBLE_EQ((*after)["destinations"][1]["bytesPerSec"].get<double>(), 0);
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

// The run's time is in the job's row at every tick, so a run that is killed loses one tick of it
// at most; its end adds only what the ticks had not stored.
TEST_F(JobsTest, ARunsTimeIsStoredAtEveryTickAndItsEndAddsTheRest) {
  const std::string id = add_job({.source = card("EOS")});
  sql("UPDATE jobs SET active_ms = 5000, copy_ms = 4000 WHERE id = '" + id + "'");  // an earlier run's
  start(id);
  auto control = jobs::job_control(*state_, id);
  ASSERT_TRUE(control);
  jobs::note_run_start(*control, clock_.steady_now());
  control->copy_tasks.fetch_add(1);
  const auto stored = [&] {
    auto state = db::read_job_state(*state_->store, id);
    EXPECT_TRUE(state) << state.error().text();
    return state ? std::pair{state->active_ms, state->copy_ms} : std::pair<std::int64_t, std::int64_t>{};
  };
  tick();
  auto copying = events_.wait_for("job-progress", [&](const Json& s) { return s["activeSeconds"] == 5.4; });
  ASSERT_TRUE(copying);
  EXPECT_EQ((*copying)["copySeconds"], nullptr);  // not known while the copies work
  EXPECT_EQ(stored(), (std::pair<std::int64_t, std::int64_t>{5400, 4400}));

  control->copy_end_ms.store(600);
  control->copy_tasks.fetch_sub(1);
  tick();
  auto copied = events_.wait_for("job-progress", [&](const Json& s) { return s["activeSeconds"] == 5.8; });
  ASSERT_TRUE(copied);
  EXPECT_EQ((*copied)["copySeconds"], 4.6);
  EXPECT_EQ(stored(), (std::pair<std::int64_t, std::int64_t>{5800, 4600}));

  // The hand runner's run lasted 1.5 s in all.
  finish(id, "complete");
  EXPECT_EQ(stored(), (std::pair<std::int64_t, std::int64_t>{6500, 4600}));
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
  // Both asleep again before the copy lets go: a ticker still between its report and its sleep
  // would see the copy gone at once and end without the tick below, which then waited for two
  // sleepers in vain (seen on a busy machine).
  ASSERT_TRUE(clock_.wait_for_waiters(2));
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
