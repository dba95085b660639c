#include "sources/source_open.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tarnwick::testing {

// What another program does on the card in the moment after a path of it was resolved and before
// it is opened: the test program puts its own realpath in front of the C library's, and an armed
// change is made once, right after the resolution of a path ending in `resolved_end`.
struct AfterResolution {
  std::string resolved_end;
  std::function<void()> change;
  std::atomic<int> made{0};
};

inline std::atomic<AfterResolution*>& after_resolution() {
  static std::atomic<AfterResolution*> armed{nullptr};
  return armed;
}

}  // namespace tarnwick::testing

extern "C" char* realpath(const char* path, char* resolved) {
  using Realpath = char* (*)(const char*, char*);
  static const auto real = reinterpret_cast<Realpath>(::dlsym(RTLD_NEXT, "realpath"));
  char* out = real(path, resolved);
  if (auto* armed = tarnwick::testing::after_resolution().load(); armed != nullptr && out != nullptr &&
      std::string_view(out).ends_with(armed->resolved_end) && armed->made.fetch_add(1) == 0) {
    armed->change();
  }
  return out;
}

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Runs `work` on a thread of its own on which the kernel answers openat2 with `err`: ENOSYS as a
// kernel before 5.6 does, EPERM as a sandbox that filters the call does. The filter holds for
// that thread alone, and ends with it.
void without_openat2(int err, const std::function<void()>& work) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr std::uint32_t kArch = 0;
#endif
  if (kArch == 0) GTEST_SKIP() << "no seccomp filter written for this architecture";
  std::thread([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0) << std::strerror(errno);
    open_how how{};
    how.flags = O_PATH;
    ASSERT_EQ(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how), -1);
    ASSERT_EQ(errno, err) << "openat2 still answers: nothing here would show the other way";
    work();
  }).join();
}

using testing::put_file;

// The content read through the held file's path, as the copy reads it; or "error: sentence".
std::string read_through(const fs::path& root, std::string_view rel) {
  auto held = open_within_source(root, rel);
  if (!held) return "error: " + held.error().text();
  std::ifstream in(held->path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SourceOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put_file(card_ / "DCIM/IMG_0001.JPG", "card photo");
    put_file(card_ / "DCIM/IMG_\xFF.JPG", "odd name");
    put_file(dir_ / "private/id_ed25519", "secret");
  }

  // Links that stay inside the card, and the files they lead to, open.
  void expect_links_inside_open() {
    if (!fs::is_symlink(card_ / "again")) {
      fs::create_symlink("IMG_0001.JPG", card_ / "DCIM/relative.JPG");
      // openat2 refuses an absolute link; the check allows it.
      fs::create_symlink(card_ / "DCIM/IMG_0001.JPG", card_ / "DCIM/absolute.JPG");
      fs::create_directory_symlink("DCIM", card_ / "again");
    }
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"DCIM/IMG_0001.JPG", "card photo"}, {"DCIM/IMG_\xFF.JPG", "odd name"},   {"DCIM/relative.JPG", "card photo"},
        {"DCIM/absolute.JPG", "card photo"}, {"again/IMG_0001.JPG", "card photo"},
    };
    for (auto [rel, want] : cases) EXPECT_EQ(read_through(card_, rel), want) << rel;
  }

  // Every way out of the card is refused.
  void expect_ways_out_refused() {
    if (!fs::is_symlink(card_ / "101LINK")) {
      fs::create_symlink(dir_ / "private/id_ed25519", card_ / "DCIM/IMG_0002.JPG");
      fs::create_symlink("../../private/id_ed25519", card_ / "DCIM/IMG_0003.JPG");
      fs::create_directory_symlink(dir_ / "private", card_ / "DCIM/100LINK");
      fs::create_directory_symlink("../private", card_ / "101LINK");
    }
    const std::string outside = "error: " + std::string(kLeadsOutsideSource);
    for (std::string_view rel : {"DCIM/IMG_0002.JPG", "DCIM/IMG_0003.JPG", "DCIM/100LINK/id_ed25519",
                                 "101LINK/id_ed25519", "../private/id_ed25519", "/etc/passwd"}) {
      EXPECT_EQ(read_through(card_, rel), outside) << rel;
    }
  }

  testing::TempDir dir_;
  fs::path card_ = dir_ / "card";
};

TEST_F(SourceOpenTest, OpensFilesAndLinksThatStayInsideTheSource) { expect_links_inside_open(); }

TEST_F(SourceOpenTest, RefusesEveryWayOutOfTheSource) { expect_ways_out_refused(); }

// Without openat2 (a kernel before 5.6, or a sandbox that refuses the call) every file is found by
// its resolved path, checked to lie inside the card, and opened again one name at a time without
// following a link. The same files open and the same ways out are refused; and a card file or a
// folder on the way that another program turns into a link to a file of the computer between the
// resolution and the open is refused as leading outside, never read.
TEST_F(SourceOpenTest, WithoutOpenat2TheSameFilesOpenAndNoLinkLeadsOut) {
  put_file(dir_ / "private/IMG_0005.JPG", "not the card's");
  struct Race {
    const char* what;
    std::string below;  // the file below a folder of the card
    std::function<void(const fs::path& folder)> change;
  };
  const Race races[] = {
      {"the card file becomes a link", "IMG_0004.JPG",
       [&](const fs::path& folder) {
         fs::rename(folder / "IMG_0004.JPG", folder / "IMG_0004.old");
         fs::create_symlink(dir_ / "private/id_ed25519", folder / "IMG_0004.JPG");
       }},
      {"a folder on the way becomes a link", "101CANON/IMG_0005.JPG",
       [&](const fs::path& folder) {
         fs::rename(folder / "101CANON", folder / "101CANON.old");
         fs::create_directory_symlink(dir_ / "private", folder / "101CANON");
       }},
  };
  int n = 0;
  for (int err : {ENOSYS, EPERM}) {
    SCOPED_TRACE(std::strerror(err));
    without_openat2(err, [&] {
      expect_links_inside_open();
      expect_ways_out_refused();
      for (const Race& race : races) {
        SCOPED_TRACE(race.what);
        const std::string folder = "DCIM" + std::to_string(++n);  // one of its own for each race
        const std::string rel = folder + "/" + race.below;
        put_file(card_ / rel, "card photo");
        testing::AfterResolution swap{"/" + rel, [&] { race.change(card_ / folder); }};
        testing::after_resolution() = &swap;
        const std::string read = read_through(card_, rel);
        testing::after_resolution() = nullptr;
        ASSERT_EQ(swap.made.load(), 1) << "the path was never resolved: the test shows nothing";
        EXPECT_EQ(read, "error: " + std::string(kLeadsOutsideSource));
      }
    });
  }
}

TEST_F(SourceOpenTest, ALinkSwappedInAfterTheWalkIsRefusedAndAHeldFileStaysTheSame) {
  // Held before the swap: the path keeps naming the file that was opened.
  auto held = open_within_source(card_, "DCIM/IMG_0001.JPG");
  ASSERT_TRUE(held) << held.error().text();
  fs::rename(card_ / "DCIM/IMG_0001.JPG", card_ / "DCIM/moved.JPG");
  fs::create_symlink(dir_ / "private/id_ed25519", card_ / "DCIM/IMG_0001.JPG");
  std::ifstream in(held->path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "card photo");

  // Opened after the swap: refused.
  EXPECT_EQ(read_through(card_, "DCIM/IMG_0001.JPG"), "error: " + std::string(kLeadsOutsideSource));
  // A folder on the way replaced by a link to a folder outside.
  fs::rename(card_ / "DCIM", card_ / "DCIM.old");
  fs::create_directory_symlink(dir_ / "private", card_ / "DCIM");
  put_file(dir_ / "private/IMG_0001.JPG", "not the card's");
  EXPECT_EQ(read_through(card_, "DCIM/IMG_0001.JPG"), "error: " + std::string(kLeadsOutsideSource));
}

TEST_F(SourceOpenTest, AnythingButARegularFileOrAMissingFileFailsWithItsSentence) {
  ASSERT_EQ(::mkfifo((card_ / "DCIM/pipe.JPG").c_str(), 0644), 0);
  const std::string not_regular = "error: " + std::string(kNotARegularFile);
  EXPECT_EQ(read_through(card_, "DCIM"), not_regular);
  EXPECT_EQ(read_through(card_, "DCIM/pipe.JPG"), not_regular);
  EXPECT_EQ(read_through(card_, "DCIM/GONE.JPG"), "error: " + std::string(std::strerror(ENOENT)));
  EXPECT_EQ(read_through(dir_ / "no-card", "DCIM/IMG_0001.JPG"), "error: " + std::string(std::strerror(ENOENT)));
}

TEST(ListedFileChanged, SizesAreGroupedByThousands) {
  const struct {
    std::uint64_t then, now;
    std::string text;
  } cases[] = {
      {0, 7, "0 bytes then, 7 now"},
      {999, 1000, "999 bytes then, 1,000 now"},
      {100000, 123456, "100,000 bytes then, 123,456 now"},
      {3191222, 1234567890, "3,191,222 bytes then, 1,234,567,890 now"},
      {UINT64_MAX, 0, "18,446,744,073,709,551,615 bytes then, 0 now"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed_file_changed_message("DCIM/A.JPG", {c.then, std::nullopt}, {c.now, std::nullopt}, "copied"),
              "A.JPG on the card is not the file this job listed (" + c.text + "), so it was not copied.");
  }
}

}  // namespace
}  // namespace tarnwick
