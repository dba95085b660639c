#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mounts/private_mounts.h"

namespace tarnwick::testing {
namespace {

bool write_proc_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Runs before the first test, while the program has a single thread: a namespace made later
// would hold only the thread that made it.
class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0) {
      const int as_root = errno;
      // Without the right to mount, a user namespace in which this user is root gives it.
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        private_mounts_problem() = std::string("unshare failed (") + std::strerror(as_root) + ", then " +
                                   std::strerror(errno) + " with a user namespace)";
        return;
      }
      if (!write_proc_file("/proc/self/setgroups", "deny") ||
          !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        private_mounts_problem() = "the user namespace's id maps could not be written";
        return;
      }
    }
    // Until this succeeds a mount could still propagate to the machine's table, so nothing
    // is mounted unless it does.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      private_mounts_problem() = std::string("making / private failed: ") + std::strerror(errno);
      return;
    }
    private_mounts_problem().clear();
  }
};

[[maybe_unused]] ::testing::Environment* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new PrivateMounts);

using PrivateMountsTest = MountTest;

// What the tests mount is visible to them and to nobody outside this program.
TEST_F(PrivateMountsTest, AMountHereIsNotInTheFirstProcessTable) {
  TmpfsMount mount(dir_ / "private");
  ASSERT_EQ(mount.error(), "");
  EXPECT_TRUE(is_mounted(mount.path()));

  std::ifstream outside("/proc/1/mountinfo");
  if (!outside) GTEST_SKIP() << "/proc/1/mountinfo is not readable here";
  std::stringstream text;
  text << outside.rdbuf();
  for (const auto& m : platform::parse_mountinfo(text.str())) EXPECT_NE(m.mount_point, mount.path());
}

}  // namespace
}  // namespace tarnwick::testing
