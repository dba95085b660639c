// Random access to the bytes of a photo or video, from memory or from an open file, for the
// metadata readers. Every reader of untrusted structure goes through read_at, which refuses
// any range that does not lie wholly inside the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::capture {

class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  // The number of bytes the source holds. Fixed for the life of the source.
  virtual std::uint64_t size() const = 0;

  // Fills all of `out` with the bytes starting at `offset`. False when any of them lies past
  // the end or cannot be read; `out` then holds nothing to rely on. Not safe from several
  // threads at once (a file source keeps a buffer).
  virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;

  // Whether [offset, offset + length) lies inside the source, without wrapping around.
  bool holds(std::uint64_t offset, std::uint64_t length) const { return offset <= size() && length <= size() - offset; }
};

// Bytes in memory, which must outlive the source.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// A part of another source, seen as a source of its own starting at 0. The range must lie
// inside `outer`, which must outlive the window.
class WindowSource final : public ByteSource {
 public:
  WindowSource(ByteSource& outer, std::uint64_t offset, std::uint64_t size)
      : outer_(outer), offset_(offset), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  ByteSource& outer_;
  std::uint64_t offset_;
  std::uint64_t size_;
};

// An open file (not owned) of a size taken when it was opened. With a buffer size, reads
// smaller than the buffer are served from one buffered window of that many bytes, so a walk
// over many small structures costs few system calls; larger reads, and every read without a
// buffer, go straight to the file.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size, std::size_t buffer_size = 0)
      : fd_(fd), size_(size), buffer_size_(buffer_size) {}
  std::uint64_t size() const override { return size_; }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  bool read_direct(std::uint64_t offset, std::span<std::uint8_t> out) const;

  int fd_;
  std::uint64_t size_;
  std::size_t buffer_size_;
  std::vector<std::uint8_t> buffer_;  // the bytes at buffer_offset_, fewer near the end
  std::uint64_t buffer_offset_ = 0;
};

// Reads from the start of `fd` until `limit` bytes or the end of the file, appending to `out`
// from its current size (which counts as already read). False on a read error.
bool read_prefix(int fd, std::size_t limit, std::vector<std::uint8_t>& out);

}  // namespace tarnwick::capture
