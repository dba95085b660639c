// One running Tarnwick per data folder. Two processes on one set of stores would each take the
// other's live jobs for ones a crash left running, mark them stopped and offer to run them again,
// so the same job would copy in two processes at once. The first start holds an exclusive lock on
// a file in the data folder for its whole life; the system lets go of it when the process ends,
// however it ends, so a crash never leaves a stale lock behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"
#include "util/owned_fd.h"

namespace tarnwick::platform {

// What a second start says, in the window's words and on standard error with --serve.
inline constexpr std::string_view kAlreadyRunning = "Tarnwick is already running for this account: use its window";

class InstanceLock {
 public:
  InstanceLock() = default;
  // Takes the lock on "tarnwick.lock" in `data_dir` without waiting. Held by another process:
  // fails with kAlreadyRunning. Otherwise fails with the system's words.
  static Result<InstanceLock> take(const std::filesystem::path& data_dir);
  bool held() const { return fd_.get() >= 0; }

 private:
  explicit InstanceLock(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

}  // namespace tarnwick::platform
