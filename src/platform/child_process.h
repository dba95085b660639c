// Child processes that the application starts and owns (the local judge server, for one).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tarnwick::platform {

struct ChildOptions {
  // Program path first, then its arguments; passed to exec as a vector, never through a shell.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> working_dir;
  // The child's environment is built, not inherited: it holds the parent's variables that any
  // program needs to run (kBasicVariables), those of the parent's that `inherit` names, and then
  // `env`. Nothing else of the parent's environment reaches the child, since the application's
  // own variables carry secrets (the cloud providers' client secrets) that no child needs.
  // A name in `inherit` that ends in "*" takes every variable beginning with what precedes it.
  std::vector<std::string> inherit;
  // Set in the child's environment after the inherited ones, replacing any of the same name.
  // A secret that the child must have goes here rather than in `argv`: a process's environment
  // is readable only by its owner, its argument vector by every local user.
  std::vector<std::pair<std::string, std::string>> env;
  // When set, the child's standard output and error go to one pipe that output_fd() reads;
  // otherwise they are the parent's. Standard input is always /dev/null.
  bool capture_output = false;
};

// What every child gets of the parent's environment, whatever it asks for: where programs are,
// who runs them, and how text, times and temporary files are to be treated.
inline constexpr std::string_view kBasicVariables[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG",
                                                       "LANGUAGE", "LC_*", "TZ", "TMPDIR"};

// The environment a child started with `options` gets from `parent` (an environ-style list, as
// "NAME=value" entries ending with a null pointer), as "NAME=value" entries sorted by name.
std::vector<std::string> child_environment(const ChildOptions& options, char* const* parent);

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

// For a forked child about to exec: every descriptor above standard error closes at the exec.
// One this process opened without close-on-exec (the web server library's accepted sockets
// above all) would otherwise live on in the program started, and a connection the application
// closed would stay open there, with a page's next request on it never answered. Safe between
// fork and exec.
void close_on_exec_above_stderr() noexcept;

// Starts a child like ChildProcess::spawn, but from one process-wide thread that lives as long
// as the process. The kernel kills a child when the thread that started it ends, so a child
// meant to outlive the short-lived thread that asks for it (the judge server, started from a
// judging cycle's worker) is started this way. Blocks until the start has succeeded or failed.
// Safe from several threads; starts are made one at a time.
Result<ChildProcess> spawn_lasting(const ChildOptions& options);

}  // namespace tarnwick::platform
