#include "cloud/upload_checksums.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <utility>

namespace tarnwick {

namespace {

GChecksumType checksum_type(ChecksumKind kind) {
  switch (kind) {
    case ChecksumKind::DropboxContentHash: return G_CHECKSUM_SHA256;
    case ChecksumKind::Sha1: return G_CHECKSUM_SHA1;
    case ChecksumKind::Md5: return G_CHECKSUM_MD5;
  }
  return G_CHECKSUM_SHA256;
}

void feed(GChecksum* checksum, const std::byte* data, std::size_t size) {
  // GLib takes the length as a signed size; feed very large pieces in parts.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t at = 0; at < size; at += kPiece) {
    const std::size_t n = std::min(kPiece, size - at);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(data + at), static_cast<gssize>(n));
  }
}

// The raw digest of a SHA-256 state. g_checksum_get_digest closes the state to further updates,
// so callers hand in a state they are done with.
std::array<std::byte, 32> sha256_bytes(GChecksum* checksum) {
  std::array<std::byte, 32> digest{};
  gsize length = digest.size();
  g_checksum_get_digest(checksum, reinterpret_cast<guint8*>(digest.data()), &length);
  return digest;
}

// The lower-case hexadecimal text of a copy of `checksum`, leaving the original open.
std::string hex_of_copy(const GChecksum* checksum) {
  GChecksum* copy = g_checksum_copy(checksum);
  std::string out = g_checksum_get_string(copy);  // lower-case hexadecimal
  g_checksum_free(copy);
  return out;
}

AppError read_error(std::string_view why) { return AppError::io(fmt::format("Couldn't read the original: {}", why)); }

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

ChecksumKind checksum_kind_for(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::Dropbox: return ChecksumKind::DropboxContentHash;
    case CloudProvider::Box: return ChecksumKind::Sha1;
    case CloudProvider::GoogleDrive: return ChecksumKind::Md5;
  }
  return ChecksumKind::DropboxContentHash;
}

UploadHasher::UploadHasher(ChecksumKind kind) : kind_(kind), digest_(g_checksum_new(checksum_type(kind))) {
  if (kind == ChecksumKind::DropboxContentHash) blocks_.reset(g_checksum_new(G_CHECKSUM_SHA256));
}

void UploadHasher::update(std::span<const std::byte> bytes) {
  xxh3_.update(bytes.data(), bytes.size());
  if (kind_ != ChecksumKind::DropboxContentHash) {
    feed(digest_.get(), bytes.data(), bytes.size());
  } else {
    // Blocks are cut at fixed file offsets, however the caller splits its updates.
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t run = std::min(bytes.size() - at, kDropboxBlockSize - block_bytes_);
      feed(digest_.get(), bytes.data() + at, run);
      block_bytes_ += run;
      at += run;
      if (block_bytes_ == kDropboxBlockSize) {
        const auto block = sha256_bytes(digest_.get());
        feed(blocks_.get(), block.data(), block.size());
        digest_.reset(g_checksum_new(G_CHECKSUM_SHA256));
        block_bytes_ = 0;
      }
    }
  }
  position_ += bytes.size();
}

Result<void> UploadHasher::advance_to(const std::filesystem::path& path, std::uint64_t target) {
  if (target < position_) *this = UploadHasher(kind_);
  while (position_ < target) {
    auto piece = read_file_range(path, position_, std::min(target - position_, kCatchUpPiece));
    if (!piece) return fail(std::move(piece.error()));
    update(*piece);
  }
  return {};
}

UploadDigests UploadHasher::finish() const {
  UploadDigests out;
  out.xxh3 = xxh3_.text();
  if (kind_ != ChecksumKind::DropboxContentHash) {
    out.checksum = hex_of_copy(digest_.get());
    return out;
  }
  Checksum blocks(g_checksum_copy(blocks_.get()));
  // A partly filled last block counts; a length that is a multiple of the block size adds no
  // empty block.
  if (block_bytes_ > 0) {
    Checksum block(g_checksum_copy(digest_.get()));
    const auto digest = sha256_bytes(block.get());
    feed(blocks.get(), digest.data(), digest.size());
  }
  out.checksum = g_checksum_get_string(blocks.get());
  return out;
}

Result<std::vector<std::byte>> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                               std::uint64_t length) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
    return fail(read_error(fmt::format("the range at byte {} of {} bytes is out of reach", offset, length)));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(read_error(std::strerror(errno)));
  std::vector<std::byte> buffer;
  std::string failure;
  try {
    buffer.resize(length);
  } catch (const std::bad_alloc&) {
    failure = std::strerror(ENOMEM);
  }
  std::uint64_t done = 0;
  while (failure.empty() && done < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, std::size_t{1} << 30));
    const ssize_t n = ::pread(fd, buffer.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = std::strerror(errno);
    } else if (n == 0) {
      failure = fmt::format("the file ends at byte {}, before the {} bytes asked for from byte {}", offset + done,
                            length, offset);
    } else {
      done += static_cast<std::uint64_t>(n);
    }
  }
  ::close(fd);
  if (!failure.empty()) return fail(read_error(failure));
  return buffer;
}

Result<std::vector<std::byte>> read_original_range(ThreadPool& blocking, const std::filesystem::path& path,
                                                   std::uint64_t offset, std::uint64_t length) {
  try {
    return blocking.submit([path, offset, length] { return read_file_range(path, offset, length); }).get();
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Read task crashed: {}", e.what())));
  }
}

Result<UploadHasher> catch_up_digests(ThreadPool& blocking, UploadHasher hasher, const std::filesystem::path& path,
                                      std::uint64_t target) {
  try {
    return blocking
        .submit([hasher = std::move(hasher), path, target]() mutable -> Result<UploadHasher> {
          if (auto done = hasher.advance_to(path, target); !done) return fail(std::move(done.error()));
          return std::move(hasher);
        })
        .get();
  } catch (const std::exception& e) {
    return fail(AppError::msg(e.what()));
  }
}

Result<void> verify_upload(CloudProvider provider, const RemoteFile& remote, std::uint64_t local_size,
                           const std::string& checksum) {
  const auto name = provider_display_name(provider);
  if (remote.size != local_size) {
    return fail(AppError::msg(fmt::format("{} stored {} bytes, the original has {}", name, remote.size, local_size)));
  }
  if (!remote.checksum) return fail(AppError::msg(fmt::format("{} didn't report a checksum for the upload", name)));
  const std::string& reported = *remote.checksum;
  const bool same = reported.size() == checksum.size() &&
                    std::equal(reported.begin(), reported.end(), checksum.begin(),
                               [](char a, char b) { return fold_ascii(a) == fold_ascii(b); });
  if (!same) return fail(AppError::msg(fmt::format("Checksum mismatch after upload to {}", name)));
  return {};
}

Result<VerifiedUpload> finish_and_verify(CloudProvider provider, std::uint64_t local_size, RemoteFile remote,
                                         const UploadHasher& hasher) {
  UploadDigests digests = hasher.finish();
  if (auto verified = verify_upload(provider, remote, local_size, digests.checksum); !verified) {
    return fail(std::move(verified.error()));
  }
  return VerifiedUpload{std::move(digests.xxh3), std::move(remote)};
}

}  // namespace tarnwick
