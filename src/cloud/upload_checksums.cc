/*
 * Computes the XXH3 text and the provider's checksum of a local file in one pass over its bytes,
 * reads ranges of that file, and compares the outcome with the provider's record of the upload.
 * Bytes must reach the hasher in file order, and advance_to fills a gap by reading it from disk.
 * finish works on copies, so the running state stays open. The two pool functions run the blocking
 * reads as jobs and turn exceptions into errors.
 */
#include "cloud/upload_checksums.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <new>
#include <utility>

namespace tarnwick {

namespace {

const EVP_MD* checksum_type(ChecksumKind kind) {
  switch (kind) {
    case ChecksumKind::DropboxContentHash: return EVP_sha256();
    case ChecksumKind::Sha1: return EVP_sha1();
    case ChecksumKind::Md5: return EVP_md5();
  }
  return EVP_sha256();
}

// A fresh state of the digest. OpenSSL's digests use the processor's SHA instructions where there
// are any; the hashing keeps pace with the disk. Allocation failure is the only way these calls
// fail, and it ends the program like any other.
UploadHasher::Checksum new_checksum(const EVP_MD* type) {
  UploadHasher::Checksum checksum(EVP_MD_CTX_new());
  if (!checksum || EVP_DigestInit_ex(checksum.get(), type, nullptr) != 1) throw std::bad_alloc();
  return checksum;
}

void feed(EVP_MD_CTX* checksum, const std::byte* data, std::size_t size) {
  // An empty span may carry a null pointer, so size 0 never reaches OpenSSL.
  if (size > 0) EVP_DigestUpdate(checksum, data, size);
}

// The raw digest of a copy of `checksum`, leaving the original open.
std::vector<unsigned char> digest_of_copy(const EVP_MD_CTX* checksum) {
  // Finalising closes a digest state to further updates, so the copy is finalised and the caller's
  // state can still be fed.
  UploadHasher::Checksum copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), checksum) != 1) throw std::bad_alloc();
  // The buffer starts at OpenSSL's largest digest size and is cut to the length reported: 16 bytes
  // for MD5, 20 for SHA-1, 32 for SHA-256.
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy.get(), digest.data(), &length);
  digest.resize(length);
  return digest;
}

// Lower-case hexadecimal.
std::string hex_of(const std::vector<unsigned char>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // High half first: the byte 0xA7 gives "a", then "7".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

AppError read_error(std::string_view why) { return AppError::io(fmt::format("{}: {}", kOriginalUnreadable, why)); }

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

void UploadHasher::ChecksumDeleter::operator()(evp_md_ctx_st* checksum) const { EVP_MD_CTX_free(checksum); }

UploadHasher::UploadHasher(ChecksumKind kind) : kind_(kind), digest_(new_checksum(checksum_type(kind))) {
  // For the other kinds blocks_ stays null, so update and finish may touch it only on their
  // Dropbox paths.
  if (kind == ChecksumKind::DropboxContentHash) blocks_ = new_checksum(EVP_sha256());
}

void UploadHasher::update(std::span<const std::byte> bytes) {
  xxh3_.update(bytes.data(), bytes.size());
  if (kind_ != ChecksumKind::DropboxContentHash) {
    feed(digest_.get(), bytes.data(), bytes.size());
  } else {
    // Blocks are cut at fixed file offsets, however the caller splits its updates.
    std::size_t at = 0;
    while (at < bytes.size()) {
      // A run stops at the block's edge or the span's end, whichever is nearer. With 4,194,300
      // bytes already in the block and 10 more given, the first run takes 4 and completes the
      // block, and the second puts 6 into the next.
      const std::size_t run = std::min(bytes.size() - at, kDropboxBlockSize - block_bytes_);
      feed(digest_.get(), bytes.data() + at, run);
      block_bytes_ += run;
      at += run;
      if (block_bytes_ == kDropboxBlockSize) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> block{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(digest_.get(), block.data(), &length);
        // The outer hash takes the raw 32 bytes of the block's digest, not their hexadecimal text.
        EVP_DigestUpdate(blocks_.get(), block.data(), length);
        // The finalised state accepts no more data until it is started again, so this must come
        // before the next run.
        EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
        block_bytes_ = 0;
      }
    }
  }
  position_ += bytes.size();
}

Result<void> UploadHasher::advance_to(const std::filesystem::path& path, std::uint64_t target) {
  // Replacing the whole object resets both digests, the block count, the XXH3 state and the
  // position together; resetting only some would mix old bytes into the new pass.
  if (target < position_) *this = UploadHasher(kind_);
  while (position_ < target) {
    // From position 0 to a target of 20,000,000 this reads 8,388,608, 8,388,608 and then 3,222,784
    // bytes. A read gives its full length or fails, so each round moves the position forward.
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
    out.checksum = hex_of(digest_of_copy(digest_.get()));
    return out;
  }
  // The unfinished block's digest goes into this copy only; put into blocks_ itself, it would
  // spoil the hash once more bytes of that block arrive.
  Checksum blocks(EVP_MD_CTX_new());
  if (!blocks || EVP_MD_CTX_copy_ex(blocks.get(), blocks_.get()) != 1) throw std::bad_alloc();
  // A partly filled last block counts; a length that is a multiple of the block size adds no
  // empty block.
  if (block_bytes_ > 0) {
    const auto digest = digest_of_copy(digest_.get());
    EVP_DigestUpdate(blocks.get(), digest.data(), digest.size());
  }
  out.checksum = hex_of(digest_of_copy(blocks.get()));
  return out;
}

Result<std::vector<std::byte>> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                               std::uint64_t length) {
  // The first test keeps the subtraction in the second from wrapping. Past both, offset + length
  // fits off_t, and so does every offset handed to pread.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
    return fail(read_error(fmt::format("the range at byte {} of {} bytes is out of reach", offset, length)));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(read_error(std::strerror(errno)));
  std::vector<std::byte> buffer;
  std::string failure;
  // The descriptor is already open, so an allocation failure is kept as text: it skips the read
  // loop and still reaches the close.
  try {
    buffer.resize(length);
  } catch (const std::bad_alloc&) {
    failure = std::strerror(ENOMEM);
  }
  std::uint64_t done = 0;
  while (failure.empty() && done < length) {
    // pread may return fewer bytes than asked, so the loop goes on from `done`; one call asks for
    // at most 1 GiB.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, std::size_t{1} << 30));
    const ssize_t n = ::pread(fd, buffer.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      failure = std::strerror(errno);
    } else if (n == 0) {
      // Zero bytes before the range is complete means the file ended early; this is an error, so a
      // caller never gets a short or zero-padded buffer.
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
    // The job holds its own copy of the path. get() waits for it and rethrows here what it threw.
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
          // The captured hasher is a member of the closure, not a local, so it isn't moved
          // implicitly, and its unique_ptr members rule out a copy.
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
  // The lengths are compared first because std::equal, given only the start of the second text,
  // would read past its end if the reported one were longer.
  const bool same = reported.size() == checksum.size() &&
                    std::equal(reported.begin(), reported.end(), checksum.begin(),
                               [](char a, char b) { return fold_ascii(a) == fold_ascii(b); });
  if (!same) return fail(AppError::msg(fmt::format("{}{}", kUploadChecksumMismatch, name)));
  return {};
}

Result<VerifiedUpload> finish_and_verify(CloudProvider provider, std::uint64_t local_size, RemoteFile remote,
                                         const UploadHasher& hasher) {
  UploadDigests digests = hasher.finish();
  if (auto verified = verify_upload(provider, remote, local_size, digests.checksum); !verified) {
    return fail(std::move(verified.error()));
  }
  // Both moves come after the comparison, which still reads the record and the digests.
  return VerifiedUpload{std::move(digests.xxh3), std::move(remote)};
}

}  // namespace tarnwick
