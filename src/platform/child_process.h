// Child processes that the application starts and owns (the local judge server, for one).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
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
// children that must outlive their caller's thread with spawn_lasting). Not safe for concurrent
// use; owners keep it behind a lock.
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
  // The signal that ended the child, once wait() or try_wait() has seen it end by one; nothing
  // while it runs or when it exited by itself (its status is then its exit code).
  std::optional<int> end_signal() const { return signal_; }
  // Hands the read end of the output pipe to the caller, who closes it; -1 when there is none.
  // A reader thread that must outlive this object takes the pipe this way.
  int release_output_fd() { return std::exchange(output_fd_, -1); }

 private:
  ChildProcess(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {}
  void release();
  void record_end(int raw);

  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::optional<int> status_;
  std::optional<int> signal_;
};

// Starts a child like ChildProcess::spawn, but from one process-wide thread that lives as long
// as the process. The kernel kills a child when the thread that started it ends, so a child
// meant to outlive the short-lived thread that asks for it (the judge server, started from a
// judging cycle's worker) is started this way. Blocks until the start has succeeded or failed.
// Safe from several threads; starts are made one at a time.
Result<ChildProcess> spawn_lasting(const ChildOptions& options);

}  // namespace tarnwick::platform
