// Faults in the renames the hand-off makes, for the tests of this folder: the test program puts
// its own renameat2 in front of the C library's, which fails a chosen call or kills the process
// right after one. Unarmed, it only passes the call on.
#pragma once

#include <atomic>
#include <cerrno>

namespace tarnwick::testing {

struct RenameFaults {
  std::atomic<int> calls{0};  // renameat2 calls (the hand-off's moves) since the last arm
  int fail_call = 0;          // this call (1 is the first) fails with fail_errno; 0: none
  int fail_errno = EIO;
  int kill_after = 0;  // SIGKILL this process right after this call succeeded; 0: never
  // Kill points over every rename, the moves' and the sidecar writes' alike: point 2n - 1 is
  // just before the n-th rename, point 2n just after it. 0: never.
  std::atomic<int> steps{0};
  int kill_point = 0;

  void arm(int fail, int kill) {
    calls = 0;
    fail_call = fail;
    kill_after = kill;
    steps = 0;
    kill_point = 0;
  }
  void arm_kill_point(int point) {
    arm(0, 0);
    kill_point = point;
  }
};

RenameFaults& rename_faults();

}  // namespace tarnwick::testing
