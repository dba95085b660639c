// A child process that a test kills inside its work, not before it. A sanitizer-built child takes
// most of a second just to start, so a delay counted from fork lands every kill before the first
// byte of work. The child says when its work begins (`say_work_begins`) and notes each copy it
// writes in a journal (`note_in_journal`); the test waits for the beginning, or for a chosen
// number of copies, and kills after a random delay from there.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

inline constexpr const char* kWorkBeginsFdVariable = "TARNWICK_TEST_WORK_BEGINS_FD";

// The seed of a test's random kills: TARNWICK_KILL_SEED when it is set, so that a failed run can
// be replayed, else a fresh one. Printed either way, with the way to replay it.
inline unsigned kill_seed() {
  unsigned seed = 0;
  if (const char* given = std::getenv("TARNWICK_KILL_SEED"); given && *given) {
    seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  } else {
    seed = std::random_device{}();
  }
  std::fprintf(stderr, "kill seed %u (TARNWICK_KILL_SEED=%u replays it)\n", seed, seed);
  return seed;
}

// In the child: tells the test that the work it is about to kill begins now. Does nothing when the
// child was not started by KilledChild.
inline void say_work_begins() {
  const char* fd_text = std::getenv(kWorkBeginsFdVariable);
  if (!fd_text) return;
  const int fd = std::atoi(fd_text);
  (void)!::write(fd, "w", 1);
  ::close(fd);
}

// In the child: notes a copy written under `target` in the journal open as `fd`, one line per
// copy; a single append per line, so lines of two threads never mix.
inline void note_in_journal(int fd, const std::filesystem::path& target) {
  const std::string line = target.string() + "\n";
  (void)!::write(fd, line.data(), line.size());
}

// The number of whole lines of the journal after its first `offset` bytes.
inline int journal_lines_after(const std::filesystem::path& journal, std::size_t offset) {
  std::ifstream in(journal, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() <= offset) return 0;
  return static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(offset), text.end(), '\n'));
}

// One run of this program as a child (`/proc/self/exe` with `args`), with the pipe it says its work
// begins on.
class KilledChild {
 public:
  explicit KilledChild(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the write end crosses the exec.
      ::fcntl(fds[1], F_SETFD, 0);
      ::setenv(kWorkBeginsFdVariable, std::to_string(fds[1]).c_str(), 1);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv("/proc/self/exe", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ready_ = fds[0];
  }
  KilledChild(const KilledChild&) = delete;
  KilledChild& operator=(const KilledChild&) = delete;
  ~KilledChild() {
    if (ready_ >= 0) ::close(ready_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Waits until the child says its work begins: true then, false when it ended (or two minutes
  // passed) without saying so.
  bool wait_until_work_begins() {
    pollfd p{ready_, POLLIN, 0};
    if (::poll(&p, 1, 120'000) != 1) return false;
    char c = 0;
    return ::read(ready_, &c, 1) == 1;
  }

  // Waits until the journal holds `lines` more lines after its first `offset` bytes: true then,
  // false when the child ended (or two minutes passed) first.
  bool wait_for_journal(const std::filesystem::path& journal, std::size_t offset, int lines) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (journal_lines_after(journal, offset) < lines) {
      if (ended() || std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Whether the child has ended; it stays to be waited for.
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // Kills the child inside its work: once it has said its work begins and written `copies` more
  // lines of the journal after its first `offset` bytes, `delay` later. A child that ends first
  // is only waited for. Its wait status.
  int kill_inside_work(const std::filesystem::path& journal, std::size_t offset, int copies,
                       std::chrono::milliseconds delay) {
    if (!wait_until_work_begins() || !wait_for_journal(journal, offset, copies)) return wait();
    std::this_thread::sleep_for(delay);
    return kill_and_wait();
  }

  // Kills the child with SIGKILL (it may have ended already) and waits for it; its wait status.
  int kill_and_wait() {
    ::kill(pid_, SIGKILL);
    return wait();
  }

  // Waits for the child to end; its wait status.
  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  bool reaped_ = false;
};

}  // namespace tarnwick::testing
