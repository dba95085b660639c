// What a test sees of the flushes the code under test makes, which no file shows until the power
// goes: the test program puts its own fsync and fdatasync in front of the C library's (include
// this header in one file of the program only), and while a watch is set each flush is told to
// it, with the descriptor, before the flush is passed on. Without a watch they only pass the call
// on.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <utility>

namespace tarnwick::testing {

enum class Flush { All, DataOnly };  // fsync, fdatasync

using FlushWatch = std::function<void(int fd, Flush kind)>;

inline std::atomic<const FlushWatch*>& flush_watch() {
  static std::atomic<const FlushWatch*> watch{nullptr};
  return watch;
}

// Watches the flushes for as long as it lives. One at a time; the watch may be called from any
// thread that flushes meanwhile.
class WatchFlushes {
 public:
  explicit WatchFlushes(FlushWatch watch) : watch_(std::move(watch)) { flush_watch() = &watch_; }
  ~WatchFlushes() { flush_watch() = nullptr; }
  WatchFlushes(const WatchFlushes&) = delete;
  WatchFlushes& operator=(const WatchFlushes&) = delete;

 private:
  FlushWatch watch_;
};

}  // namespace tarnwick::testing

extern "C" int fsync(int fd) {
  if (const auto* watch = tarnwick::testing::flush_watch().load()) (*watch)(fd, tarnwick::testing::Flush::All);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  if (const auto* watch = tarnwick::testing::flush_watch().load()) (*watch)(fd, tarnwick::testing::Flush::DataOnly);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
