// Reading a whole regular file into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

namespace tarnwick {

// Why a file could not be read: the system's error number, or a path that is not a regular file.
struct ReadFailure {
  int err = 0;
  bool not_regular = false;
};

// The whole file in one buffer. Only regular files are read: a FIFO would block the reader and a
// device could feed it forever (the file is opened without blocking, so a FIFO is turned away
// instead of waited on). The size at opening is a first guess: a file still being written may
// have grown since. Short of memory gives ENOMEM. A file of more than `limit` bytes gives EFBIG,
// found by its size before it is read, or once that much has come (a file still growing), so
// the buffer never holds more than `limit` and a read's worth.
std::expected<std::vector<std::uint8_t>, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit = UINT64_MAX);

// An allocator whose new elements are left as they are instead of being set to zero: for
// buffers that are filled right away (a file read into them), where clearing first only costs
// a pass over memory that the read overwrites.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    std::allocator_traits<std::allocator<T>>::construct(*this, p, std::forward<Args>(args)...);
  }
};

using FileBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// read_regular_file into a buffer that is not cleared before the read fills it.
std::expected<FileBytes, ReadFailure> read_regular_file_bytes(const std::filesystem::path& path);

}  // namespace tarnwick
