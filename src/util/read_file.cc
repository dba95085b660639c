#include "util/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace tarnwick {

namespace {

template <typename Buffer>
std::expected<Buffer, ReadFailure> read_into(const std::filesystem::path& path, std::uint64_t limit) {
  const auto failed = [](int err) { return std::unexpected(ReadFailure{err, false}); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadFailure{0, true});
  if (static_cast<std::uint64_t>(info.st_size) > limit) return failed(EFBIG);
  Buffer bytes;
  try {
    // One byte beyond the stated size, so that the read which finds the end needs no second
    // buffer: a photo of 11 MB otherwise costs a 22 MB buffer and a copy. A file that grows
    // while it is read still comes in whole.
    bytes.resize(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 0);
    std::size_t got = 0;
    for (;;) {
      if (got == bytes.size()) bytes.resize(std::max<std::size_t>(bytes.size() * 2, 1 << 16));
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      if (got > limit) return failed(EFBIG);
    }
    bytes.resize(got);
  } catch (const std::bad_alloc&) {
    return failed(ENOMEM);
  }
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit) {
  return read_into<std::vector<std::uint8_t>>(path, limit);
}

std::expected<FileBytes, ReadFailure> read_regular_file_bytes(const std::filesystem::path& path) {
  return read_into<FileBytes>(path, UINT64_MAX);
}

}  // namespace tarnwick
