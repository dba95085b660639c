// What a test sees of the flushes the code under test makes, which no file shows until the power
// goes: the test program puts its own fsync and fdatasync in front of the C library's (include
// this header in one file of the program only), and while a watch is set each flush is told to
// it, with the descriptor, before the flush is passed on. While a fault is set, a flush it gives
// an error number for fails with it instead, as a failing disk's would. Without either they only
// pass the call on.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// The error number a flush of `fd` fails with, 0 for none.
using FlushFault = std::function<int(int fd)>;

inline std::atomic<const FlushFault*>& flush_fault() {
  static std::atomic<const FlushFault*> fault{nullptr};
  return fault;
}

// Fails the flushes the fault names for as long as it lives. One at a time; called from any
// thread that flushes meanwhile.
class FailFlushes {
 public:
  explicit FailFlushes(FlushFault fault) : fault_(std::move(fault)) { flush_fault() = &fault_; }
  ~FailFlushes() { flush_fault() = nullptr; }
  FailFlushes(const FailFlushes&) = delete;
  FailFlushes& operator=(const FailFlushes&) = delete;

 private:
  FlushFault fault_;
};

}  // namespace tarnwick::testing

extern "C" int fsync(int fd) {
  if (const auto* watch = tarnwick::testing::flush_watch().load()) (*watch)(fd, tarnwick::testing::Flush::All);
  if (const auto* fault = tarnwick::testing::flush_fault().load()) {
    if (const int err = (*fault)(fd); err != 0) {
      errno = err;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  if (const auto* watch = tarnwick::testing::flush_watch().load()) (*watch)(fd, tarnwick::testing::Flush::DataOnly);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
