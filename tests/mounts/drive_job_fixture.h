// Jobs copied by the real pipeline onto drives a test mounts, unmounts and mounts again in the
// test program's private mount namespace: the application state over temporary folders, the job
// runner with a hook between two files, and reads of the job and its copies.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/files.h"
#include "db/jobs.h"
#include "jobs/jobs_fixture.h"
#include "jobs/registry.h"
#include "jobs/snapshot.h"
#include "mounts/private_mounts.h"
#include "pipeline/runner.h"
#include "platform/credentials.h"
#include "platform/opener.h"
#include "testing/files.h"

namespace tarnwick::testing {

class DriveJobTest : public MountTest {
 protected:
  static constexpr auto kRunLimit = std::chrono::seconds(60);

  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped()) return;
    before_setup();
    if (HasFatalFailure()) return;
    AppFolders folders{dir_ / "data", dir_ / "cache", dir_ / "bin", dir_ / "bin"};
    auto state = setup_app(folders, blocking_, app_clock(),
                           {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
    ASSERT_TRUE(state) << state.error().text();
    state_ = *state;
    pipeline::RunnerOptions options;
    // Runs on a destination's writer once a file is written under its temporary name, with the
    // count of files written so far (that one included).
    // A pause gives up the copy in hand at once: the job then holds nothing of the drive or the
    // card open, and they can be pulled and swapped while it waits.
    options.copy.pause_hold = std::chrono::milliseconds(0);
    options.copy.after_write = [this](const std::filesystem::path&, const std::filesystem::path&) {
      const int written = ++written_;
      if (after_write_) after_write_(written);
    };
    // Runs on a destination's writer after each chunk read from the card, with the path the copy
    // reads the card's file through and the bytes read so far.
    options.copy.after_chunk = [this](const std::filesystem::path& source, std::uint64_t read) {
      if (after_chunk_) after_chunk_(source, read);
    };
    pipeline::install_job_runner(*state_, options);
  }

  void TearDown() override {
    commands_->shutdown();
    blocking_->shutdown();
    state_.reset();
    MountTest::TearDown();
  }

  // Runs before the application is set up over the test's folders (a test that mounts one of
  // them does it here).
  virtual void before_setup() {}
  // The clock the application runs on: the machine's, or a test's that it moves by hand.
  virtual const Clock& app_clock() { return system_clock(); }

  // `count` JPEG files of a few kilobytes on the card, DCIM/IMG_<i>.JPG.
  void put_card_files(int count) {
    for (int i = 0; i < count; ++i) {
      put_file(dir_ / "card" / ("DCIM/IMG_" + std::to_string(i) + ".JPG"), random_bytes(3000 + i, i));
    }
  }

  // Starts a job from the card to `destinations`; its id, or empty (with a failure) when refused.
  // Without a job name the files land straight in the destinations' roots.
  std::string start_job(const std::vector<std::filesystem::path>& destinations,
                        const std::string& job_name = "Smith Wedding") {
    Json paths = Json::array();
    for (const auto& d : destinations) paths.push_back(d.string());
    Json request{{"source", (dir_ / "card").string()},
                 {"sourceLabel", "EOS R5"},
                 {"destinations", paths},
                 {"previewLongEdge", 512},
                 {"previewQuality", 85},
                 {"pairMode", "both"}};
    if (!job_name.empty()) request["jobName"] = job_name;
    auto answer = call_command(dispatcher_, state_.get(), events_, "start_job", {{"request", request}});
    EXPECT_TRUE(answer) << answer.error();
    return answer && answer->is_string() ? answer->get<std::string>() : std::string();
  }

  // Waits for the job's run to end; its stored status then.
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

  // Waits until the job is paused and holds nothing open at `roots`: its copies in hand given up,
  // their temporary files gone. False after the run limit.
  bool wait_let_go(const std::string& id, const std::vector<std::filesystem::path>& roots) {
    const auto limit = std::chrono::steady_clock::now() + kRunLimit;
    for (;;) {
      auto job = db::load_job(*state_->store, id);
      auto control = jobs::job_control(*state_, id);
      bool let_go = job && job->status == "paused" && control && control->copies_moving.load() == 0;
      for (const auto& root : roots) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             let_go && !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
          if (pipeline::is_temporary_name(it->path().filename().string())) let_go = false;
        }
      }
      if (let_go) return true;
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Pauses the job once `count` of its copies are verified. Called from a copy's hook, it lets
  // the copies before that one settle first, so that the pause gives up the copy in hand only.
  void pause_once_verified(const std::string& id, std::size_t count) {
    EXPECT_TRUE(wait_verified(id, count)) << ::testing::PrintToString(copies(id));
    auto paused = jobs::pause_job(*state_, id);
    EXPECT_TRUE(paused) << paused.error().text();
  }

  // Waits until `count` copies of the job are verified; false after the run limit.
  bool wait_verified(const std::string& id, std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + kRunLimit;
    for (;;) {
      const auto rows = copies(id);
      if (static_cast<std::size_t>(std::count(rows.begin(), rows.end(), "verified -")) >= count) return true;
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // "status error" per copy, in file order (and destination order within a file).
  std::vector<std::string> copies(const std::string& id) {
    std::vector<std::string> out;
    auto r = state_->store->with_conn([&](db::Connection& c) {
      return c.each_row(
          "SELECT status || ' ' || COALESCE(error, '-') FROM copies WHERE job_id = ?1 ORDER BY file_id, dest_idx",
          [&](const db::Statement& row) -> Result<void> {
            out.push_back(*row.get<std::string>(0));
            return {};
          },
          id);
    });
    EXPECT_TRUE(r);
    return out;
  }

  // The job's attention list, "stage reason" per item, as the job's summary gives it.
  std::vector<std::string> attention(const std::string& id) {
    auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
    EXPECT_TRUE(summary) << (summary ? "" : summary.error().text());
    std::vector<std::string> out;
    if (!summary) return out;
    for (const auto& item : (*summary)["attention"]) {
      out.push_back(item["stage"].get<std::string>() + " " + item["reason"].get<std::string>());
    }
    EXPECT_EQ((*summary)["attentionTotal"].get<std::size_t>(), out.size());
    return out;
  }

  IpcAnswer command(const std::string& name, const std::string& id) { return call(name, {{"jobId", id}}); }

  IpcAnswer call(const std::string& name, const Json& args) {
    return call_command(dispatcher_, state_.get(), events_, name, args);
  }

  std::atomic<int> written_{0};
  std::function<void(int written)> after_write_;
  std::function<void(const std::filesystem::path& source, std::uint64_t read)> after_chunk_;
  EventLog events_;
  std::shared_ptr<ThreadPool> commands_ = std::make_shared<ThreadPool>("test-commands", 2);
  std::shared_ptr<ThreadPool> blocking_ = std::make_shared<ThreadPool>("test-blocking", 2);
  Dispatcher dispatcher_{app_commands(), *commands_};
  std::shared_ptr<AppState> state_;
};

}  // namespace tarnwick::testing
