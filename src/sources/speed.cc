#include "sources/speed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/file_error.h"
#include "util/random.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

double megabytes_per_second(std::uint64_t bytes, Clock::Duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  return static_cast<double>(bytes) / std::max(seconds, 0.001) / 1'000'000.0;
}

// The regular files under `root`, depth first from a stack, in the order found.
std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> files;
  std::vector<fs::path> folders{root};
  // A folder reached twice (a bind mount of a folder inside itself) is listed once, so the
  // listing ends even where the tree does not.
  std::set<std::pair<dev_t, ino_t>> listed;
  while (!folders.empty()) {
    fs::path folder = std::move(folders.back());
    folders.pop_back();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !listed.emplace(st.st_dev, st.st_ino).second) continue;
    std::error_code ec;
    // A listing that fails part-way keeps what it found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      fs::file_type type = it->symlink_status(type_ec).type();
      if (type_ec) continue;
      // Pipes, sockets and devices are left out with links: a pipe would block the read for
      // good, and a device is no file a copy would take.
      if (type == fs::file_type::directory) {
        folders.push_back(it->path());
      } else if (type == fs::file_type::regular) {
        files.push_back(it->path());
      }
    }
  }
  return files;
}

// A version-4 UUID as 32 lower-case hexadecimal digits.
std::string uuid_v4_hex() {
  std::string hex = random_hex(16);
  static constexpr char kDigits[] = "0123456789abcdef";
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  hex[12] = '4';
  hex[16] = kDigits[(nibble(hex[16]) & 0x3) | 0x8];
  return hex;
}

Result<void> write_all(int fd, const std::vector<char>& block, const fs::path& file) {
  std::size_t written = 0;
  while (written < block.size()) {
    ssize_t n = ::write(fd, block.data() + written, block.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(file_error("write", file, errno));
    if (n == 0) return fail(file_error("write", file, ENOSPC));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Result<double> write_and_flush(int fd, std::uint64_t limit, const fs::path& file, const Clock& clock) {
  std::vector<char> block(kSpeedBlock);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& byte : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<char>(x & 0xFF);
  }

  const Clock::SteadyTime start = clock.steady_now();
  std::uint64_t total = 0;
  do {
    // The first block is always written, so even a slow drive gives a figure.
    if (total > 0 && clock.steady_now() - start >= kSpeedTimeLimit) break;
    if (auto r = write_all(fd, block, file); !r) return fail(r.error());
    // Each block reaches the drive before the clock is read again. The cache takes a write at
    // once, so without this all 256 MiB would go in at memory speed and wait at the final flush:
    // minutes on a slow stick, with the time limit never seen.
    if (::fdatasync(fd) != 0) return fail(file_error("flush", file, errno));
    total += block.size();
  } while (total < limit);
  // Flushed before the clock stops, so data still in the cache does not count as written.
  if (::fsync(fd) != 0) return fail(file_error("flush", file, errno));
  return megabytes_per_second(total, clock.steady_now() - start);
}

}  // namespace

Result<double> measure_read_speed(const fs::path& root, const Clock& clock) {
  std::vector<std::pair<fs::path, std::uintmax_t>> sized;
  for (fs::path& file : files_under(root)) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(file, ec);
    if (!ec) sized.emplace_back(std::move(file), size);
  }
  // Largest first, so the figure is a sustained read rather than the cost of opening files.
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  std::vector<char> block(kSpeedBlock);
  const Clock::SteadyTime start = clock.steady_now();
  std::uint64_t total = 0;
  bool enough = false;
  for (const auto& [file, size] : sized) {
    if (enough) break;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail(file_error("read", file, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      // Replaced by something else since the listing; it is no file to time.
      ::close(fd);
      continue;
    }
    for (;;) {
      ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return fail(file_error("read", file, err));
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      bool out_of_time = clock.steady_now() - start >= kSpeedTimeLimit;
      if (total >= kSpeedByteLimit || out_of_time) {
        enough = true;
        break;
      }
    }
    ::close(fd);
  }
  if (total == 0) return fail(AppError::msg("Nothing to read on this source"));
  return megabytes_per_second(total, clock.steady_now() - start);
}

Result<double> measure_write_speed(const fs::path& folder, const Clock& clock) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return fail(file_error("write a test file in", folder, errno));
  std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  std::uint64_t room = free > kSpeedFreeMargin ? free - kSpeedFreeMargin : 0;
  std::uint64_t limit = std::min(kSpeedByteLimit, room / kSpeedBlock * kSpeedBlock);
  if (limit < kSpeedBlock) {
    return fail(AppError::msg("There isn't enough free space on this drive to test its speed."));
  }

  fs::path file = folder / (".tarnwick-speedtest-" + uuid_v4_hex() + ".tmp");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(file_error("create", file, errno));
  Result<double> rate = write_and_flush(fd, limit, file, clock);
  ::close(fd);
  // Removed whatever happened; a failed removal is not the test's failure.
  ::unlink(file.c_str());
  return rate;
}

}  // namespace tarnwick
