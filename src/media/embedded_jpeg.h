// The largest full-size JPEG a camera embedded in a RAW file. RAW files are never developed:
// every preview, cull and search of a RAW photo works from this JPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick {

struct ByteRange {
  std::size_t begin = 0;  // the start-of-image marker
  std::size_t end = 0;    // one past the end-of-image marker
  bool operator==(const ByteRange&) const = default;
};

// The embedded JPEG of the largest area whose longer side is at least 640 pixels (the first of
// equal areas); nothing when there is none. One forward pass, every read bounds-checked,
// linear in the input; never fails.
std::optional<ByteRange> find_embedded_jpeg(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick
