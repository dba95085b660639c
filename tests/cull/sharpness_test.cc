#include "cull/sharpness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "media/resample.h"

namespace tarnwick::cull {
namespace {

GreyImage black(std::uint32_t w, std::uint32_t h) { return {w, h, std::vector<std::uint8_t>(std::size_t{w} * h, 0)}; }
void dot(GreyImage& g, std::uint32_t x, std::uint32_t y) { g.pixels[std::size_t{y} * g.width + x] = 255; }

// One white dot in a black frame: -1020 under it and 255 on each of its four neighbours, so the
// values sum to 0 and their squares to 1020^2 + 4 x 255^2 = 1,300,500.
constexpr double kDotSquares = 1'300'500;

TEST(LumaLaplacian, ClampsNeighboursAtTheBorder) {
  EXPECT_TRUE(luma_laplacian(GreyImage{}).empty());
  EXPECT_EQ(luma_laplacian(GreyImage{1, 1, {200}}), std::vector<double>{0});
  EXPECT_EQ(luma_laplacian(GreyImage{3, 2, std::vector<std::uint8_t>(6, 77)}), std::vector<double>(6, 0));

  GreyImage g = black(3, 3);
  dot(g, 1, 1);
  EXPECT_EQ(luma_laplacian(g), (std::vector<double>{0, 255, 0, 255, -1020, 255, 0, 255, 0}));
  // At the left edge the missing neighbour is the pixel itself.
  GreyImage edge = black(3, 3);
  dot(edge, 0, 1);
  EXPECT_EQ(luma_laplacian(edge), (std::vector<double>{255, 0, 0, -765, 255, 0, 255, 0, 0}));
}

TEST(FrameSharpness, IsTheLaplacianVarianceAt800PixelsWide) {
  GreyImage g = black(800, 600);  // already 800 wide: measured as it is
  EXPECT_EQ(frame_sharpness(g), 0);
  dot(g, 400, 300);
  EXPECT_DOUBLE_EQ(frame_sharpness(g), kDotSquares / (800 * 600));
  EXPECT_EQ(frame_sharpness(GreyImage{}), 0);
  EXPECT_EQ(population_variance({}), 0);
  EXPECT_DOUBLE_EQ(population_variance({1, 3}), 1);
}

TEST(PeakSharpness, IsThe95thPercentileOfTheBlockVariances) {
  // Blocks of 100 x 100 with one dot each have variance 130.05; the 95th percentile of the 96
  // blocks is 0.75 v[90] + 0.25 v[91] of the sorted variances.
  struct Case {
    int dotted_blocks;
    double peak;
  };
  for (const Case& c : {Case{4, 0}, Case{5, 0.25 * 130.05}, Case{6, 130.05}, Case{96, 130.05}}) {
    GreyImage g = black(1200, 800);
    for (int b = 0; b < c.dotted_blocks; ++b) dot(g, (b % 12) * 100 + 50, (b / 12) * 100 + 50);
    EXPECT_NEAR(peak_sharpness(g), c.peak, 1e-9) << c.dotted_blocks;
  }
  EXPECT_EQ(peak_sharpness(GreyImage{}), 0);
}

TEST(FaceSharpness, MeasuresTheClampedFaceAt160Pixels) {
  GreyImage g = black(160, 160);
  dot(g, 80, 80);
  EXPECT_DOUBLE_EQ(face_sharpness(g, {0, 0, 160, 160}), kDotSquares / (160 * 160));
  EXPECT_DOUBLE_EQ(face_sharpness(g, {0, 0, 1000, 1000}), kDotSquares / (160 * 160));  // clamped to the image
  // A rectangle beyond the image shrinks to its last pixel: one flat grey value.
  EXPECT_EQ(face_sharpness(g, {500, 500, 10, 10}), 0);
  EXPECT_EQ(face_sharpness(GreyImage{}, {0, 0, 1, 1}), 0);
}

TEST(ResizeTriangle, KeepsFlatImagesFlatAndAveragesWhenHalving) {
  const GreyImage flat{10, 6, std::vector<std::uint8_t>(60, 90)};
  const GreyImage bigger = resize_triangle(flat, 25, 13);
  EXPECT_EQ(bigger.pixels, std::vector<std::uint8_t>(25 * 13, 90));
  // Columns 0, 100, 0, 100 halved: each output pixel sees both halves of its pair and the
  // neighbours' halves, weighted symmetrically: 50 everywhere inside.
  GreyImage stripes{4, 1, {0, 100, 0, 100}};
  const GreyImage half = resize_triangle(stripes, 2, 1);
  ASSERT_EQ(half.pixels.size(), 2u);
  EXPECT_NEAR(half.pixels[0], 50, 13);
  EXPECT_NEAR(half.pixels[1], 50, 13);
  EXPECT_EQ(resize_triangle(GreyImage{}, 3, 2).pixels, std::vector<std::uint8_t>(6, 0));
}

GreyImage noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  GreyImage g{w, h, std::vector<std::uint8_t>(std::size_t{w} * h)};
  for (auto& v : g.pixels) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(seed >> 24);
  }
  return g;
}

// The triangle resize written plainly, one weight and one value at a time in the order the sums
// are defined in: rows across, then columns down.
GreyImage plain_resize_triangle(const GreyImage& grey, std::uint32_t width, std::uint32_t height) {
  const auto taps = [](std::uint32_t source, std::uint32_t target) {
    const float ratio = static_cast<float>(source) / static_cast<float>(target);
    const float scale = std::max(ratio, 1.0f);
    std::vector<std::pair<std::int64_t, std::vector<float>>> out;
    for (std::uint32_t i = 0; i < target; ++i) {
      const float center = (static_cast<float>(i) + 0.5f) * ratio;
      const auto left = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(center - scale)), 0, source - 1);
      const auto right = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(center + scale)), left + 1, source);
      std::vector<float> w;
      float sum = 0.0f;
      for (std::int64_t j = left; j < right; ++j) {
        const float d = std::fabs((static_cast<float>(j) + 0.5f - center) / scale);
        w.push_back(d < 1.0f ? 1.0f - d : 0.0f);
        sum = sum + w.back();
      }
      for (float& v : w) v = v / sum;
      out.emplace_back(left, std::move(w));
    }
    return out;
  };
  const auto across = taps(grey.width, width);
  const auto down = taps(grey.height, height);
  std::vector<float> rows(std::size_t{width} * grey.height);
  for (std::uint32_t y = 0; y < grey.height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc = 0.0f;
      for (std::size_t t = 0; t < across[x].second.size(); ++t) {
        acc = acc + across[x].second[t] * static_cast<float>(grey.pixels[y * grey.width + across[x].first + t]);
      }
      rows[std::size_t{y} * width + x] = acc;
    }
  }
  GreyImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc = 0.0f;
      for (std::size_t t = 0; t < down[y].second.size(); ++t) {
        acc = acc + down[y].second[t] * rows[(down[y].first + t) * width + x];
      }
      out.pixels[std::size_t{y} * width + x] = saturate_to_byte(acc);
    }
  }
  return out;
}

TEST(ResizeTriangle, MatchesThePlainArithmeticExactly) {
  struct Case {
    std::uint32_t width, height, to_width, to_height;
  };
  // Widths that leave tails after the groups of four and eight, shrinking by whole and odd
  // factors, enlarging, and a single row and column.
  const Case cases[] = {{203, 137, 100, 68}, {161, 107, 120, 80}, {37, 23, 13, 9},  {30, 20, 67, 45},
                        {9, 9, 1, 1},        {1, 50, 3, 17},      {50, 1, 21, 1}, {64, 48, 160, 160}};
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    const GreyImage g = noise(c.width, c.height, seed++);
    EXPECT_EQ(resize_triangle(g, c.to_width, c.to_height).pixels, plain_resize_triangle(g, c.to_width, c.to_height).pixels)
        << c.width << " x " << c.height << " to " << c.to_width << " x " << c.to_height;
  }
}

TEST(Sharpness, MeasuresAreTheirDefinitionsExactly) {
  // Each measure from luma_laplacian's doubles, as its definition reads, on a grainy frame.
  for (const auto& [w, h] : {std::pair{323u, 217u}, std::pair{1601u, 1067u}, std::pair{97u, 400u}}) {
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    const GreyImage g = noise(w, h, w + h);
    EXPECT_EQ(frame_sharpness(g), population_variance(luma_laplacian(resize_triangle(g, 800, h * 800 / w))));

    const std::vector<double> lap = luma_laplacian(resize_triangle(g, 1200, 800));
    std::vector<double> blocks;
    for (std::uint32_t by = 0; by < 8; ++by) {
      for (std::uint32_t bx = 0; bx < 12; ++bx) {
        double sum = 0;
        double squares = 0;
        for (std::uint32_t y = by * 100; y < by * 100 + 100; ++y) {
          for (std::uint32_t x = bx * 100; x < bx * 100 + 100; ++x) {
            sum += lap[y * 1200 + x];
            squares += lap[y * 1200 + x] * lap[y * 1200 + x];
          }
        }
        blocks.push_back(std::max(squares / 10000 - (sum / 10000) * (sum / 10000), 0.0));
      }
    }
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(peak_sharpness(g), 0.75 * blocks[90] + 0.25 * blocks[91]);

    GreyImage face{40, 30, {}};
    for (std::uint32_t y = 0; y < 30; ++y) {
      face.pixels.insert(face.pixels.end(), &g.pixels[(y + 5) * w + 7], &g.pixels[(y + 5) * w + 47]);
    }
    EXPECT_EQ(face_sharpness(g, {7, 5, 40, 30}), population_variance(luma_laplacian(resize_triangle(face, 160, 160))));
  }
}

TEST(ToGrey, WeighsTheColoursAsLuma) {
  const Image rgb{2, 1, 3, {255, 0, 0, 255, 255, 255}};
  EXPECT_EQ(to_grey(rgb).pixels, (std::vector<std::uint8_t>{76, 255}));
  const Image gray_alpha{1, 1, 2, {40, 0}};
  EXPECT_EQ(to_grey(gray_alpha).pixels, std::vector<std::uint8_t>{40});
}

}  // namespace
}  // namespace tarnwick::cull
