#include "cull/horizon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "cull/horizon_scene.h"
#include "media/image_codecs.h"
#include "testing/temp_dir.h"

namespace tarnwick::cull {
namespace {

namespace fs = std::filesystem;
using testing::horizon_scene;
using testing::TempDir;

Image grey(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return Image{w, h, 1, std::vector<std::uint8_t>(std::size_t{w} * h, v)};
}


TEST(Horizon, FitsInto800Square) {
  struct Case {
    std::uint32_t w, h, fw, fh;
  };
  const Case cases[] = {{6000, 4000, 800, 533}, {400, 300, 800, 600}, {800, 600, 800, 600}, {3000, 50, 800, 13}};
  for (const auto& c : cases) {
    const Image fitted = fit_for_horizon(grey(c.w, c.h, 90));
    EXPECT_EQ(fitted.width, c.fw) << c.w << " x " << c.h;
    EXPECT_EQ(fitted.height, c.fh) << c.w << " x " << c.h;
    for (std::uint8_t v : fitted.pixels) ASSERT_EQ(v, 90);  // a flat picture stays flat
  }
  // The tent weights by hand: halving a black | grey(200) boundary at column 800.
  Image halves = grey(1600, 800, 0);
  for (std::uint32_t y = 0; y < 800; ++y) std::fill_n(&halves.pixels[std::size_t{y} * 1600 + 800], 800, 200);
  const Image half = fit_for_horizon(halves);
  ASSERT_EQ(half.width, 800u);
  const std::uint8_t* row = &half.pixels[100 * 800];
  EXPECT_EQ(row[398], 0);
  EXPECT_EQ(row[399], 25);   // (0.25 x 200) / 2
  EXPECT_EQ(row[400], 175);  // (0.75 + 0.75 + 0.25) x 200 / 2
  EXPECT_EQ(row[401], 200);
}

TEST(Horizon, SobelThresholdAndDirection) {
  // p(x, y) = a x + b y gives gx = 8a and gy = 8b at the one interior pixel of a 3 x 3 plane.
  struct Case {
    float a, b;
    int horizontal, vertical;
  };
  const Case cases[] = {
      {20.0f, 0.0f, 0, 1},    // magnitude 160 exactly: an edge, vertical
      {19.9f, 0.0f, 0, 0},    // just under
      {0.0f, -20.0f, 1, 0},   // horizontal
      {7.5f, 22.5f, 0, 0},    // |gy| = 3 |gx|: neither
      {22.5f, 7.5f, 0, 0},    // |gx| = 3 |gy|: neither
      {7.0f, 22.5f, 1, 0},    // |gy| > 3 |gx|
  };
  for (const auto& c : cases) {
    std::vector<float> p(9);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 3; ++x) p[y * 3 + x] = 100.0f + c.a * x + c.b * y;
    }
    const EdgePoints points = find_edge_points(p, 3, 3);
    EXPECT_EQ(points.horizontal.size(), std::size_t(c.horizontal)) << c.a << " " << c.b;
    EXPECT_EQ(points.vertical.size(), std::size_t(c.vertical)) << c.a << " " << c.b;
  }
}

TEST(Horizon, FamilyChoiceAndThinning) {
  EXPECT_EQ(choose_edge_family(420, 10000), EdgeFamily::Vertical);
  EXPECT_EQ(choose_edge_family(399, 300), EdgeFamily::Horizontal);
  EXPECT_EQ(choose_edge_family(399, 299), EdgeFamily::None);

  std::vector<EdgePoint> many(100000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].x = static_cast<float>(i);
  thin_edge_points(many);
  ASSERT_EQ(many.size(), 33334u);  // every third point
  EXPECT_EQ(many[1].x, 3.0f);
  EXPECT_EQ(many.back().x, 99999.0f);
  std::vector<EdgePoint> few(40000);
  thin_edge_points(few);
  EXPECT_EQ(few.size(), 40000u);
}

TEST(Horizon, SuggestionFromTheScores) {
  // index i is the candidate i x 0.1 - 10 degrees.
  auto peak_at = [](std::initializer_list<int> peaks) {
    std::vector<float> s(201, 1.0f);
    for (int i : peaks) s[i] = 10.0f;
    return level_from_scores(s);
  };
  struct Case {
    std::initializer_list<int> peaks;
    std::optional<float> suggestion;
  };
  const Case cases[] = {
      {{120}, -2.0f}, {{80}, 2.0f},          // +2.0 and -2.0
      {{98}, 0.0f},   {{102}, 0.0f},         // +-0.2 are level
      {{103}, -0.3f}, {{97}, 0.3f},          //
      {{150}, -5.0f}, {{50}, 5.0f},          // the ends are accepted
      {{151}, std::nullopt}, {{49}, std::nullopt},
      {{120, 130}, -3.0f},                   // a tie goes to the larger angle
  };
  for (const auto& c : cases) EXPECT_EQ(peak_at(c.peaks), c.suggestion) << *c.peaks.begin();

  EXPECT_EQ(level_from_scores(std::vector<float>(201, 0.0f)), std::nullopt);  // mean 0
  std::vector<float> weak(201, 1.0f);
  weak[120] = 1.2f;  // no clear peak
  EXPECT_EQ(level_from_scores(weak), std::nullopt);
}

TEST(Horizon, LevelsATiltedHorizon) {
  EXPECT_EQ(estimate_horizon_image(horizon_scene(2.0f)), -2.0f);
  EXPECT_EQ(estimate_horizon_image(horizon_scene(-2.0f)), 2.0f);
  EXPECT_EQ(estimate_horizon_image(horizon_scene(0.0f)), 0.0f);
  EXPECT_EQ(estimate_horizon_image(horizon_scene(8.0f)), std::nullopt);  // beyond 5 degrees
}

TEST(Horizon, NoAngleWithoutClearEdges) {
  EXPECT_EQ(estimate_horizon_image(grey(800, 600, 128)), std::nullopt);
  Image soft = grey(800, 600, 0);  // a gentle ramp: gradients far under 160
  for (std::uint32_t y = 0; y < 600; ++y) {
    for (std::uint32_t x = 0; x < 800; ++x) soft.pixels[std::size_t{y} * 800 + x] = static_cast<std::uint8_t>(x / 4);
  }
  EXPECT_EQ(estimate_horizon_image(soft), std::nullopt);
  // A panorama fits to 800 x 13, too thin to look at, however sharp its edges.
  Image panorama = grey(3000, 50, 0);
  for (std::uint32_t y = 25; y < 50; ++y) std::fill_n(&panorama.pixels[std::size_t{y} * 3000], 3000, 255);
  EXPECT_EQ(estimate_horizon_image(panorama), std::nullopt);
}

TEST(Horizon, BatchKeepsOrderAndSurvivesBadItems) {
  TempDir dir;
  auto jpeg = encode_jpeg(horizon_scene(2.0f), 95);
  ASSERT_TRUE(jpeg);
  std::ofstream(dir / "tilted.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
  fs::copy_file(dir / "tilted.jpg", dir / "tilted");  // no extension: not decoded
  std::ofstream(dir / "damaged.jpg") << "not a jpeg";

  const auto entries = level_batch({
      {1, dir / "tilted.jpg"},
      {2, std::nullopt},
      {3, dir / "missing.jpg"},
      {4, dir / "tilted"},
      {5, dir / "damaged.jpg"},
      {6, dir / "tilted.jpg"},
  });
  const std::vector<LevelEntry> want = {{1, -2.0f}, {2, std::nullopt}, {3, std::nullopt},
                                        {4, std::nullopt}, {5, std::nullopt}, {6, -2.0f}};
  EXPECT_EQ(entries, want);
}

}  // namespace
}  // namespace tarnwick::cull
