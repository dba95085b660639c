// A child process whose files may not grow past a limit, for the tests of a full disk.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace tarnwick::testing {

// Runs `body` in a child process whose files may not grow past `limit` bytes: a write beyond it
// fails with "File too large" instead of ending the process. The limit belongs to the child
// alone, so `body` opens whatever store it needs itself. Gives the child's exit code (what
// `body` returned), or -1 when it could not run or did not end normally.
inline int run_with_file_size_limit(rlim_t limit, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const struct rlimit sizes {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &sizes);
    std::signal(SIGXFSZ, SIG_IGN);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tarnwick::testing
