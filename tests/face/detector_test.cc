/*
 * Checks face detection stage by stage: turning a photo into the 640 x 640 input tensor, decoding
 * the model's twelve outputs, and choosing which faces to keep. Decoding and suppression run on
 * hand-made values whose results can be worked out on paper. The tensor layout is checked through
 * the real engine, and the last test runs the whole path on photos with planted faces.
 */
#include "face/detector.h"

#include <gtest/gtest.h>

#include <cmath>

#include "face/fixtures.h"

namespace tarnwick::face {
namespace {

TEST(FaceDetector, FitsThePhotoWithin640AndScalesBack) {
  struct Case {
    std::uint32_t width, height;
    ImageSize fitted;
    float scale;
  };
  // Scale is fitted size over photo size: 640 / 4000 = 0.16, and 3000 * 0.16 = 480. For 6000 x 10
  // the height comes to about 1.07 and becomes 1.
  const Case cases[] = {
      {640, 640, {640, 640}, 1.0f},
      {320, 160, {640, 320}, 2.0f},     // smaller photos are enlarged
      {4000, 3000, {640, 480}, 0.16f},  // a 100-pixel box is 625 photo pixels
      {6000, 10, {640, 1}, 640.0f / 6000.0f},
  };
  for (const Case& c : cases) {
    Image photo{c.width, c.height, 1, std::vector<std::uint8_t>(std::size_t{c.width} * c.height, 200)};
    const DetectorInput input = detector_input(photo);
    EXPECT_EQ(input.fitted, c.fitted) << c.width << " x " << c.height;
    EXPECT_EQ(input.scale, c.scale) << c.width << " x " << c.height;
    // The fitted picture fills the top-left corner of every plane; the rest stays 0.
    for (std::size_t plane = 0; plane < 3; ++plane) {
      const float* p = &input.tensor[plane * 640 * 640];
      EXPECT_EQ(p[(c.fitted.height - 1) * 640 + c.fitted.width - 1], 200.0f);
      // At full width this index would be the next row's first pixel; at full height the one below
      // would be the next plane, or past the tensor's end for the last plane.
      if (c.fitted.width < 640) {
        EXPECT_EQ(p[c.fitted.width], 0.0f);
      }
      if (c.fitted.height < 640) {
        EXPECT_EQ(p[c.fitted.height * 640], 0.0f);
      }
    }
  }
}

TEST(FaceDetector, TheModelSeesBlueGreenRedPlanesOfTheBytesExactly) {
  // Through the real engine: a model that hands back its input shows the tensor as it arrived.
  FaceModels models(testing::reshape_models());
  const auto& model = models.face.get();
  ASSERT_TRUE(model) << model.error();
  for (const auto& [width, height] : {std::pair{640u, 640u}, std::pair{320u, 160u}}) {
    Image photo{width, height, 4, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::size_t i = 0; i < photo.pixels.size(); ++i) photo.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
    const DetectorInput input = detector_input(photo);
    auto out = (*model)->run(input.tensor);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 1u);
    const std::vector<float>& seen = out->front();
    ASSERT_EQ(seen.size(), 3u * 640 * 640);
    // The fitted copy as the resizer makes it, alpha dropped.
    const Image fitted = to_rgb8(resize_triangle(photo, input.fitted));
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < 640; ++y) {
      for (std::uint32_t x = 0; x < 640; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          float want = 0.0f;
          if (x < fitted.width && y < fitted.height) want = fitted.pixels[(std::size_t{y} * fitted.width + x) * 3 + (2 - c)];
          // Mismatches are counted so that a wrong layout gives one failure per size, not up to
          // 1,228,800.
          wrong += seen[(c * 640 + y) * 640 + x] != want;
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << width << " x " << height;
  }
  // At 640 x 640 the photo is taken as it is.
  Image photo{640, 640, 3, std::vector<std::uint8_t>(640 * 640 * 3)};
  photo.pixels[(5 * 640 + 9) * 3] = 11;       // red
  photo.pixels[(5 * 640 + 9) * 3 + 1] = 22;   // green
  photo.pixels[(5 * 640 + 9) * 3 + 2] = 33;   // blue
  auto out = (*model)->run(detector_input(photo).tensor);
  ASSERT_TRUE(out);
  // Column 9, row 5 is value 5 * 640 + 9 = 3209 of its plane. Blue is the first plane, so red's 11
  // lies two planes of 409,600 values further on.
  EXPECT_EQ(out->front()[5 * 640 + 9], 33.0f);
  EXPECT_EQ(out->front()[640 * 640 + 5 * 640 + 9], 22.0f);
  EXPECT_EQ(out->front()[2 * 640 * 640 + 5 * 640 + 9], 11.0f);
}

// Twelve zero outputs of full size.
ModelOutputs empty_outputs() {
  // Outputs come in threes, one per stride 8, 16 and 32: 0-2 cls, 3-5 obj, 6-8 four box values and
  // 9-11 ten key point values per anchor. The grids are 80 x 80, 40 x 40 and 20 x 20. Zero scores
  // stay below 0.6, so only an anchor that a test fills in can become a face.
  ModelOutputs out(12);
  const std::size_t anchors[] = {6400, 1600, 400};
  for (std::size_t k = 0; k < 3; ++k) {
    out[k].assign(anchors[k], 0.0f);
    out[k + 3].assign(anchors[k], 0.0f);
    out[k + 6].assign(4 * anchors[k], 0.0f);
    out[k + 9].assign(10 * anchors[k], 0.0f);
  }
  return out;
}

TEST(FaceDetector, DecodesAnAnchorIntoItsBoxAndKeyPoints) {
  ModelOutputs out = empty_outputs();
  // Stride 32, column 3, row 2.
  const std::size_t i = 2 * 20 + 3;
  out[2][i] = 0.81f;
  out[5][i] = 1.0f;
  out[8][4 * i] = 0.5f;
  out[8][4 * i + 1] = 0.25f;
  out[11][10 * i] = 0.25f;
  out[11][10 * i + 1] = 0.5f;
  out[11][10 * i + 2] = 1.0f;
  out[11][10 * i + 4] = 99.0f;  // the third key point is not read
  auto faces = decode_faces(out);
  ASSERT_TRUE(faces) << faces.error();
  ASSERT_EQ(faces->size(), 1u);
  const FaceDetection& f = faces->front();
  // The centre is (3 + 0.5) * 32 = 112 across and (2 + 0.25) * 32 = 72 down; size values of 0 give
  // exp(0) * 32 = 32, so 16 either way. The first key point is (3.25 * 32, 2.5 * 32), and the
  // score is sqrt(0.81 * 1).
  EXPECT_EQ(f.box, (std::array<float, 4>{96, 56, 128, 88}));
  EXPECT_EQ(f.first, (std::array<float, 2>{104, 80}));
  EXPECT_EQ(f.second, (std::array<float, 2>{128, 64}));
  EXPECT_FLOAT_EQ(f.score, 0.9f);
}

TEST(FaceDetector, KeepsAScoreOfExactly06AndSkipsOneBelowOrNotANumber) {
  // The boundary cases rely on this root being exact; otherwise they would test rounding, not the
  // comparison.
  ASSERT_EQ(std::sqrt(0.36f), 0.6f);
  struct Case {
    float cls, obj;
    bool kept;
  };
  const Case cases[] = {{0.36f, 1.0f, true}, {1.0f, 0.36f, true}, {0.5999f * 0.5999f, 1.0f, false},
                        {2.0f, 0.3f, false},  // class clamped to 1: score sqrt(0.3)
                        {-1.0f, 1.0f, false}, {1.0f, 1.0f, true},
                        {NAN, 1.0f, false}};
  for (const Case& c : cases) {
    ModelOutputs out = empty_outputs();
    out[1][0] = c.cls;  // stride 16, anchor 0: a 16 x 16 box grown to 32 by its size values
    out[4][0] = c.obj;
    // The side becomes 2 * 16 = 32, clear of the 20-pixel minimum, so the score alone decides.
    out[7][2] = out[7][3] = std::log(2.0f);
    auto faces = decode_faces(out);
    ASSERT_TRUE(faces);
    EXPECT_EQ(faces->size(), c.kept ? 1u : 0u) << c.cls << " x " << c.obj;
  }
}

FaceDetection face_at(std::array<float, 4> box, float score) {
  FaceDetection f;
  f.box = box;
  f.score = score;
  return f;
}

TEST(FaceDetector, OrdersBySuppressesOverlapsAbove03AndDropsSmallFaces) {
  struct Case {
    const char* what;
    std::vector<FaceDetection> candidates;
    std::vector<float> kept_scores;
  };
  // Overlap is intersection over union: 3000 / 10000 = 0.3 is still allowed, 3001 / 10000 is not.
  // In the last case the 0.95 face suppresses the 0.9 one and is then dropped for its 19.99 side;
  // filtering by size first would have kept the 0.9 face. A side of exactly 20 stays.
  const Case cases[] = {
      {"overlap of exactly 0.3 keeps both",
       {face_at({0, 0, 100, 30}, 0.7f), face_at({0, 0, 100, 100}, 0.9f)}, {0.9f, 0.7f}},
      {"overlap of 0.3001 drops the weaker",
       {face_at({0, 0, 100, 30.01f}, 0.7f), face_at({0, 0, 100, 100}, 0.9f)}, {0.9f}},
      {"ties keep their order", {face_at({0, 0, 30, 30}, 0.8f), face_at({200, 0, 240, 40}, 0.8f)}, {0.8f, 0.8f}},
      {"a side under 20 is dropped after suppression",
       {face_at({0, 0, 30, 19.99f}, 0.95f), face_at({0, 0, 30, 20}, 0.9f), face_at({100, 100, 130, 120}, 0.7f)},
       {0.7f}},
  };
  ASSERT_EQ(box_overlap({0, 0, 100, 30}, {0, 0, 100, 100}), 0.3f);
  for (const Case& c : cases) {
    auto kept = keep_faces(c.candidates);
    std::vector<float> scores;
    for (const auto& f : kept) scores.push_back(f.score);
    EXPECT_EQ(scores, c.kept_scores) << c.what;
  }
  // Ties in score keep the order they were collected in.
  auto tied = keep_faces({face_at({0, 0, 30, 30}, 0.8f), face_at({200, 0, 240, 40}, 0.8f)});
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0].box[0], 0.0f);
}

TEST(FaceDetector, RefusesOutputsShorterThanTheAnchorGrid) {
  ModelOutputs out = empty_outputs();
  // One value short of the 10 * 6400 that the stride 8 key points need.
  out[9].resize(63999);
  auto faces = decode_faces(out);
  ASSERT_FALSE(faces);
  EXPECT_EQ(faces.error(), "the face model's output 9 holds 63999 values, not 64000");
  EXPECT_FALSE(decode_faces(ModelOutputs(11)));
}

TEST(FaceDetector, FindsPlantedFacesAndNoneOnAPlainPhoto) {
  FaceModels models(testing::planted_models());
  auto none = detect_faces(models.face, testing::plain_photo());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->faces.empty());

  Image photo = testing::plain_photo();
  testing::plant(photo, 160, 200, 60, 60, false);
  testing::plant(photo, 480, 400, 45, 90, false);
  auto found = detect_faces(models.face, photo);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->faces.size(), 2u);
  EXPECT_EQ(found->scale, 1.0f);
  // Planted sides pass through a code and back, so the decoded value is expected, not 45 or 90
  // itself. Unequal sides would reveal swapped axes.
  const float w = testing::side_of(testing::side_code(45));
  const float h = testing::side_of(testing::side_code(90));
  const FaceDetection& second = found->faces[1];
  EXPECT_NEAR(second.box[2] - second.box[0], w, 1e-3);
  EXPECT_NEAR(second.box[3] - second.box[1], h, 1e-3);
  EXPECT_FLOAT_EQ((second.box[0] + second.box[2]) / 2, 480.0f);
}

}  // namespace
}  // namespace tarnwick::face
