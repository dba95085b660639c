// A real application state over temporary folders with a fake clock, a copy runner the test
// drives by hand, a gallery account the test sets, and a log of the events sent to the window.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "db/jobs.h"
#include "jobs/registry.h"
#include "jobs/ticker.h"
#include "testing/settles.h"
#include "testing/temp_dir.h"
#include "util/clock.h"

namespace tarnwick::testing {

// The events sent to the window, with a wait for one that has not come yet.
class EventLog : public platform::AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
    }
    changed_.notify_all();
  }

  std::vector<Json> named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

  // The first event of that name whose payload satisfies `ok`, waiting for it if need be.
  std::optional<Json> wait_for(std::string_view name, const std::function<bool(const Json&)>& ok) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, kHang, [&] {
      for (const auto& [event, payload] : events_) {
        if (event == name && ok(payload)) {
          found = payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A stand-in for the copy engine: each run waits until the test ends it with finish(), or until
// it is stopped (then it ends "stopped"), and ends like the real runner, through end_run.
class HandRunner {
 public:
  void run(AppState& state, const jobs::JobRun& run, std::stop_token stop) {
    {
      std::lock_guard lock(mutex_);
      started_.push_back(run.job_id);
      controls_[run.job_id] = run.control;
    }
    changed_.notify_all();
    std::string status = "stopped";
    for (;;) {
      const auto seen = run.control->wake.generation();
      {
        std::lock_guard lock(mutex_);
        if (auto it = finish_.find(run.job_id); it != finish_.end()) {
          status = it->second;
          finish_.erase(it);
          break;
        }
      }
      if (run.control->stopped.load() || stop.stop_requested()) break;
      run.control->wake.wait(seen, stop, system_clock());
    }
    (void)jobs::end_run(*state.store, run.job_id, *run.control, status, 1500);
    {
      std::lock_guard lock(mutex_);
      ended_.push_back(run.job_id);
    }
    changed_.notify_all();
  }

  // Ends the job's current run with the final status.
  void finish(const std::string& id, const std::string& status) {
    std::shared_ptr<jobs::JobControl> control;
    {
      std::lock_guard lock(mutex_);
      finish_[id] = status;
      control = controls_[id];
    }
    if (control) control->wake.notify_all();
  }

  bool wait_started(const std::string& id, int runs = 1) { return wait_count(started_, id, runs); }
  bool wait_ended(const std::string& id, int runs = 1) { return wait_count(ended_, id, runs); }
  int started(const std::string& id) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(started_.begin(), started_.end(), id));
  }
  std::vector<std::string> start_order() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  bool wait_count(const std::vector<std::string>& list, const std::string& id, int runs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHang, [&] { return std::count(list.begin(), list.end(), id) >= runs; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::vector<std::string> ended_;
  std::map<std::string, std::string> finish_;
  std::map<std::string, std::shared_ptr<jobs::JobControl>> controls_;
};

// The signed-in gallery account as the test sets it.
class FakeAccount : public jobs::GalleryAccount {
 public:
  Result<SignedIn> signed_in_connection() override {
    if (!signed_in) return fail(AppError::msg("Sign in to Plumeris first"));
    return SignedIn{"http://127.0.0.1:9", "publish-token"};
  }
  bool has_capability(std::string_view word) override { return word == "video_publish" && video_publish; }
  std::optional<jobs::GalleryPlan> refresh_plan() override { return plan; }

  bool signed_in = true;
  bool video_publish = false;
  std::optional<jobs::GalleryPlan> plan;
};

// Calls a command as a door would and waits for its answer.
inline IpcAnswer call_command(Dispatcher& dispatcher, AppState* state, platform::AppHandle& events,
                              const std::string& name, const Json& args) {
  std::promise<IpcAnswer> answered;
  auto future = answered.get_future();
  platform::IpcCall c{name, platform::payload_from_text(args.dump()),
                      platform::Responder([&](IpcAnswer a) { answered.set_value(std::move(a)); })};
  if (!dispatcher.invoke(c, Supplied{state, &events})) {
    c.responder.release();
    return std::unexpected("no such command: " + name);
  }
  return future.get();
}

// `n` JPEG files of 1,000 bytes each, "DCIM/IMG_0.JPG" on.
inline std::vector<db::NewJobFile> photos(int n) {
  std::vector<db::NewJobFile> files;
  for (int i = 0; i < n; ++i) files.push_back({"DCIM/IMG_" + std::to_string(i) + ".JPG", std::nullopt, 1000, FileKind::Jpeg, false, std::nullopt});
  return files;
}

struct JobSpec {
  std::string source;
  std::string label = "EOS_DIGITAL";
  std::optional<std::string> name;
  bool gallery = false;
  std::string gallery_title = "Smith Wedding";
  int destinations = 1;
  std::vector<db::NewJobFile> files = {{"DCIM/IMG_1.JPG", std::nullopt, 1000, FileKind::Jpeg, false, std::nullopt}};
};

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppFolders folders{dir_ / "data", dir_ / "cache", dir_ / "bin", dir_ / "bin"};
    auto state = setup_app(folders, blocking_, clock_);
    ASSERT_TRUE(state) << state.error().text();
    state_ = *state;
    state_->gallery_account = account_;
    state_->pipeline.run = [this, &state = *state_](platform::AppHandle&, const jobs::JobRun& run,
                                                    std::stop_token stop) { runner_.run(state, run, stop); };
  }

  // Stops and joins the job threads before the runner, the log and the clock go.
  void TearDown() override { state_.reset(); }

  // A card folder (made on disk) under the test folder.
  std::string card(const std::string& name) {
    std::filesystem::create_directories(dir_ / name);
    return (dir_ / name).string();
  }

  std::string add_job(const JobSpec& spec) {
    db::NewJob job;
    job.id = "job" + std::to_string(++jobs_made_);
    job.source = spec.source;
    job.source_label = spec.label;
    job.folder_name = "Wedding " + job.id;
    job.job_name = spec.name;
    if (spec.gallery) job.gallery = db::JobGallery{"gal-1", spec.gallery_title};
    for (int i = 0; i < spec.destinations; ++i) job.destinations.push_back(card("backup" + std::to_string(i)));
    auto r = db::insert_job(*state_->store, job, spec.files);
    EXPECT_TRUE(r) << r.error().text();
    return job.id;
  }

  std::string status(const std::string& id) {
    auto job = db::load_job(*state_->store, id);
    return job ? job->status : "(" + job.error().text() + ")";
  }

  void sql(const std::string& text) {
    auto r = state_->store->with_conn([&](db::Connection& c) { return c.exec(text); });
    ASSERT_TRUE(r) << r.error().text();
  }

  // Starts the job now and waits for the hand runner to take it and for its progress ticker to
  // sleep: a ticker whose thread first ran after the run had ended would never sleep, and a
  // later tick() would wait for it in vain.
  void start(const std::string& id) {
    const int runs = runner_.started(id);
    const std::size_t sleeping = clock_.waiters();
    auto r = jobs::run_job(*state_, events_, id, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(runner_.wait_started(id, runs + 1));
    ASSERT_TRUE(clock_.wait_for_waiters(sleeping + 1));
  }

  // Lets the sleeping tickers (exactly `sleepers` of them) take their next tick.
  void tick(std::size_t sleepers = 1) {
    ASSERT_TRUE(clock_.wait_for_waiters(sleepers));
    clock_.advance(jobs::kTickPeriod);
  }

  // Ends the job's run and lets its ticker send its last summary and dispatch the queue.
  void finish(const std::string& id, const std::string& final_status, std::size_t sleepers = 1) {
    const int runs = runner_.started(id);
    runner_.finish(id, final_status);
    ASSERT_TRUE(runner_.wait_ended(id, runs));
    tick(sleepers);
    ASSERT_TRUE(events_.wait_for("job-progress", [&](const Json& s) {
      return s["jobId"] == id && s["running"] == false && s["status"] == final_status;
    }));
  }

  // Calls a command as a door would and waits for its answer.
  IpcAnswer call(const std::string& name, const Json& args) {
    return call_command(dispatcher_, state_.get(), events_, name, args);
  }

  std::vector<std::string> queue() {
    std::lock_guard lock(state_->queued.mutex);
    return {state_->queued.ids.begin(), state_->queued.ids.end()};
  }

  TempDir dir_;
  FakeClock clock_;
  EventLog events_;
  HandRunner runner_;
  std::shared_ptr<FakeAccount> account_ = std::make_shared<FakeAccount>();
  std::shared_ptr<ThreadPool> blocking_ = std::make_shared<ThreadPool>("test-blocking", 2);
  std::shared_ptr<ThreadPool> commands_ = std::make_shared<ThreadPool>("test-commands", 2);
  Dispatcher dispatcher_{app_commands(), *commands_};
  int jobs_made_ = 0;
  std::shared_ptr<AppState> state_;
};

}  // namespace tarnwick::testing
