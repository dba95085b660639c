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

// Why a start that finds the lock held does not go on. Start-up first hands such a start over
// to the one that runs (second_start.h); this is what is left when that one could not be asked.
inline constexpr std::string_view kAlreadyRunning = "Tarnwick is already running for this account.";

// The file in `data_dir` that the lock is taken on.
std::filesystem::path instance_lock_file(const std::filesystem::path& data_dir);

class InstanceLock {
 public:
  InstanceLock() = default;
  // Takes the lock on "tarnwick.lock" in `data_dir` without waiting, then opens the socket that
  // second starts ask at (open_second_start_socket). Held by another process: fails with
  // kAlreadyRunning. Otherwise fails with the system's words.
  static Result<InstanceLock> take(const std::filesystem::path& data_dir);
  bool held() const { return fd_.get() >= 0; }
  // Where second starts ask; answered through SecondStartAnswers. Lives as long as the lock.
  const OwnedFd& second_start_socket() const { return second_starts_; }

 private:
  InstanceLock(OwnedFd fd, OwnedFd second_starts) : fd_(std::move(fd)), second_starts_(std::move(second_starts)) {}
  OwnedFd fd_;
  OwnedFd second_starts_;
};

}  // namespace tarnwick::platform
