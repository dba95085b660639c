// Faults in the renames the hand-off makes, for the tests of this folder: the test program puts
// its own renameat2 in front of the C library's, which fails a chosen call or kills the process
// right after one. Unarmed, it only passes the call on.
#pragma once

#include <atomic>
#include <cerrno>

namespace tarnwick::testing {

struct RenameFaults {
  std::atomic<int> calls{0};  // renames made since the last arm()
  int fail_call = 0;          // this call (1 is the first) fails with fail_errno; 0: none
  int fail_errno = EIO;
  int kill_after = 0;  // SIGKILL this process right after this call succeeded; 0: never

  void arm(int fail, int kill) {
    calls = 0;
    fail_call = fail;
    kill_after = kill;
  }
};

RenameFaults& rename_faults();

}  // namespace tarnwick::testing
