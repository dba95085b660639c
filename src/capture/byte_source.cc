/*
 * Serves bounded reads from memory, from a window on another source or from a file. Each read_at
 * checks its range with holds() first; a window then shifts the offset and forwards to its outer
 * source. File reads end in pread_all, which names absolute offsets and so neither uses nor moves
 * the descriptor's position.
 */
#include "capture/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace tarnwick::capture {
namespace {

// pread until `out` is full; a short count means the end of the file came first.
bool pread_all(int fd, std::uint64_t offset, std::span<std::uint8_t> out, std::size_t* got) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A larger offset would not survive the cast to off_t.
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *got = done;
  // The end of the file is no error here: read_direct refuses a short count, read_prefix accepts
  // it.
  return true;
}

}  // namespace

bool SpanSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!holds(offset, out.size())) return false;
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

bool WindowSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!holds(offset, out.size())) return false;
  return outer_.read_at(offset_ + offset, out);
}

bool FileSource::read_direct(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t got = 0;
  return pread_all(fd_, offset, out, &got) && got == out.size();
}

bool FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!holds(offset, out.size())) return false;
  if (out.empty()) return true;
  if (out.size() >= buffer_size_) return read_direct(offset, out);
  // With 8192 bytes buffered from 1000, a 16-byte read at 9176 just fits; at 9177 only 15 bytes
  // remain, so the buffer is refilled.
  const bool buffered = offset >= buffer_offset_ && offset - buffer_offset_ <= buffer_.size() &&
                        out.size() <= buffer_.size() - (offset - buffer_offset_);
  if (!buffered) {
    // The file may have shrunk since its size was taken: keep only what was really read.
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size_, size_ - offset)));
    std::size_t got = 0;
    if (!pread_all(fd_, offset, buffer_, &got)) {
      // The failed read may have overwritten bytes that buffer_offset_ still places at the old
      // position.
      buffer_.clear();
      return false;
    }
    buffer_.resize(got);
    buffer_offset_ = offset;
    if (got < out.size()) return false;
  }
  std::memcpy(out.data(), buffer_.data() + (offset - buffer_offset_), out.size());
  return true;
}

bool read_prefix(int fd, std::size_t limit, std::vector<std::uint8_t>& out) {
  // Bytes already in `out` are not read again: with 512 KiB held and a 4 MiB limit, reading starts
  // at 512 KiB.
  const std::size_t start = std::min(out.size(), limit);
  out.resize(limit);
  std::size_t got = 0;
  const bool ok = pread_all(fd, start, std::span(out).subspan(start), &got);
  out.resize(ok ? start + got : start);
  return ok;
}

}  // namespace tarnwick::capture
