// Proving that a provider holds exactly the original: the digests an upload computes over the
// bytes it sends, the reading of the original for uploads, and the comparison with the
// provider's record of the stored file.
#pragma once


#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cloud/remote_file.h"
#include "db/cloud_provider.h"
#include "util/digest.h"
#include "util/error.h"
#include "util/pool.h"

// OpenSSL's digest state, kept out of this header.
struct evp_md_ctx_st;

namespace tarnwick {

// Which checksum the provider reports for stored files.
enum class ChecksumKind {
  // SHA-256 of each 4 MiB block, then SHA-256 over the block digests (`content_hash`).
  DropboxContentHash,
  Sha1,  // Box `sha1`
  Md5,   // Google Drive `md5Checksum`
};

// Dropbox content hash blocks are fixed by file offsets: 4 MiB each, the last one shorter.
inline constexpr std::size_t kDropboxBlockSize = 4'194'304;
// A catch-up reads the original in pieces of at most this size, so memory stays bounded.
inline constexpr std::uint64_t kCatchUpPiece = 8'388'608;

ChecksumKind checksum_kind_for(CloudProvider provider);

// What an upload fails with when the original itself cannot be read, followed by ": " and why.
inline constexpr std::string_view kOriginalUnreadable = "Couldn't read the original";

// The two texts of a finished hasher.
struct UploadDigests {
  std::string xxh3;      // XXH3-128, 32 lower-case hexadecimal digits: the file's source digest
  std::string checksum;  // the provider's checksum in lower-case hexadecimal
};

// The XXH3-128 digest and the provider's checksum of bytes 0 .. position - 1 of one local file,
// computed in one pass over the bytes an upload sends. One per upload; moved, never shared.
class UploadHasher {
 public:
  explicit UploadHasher(ChecksumKind kind);
  UploadHasher(UploadHasher&&) noexcept = default;
  UploadHasher& operator=(UploadHasher&&) noexcept = default;

  ChecksumKind kind() const { return kind_; }
  // The number of bytes fed so far.
  std::uint64_t position() const { return position_; }

  // Feeds bytes that continue the original at position(). Never fails; an empty span is fine.
  void update(std::span<const std::byte> bytes);

  // Blocking: brings position() to `target` by reading the original at `path`. A target below
  // position() starts again from byte 0, since fed bytes cannot be taken back. On failure,
  // "Couldn't read the original: ..." and the hasher stands somewhere between its old position
  // and the target: the caller discards it.
  Result<void> advance_to(const std::filesystem::path& path, std::uint64_t target);

  // The digests of the bytes fed so far. Works on copies, so the hasher can be fed further and
  // finished again.
  UploadDigests finish() const;

 private:
  struct ChecksumDeleter {
    void operator()(evp_md_ctx_st* checksum) const;
  };

 public:
  // One OpenSSL digest state.
  using Checksum = std::unique_ptr<evp_md_ctx_st, ChecksumDeleter>;

 private:

  ChecksumKind kind_;
  Xxh3Digest xxh3_;
  // Sha1 and Md5: the digest over all bytes. DropboxContentHash: the digest of the current block.
  Checksum digest_;
  // DropboxContentHash only: the bytes in the current block (below kDropboxBlockSize between
  // calls) and the SHA-256 over the digests of the completed blocks.
  std::size_t block_bytes_ = 0;
  Checksum blocks_;
  std::uint64_t position_ = 0;
};

// Reads exactly `length` bytes of `path` starting at `offset`, opening the file anew. A file
// that cannot be opened or read, or that ends before the range does, gives
// "Couldn't read the original: ...".
Result<std::vector<std::byte>> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                               std::uint64_t length);

// read_file_range as one job on the blocking pool; waits for it without holding a lock. A job
// that fails or is dropped by the pool gives "Read task crashed: ...".
Result<std::vector<std::byte>> read_original_range(ThreadPool& blocking, const std::filesystem::path& path,
                                                   std::uint64_t offset, std::uint64_t length);

// UploadHasher::advance_to as one job on the blocking pool, the hasher moved in and back. A job
// that fails or is dropped by the pool gives that failure's own text.
Result<UploadHasher> catch_up_digests(ThreadPool& blocking, UploadHasher hasher, const std::filesystem::path& path,
                                      std::uint64_t target);

// How verify_upload's sentence for bytes the provider holds that are not the file's begins: the
// cloud's failed verification, apart from an upload that never got there.
inline constexpr std::string_view kUploadChecksumMismatch = "Checksum mismatch after upload to ";

// Whether the provider's record shows the original: the size first, then the presence of a
// checksum, then the checksum itself, compared without regard to ASCII case. Fails with one
// sentence naming the provider.
Result<void> verify_upload(CloudProvider provider, const RemoteFile& remote, std::uint64_t local_size,
                           const std::string& checksum);

// A proven upload: the original's XXH3 text and the provider's record.
struct VerifiedUpload {
  std::string xxh3;
  RemoteFile remote;
};

// Finishes the hasher and verifies the provider's record against it.
Result<VerifiedUpload> finish_and_verify(CloudProvider provider, std::uint64_t local_size, RemoteFile remote,
                                         const UploadHasher& hasher);

}  // namespace tarnwick
