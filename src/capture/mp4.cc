#include "capture/mp4.h"

#include <array>
#include <cstring>

namespace tarnwick::capture {
namespace {

std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// Seconds from 1904-01-01 (the movie clock's epoch) to 1970-01-01.
constexpr std::uint64_t kMovieEpochToUnix = 2082844800;
// 1990-01-01 00:00:00 UTC on the movie clock. Cameras without a set clock write zero or a date
// near their epoch; no digital video of interest is older.
constexpr std::uint64_t kEarliestMovieTime = 2713996800;

}  // namespace

std::optional<Mp4Box> find_mp4_box(ByteSource& file, std::uint64_t start, std::uint64_t end, std::string_view type) {
  if (type.size() != 4) return std::nullopt;
  std::uint64_t pos = start;
  // Every box that does not match moves `pos` forward by at least 8 bytes, so the walk ends.
  while (pos <= end && end - pos >= 8) {
    std::array<std::uint8_t, 8> header{};
    if (!file.read_at(pos, header)) return std::nullopt;
    std::uint64_t size = big_endian(std::span(header).first(4));
    std::uint64_t header_size = 8;
    if (size == 1) {
      std::array<std::uint8_t, 8> large{};
      if (end - pos < 16 || !file.read_at(pos + 8, large)) return std::nullopt;
      size = big_endian(large);
      header_size = 16;
      if (size < 16) return std::nullopt;
    } else if (size == 0) {
      size = end - pos;
    } else if (size < 8) {
      return std::nullopt;
    }
    if (size > end - pos) return std::nullopt;
    if (std::memcmp(header.data() + 4, type.data(), 4) == 0) return Mp4Box{pos + header_size, pos + size};
    pos += size;
  }
  return std::nullopt;
}

std::optional<std::int64_t> movie_creation_time(ByteSource& file) {
  const auto moov = find_mp4_box(file, 0, file.size(), "moov");
  if (!moov) return std::nullopt;
  const auto mvhd = find_mp4_box(file, moov->content, moov->end, "mvhd");
  if (!mvhd) return std::nullopt;
  // The time must come from the header itself: a header too short for it would otherwise lend
  // the bytes of whatever box follows.
  std::array<std::uint8_t, 12> fields{};
  const std::uint64_t room = mvhd->end - mvhd->content;
  if (room < 4 || !file.read_at(mvhd->content, std::span(fields).first(4))) return std::nullopt;
  const std::size_t time_size = fields[0] == 1 ? 8 : 4;
  if (room < 4 + time_size || !file.read_at(mvhd->content + 4, std::span(fields).subspan(4, time_size))) {
    return std::nullopt;
  }
  const std::uint64_t created = big_endian(std::span(fields).subspan(4, time_size));
  if (time_size == 8 && (created >> 63) != 0) return std::nullopt;
  if (created <= kEarliestMovieTime) return std::nullopt;
  return static_cast<std::int64_t>(created - kMovieEpochToUnix);
}

}  // namespace tarnwick::capture
