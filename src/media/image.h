// An image in memory: 8 bits per channel, rows top to bottom, channels interleaved.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnwick {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 3;  // 1 gray, 2 gray and alpha, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> pixels;  // width * height * channels bytes
};

}  // namespace tarnwick
