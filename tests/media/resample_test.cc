#include "media/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "media/image_fixtures.h"

namespace tarnwick {
namespace {

Image gray(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels) {
  return Image{width, height, 1, std::move(pixels)};
}

TEST(Resample, FitKeepsTheAspectRatioAndRoundsEachSide) {
  struct Case {
    std::uint32_t width, height, long_edge;
    ImageSize want;
  };
  const Case cases[] = {
      {6000, 4000, 2048, {2048, 1365}},
      {4000, 6000, 2048, {1365, 2048}},
      {6000, 4000, 320, {320, 213}},
      {6000, 6000, 1000, {1000, 1000}},
      {5, 3, 2, {2, 1}},
      {1, 10000, 100, {1, 100}},  // never below one pixel
      {3, 2, 0, {1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_size(c.width, c.height, c.long_edge), c.want) << c.width << " x " << c.height << " in " << c.long_edge;
  }
}

TEST(Resample, OrientationsAndQuarterTurnsMoveEveryPixel) {
  // 1 2 3
  // 4 5 6
  const Image source = gray(3, 2, {1, 2, 3, 4, 5, 6});
  struct Case {
    std::string name;
    std::uint8_t orientation;
    unsigned turns;
    std::uint32_t width;
    std::vector<std::uint8_t> pixels;
  };
  const Case cases[] = {
      {"1", 1, 0, 3, {1, 2, 3, 4, 5, 6}},
      {"2 mirror left-right", 2, 0, 3, {3, 2, 1, 6, 5, 4}},
      {"3 180 degrees", 3, 0, 3, {6, 5, 4, 3, 2, 1}},
      {"4 mirror top-bottom", 4, 0, 3, {4, 5, 6, 1, 2, 3}},
      {"5 90 clockwise then mirror", 5, 0, 2, {1, 4, 2, 5, 3, 6}},
      {"6 90 clockwise", 6, 0, 2, {4, 1, 5, 2, 6, 3}},
      {"7 270 clockwise then mirror", 7, 0, 2, {6, 3, 5, 2, 4, 1}},
      {"8 270 clockwise", 8, 0, 2, {3, 6, 2, 5, 1, 4}},
      {"0 is none", 0, 0, 3, {1, 2, 3, 4, 5, 6}},
      {"9 is none", 9, 0, 3, {1, 2, 3, 4, 5, 6}},
      {"one turn", 1, 1, 2, {4, 1, 5, 2, 6, 3}},
      {"two turns", 0, 2, 3, {6, 5, 4, 3, 2, 1}},
      {"three turns", 1, 3, 2, {3, 6, 2, 5, 1, 4}},
      {"five turns act as one", 1, 5, 2, {4, 1, 5, 2, 6, 3}},
      {"four turns act as none", 1, 4, 3, {1, 2, 3, 4, 5, 6}},
      {"6 then a turn is 180", 6, 1, 3, {6, 5, 4, 3, 2, 1}},
      {"mirror then a turn", 2, 1, 2, {6, 3, 5, 2, 4, 1}},
      {"8 then three turns", 8, 3, 3, {6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    const Image out = orient_and_turn(source, c.orientation, c.turns);
    EXPECT_EQ(out.width, c.width) << c.name;
    EXPECT_EQ(out.height, 6 / c.width) << c.name;
    EXPECT_EQ(out.pixels, c.pixels) << c.name;
  }
}

TEST(Resample, TurnsKeepEachPixelsChannelsTogether) {
  const Image rgba{2, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8}};
  const Image out = orient_and_turn(rgba, 6, 0);
  EXPECT_EQ(out.width, 1u);
  EXPECT_EQ(out.height, 2u);
  EXPECT_EQ(out.channels, 4);
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  const Image back = orient_and_turn(rgba, 3, 0);
  EXPECT_EQ(back.pixels, (std::vector<std::uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
}

TEST(Resample, ToRgbSpreadsGrayAndDropsAlpha) {
  EXPECT_EQ(to_rgb8(gray(2, 1, {9, 200})).pixels, (std::vector<std::uint8_t>{9, 9, 9, 200, 200, 200}));
  EXPECT_EQ(to_rgb8(Image{1, 1, 2, {7, 0}}).pixels, (std::vector<std::uint8_t>{7, 7, 7}));
  EXPECT_EQ(to_rgb8(Image{1, 1, 4, {1, 2, 3, 0}}).pixels, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Resample, CatmullRomKeepsFlatAreasFlatInEveryLayout) {
  for (std::uint8_t channels = 1; channels <= 4; ++channels) {
    for (ImageSize size : {ImageSize{10, 7}, ImageSize{1, 1}, ImageSize{37, 3}, ImageSize{80, 50}}) {
      const Image out = resize_catmull_rom(testing::flat(37, 23, channels, 201), size);
      EXPECT_EQ(out.width, size.width);
      EXPECT_EQ(out.height, size.height);
      EXPECT_EQ(out.channels, channels);
      EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(std::size_t{size.width} * size.height * channels, 201))
          << int{channels} << " channels to " << size.width << " x " << size.height;
    }
  }
}

TEST(Resample, CatmullRomFollowsARampAndAveragesFineDetail) {
  // A ramp 0, 1, 2 ... shrunk by 4 keeps its slope away from the edges: each output pixel takes
  // the value at its centre.
  Image ramp = gray(256, 3, {});
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 256; ++x) ramp.pixels.push_back(static_cast<std::uint8_t>(x));
  }
  const Image shrunk = resize_catmull_rom(ramp, {64, 3});
  for (std::uint32_t x = 4; x < 60; ++x) {
    const double centre = (x + 0.5) * 4 - 0.5;
    EXPECT_NEAR(shrunk.pixels[64 + x], centre, 1.0) << x;
  }
  // One-pixel stripes shrunk by 3 become their average.
  Image stripes = gray(300, 4, {});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 300; ++x) stripes.pixels.push_back(x % 2 ? 240 : 20);
  }
  const Image averaged = resize_catmull_rom(stripes, {100, 4});
  for (std::uint32_t x = 3; x < 97; ++x) EXPECT_NEAR(averaged.pixels[100 + x], 130, 8) << x;
  // Quadrants stay where they were.
  const Image picture = testing::quadrants(400, 300);
  EXPECT_EQ(testing::corners(resize_catmull_rom(picture, {100, 75})), testing::corners(picture));
}

// The filter written out plainly, one output value at a time: the same weights and the same
// single-precision operations in the same order, so the vector loops must match it bit for bit.
Image plain_catmull_rom(const Image& image, ImageSize size) {
  auto kernel = [](float x) {
    x = std::fabs(x);
    if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
    if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
    return 0.0f;
  };
  struct Window {
    std::int64_t left, right;
    std::vector<float> weights;
  };
  auto windows = [&](std::uint32_t source, std::uint32_t target) {
    const float ratio = static_cast<float>(source) / static_cast<float>(target);
    const float scale = std::max(ratio, 1.0f);
    std::vector<Window> out;
    for (std::uint32_t i = 0; i < target; ++i) {
      const float center = (static_cast<float>(i) + 0.5f) * ratio;
      Window w;
      w.left = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(center - 2.0f * scale)), 0, source - 1);
      w.right = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(center + 2.0f * scale)), w.left + 1, source);
      float sum = 0.0f;
      for (std::int64_t j = w.left; j < w.right; ++j) {
        w.weights.push_back(kernel((static_cast<float>(j) + 0.5f - center) / scale));
        sum += w.weights.back();
      }
      for (float& v : w.weights) v /= sum;
      out.push_back(std::move(w));
    }
    return out;
  };
  const auto across = windows(image.width, size.width);
  const auto down = windows(image.height, size.height);
  const std::uint8_t ch = image.channels;
  Image out{size.width, size.height, ch, std::vector<std::uint8_t>(std::size_t{size.width} * size.height * ch)};
  for (std::uint32_t y = 0; y < size.height; ++y) {
    std::vector<float> column(std::size_t{image.width} * ch);
    for (std::size_t i = 0; i < column.size(); ++i) {
      float acc = 0.0f;
      for (std::int64_t j = down[y].left; j < down[y].right; ++j) {
        acc = acc + down[y].weights[j - down[y].left] * static_cast<float>(image.pixels[j * column.size() + i]);
      }
      column[i] = acc;
    }
    for (std::uint32_t x = 0; x < size.width; ++x) {
      for (std::uint8_t c = 0; c < ch; ++c) {
        float acc = 0.0f;
        for (std::int64_t j = across[x].left; j < across[x].right; ++j) {
          acc = acc + across[x].weights[j - across[x].left] * column[j * ch + c];
        }
        const float v = acc;
        out.pixels[(std::size_t{y} * size.width + x) * ch + c] =
            !(v > 0.0f) ? 0 : v >= 255.0f ? 255 : static_cast<std::uint8_t>(v + 0.5f);
      }
    }
  }
  return out;
}

TEST(Resample, TriangleInterpolatesWhenEnlargingAndAveragesWhenShrinking) {
  // Enlarged twice: each new pixel lies a quarter or three quarters between two old ones; the
  // edges repeat.
  EXPECT_EQ(resize_triangle(gray(2, 1, {0, 100}), {4, 1}).pixels, (std::vector<std::uint8_t>{0, 25, 75, 100}));
  // Halved: the tent, twice as wide, weighs three neighbours 0.75, 0.75, 0.25 (renormalised).
  EXPECT_EQ(resize_triangle(gray(4, 1, {0, 100, 200, 50}), {2, 1}).pixels, (std::vector<std::uint8_t>{71, 121}));
  EXPECT_EQ(resize_triangle(testing::flat(37, 23, 3, 201), {640, 398}).pixels,
            testing::flat(640, 398, 3, 201).pixels);
}

TEST(Resample, CatmullRomMatchesThePlainArithmeticExactly) {
  std::uint32_t seed = 12345;
  auto noise = [&](std::uint32_t w, std::uint32_t h, std::uint8_t ch) {
    Image image{w, h, ch, std::vector<std::uint8_t>(std::size_t{w} * h * ch)};
    for (auto& v : image.pixels) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<std::uint8_t>(seed >> 24);
    }
    return image;
  };
  struct Case {
    std::uint32_t width, height;
    ImageSize size;
  };
  // Widths that leave tails after the 16-value blocks and the four-pixel groups, shrinking by
  // whole and odd factors, and one axis enlarged; heights that fill blocks of eight output rows
  // exactly, with rows left over, and at the cull's own ratio (3000 to 1600); rows long enough
  // that eight output rows are summed a strip of their width at a time; and heights enlarged,
  // where two output rows' windows start on the same source row.
  const Case cases[] = {{61, 47, {20, 15}},   {300, 7, {101, 3}},     {33, 90, {50, 31}},
                        {9, 9, {1, 1}},       {40, 64, {40, 16}},     {250, 171, {133, 91}},
                        {2000, 37, {1067, 20}}, {24, 20, {30, 50}}};
  for (std::uint8_t ch = 1; ch <= 4; ++ch) {
    for (const Case& c : cases) {
      const Image image = noise(c.width, c.height, ch);
      EXPECT_EQ(resize_catmull_rom(image, c.size).pixels, plain_catmull_rom(image, c.size).pixels)
          << int{ch} << " channels, " << c.width << " x " << c.height << " to " << c.size.width << " x " << c.size.height;
    }
  }
}

TEST(Resample, StraightenedSizeIsTheLargestFilledCrop) {
  struct Case {
    float degrees;
    ImageSize want;
  };
  const Case cases[] = {
      {10.0f, {1644, 1096}}, {-10.0f, {1644, 1096}}, {45.0f, {1158, 772}},
      {60.0f, {1158, 772}},  {-90.0f, {1158, 772}},  {0.0f, {2048, 1365}},
  };
  for (const Case& c : cases) EXPECT_EQ(straightened_size(2048, 1365, c.degrees), c.want) << c.degrees;
  EXPECT_EQ(straightened_size(1, 1, 30.0f), (ImageSize{1, 1}));
}

// The row of the brightest pixel in a column.
std::uint32_t brightest_row(const Image& rgb, std::uint32_t x) {
  std::uint32_t best = 0;
  for (std::uint32_t y = 1; y < rgb.height; ++y) {
    if (testing::pixel(rgb, x, y)[0] > testing::pixel(rgb, x, best)[0]) best = y;
  }
  return best;
}

TEST(Resample, StraighteningTurnsClockwiseForPositiveAngles) {
  // A white horizontal line through the middle of a dark picture.
  Image picture = testing::flat(200, 120, 3, 10);
  for (std::uint32_t x = 0; x < 200; ++x) {
    for (std::uint32_t y = 59; y <= 60; ++y) std::fill_n(&picture.pixels[(y * 200 + x) * 3], 3, 250);
  }
  EXPECT_EQ(straighten(picture, 0.0f).pixels, picture.pixels);  // no turn samples every pixel where it is

  const Image clockwise = straighten(picture, 10.0f);
  EXPECT_EQ((ImageSize{clockwise.width, clockwise.height}), straightened_size(200, 120, 10.0f));
  const std::uint32_t left = brightest_row(clockwise, 10);
  const std::uint32_t right = brightest_row(clockwise, clockwise.width - 11);
  EXPECT_GT(right, left + 10);  // the line now falls to the right

  const Image counter = straighten(picture, -10.0f);
  EXPECT_LT(brightest_row(counter, counter.width - 11) + 10, brightest_row(counter, 10));
}

}  // namespace
}  // namespace tarnwick
