#include "cull/sharpness.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "media/resample.h"

namespace tarnwick::cull {
namespace {

float tent(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

// The weights of one axis: for each output position, the first source index and the weights
// from there on (normalised to sum to 1).
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::vector<float>> weights;
};

Taps make_taps(std::uint32_t source, std::uint32_t target) {
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  const float scale = std::max(ratio, 1.0f);
  const float support = scale;  // the tent reaches one source pixel, widened when shrinking
  Taps taps;
  taps.first.resize(target);
  taps.weights.resize(target);
  for (std::uint32_t i = 0; i < target; ++i) {
    const float center = (static_cast<float>(i) + 0.5f) * ratio;
    const auto left = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(center - support)), 0, source - 1);
    const auto right =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(center + support)), left + 1, source);
    std::vector<float>& w = taps.weights[i];
    float sum = 0.0f;
    for (std::int64_t j = left; j < right; ++j) {
      const float weight = tent((static_cast<float>(j) + 0.5f - center) / scale);
      w.push_back(weight);
      sum = sum + weight;
    }
    if (sum != 0.0f) {
      for (float& v : w) v = v / sum;
    } else {
      // A window whose every weight is 0 (the nearest pixel lies exactly on the tent's edge)
      // takes the pixel under the centre.
      std::fill(w.begin(), w.end(), 0.0f);
      const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), left, right - 1);
      w[static_cast<std::size_t>(nearest - left)] = 1.0f;
    }
    taps.first[i] = static_cast<std::uint32_t>(left);
  }
  return taps;
}

// The variance of the Laplacian, from sums over a region of the Laplacian values.
double block_variance(double sum, double squares, double count) {
  const double mean = sum / count;
  return std::max(squares / count - mean * mean, 0.0);
}

}  // namespace

GreyImage to_grey(const Image& image) {
  GreyImage grey{image.width, image.height, {}};
  const std::size_t n = std::size_t{image.width} * image.height;
  grey.pixels.resize(n);
  const std::size_t c = image.channels;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &image.pixels[i * c];
    if (c < 3) {
      grey.pixels[i] = p[0];
    } else {
      grey.pixels[i] = static_cast<std::uint8_t>((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
    }
  }
  return grey;
}

GreyImage resize_triangle(const GreyImage& grey, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  GreyImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height, 0)};
  if (grey.width == 0 || grey.height == 0) return out;
  if (width == grey.width && height == grey.height) return grey;

  // Rows first, into floats, then columns, rounding once at the end.
  const Taps across = make_taps(grey.width, width);
  std::vector<float> rows(std::size_t{width} * grey.height);
  for (std::uint32_t y = 0; y < grey.height; ++y) {
    const std::uint8_t* in = &grey.pixels[std::size_t{y} * grey.width];
    float* o = &rows[std::size_t{y} * width];
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::vector<float>& w = across.weights[x];
      const std::uint8_t* p = in + across.first[x];
      float acc = 0.0f;
      for (std::size_t t = 0; t < w.size(); ++t) acc = acc + w[t] * static_cast<float>(p[t]);
      o[x] = acc;
    }
  }
  const Taps down = make_taps(grey.height, height);
  std::vector<float> acc(width);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const std::vector<float>& w = down.weights[y];
    for (std::size_t t = 0; t < w.size(); ++t) {
      const float* r = &rows[(std::size_t{down.first[y]} + t) * width];
      for (std::uint32_t x = 0; x < width; ++x) acc[x] = acc[x] + w[t] * r[x];
    }
    std::uint8_t* o = &out.pixels[std::size_t{y} * width];
    for (std::uint32_t x = 0; x < width; ++x) o[x] = saturate_to_byte(acc[x]);
  }
  return out;
}

std::vector<double> luma_laplacian(const GreyImage& grey) {
  const std::uint32_t w = grey.width;
  const std::uint32_t h = grey.height;
  std::vector<double> out;
  if (w == 0 || h == 0) return out;
  out.resize(std::size_t{w} * h);
  const auto g = [&](std::uint32_t x, std::uint32_t y) {
    return static_cast<double>(grey.pixels[std::size_t{y} * w + x]);
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t up = y == 0 ? 0 : y - 1;
    const std::uint32_t down = y + 1 == h ? y : y + 1;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t left = x == 0 ? 0 : x - 1;
      const std::uint32_t right = x + 1 == w ? x : x + 1;
      out[std::size_t{y} * w + x] = g(left, y) + g(right, y) + g(x, up) + g(x, down) - 4 * g(x, y);
    }
  }
  return out;
}

double population_variance(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  return squares / static_cast<double>(values.size());
}

double frame_sharpness(const GreyImage& grey) {
  if (grey.width == 0 || grey.height == 0) return 0;
  const std::uint64_t height = std::max<std::uint64_t>(1, std::uint64_t{grey.height} * 800 / grey.width);
  return population_variance(luma_laplacian(resize_triangle(grey, 800, static_cast<std::uint32_t>(height))));
}

double peak_sharpness(const GreyImage& grey) {
  if (grey.width == 0 || grey.height == 0) return 0;
  constexpr std::uint32_t kWidth = 1200;
  constexpr std::uint32_t kBlock = 100;
  const std::vector<double> lap = luma_laplacian(resize_triangle(grey, kWidth, 800));
  std::vector<double> variances;
  variances.reserve(96);
  for (std::uint32_t by = 0; by < 8; ++by) {
    for (std::uint32_t bx = 0; bx < 12; ++bx) {
      double sum = 0;
      double squares = 0;
      for (std::uint32_t y = by * kBlock; y < (by + 1) * kBlock; ++y) {
        const double* row = &lap[std::size_t{y} * kWidth + bx * kBlock];
        for (std::uint32_t x = 0; x < kBlock; ++x) {
          sum += row[x];
          squares += row[x] * row[x];
        }
      }
      variances.push_back(block_variance(sum, squares, kBlock * kBlock));
    }
  }
  std::sort(variances.begin(), variances.end());
  // The 95th percentile by linear interpolation: position (96 - 1) x 0.95 = 90.25.
  return 0.75 * variances[90] + 0.25 * variances[91];
}

double face_sharpness(const GreyImage& grey, const std::array<std::uint32_t, 4>& rect) {
  const std::uint32_t w = grey.width;
  const std::uint32_t h = grey.height;
  if (w == 0 || h == 0) return 0;
  const std::uint32_t x = std::min(rect[0], w - 1);
  const std::uint32_t y = std::min(rect[1], h - 1);
  const std::uint32_t cw = std::max<std::uint32_t>(1, std::min(rect[2], w - x));
  const std::uint32_t ch = std::max<std::uint32_t>(1, std::min(rect[3], h - y));
  GreyImage region{cw, ch, std::vector<std::uint8_t>(std::size_t{cw} * ch)};
  for (std::uint32_t row = 0; row < ch; ++row) {
    const std::uint8_t* from = &grey.pixels[std::size_t{y + row} * w + x];
    std::copy(from, from + cw, &region.pixels[std::size_t{row} * cw]);
  }
  return population_variance(luma_laplacian(resize_triangle(region, 160, 160)));
}

}  // namespace tarnwick::cull
