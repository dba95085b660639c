#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mounts/private_mounts.h"
#include "sources/cards.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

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
    if (std::string problem = hide_machine_cards(); !problem.empty()) {
      private_mounts_problem() = problem;
      return;
    }
    private_mounts_problem().clear();
  }

 private:
  // A card in the developer's reader, or any volume of the machine with a DCIM folder, would be
  // in every card list these tests read: each is covered by an empty read-only tmpfs, in this
  // namespace only, so that the tests see the cards they mount and no other. Empty on success.
  static std::string hide_machine_cards() {
    const fs::path temp = fs::weakly_canonical(fs::temp_directory_path());
    std::vector<fs::path> hidden;
    for (const Card& card : scan_card_drives()) {
      const fs::path where = card.path;
      // Sorted by path, so a card inside one covered already is gone with it.
      if (std::any_of(hidden.begin(), hidden.end(), [&](const fs::path& h) { return platform::path_within(where, h); })) {
        continue;
      }
      if (platform::path_within(temp, where)) {
        return "the card mounted at " + card.path + " holds the temporary folder the tests mount in, so it cannot be "
               "hidden from them; take the card out to run them";
      }
      if (::mount("hidden-card", where.c_str(), "tmpfs", MS_RDONLY, "size=4k,mode=0755") != 0) {
        return "the card mounted at " + card.path + " could not be hidden: " + std::strerror(errno);
      }
      hidden.push_back(where);
    }
    if (!scan_card_drives().empty()) return "the machine's cards still show after they were hidden";
    return {};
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
