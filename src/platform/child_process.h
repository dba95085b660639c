// Child processes that the application starts and owns (the local judge server, for one).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tarnwick::platform {

struct ChildOptions {
  // Program path first, then its arguments; passed to exec as a vector, never through a shell.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> working_dir;
  // Added to (or replacing in) the parent's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // When set, the child's standard output and error go to one pipe that output_fd() reads;
  // otherwise they are the parent's. Standard input is always /dev/null.
  bool capture_output = false;
};

// One running child. The child gets a process group of its own, so that stopping it also stops
// anything it started, and it is killed by the kernel if the thread that started it ends (start
// children from long-lived threads). Not safe for concurrent use; owners keep it behind a lock.
class ChildProcess {
 public:
  // Starts the program. Fails with a sentence naming the program when it cannot be executed
  // (missing, not executable); the child has then already ended and nothing is left behind.
  static Result<ChildProcess> spawn(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child still running: an owner that forgets it leaves no process behind.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Read end of the output pipe, or -1. Owned by this object; closed when it goes.
  int output_fd() const { return output_fd_; }

  // Ends the child and its process group at once (SIGKILL), as a hard stop. Errors (already
  // gone) are ignored. Does not reap: call wait() afterwards.
  void kill();
  // Waits for the child to end and reaps it. Gives the exit status, or 128 + the signal number
  // when a signal ended it. Calling it again after the child was reaped gives the same status.
  Result<int> wait();
  // Like wait() without blocking: nothing while the child still runs.
  std::optional<int> try_wait();

 private:
  ChildProcess(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {}
  void release();

  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::optional<int> status_;
};

}  // namespace tarnwick::platform
