// Boxes of ISO base media files (MP4, MOV, HEIF) and the creation time in a movie header.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "capture/byte_source.h"

namespace tarnwick::capture {

struct Mp4Box {
  std::uint64_t content = 0;  // first byte after the box header
  std::uint64_t end = 0;      // one past the box's last byte
};

// The first box of four-letter `type` among the sibling boxes that fill [start, end), reading
// only box headers. Nothing when no box of that type comes before the range ends, or when a
// header cannot be read, has an impossible size or claims more than the range holds.
std::optional<Mp4Box> find_mp4_box(ByteSource& file, std::uint64_t start, std::uint64_t end, std::string_view type);

// The creation time of the movie header (moov/mvhd) as Unix seconds (UTC). Nothing when the
// boxes are missing or damaged, or when the time is unset (zero or not after 1990).
std::optional<std::int64_t> movie_creation_time(ByteSource& file);

}  // namespace tarnwick::capture
