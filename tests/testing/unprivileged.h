// Running a piece of a test as a user without root's right to read every folder, so that a
// folder's missing read permission means what it means for a photographer.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace tarnwick::testing {

// Runs `work` in a forked child that drops to the unprivileged user 65534 when it runs as root,
// and gives the text it returned; "child failed" when the child could not drop privilege, write
// its answer or end normally.
inline std::string run_without_privilege(const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const std::string out = work();
    const ssize_t written = ::write(pipe_fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

// Takes every permission away from a file or folder for as long as it lives, so that not even
// its owner may read or list it (root still may, so the read itself runs through
// run_without_privilege), and gives its owner every permission back before the test's folder
// is removed.
class NoAccess {
 public:
  explicit NoAccess(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::permissions(path_, std::filesystem::perms::none);
  }
  ~NoAccess() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  }
  NoAccess(const NoAccess&) = delete;
  NoAccess& operator=(const NoAccess&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::testing
