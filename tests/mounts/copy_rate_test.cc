// What the job screen says of a drive comes from what the drive does: the page's own look at a
// running job carries the rate the ticker measured and a time left that counts what the copy in
// flight has put on the drive already; and a run that is quit keeps the time its copies took.
// The drive is a folder served through FUSE by fault_fs.py, whose writes take the time they
// would at the drive's pace. How close the rate and the time left come to the truth is
// bench/copy_rate_bench.py's to measure; these runs last a few seconds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/setup.h"
#include "jobs/snapshot.h"
#include "mounts/drive_job_fixture.h"
#include "mounts/fault_drive.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t MiB = std::size_t{1} << 20;

class CopyRateTest : public DriveJobTest {
 protected:
  void SetUp() override {
    DriveJobTest::SetUp();
    if (IsSkipped()) return;
    if (auto problem = fault_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
    drive_ = std::make_unique<FaultDrive>(dir_ / "media" / "BACKUP", dir_ / "drive-faults.json");
    ASSERT_EQ(drive_->plug(dir_ / "served-drive"), "");
  }

  void TearDown() override {
    DriveJobTest::TearDown();
    drive_.reset();
  }

  // The drive writes `pace` bytes a second; its reads keep their own pace.
  void drive_writes_at(double pace) { drive_->set_faults(fmt::format(R"({{"write_bytes_per_sec": {}}})", pace)); }

  // Files on the card, in the order the job copies them, of these sizes.
  void put_card(const std::vector<std::size_t>& sizes) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      put_file(dir_ / "card" / fmt::format("DCIM/IMG_{:04}.JPG", i + 1),
               random_bytes(sizes[i], static_cast<std::uint32_t>(i + 1)));
    }
  }

  std::unique_ptr<FaultDrive> drive_;
};

// A large file half written: the page's look at the job shows the drive's rate (not 0) and a
// time left for less work than the bytes the store still counts as left, the half on the drive
// taken off; once the run is over, no rate and no time.
TEST_F(CopyRateTest, ThePagesLookAtARunningJobHasTheRateAndTakesOffWhatIsOnTheDrive) {
  drive_writes_at(6 * MiB);
  put_card({MiB, 12 * MiB});
  // The large file's copy waits, 8 MiB of it written, while the test looks at the job.
  std::promise<void> halfway;
  std::promise<void> looked;
  auto go_on = looked.get_future().share();
  bool held = false;
  // Only the large file reaches 8 MiB; the copy reads its card file through a handle's path.
  after_chunk_ = [&](const fs::path&, std::uint64_t read) {
    if (held || read < 8 * MiB) return;
    held = true;
    halfway.set_value();
    go_on.wait_for(30s);
  };
  const std::string id = start_job({drive_->path()}, "");
  ASSERT_FALSE(id.empty());
  auto at_half = halfway.get_future();
  ASSERT_EQ(at_half.wait_for(30s), std::future_status::ready) << "the large file's copy did not get halfway";
  // Its run began more than a second ago: the ticker, reading every 400 ms, has a rate.
  auto snapshot = call("get_snapshot", {{"jobId", id}});
  looked.set_value();
  ASSERT_TRUE(snapshot) << snapshot.error();
  const Json& d = (*snapshot)["destinations"][0];
  const double rate = d["bytesPerSec"].get<double>();
  EXPECT_GT(rate, 0.0) << d.dump();
  ASSERT_TRUE(d["secondsLeft"].is_number()) << d.dump();
  const auto bytes_left = d["bytesLeft"].get<double>();
  EXPECT_GE(bytes_left, 12.0 * MiB) << d.dump();
  // Writing is most of what a copy costs on this drive: of the 8 MiB written, well over half
  // is taken off the work left.
  EXPECT_LT(d["secondsLeft"].get<double>() * rate, bytes_left - 4.0 * MiB) << d.dump();

  EXPECT_EQ(wait_run_ended(id), "complete");
  auto after = call("get_snapshot", {{"jobId", id}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["destinations"][0]["bytesPerSec"], 0.0);
  EXPECT_EQ((*after)["destinations"][0]["secondsLeft"], nullptr);
}

// A drive that reads back at a pace of its own, slower than the card but beside its writing (it
// writes 8 MiB/s and reads back 12 MiB/s): the writer keeps one copy ahead of the verifier, so a
// large video's read-back is time the next writes mostly wait, and the time left counts it, and
// the read-back of the last copies, to come. From 5 s in, every time left the page's look at the
// job shows is within 40% of what the copies really took from then on.
TEST_F(CopyRateTest, TheTimeLeftCountsTheReadBackStillToComeOnADriveThatReadsBackSlowly) {
  drive_->set_faults(fmt::format(R"({{"write_bytes_per_sec": {}, "read_bytes_per_sec": {}}})", 8 * MiB, 12 * MiB));
  put_card({8 * MiB, 8 * MiB, 8 * MiB, 8 * MiB, 48 * MiB, 8 * MiB, 8 * MiB});
  const std::string id = start_job({drive_->path()}, "");
  ASSERT_FALSE(id.empty());
  const SteadyClock::time_point started = SteadyClock::now();
  const auto since_start = [&] { return std::chrono::duration<double>(SteadyClock::now() - started).count(); };
  std::vector<std::pair<double, Json>> looks;  // when, and the drive's row then
  double before_end = 0;
  double end = 0;
  for (;;) {
    auto snapshot = call("get_snapshot", {{"jobId", id}});
    ASSERT_TRUE(snapshot) << snapshot.error();
    const double at = since_start();
    const Json& d = (*snapshot)["destinations"][0];
    if (d["verified"].get<int>() + d["failed"].get<int>() >= d["total"].get<int>()) {
      end = (before_end + at) / 2;  // the copies ended between the last two looks
      break;
    }
    before_end = at;
    looks.emplace_back(at, d);
    ASSERT_LT(at, 120.0) << "the copies did not end";
    std::this_thread::sleep_for(200ms);
  }
  std::string off;
  int judged = 0;
  for (const auto& [at, d] : looks) {
    if (at < 5.0 || end - at < 2.0) continue;
    ++judged;
    const double truth = end - at;
    if (!d["secondsLeft"].is_number() || std::abs(d["secondsLeft"].get<double>() / truth - 1) > 0.4) {
      off += fmt::format("at {:.1f} s, {:.1f} s left in truth: {}\n", at, truth, d.dump());
    }
  }
  EXPECT_GE(judged, 30) << "copied in " << end << " s";
  EXPECT_EQ(off, "") << "copied in " << end << " s";
}

// The speed the new-job screen shows for a drive, and goes by for its estimate, is the pace a job's
// verified copies keep there: on a drive that writes 24 MiB/s and reads back 12 MiB/s, within 25%
// of the pace a job then keeps copying a card onto it, and no test file left behind.
TEST_F(CopyRateTest, TheDrivesSpeedIsThePaceAJobsCopiesKeepThere) {
  drive_->set_faults(fmt::format(R"({{"write_bytes_per_sec": {}, "read_bytes_per_sec": {}}})", 24 * MiB, 12 * MiB));
  auto speed = call("drive_speed", {{"path", drive_->path().string()}});
  ASSERT_TRUE(speed) << speed.error();
  EXPECT_TRUE(std::filesystem::is_empty(drive_->path()));

  put_card({16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB});
  const SteadyClock::time_point started = SteadyClock::now();
  const std::string id = start_job({drive_->path()}, "");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_verified(id, 4)) << ::testing::PrintToString(copies(id));
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  const double kept = 64.0 * MiB / seconds / 1e6;
  EXPECT_NEAR(speed->get<double>() / kept, 1.0, 0.25) << "drive_speed " << speed->get<double>() << " MB/s, the job's copies "
                                                       << kept << " MB/s";
}

// A run quit in the middle of its copies leaves the time they took with the job: after the next
// start and a resume, the job's copy time counts both runs.
TEST_F(CopyRateTest, ARunThatIsQuitKeepsItsCopyTime) {
  drive_writes_at(4 * MiB);
  put_card({2 * MiB, 2 * MiB, 2 * MiB, 2 * MiB});
  const SteadyClock::time_point started = SteadyClock::now();
  const std::string id = start_job({drive_->path()}, "");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_verified(id, 2));
  // Quit: the application's state goes, its job threads stopped and joined, its store closed.
  state_.reset();
  const double first_run = std::chrono::duration<double>(SteadyClock::now() - started).count();

  // The next start: the job was left "running" and is stopped; resumed, it copies the rest.
  AppFolders folders{dir_ / "data", dir_ / "cache", dir_ / "bin", dir_ / "bin"};
  auto state = setup_app(folders, blocking_, system_clock(),
                         {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
  ASSERT_TRUE(state) << state.error().text();
  state_ = *state;
  pipeline::RunnerOptions options;
  pipeline::install_job_runner(*state_, options);
  auto quit = jobs::build_job_summary(*state_->store, id, nullptr, {});
  ASSERT_TRUE(quit) << quit.error().text();
  EXPECT_EQ((*quit)["status"], "stopped");
  // Two 2 MiB copies at 4 MiB a second took a second at the least.
  const double quit_copy = (*quit)["copySeconds"].get<double>();
  EXPECT_GE(quit_copy, 0.9) << quit->dump();
  EXPECT_LE(quit_copy, first_run) << quit->dump();

  const SteadyClock::time_point resumed = SteadyClock::now();
  auto answer = call_command(dispatcher_, state_.get(), events_, "resume_job", {{"jobId", id}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(wait_run_ended(id), "complete");
  const double second_run = std::chrono::duration<double>(SteadyClock::now() - resumed).count();
  auto done = jobs::build_job_summary(*state_->store, id, nullptr, {});
  ASSERT_TRUE(done) << done.error().text();
  // The second run copied the other two, a second's writing at the least, on top of the first.
  const double copy = (*done)["copySeconds"].get<double>();
  EXPECT_GE(copy, quit_copy + 0.9) << done->dump();
  EXPECT_LE(copy, quit_copy + second_run) << done->dump();
  EXPECT_EQ((*done)["copiedBytes"], 8 * MiB);
}

}  // namespace
}  // namespace tarnwick::testing
