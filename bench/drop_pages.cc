// Drops the cached pages of every file named on the command line (folders are walked) with
// posix_fadvise(POSIX_FADV_DONTNEED), so the next read of each comes from the disk. Only clean
// pages go: flush (sync) first whatever was just written. The benchmark scripts use it to start
// a side "cold" and as the by-hand copy's drop before its check, as `dd iflag=nocache count=0`
// would do one process per file.
//
//   drop_pages FILE_OR_FOLDER...
//
// Prints nothing; exits 1 naming the first file it could not open or advise.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

bool drop(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "drop_pages: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const int err = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  if (err != 0) {
    std::fprintf(stderr, "drop_pages: %s: %s\n", path.c_str(), std::strerror(err));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: drop_pages FILE_OR_FOLDER...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      if (!drop(path)) return 1;
      continue;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != decltype(it){};
         it.increment(ec)) {
      if (it->is_regular_file(ec) && !drop(it->path())) return 1;
    }
    if (ec) {
      std::fprintf(stderr, "drop_pages: %s: %s\n", path.c_str(), ec.message().c_str());
      return 1;
    }
  }
  return 0;
}
