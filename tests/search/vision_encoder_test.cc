#include "search/vision_encoder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

const fs::path kLibrary = TARNWICK_ORT_LIBRARY;
const fs::path kModels = TARNWICK_SEARCH_TEST_MODELS;

std::unique_ptr<onnx::Session> open(const char* model) {
  auto runtime = onnx::start_onnx_runtime(kLibrary);
  EXPECT_TRUE(runtime) << runtime.error().text();
  if (!runtime) return nullptr;
  auto session = onnx::open_session(*runtime, kModels / model, 1);
  EXPECT_TRUE(session) << session.error().text;
  return session ? std::move(*session) : nullptr;
}

Image numbered(std::uint32_t width, std::uint32_t height) {
  Image image{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 31 % 251);
  return image;
}

// The echo model answers each patch's 768 values followed by its column and row, so the tensor
// the runtime received can be compared with the patch layout value by value.
TEST(SearchVisionEncoder, TheRuntimeReceivesThePatchesAndPositionsInOrder) {
  auto session = open("vision_echo.onnx");
  ASSERT_TRUE(session);
  std::mutex lock;
  SessionVisionEncoder encoder(*session, lock);

  const Image model = model_image(numbered(1500, 1000));
  ASSERT_EQ(model.width, 672u);
  ASSERT_EQ(model.height, 432u);
  const PatchBuffers patches = cut_patches(model);
  ASSERT_EQ(patches.count, 1134u);
  auto features = encoder.run(patches.pixels, patches.positions);
  ASSERT_TRUE(features) << features.error();
  ASSERT_EQ(features->shape, (std::vector<std::int64_t>{1, 1260, 770}));
  for (std::size_t p = 0; p < 1260; ++p) {
    const float* row = &features->values[p * 770];
    for (std::size_t i = 0; i < 768; ++i) ASSERT_EQ(row[i], patches.pixels[p * 768 + i]) << "patch " << p << " value " << i;
    const float column = p < 1134 ? static_cast<float>(p % 42) : -1.0f;
    const float grid_row = p < 1134 ? static_cast<float>(p / 42) : -1.0f;
    ASSERT_EQ(row[768], column) << "patch " << p;
    ASSERT_EQ(row[769], grid_row) << "patch " << p;
  }
  // Patch 43 (column 1, row 1) starts at pixel (16, 16): its first red is that pixel's red.
  EXPECT_EQ(features->values[43 * 770], static_cast<float>(model.pixels[(16 * 672 + 16) * 3]) / 255.0f);

  // The echo's [1, 1260, 770] is no [126, 512] of features.
  auto checked = encode_patches(encoder, patches);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), AppError::msg("Photo analysis returned no features"));
}

TEST(SearchVisionEncoder, AModelWithoutImageFeaturesIsAFailedAnalysis) {
  auto session = open("vision_wrong_name.onnx");
  ASSERT_TRUE(session);
  std::mutex lock;
  SessionVisionEncoder encoder(*session, lock);
  auto checked = encode_patches(encoder, cut_patches(model_image(numbered(96, 96))));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().text().starts_with("Photo analysis failed: ")) << checked.error().text();
  EXPECT_GT(checked.error().text().size(), std::string_view("Photo analysis failed: ").size());
  // The lock is free again after a failed run.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace tarnwick
