/*
 * Reads a file once through one buffer into two digests: the SHA-256 is returned, the XXH3 only
 * compared with the recorded one.
 */
#include "originals/working_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/digest.h"
#include "util/owned_fd.h"

namespace tarnwick::originals {
namespace {

constexpr std::size_t kPiece = 4 * 1024 * 1024;

AppError file_error(const std::filesystem::path& path, int err) {
  return AppError::io(fmt::format("Couldn't read {}: {}", path.string(), std::strerror(err)));
}

}  // namespace

Result<WorkingCopyDigest> hash_working_copy(const std::filesystem::path& working_copy,
                                            const std::optional<std::string>& source_digest) {
  OwnedFd fd(::open(working_copy.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(file_error(working_copy, errno));
  auto buffer = std::make_unique<std::byte[]>(kPiece);
  Sha256Digest sha256;
  Xxh3Digest xxh3;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kPiece);
    // A signal can interrupt the read before any byte arrives; nothing was consumed, so the same
    // read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(file_error(working_copy, errno));
    if (n == 0) break;
    // A read may return fewer bytes than kPiece, so only the first n are hashed.
    sha256.update(buffer.get(), static_cast<std::size_t>(n));
    xxh3.update(buffer.get(), static_cast<std::size_t>(n));
  }
  WorkingCopyDigest out;
  out.sha256 = sha256.text();
  // Stays false without a recorded digest, so false alone doesn't prove a match.
  out.differs_from_source = source_digest && *source_digest != xxh3.text();
  return out;
}

}  // namespace tarnwick::originals
