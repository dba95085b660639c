// Tests that mount and unmount real filesystems do it in a mount namespace of their own, made
// private before anything is mounted, so nothing they do reaches the machine's mount table.
// The namespace is made once per test program, before any test (and so any thread) starts;
// private_mounts_test.cc registers that step.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_handle.h"
#include "platform/block_devices.h"
#include "platform/mounts.h"
#include "testing/temp_dir.h"
#include "util/clock.h"

namespace tarnwick::testing {

// Empty once the namespace is ready; otherwise why it could not be made.
inline std::string& private_mounts_problem() {
  static std::string problem = "the mount namespace was not set up";
  return problem;
}

// A tmpfs mounted for the length of a test.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::filesystem::path where, std::string options = "size=32m", unsigned long flags = 0)
      : path_(std::move(where)) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", flags, options.c_str()) != 0) {
      error_ = std::string("mount failed: ") + std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    // Gone already when the test unmounted it; nothing else may keep it.
    ::umount2(path_.c_str(), 0);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::string error_;
};

// Whether this process's mount table has an entry on `mount_point`.
inline bool is_mounted(const std::filesystem::path& mount_point) {
  auto mounts = platform::read_mounts();
  if (!mounts) return false;
  for (const auto& m : *mounts) {
    if (m.mount_point == mount_point) return true;
  }
  return false;
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_mounts_problem().empty()) {
      GTEST_SKIP() << "No private mount namespace, so no test may mount anything: " << private_mounts_problem();
    }
  }
  void TearDown() override { platform::set_removable_mounts_for_tests({}); }

  TempDir dir_;
};

// An application handle that keeps what is emitted and lets a test wait for it.
class RecordingHandle : public platform::AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(event), payload);
    }
    cv_.notify_all();
  }
  // True once at least `count` events have come, waiting at most `limit` in real time.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A clock whose every reading is one tick later than the one before, so that a measurement
// that reads it a known number of times sees a known amount of time pass. Its waits end at once.
class TickingClock final : public Clock {
 public:
  explicit TickingClock(Duration tick) : tick_(tick) {}
  WallTime now() const override { return WallTime(std::chrono::duration_cast<WallTime::duration>(next())); }
  SteadyTime steady_now() const override { return SteadyTime(next()); }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, SteadyTime, std::stop_token,
                  const std::function<bool()>& ready) const override {
    return ready();
  }

 private:
  Duration next() const { return tick_ * readings_.fetch_add(1); }
  Duration tick_;
  mutable std::atomic<long> readings_{0};
};

}  // namespace tarnwick::testing
