// A destination drive that goes away while a job copies to it: the copies meant for it must not
// land on the disk below its mount point (or on another drive mounted in its place), and the job
// must not end "complete".
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/files.h"
#include "db/jobs.h"
#include "jobs/jobs_fixture.h"
#include "jobs/registry.h"
#include "mounts/private_mounts.h"
#include "testing/files.h"
#include "pipeline/runner.h"
#include "pipeline/verified_copy.h"
#include "platform/credentials.h"
#include "platform/opener.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 6;
constexpr auto kRunLimit = std::chrono::seconds(60);

enum class Pulled { MountPointRemoved, MountPointLeft, AnotherDriveInItsPlace };

class DestinationDriveTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped()) return;
    AppFolders folders{dir_ / "data", dir_ / "cache", dir_ / "bin", dir_ / "bin"};
    auto state = setup_app(folders, blocking_, system_clock(),
                           {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
    ASSERT_TRUE(state) << state.error().text();
    state_ = *state;
    pipeline::RunnerOptions options;
    // Runs on the destination's task between two files: the drive goes while the job copies.
    options.copy.after_write = [this](const fs::path&, const fs::path&) {
      if (++written_ == pull_at_) pull();
    };
    pipeline::install_job_runner(*state_, options);
  }

  void TearDown() override {
    commands_->shutdown();
    blocking_->shutdown();
    state_.reset();
    MountTest::TearDown();
  }

  // What a pulled drive leaves: its filesystem detached (open files keep it alive, as the kernel
  // does for a yanked drive), and then its mount point removed, left, or holding another drive.
  void pull() {
    ::umount2(drive_->path().c_str(), MNT_DETACH);
    if (pulled_ == Pulled::MountPointRemoved) ::rmdir(drive_->path().c_str());
    if (pulled_ == Pulled::AnotherDriveInItsPlace) other_.emplace(drive_->path());
  }

  std::string start_job() {
    for (int i = 0; i < kFiles; ++i) {
      put_file(dir_ / "card" / ("DCIM/IMG_" + std::to_string(i) + ".JPG"), random_bytes(3000 + i, i));
    }
    Json request{{"source", (dir_ / "card").string()},
                 {"sourceLabel", "EOS R5"},
                 {"destinations", {drive_->path().string()}},
                 {"previewLongEdge", 512},
                 {"previewQuality", 85},
                 {"pairMode", "both"},
                 {"jobName", "Smith Wedding"}};
    auto answer = call_command(dispatcher_, state_.get(), events_, "start_job", {{"request", request}});
    EXPECT_TRUE(answer) << answer.error();
    return answer && answer->is_string() ? answer->get<std::string>() : std::string();
  }

  std::string wait_run_ended(const std::string& id) {
    const auto limit = std::chrono::steady_clock::now() + kRunLimit;
    for (;;) {
      auto control = jobs::job_control(*state_, id);
      if (control && !control->running.load()) break;
      if (std::chrono::steady_clock::now() >= limit) return "(still running)";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto job = db::load_job(*state_->store, id);
    return job ? job->status : job.error().text();
  }

  // "status error" per copy, in file order.
  std::vector<std::string> copies(const std::string& id) {
    std::vector<std::string> out;
    auto r = state_->store->with_conn([&](db::Connection& c) {
      return c.each_row("SELECT status || ' ' || COALESCE(error, '-') FROM copies WHERE job_id = ?1 ORDER BY file_id",
                        [&](const db::Statement& row) -> Result<void> {
                          out.push_back(*row.get<std::string>(0));
                          return {};
                        },
                        id);
    });
    EXPECT_TRUE(r);
    return out;
  }

  Pulled pulled_ = Pulled::MountPointRemoved;
  int pull_at_ = 0;
  std::atomic<int> written_{0};
  std::optional<TmpfsMount> drive_;
  std::optional<TmpfsMount> other_;
  EventLog events_;
  std::shared_ptr<ThreadPool> commands_ = std::make_shared<ThreadPool>("test-commands", 2);
  std::shared_ptr<ThreadPool> blocking_ = std::make_shared<ThreadPool>("test-blocking", 2);
  Dispatcher dispatcher_{app_commands(), *commands_};
  std::shared_ptr<AppState> state_;
};

TEST_F(DestinationDriveTest, CopiesForAPulledDriveFailWithTheSentenceAndLandNowhereElse) {
  struct Case {
    const char* what;
    Pulled pulled;
  };
  const Case cases[] = {
      {"mount point removed", Pulled::MountPointRemoved},
      {"mount point left on the disk below", Pulled::MountPointLeft},
      {"another drive mounted in its place", Pulled::AnotherDriveInItsPlace},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    other_.reset();
    drive_.emplace(dir_ / ("drive" + std::to_string(++n)));
    ASSERT_EQ(drive_->error(), "");
    pulled_ = c.pulled;
    written_ = 0;
    // The third file's bytes are written when the drive goes: the first is verified by then.
    pull_at_ = 3;

    const std::string id = start_job();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wait_run_ended(id), "attention");
    const std::string gone = "failed " + pipeline::destination_gone_message(drive_->path());
    const auto rows = copies(id);
    ASSERT_EQ(rows.size(), std::size_t{kFiles});
    EXPECT_EQ(rows[0], "verified -");
    // The second was being read back as the drive went: either way is right.
    EXPECT_TRUE(rows[1] == "verified -" || rows[1] == gone) << rows[1];
    for (int i = 2; i < kFiles; ++i) EXPECT_EQ(rows[i], gone) << i;

    // Nothing under the path the drive had.
    if (c.pulled == Pulled::MountPointRemoved) {
      EXPECT_FALSE(fs::exists(drive_->path()));
    } else {
      EXPECT_EQ(entries_under(drive_->path()), std::vector<std::string>{});
    }

    // A retry meets the same path on another filesystem than the job was created on, and still
    // writes nothing there.
    if (c.pulled != Pulled::MountPointRemoved) {
      auto retried = call_command(dispatcher_, state_.get(), events_, "retry_failed", {{"jobId", id}});
      ASSERT_TRUE(retried) << retried.error();
      EXPECT_EQ(wait_run_ended(id), "attention");
      const auto again = copies(id);
      for (int i = 2; i < kFiles; ++i) EXPECT_EQ(again[i], gone) << i;
      EXPECT_EQ(entries_under(drive_->path()), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
