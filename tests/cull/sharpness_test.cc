#include "cull/sharpness.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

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

TEST(ToGrey, WeighsTheColoursAsLuma) {
  const Image rgb{2, 1, 3, {255, 0, 0, 255, 255, 255}};
  EXPECT_EQ(to_grey(rgb).pixels, (std::vector<std::uint8_t>{76, 255}));
  const Image gray_alpha{1, 1, 2, {40, 0}};
  EXPECT_EQ(to_grey(gray_alpha).pixels, std::vector<std::uint8_t>{40});
}

}  // namespace
}  // namespace tarnwick::cull
