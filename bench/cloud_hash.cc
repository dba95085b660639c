// Hashes one file as a cloud upload does: read in upload-sized chunks, each chunk fed to the
// provider's checksum and the XXH3-128 source digest in one pass; bench/cloud_hash_bench.sh times
// it against sha1sum, md5sum and sha256sum.
//
//   cloud_hash_bench dropbox|box|gdrive FILE
//
// Prints "<checksum> <xxh3> <bytes> bytes <ms> ms". Exits 1 when the file cannot be read.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cloud/upload_checksums.h"
#include "util/allocator.h"

using namespace tarnwick;

int main(int argc, char** argv) {
  if (argc != 3 || !provider_from_key(argv[1])) {
    std::fprintf(stderr, "usage: cloud_hash_bench dropbox|box|gdrive FILE\n");
    return 2;
  }
  // As the application does from its start: freed chunk buffers stay in the heap for the next
  // chunk instead of going back to the kernel and being faulted in again.
  keep_photo_buffers();
  const std::filesystem::path path = argv[2];
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    std::fprintf(stderr, "cloud_hash_bench: %s\n", ec.message().c_str());
    return 1;
  }
  // The largest session chunk of the three providers' uploads.
  constexpr std::uint64_t kChunk = std::uint64_t{32} << 20;
  const auto start = std::chrono::steady_clock::now();
  UploadHasher hasher(checksum_kind_for(*provider_from_key(argv[1])));
  while (hasher.position() < size) {
    auto chunk = read_file_range(path, hasher.position(), std::min(kChunk, size - hasher.position()));
    if (!chunk) {
      std::fprintf(stderr, "cloud_hash_bench: %s\n", chunk.error().text().c_str());
      return 1;
    }
    hasher.update(*chunk);
  }
  const auto digests = hasher.finish();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %s %llu bytes %lld ms\n", digests.checksum.c_str(), digests.xxh3.c_str(),
              static_cast<unsigned long long>(size), static_cast<long long>(ms));
  return 0;
}
