#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/second_start.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

fs::path instance_lock_file(const fs::path& data_dir) { return data_dir / "tarnwick.lock"; }

Result<InstanceLock> InstanceLock::take(const fs::path& data_dir) {
  const fs::path file = instance_lock_file(data_dir);
  // Close-on-exec: a helper program this process starts must not keep the lock after it ends.
  // flock, not a POSIX record lock: SQLite's own record locks on the stores in this folder are
  // dropped whenever any descriptor of their file closes, and must not interact with this one.
  OwnedFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    return fail(AppError::io("Couldn't open " + file.string() + ": " + std::strerror(err), err));
  }
  int r;
  do {
    r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return fail(AppError::msg(std::string(kAlreadyRunning)));
    return fail(AppError::io("Couldn't lock " + file.string() + ": " + std::strerror(err), err));
  }
  // Opened at once, so a second start that comes while this one is still starting waits in the
  // socket's queue for its answer rather than finding no one to ask.
  auto second_starts = open_second_start_socket(data_dir);
  if (!second_starts) return fail(second_starts.error());
  return InstanceLock(std::move(fd), std::move(*second_starts));
}

}  // namespace tarnwick::platform
