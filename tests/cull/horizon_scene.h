// A bright sky over dark ground, for the horizon's tests: an 800 x 600 RGB photo whose boundary
// passes through its centre, tilted by `degrees` (positive: the right end lower).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/image.h"

namespace tarnwick::testing {

inline Image horizon_scene(float degrees) {
  const std::uint32_t w = 800, h = 600;
  Image img{w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  const double slope = std::tan(degrees * M_PI / 180.0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool ground = y + 0.5 > 300.0 + (x + 0.5 - 400.0) * slope;
      std::uint8_t* px = &img.pixels[(std::size_t{y} * w + x) * 3];
      px[0] = ground ? 40 : 200;
      px[1] = ground ? 50 : 210;
      px[2] = ground ? 30 : 230;
    }
  }
  return img;
}

}  // namespace tarnwick::testing
