// What a drive's row says while it stands still, and right after it moves again, on the test's
// clock: the real runner copies a card onto drives whose writes take the time they would at a
// drive's pace on that clock, and the ticker reads the run every 400 ms of it, as the page reads
// the job. A paused drive and one that waits for Retry show no rate and no time left; once they
// move again, the time left is the drive's at once, not a mix of its pace and the seconds it
// stood still. How close the figures come over real time is bench/copy_rate_bench.py's to say.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mounts/drive_job_fixture.h"
#include "mounts/fault_drive.h"
#include "testing/numbers.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The time a drive writing `pace` bytes a second takes for what the copies write, on the test's
// clock. After each chunk a copy writes (on its own thread) the clock moves on by that chunk's
// time, a slice at a time, each slice once the job's ticker sleeps again: the ticker reads the run
// every 400 ms of the drive's time, whatever the machine's own pace. Chunks take turns, one after
// the other; reading back takes this drive no time, so no slice passes while a read-back of the
// run followed is in hand. Time with nothing written (a pause, a drive waiting for Retry) passes
// through idle().
class PacedDrive {
 public:
  PacedDrive(FakeClock& clock, double pace) : clock_(clock), pace_(pace), start_(clock.steady_now()) {}

  void follow(std::shared_ptr<jobs::JobControl> run) {
    std::lock_guard lock(mutex_);
    run_ = std::move(run);
  }

  // A copy wrote up to `read` bytes of its file (the copy hook's count); the first count of a
  // file is at most the last one of the file before on the same thread.
  void wrote(std::uint64_t read) {
    thread_local std::uint64_t last = 0;
    const std::uint64_t bytes = read > last ? read - last : read;
    last = read;
    std::lock_guard lock(mutex_);
    pass(std::chrono::duration<double>(static_cast<double>(bytes) / pace_));
    worked_until_ = seconds();
  }

  void idle(Clock::Duration d) {
    std::lock_guard lock(mutex_);
    pass(d);
  }

  // Seconds since the drive began: now, and at the end of its last write.
  double seconds() const { return std::chrono::duration<double>(clock_.steady_now() - start_).count(); }
  double worked_until() {
    std::lock_guard lock(mutex_);
    return worked_until_;
  }

 private:
  // A copy of the run is being read back: its read-back counter has not reached its bytes yet.
  bool reading_back() const {
    if (!run_) return false;
    std::lock_guard lock(run_->flow_mutex);
    for (std::size_t i = 0; i < run_->flows.size(); ++i) {
      const auto& reading = run_->flows[i].reading;
      if (reading && run_->read_back_bytes[i].load() < reading->from + reading->bytes) return true;
    }
    return false;
  }

  void pass(std::chrono::duration<double> d) {
    auto left = std::chrono::duration_cast<Clock::Duration>(d);
    while (left > Clock::Duration::zero()) {
      const Clock::Duration step = std::min<Clock::Duration>(left, 100ms);
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (reading_back() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
      // The ticker is the one timed wait here; it sleeps again once it has reported.
      (void)clock_.wait_for_timed_waiters(1, 2s);
      clock_.advance(step);
      left -= step;
    }
  }

  FakeClock& clock_;
  const double pace_;
  const Clock::SteadyTime start_;
  std::mutex mutex_;
  double worked_until_ = 0;
  std::shared_ptr<jobs::JobControl> run_;
};

class PacedCopyTest : public DriveJobTest {
 protected:
  const Clock& app_clock() override { return clock_; }

  void SetUp() override {
    DriveJobTest::SetUp();
    if (IsSkipped()) return;
    after_chunk_ = [this](const fs::path&, std::uint64_t read) {
      if (drive_) drive_->wrote(read);
    };
  }

  void TearDown() override {
    after_chunk_ = nullptr;
    DriveJobTest::TearDown();
  }

  void put_card(int files, std::size_t size) {
    for (int i = 0; i < files; ++i) {
      put_file(dir_ / "card" / fmt::format("DCIM/IMG_{:04}.CR3", i + 1), random_bytes(size, static_cast<std::uint32_t>(i + 1)));
    }
  }

  // Real time passes until `done` holds, at most the run limit.
  static bool until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kRunLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // The job's progress reports, each with the run's time on the test's clock when it was made.
  struct Report {
    double at;
    Json destinations;
  };
  std::vector<Report> reports(const std::string& id) {
    std::vector<Report> out;
    for (const Json& s : events_.named("job-progress")) {
      if (s["jobId"] == id && s["running"] == true) out.push_back({s["activeSeconds"].get<double>(), s["destinations"]});
    }
    return out;
  }

  // The drive's row stands still at this report: no rate, no time left, not moving.
  static std::string still(const Report& r, std::size_t idx) {
    const Json& d = r.destinations[idx];
    if (d["bytesPerSec"] == 0.0 && d["secondsLeft"].is_null() && d.value("moving", true) == false) return {};
    return fmt::format("at {:.1f} s: {}\n", r.at, d.dump());
  }

  // The time left the row shows at this report is within 40% of what the copies still took.
  static std::string true_to(const Report& r, std::size_t idx, double end) {
    const Json& left = r.destinations[idx]["secondsLeft"];
    const double truth = end - r.at;
    if (left.is_number() && std::abs(left.get<double>() / truth - 1) <= 0.4) return {};
    return fmt::format("at {:.1f} s, {:.1f} s left in truth: {}\n", r.at, truth, r.destinations[idx].dump());
  }

  FakeClock clock_;
  std::unique_ptr<PacedDrive> drive_;
};

// A pause of 20 s after 10 s of copying: while it lasts the row shows no rate and no time left;
// from the first second after the resume its time left is within 40% of the truth and its rate
// within 40% of the rate before the pause, the paused seconds no part of either.
TEST_F(PacedCopyTest, APausedDriveShowsNoRateAndItsTimeLeftHoldsFromTheResumeOn) {
  drive_ = std::make_unique<PacedDrive>(clock_, 8.0 * kMiB);
  put_card(24, 8 * kMiB);
  fs::create_directories(dir_ / "backup");
  const std::string id = start_job({dir_ / "backup"}, "");
  ASSERT_FALSE(id.empty());
  drive_->follow(jobs::job_control(*state_, id));
  ASSERT_TRUE(until([&] { return drive_->worked_until() >= 10.0; }));
  ASSERT_TRUE(command("pause_job", id));
  const double paused_at = drive_->seconds();
  drive_->idle(20s);
  const double resumed_at = drive_->seconds();
  ASSERT_TRUE(command("resume_job", id));
  ASSERT_TRUE(wait_verified(id, 24)) << ::testing::PrintToString(copies(id));
  const double end = drive_->worked_until();

  std::string moved_while_paused;
  std::string off_after_resume;
  std::string rate_after_resume;
  int paused_reports = 0;
  int resumed_reports = 0;
  double rate_before_pause = 0;
  for (const Report& r : reports(id)) {
    const double rate = r.destinations[0]["bytesPerSec"].get<double>();
    if (r.at < paused_at - 0.5 && rate > 0) rate_before_pause = rate;
    if (r.at > paused_at + 0.4 && r.at < resumed_at) {
      ++paused_reports;
      moved_while_paused += still(r, 0);
    } else if (r.at >= resumed_at + 1.0 && end - r.at >= 2.0) {
      ++resumed_reports;
      off_after_resume += true_to(r, 0, end);
      // The rate shown is the drive's pace from the first second on, not the paced seconds
      // spread over the paused ones.
      if (std::abs(rate / rate_before_pause - 1) > 0.4) {
        rate_after_resume += fmt::format("at {:.1f} s: {:.0f} B/s against {:.0f} before the pause\n", r.at, rate,
                                         rate_before_pause);
      }
    }
  }
  EXPECT_GE(paused_reports, 40);
  EXPECT_GE(resumed_reports, 20);
  EXPECT_GT(rate_before_pause, 0);
  EXPECT_EQ(moved_while_paused, "");
  EXPECT_EQ(off_after_resume, "");
  EXPECT_EQ(rate_after_resume, "");
}

// A drive that fills up waits for Retry while the other drive copies on: its row shows no rate
// and no time left all that while; once Retry has it copying again, its time left is within 40%
// of the truth from the first second on, the seconds it waited no part of its rate. The other
// drive holds its first write back (stalled) until the full one waits.
TEST_F(PacedCopyTest, AFullDriveShowsNoRateWhileItWaitsForRetryNorCountsThoseSecondsAfter) {
  if (auto problem = fault_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
  FaultDrive other(dir_ / "media" / "OTHER", dir_ / "other-faults.json");
  FaultDrive small(dir_ / "media" / "SMALL", dir_ / "small-faults.json");
  ASSERT_EQ(other.plug(dir_ / "served-other"), "");
  ASSERT_EQ(small.plug(dir_ / "served-small"), "");
  other.set_faults(R"({"stall_write": true})");
  drive_ = std::make_unique<PacedDrive>(clock_, 4.0 * kMiB);
  put_card(24, 4 * kMiB);
  const std::string id = start_job({other.path(), small.path()}, "");
  ASSERT_FALSE(id.empty());
  drive_->follow(jobs::job_control(*state_, id));
  ASSERT_TRUE(wait_verified(id, 6));
  small.set_faults(R"({"full": true})");
  const auto waits = [&] {
    auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
    return summary && (*summary)["destinations"][1]["problem"].is_string();
  };
  ASSERT_TRUE(until(waits)) << ::testing::PrintToString(copies(id));
  drive_->idle(12s);
  small.set_faults("{}");
  ASSERT_TRUE(command("retry_failed", id));
  other.set_faults("{}");
  ASSERT_TRUE(wait_verified(id, 48)) << ::testing::PrintToString(copies(id));
  const double end = drive_->worked_until();

  std::string moved_while_waiting;
  std::string off_after_retry;
  int waiting_reports = 0;
  int retried_reports = 0;
  std::optional<double> back_at;  // when the full drive's copies went on
  bool waited = false;
  for (const Report& r : reports(id)) {
    const Json& small_row = r.destinations[1];
    if (small_row["problem"].is_string()) {
      waited = true;
      ++waiting_reports;
      moved_while_waiting += still(r, 1);
    } else if (waited && !back_at) {
      back_at = r.at;  // the retry's pass took the drive up again
    }
    if (back_at && r.at >= *back_at + 1.0 && end - r.at >= 2.0) {
      ++retried_reports;
      off_after_retry += true_to(r, 1, end);
    }
  }
  EXPECT_GE(waiting_reports, 60);
  EXPECT_GE(retried_reports, 15);
  EXPECT_EQ(moved_while_waiting, "");
  EXPECT_EQ(off_after_retry, "");
}

}  // namespace
}  // namespace tarnwick::testing
