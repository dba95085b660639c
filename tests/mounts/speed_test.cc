#include "sources/speed.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mounts/private_mounts.h"
#include "testing/numbers.h"

namespace tarnwick::testing {

// A slow drive behind the page cache. A USB stick takes a few MB/s, yet the system takes every
// write into its cache at once and makes the writer wait only when it flushes. No such drive is
// here, so while a SlowDrive lives it stands in for the flush of files on its mount: fsync and
// fdatasync move the test's clock on by the time the drive would take for the bytes the file
// grew by since its last flush, then flush for real. Files elsewhere flush as always.
class SlowDrive {
 public:
  SlowDrive(const std::filesystem::path& mount, double bytes_per_second, FakeClock& clock)
      : rate_(bytes_per_second), clock_(clock) {
    struct stat st {};
    EXPECT_EQ(::stat(mount.c_str(), &st), 0);
    device_ = st.st_dev;
    current().store(this);
  }
  ~SlowDrive() { current().store(nullptr); }
  SlowDrive(const SlowDrive&) = delete;
  SlowDrive& operator=(const SlowDrive&) = delete;

  static std::atomic<SlowDrive*>& current() {
    static std::atomic<SlowDrive*> drive{nullptr};
    return drive;
  }

  void flushing(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != device_) return;
    std::lock_guard lock(mu_);
    off_t& flushed = flushed_[st.st_ino];
    if (st.st_size <= flushed) return;
    const double seconds = static_cast<double>(st.st_size - flushed) / rate_;
    flushed = st.st_size;
    clock_.advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)));
  }

 private:
  double rate_;
  FakeClock& clock_;
  dev_t device_ = 0;
  std::mutex mu_;
  std::map<ino_t, off_t> flushed_;
};

using SystemFlush = int (*)(int);

// The system's own flush of that name, found behind this program's.
SystemFlush system_flush(const char* name) { return reinterpret_cast<SystemFlush>(::dlsym(RTLD_NEXT, name)); }

int flush_through_slow_drive(int fd, SystemFlush real) {
  if (SlowDrive* drive = SlowDrive::current().load()) drive->flushing(fd);
  return real(fd);
}

}  // namespace tarnwick::testing

extern "C" int fsync(int fd) {
  static const auto real = tarnwick::testing::system_flush("fsync");
  return tarnwick::testing::flush_through_slow_drive(fd, real);
}
extern "C" int fdatasync(int fd) {
  static const auto real = tarnwick::testing::system_flush("fdatasync");
  return tarnwick::testing::flush_through_slow_drive(fd, real);
}

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MountTest;
using testing::SlowDrive;
using testing::TickingClock;
using testing::TmpfsMount;

using testing::kMiB;

// With a fake clock no time passes, so the elapsed time counts as one millisecond and the rate
// tells exactly how many bytes were moved.
std::uint64_t bytes_at_one_millisecond(double rate) { return static_cast<std::uint64_t>(rate * 1000.0 + 0.5); }

// A file that reads as `size` bytes while taking no memory: tmpfs keeps holes as holes.
void sparse_file(const fs::path& path, std::uint64_t size) {
  std::ofstream{path};
  fs::resize_file(path, size);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

std::uint64_t free_bytes(const fs::path& folder) {
  struct statvfs vfs {};
  ::statvfs(folder.c_str(), &vfs);
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

TEST(SourceSpeed, SourcesWithNothingToReadSaySo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& elsewhere)> make;
  };
  const Case cases[] = {
      {"no files", [](const fs::path& root, const fs::path&) { fs::create_directories(root / "DCIM" / "100CANON"); }},
      {"empty files",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "DCIM");
         std::ofstream{root / "DCIM" / "IMG_0001.JPG"};
         std::ofstream{root / "empty"};
       }},
      {"only links",
       [](const fs::path& root, const fs::path& elsewhere) {
         std::ofstream(elsewhere / "big") << std::string(4096, 'x');
         fs::create_symlink(elsewhere / "big", root / "link");
         fs::create_directory_symlink(elsewhere, root / "folder-link");
       }},
      // A pipe has no end until a writer closes it; reading one would hang the test.
      {"a pipe", [](const fs::path& root, const fs::path&) { ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0); }},
      {"missing root", [](const fs::path& root, const fs::path&) { fs::remove(root); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::create_directories(dir / "source");
    fs::create_directories(dir / "elsewhere");
    c.make(dir / "source", dir / "elsewhere");
    FakeClock clock;
    auto rate = measure_read_speed(dir / "source", clock);
    ASSERT_FALSE(rate);
    EXPECT_EQ(rate.error().text(), "Nothing to read on this source");
  }
}

TEST(SourceSpeed, ReadsAWholeSmallFileAndCountsNoTimeAsOneMillisecond) {
  testing::TempDir dir;
  fs::create_directories(dir / "DCIM");
  std::ofstream(dir / "DCIM" / "MVI_0001.MP4") << std::string(10'000'000, 'v');
  FakeClock clock;
  auto rate = measure_read_speed(dir.path(), clock);
  ASSERT_TRUE(rate) << rate.error().text();
  EXPECT_DOUBLE_EQ(*rate, 10'000'000 / 0.001 / 1'000'000);
}

TEST(SourceSpeed, ReadsTheLargestFileFirstAndStopsAt256MiB) {
  testing::TempDir dir;
  sparse_file(dir / "small.MP4", 100'000'000);
  fs::create_directories(dir / "deeper");
  sparse_file(dir / "deeper" / "large.MP4", 300'000'000);
  FakeClock clock;
  auto rate = measure_read_speed(dir.path(), clock);
  ASSERT_TRUE(rate) << rate.error().text();
  EXPECT_EQ(bytes_at_one_millisecond(*rate), 256 * kMiB);
}

TEST(SourceSpeed, StopsAtTheFirstReadThatEndsFourSecondsIn) {
  testing::TempDir dir;
  sparse_file(dir / "clip.MP4", 80 * kMiB);
  // Readings: the start, one after each of four reads (1 s to 4 s), then the end at 5 s.
  TickingClock clock(1s);
  auto rate = measure_read_speed(dir.path(), clock);
  ASSERT_TRUE(rate) << rate.error().text();
  EXPECT_DOUBLE_EQ(*rate, 4.0 * kSpeedBlock / 5.0 / 1'000'000);
}

using SourceSpeedOnMounts = MountTest;

TEST_F(SourceSpeedOnMounts, AFolderMountedInsideItselfIsReadOnce) {
  const fs::path root = dir_ / "card";
  fs::create_directories(root / "again");
  std::ofstream(root / "IMG_0001.JPG") << std::string(1000, 'j');
  ASSERT_EQ(::mount(root.c_str(), (root / "again").c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  FakeClock clock;
  auto rate = measure_read_speed(root, clock);
  ::umount2((root / "again").c_str(), 0);
  ASSERT_TRUE(rate) << rate.error().text();
  EXPECT_EQ(bytes_at_one_millisecond(*rate), 1000u);
}

using DriveSpeed = MountTest;

TEST_F(DriveSpeed, WritesWithinTheFreeSpaceLessItsMarginAndLeavesNothing) {
  TmpfsMount dest(dir_ / "dest", "size=160m");
  ASSERT_EQ(dest.error(), "");
  const std::uint64_t free_before = free_bytes(dest.path());
  FakeClock clock;
  auto rate = measure_write_speed(dest.path(), clock);
  ASSERT_TRUE(rate) << rate.error().text();
  // 160 MiB free less the 64 MiB margin leaves room for 12 blocks, not the usual 32.
  EXPECT_EQ(bytes_at_one_millisecond(*rate), 96 * kMiB);
  EXPECT_TRUE(names_in(dest.path()).empty());
  EXPECT_EQ(free_bytes(dest.path()), free_before);
}

TEST_F(DriveSpeed, ASmallDriveIsRefusedAndNeverFilled) {
  TmpfsMount dest(dir_ / "card", "size=32m");
  ASSERT_EQ(dest.error(), "");
  std::ofstream(dest.path() / "IMG_0001.JPG") << "photo";
  FakeClock clock;
  auto rate = measure_write_speed(dest.path(), clock);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().text(), "There isn't enough free space on this drive to test its speed.");
  EXPECT_EQ(names_in(dest.path()), std::vector<std::string>{"IMG_0001.JPG"});
}

TEST_F(DriveSpeed, StopsAtTheFirstCheckFourSecondsInAfterFlushing) {
  TmpfsMount dest(dir_ / "dest", "size=160m");
  ASSERT_EQ(dest.error(), "");
  // Readings: the start, a check before each block after the first (1 s to 3 s pass, 4 s
  // stops), then the end at 5 s.
  TickingClock clock(1s);
  auto rate = measure_write_speed(dest.path(), clock);
  ASSERT_TRUE(rate) << rate.error().text();
  EXPECT_DOUBLE_EQ(*rate, 4.0 * kSpeedBlock / 5.0 / 1'000'000);
  EXPECT_TRUE(names_in(dest.path()).empty());
}

TEST_F(DriveSpeed, ASlowDriveEndsAboutOneBlockAfterTheTimeLimit) {
  TmpfsMount dest(dir_ / "stick", "size=400m");
  ASSERT_EQ(dest.error(), "");
  FakeClock clock;
  // At 10 MB/s a block takes 0.84 s to reach the drive, and 256 MiB would take 27 s.
  constexpr double kRate = 10'000'000;
  SlowDrive stick(dest.path(), kRate, clock);
  const Clock::SteadyTime start = clock.steady_now();
  auto rate = measure_write_speed(dest.path(), clock);
  const double seconds = std::chrono::duration<double>(clock.steady_now() - start).count();
  ASSERT_TRUE(rate) << rate.error().text();
  EXPECT_LE(seconds, std::chrono::duration<double>(kSpeedTimeLimit).count() + kSpeedBlock / kRate);
  EXPECT_NEAR(*rate, kRate / 1'000'000, 0.01);
  EXPECT_TRUE(names_in(dest.path()).empty());
}

TEST_F(DriveSpeed, AFolderThatCannotTakeTheFileFailsAndLeavesNothing) {
  TmpfsMount read_only(dir_ / "read-only", "size=160m", MS_RDONLY);
  ASSERT_EQ(read_only.error(), "");
  FakeClock clock;
  for (const fs::path& folder : {dir_ / "missing", read_only.path()}) {
    SCOPED_TRACE(folder.string());
    auto rate = measure_write_speed(folder, clock);
    ASSERT_FALSE(rate);
    EXPECT_EQ(rate.error().kind(), ErrorKind::Io);
  }
  EXPECT_TRUE(names_in(read_only.path()).empty());
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace tarnwick
