#include "face/face_scores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "face/fixtures.h"

namespace tarnwick::face {
namespace {

// A photo whose red byte is x and green byte is y (both below 256).
Image coordinates(std::uint32_t width, std::uint32_t height) {
  Image photo{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &photo.pixels[(std::size_t{y} * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
    }
  }
  return photo;
}

TEST(FaceCrop, TurnsCentresAndSizesTheSquareFromTheDetection) {
  struct Case {
    const char* what;
    FaceDetection face;
    float scale;
    FaceCrop want;
  };
  const Case cases[] = {
      {"level key points", {{10, 20}, {30, 20}, {0, 0, 100, 80}, 0.9f}, 0.5f, {100, 80, 0, 300}},
      {"second point right and below", {{10, 20}, {20, 30}, {0, 0, 40, 60}, 0.9f}, 1.0f,
       {20, 30, std::numbers::pi_v<float> / 4, 90}},
  };
  for (const Case& c : cases) {
    const FaceCrop got = face_crop(c.face, c.scale);
    EXPECT_FLOAT_EQ(got.cx, c.want.cx) << c.what;
    EXPECT_FLOAT_EQ(got.cy, c.want.cy) << c.what;
    EXPECT_FLOAT_EQ(got.angle, c.want.angle) << c.what;
    EXPECT_FLOAT_EQ(got.side, c.want.side) << c.what;
  }
}

TEST(FaceCrop, TheLandmarkModelSeesTheSampledCropExactly) {
  // Through the real engine with a model that hands back its input.
  FaceModels models(testing::reshape_models());
  const auto& model = models.landmark.get();
  ASSERT_TRUE(model) << model.error();
  const Image photo = coordinates(300, 280);
  auto out = (*model)->run(crop_tensor(photo, {128, 128, 0, 256}));
  ASSERT_TRUE(out) << out.error();
  const std::vector<float>& seen = out->front();
  ASSERT_EQ(seen.size(), 256u * 256 * 3);
  // Level, side 256, centred at (128, 128): the photo's top-left 256 x 256 pixels over 255.
  std::size_t wrong = 0;
  for (std::uint32_t g = 0; g < 256; ++g) {
    for (std::uint32_t m = 0; m < 256; ++m) {
      for (std::size_t c = 0; c < 3; ++c) {
        wrong += seen[(g * 256 + m) * 3 + c] != photo.pixels[(g * 300 + m) * 3 + c] / 255.0f;
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(FaceCrop, RepeatsTheEdgeOutsideThePhotoAndTurnsWithTheAngle) {
  const Image photo = coordinates(200, 150);
  // A face at the corner: the outer part of the square repeats the corner pixel.
  const std::vector<float> corner = crop_tensor(photo, {0, 0, 0, 256});
  EXPECT_EQ(corner[0], 0.0f);
  EXPECT_EQ(corner[1], 0.0f);
  EXPECT_EQ(corner[(127 * 256 + 127) * 3], 0.0f);
  EXPECT_EQ(corner[(255 * 256 + 255) * 3], 127.0f / 255.0f);  // (127, 127) from the centre

  // A quarter turn: a column right moves the sample one pixel down, a row down one pixel left.
  const std::vector<float> turned = crop_tensor(photo, {100, 75, std::numbers::pi_v<float> / 2, 256});
  auto at = [&](std::uint32_t g, std::uint32_t m) {
    const float* p = &turned[(g * 256 + m) * 3];
    return std::pair{std::lround(p[0] * 255), std::lround(p[1] * 255)};  // photo x, y
  };
  const auto base = at(100, 100);
  EXPECT_EQ(at(100, 101), (std::pair{base.first, base.second + 1}));
  EXPECT_EQ(at(101, 100), (std::pair{base.first - 1, base.second}));
}

TEST(FaceCrop, BlendsFourNeighboursAtFractionalPositionsBitForBit) {
  // Between pixels, turned and partly outside the photo, and over its last pixel (the bottom
  // right, whose bytes end the photo's): every value is the plain bilinear blend of its four
  // neighbours (clamped to the photo) over 255, to the bit.
  const Image photo = coordinates(173, 131);
  const FaceCrop crops[] = {{86.3f, 64.7f, 0.37f, 91.9f},
                            {10.1f, 120.6f, -2.5f, 140.2f},
                            {170.0f, 3.0f, 1.0f, 33.3f},
                            {172.4f, 130.4f, 0.3f, 50.0f}};
  for (const FaceCrop& crop : crops) {
    const std::vector<float> got = crop_tensor(photo, crop);
    ASSERT_EQ(got.size(), 256u * 256 * 3);
    const float s = std::sin(crop.angle);
    const float c = std::cos(crop.angle);
    std::size_t wrong = 0;
    for (std::uint32_t g = 0; g < 256; ++g) {
      for (std::uint32_t m = 0; m < 256; ++m) {
        const float u = (static_cast<float>(m) + 0.5f) / 256.0f - 0.5f;
        const float v = (static_cast<float>(g) + 0.5f) / 256.0f - 0.5f;
        const float sx = std::clamp((u * c - v * s) * crop.side + crop.cx - 0.5f, 0.0f, 172.0f);
        const float sy = std::clamp((u * s + v * c) * crop.side + crop.cy - 0.5f, 0.0f, 130.0f);
        const float x0 = std::floor(sx);
        const float y0 = std::floor(sy);
        const float fx = sx - x0;
        const float fy = sy - y0;
        const auto at = [&](float x, float y, std::size_t ch) {
          const auto px = static_cast<std::size_t>(std::min(x, 172.0f));
          const auto py = static_cast<std::size_t>(std::min(y, 130.0f));
          return static_cast<float>(photo.pixels[(py * 173 + px) * 3 + ch]);
        };
        for (std::size_t ch = 0; ch < 3; ++ch) {
          const float bottom = at(x0 + 1, y0 + 1, ch) * fx + at(x0, y0 + 1, ch) * (1.0f - fx);
          const float top = at(x0 + 1, y0, ch) * fx + at(x0, y0, ch) * (1.0f - fx);
          const float want = (bottom * fy + top * (1.0f - fy)) / 255.0f;
          wrong += std::memcmp(&want, &got[(std::size_t{g} * 256 + m) * 3 + ch], sizeof want) != 0;
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << crop.cx << ", " << crop.cy;
  }
}

TEST(FaceCrop, MeshPointsGoBackToThePhoto) {
  std::vector<float> mesh(478 * 3);
  for (std::size_t p = 0; p < 478; ++p) {
    mesh[3 * p] = static_cast<float>(p % 256);
    mesh[3 * p + 1] = static_cast<float>((p * 3) % 256);
  }
  // Level, side 256, centred at (128, 128): a crop position is the photo position.
  auto points = mesh_in_photo(mesh, {128, 128, 0, 256});
  ASSERT_TRUE(points) << points.error();
  ASSERT_EQ(points->size(), 292u);
  for (std::size_t k = 0; k < kBlendshapePoints.size(); ++k) {
    const std::size_t p = kBlendshapePoints[k];
    EXPECT_EQ((*points)[2 * k], mesh[3 * p]) << p;
    EXPECT_EQ((*points)[2 * k + 1], mesh[3 * p + 1]) << p;
  }
  // Turned a quarter, twice the size, elsewhere: the crop's right is the photo's down.
  mesh[3 * 0] = 192;  // hx = 0.25
  mesh[3 * 0 + 1] = 128;
  auto turned = mesh_in_photo(mesh, {500, 400, std::numbers::pi_v<float> / 2, 512});
  ASSERT_TRUE(turned);
  EXPECT_NEAR((*turned)[0], 500.0f, 1e-3);
  EXPECT_NEAR((*turned)[1], 528.0f, 1e-3);

  mesh.resize(1433);
  auto short_mesh = mesh_in_photo(mesh, {128, 128, 0, 256});
  ASSERT_FALSE(short_mesh);
  EXPECT_EQ(short_mesh.error(), "the landmark model gave 1433 values, not 1434");
}

TEST(FaceScores, ScoresAFaceThroughBothModels) {
  FaceModels models(testing::planted_models());
  // Mean red 0.8, green 0.4, blue 0.2 around the face.
  Image photo = testing::plain_photo();
  testing::paint(photo, 0, 0, 640, 640, {204, 102, 51});
  auto scores = face_scores(models.landmark, models.blendshape, photo, {320, 320, 0.3f, 120});
  ASSERT_TRUE(scores) << scores.error();
  // The planted models measure along the crop's own axes, so a turned crop scores the same.
  EXPECT_NEAR(scores->blink1, 0.8f, 2e-3);
  EXPECT_NEAR(scores->blink2, 0.4f, 2e-3);
  EXPECT_NEAR(scores->smile1, 0.2f, 2e-3);
  EXPECT_NEAR(scores->smile2, 0.2f, 2e-3);
}

TEST(FaceScores, AFailedBlendshapeLoadGivesTheSameTextEveryCallWhileLandmarksRun) {
  FaceModelBytes bytes = testing::planted_models();
  bytes.blendshape = testing::garbage();
  FaceModels models(bytes);
  const Image photo = testing::plain_photo();
  for (int call = 0; call < 3; ++call) {
    auto scores = face_scores(models.landmark, models.blendshape, photo, {320, 320, 0, 100});
    ASSERT_FALSE(scores);
    EXPECT_EQ(scores.error(), "Blendshape model failed to load: the data is not an ONNX model");
  }
  EXPECT_TRUE(models.landmark.get());
}

TEST(FaceScores, TheBlendshapeModelSeesTheMappedPointsExactly) {
  FaceModels models(testing::reshape_models());
  const auto& model = models.blendshape.get();
  ASSERT_TRUE(model) << model.error();
  std::vector<float> mesh(478 * 3);
  for (std::size_t i = 0; i < mesh.size(); ++i) mesh[i] = static_cast<float>(i % 251) * 1.25f;
  const FaceCrop crop{812.5f, 433.0f, -0.4f, 377.0f};
  auto points = mesh_in_photo(mesh, crop);
  ASSERT_TRUE(points);
  auto out = (*model)->run(*points);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->front(), *points);
}

}  // namespace
}  // namespace tarnwick::face
