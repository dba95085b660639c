/*
 * Runs the planted test models over painted photos and checks what the analysis, the summary and
 * the bare count send back. The helpers make a channel, move its sending half into the request and
 * read the other half without waiting, so an entry point must have sent its answers by the time it
 * returns. An empty result means that nothing was sent, which the failure tests rely on. The last
 * two tests call the scoring and box rules directly, with no model.
 */
#include "face/measure.h"

#include <gtest/gtest.h>

#include <cmath>

#include "face/fixtures.h"
#include "util/channel.h"

namespace tarnwick::face {
namespace {

using testing::plant;
using testing::plain_photo;

// Takes the photo by value, so a test can hand the same photo to `summarise` afterwards.
std::optional<FaceAnalysis> analyse(const FaceModels& models, Image photo) {
  auto [reply, answer] = make_channel<FaceAnalysis>();
  analyse_faces(models, FaceAnalysisRequest{std::move(reply), std::move(photo)});
  return answer.try_recv();
}

struct Summary {
  std::optional<std::uint32_t> count;
  // The inner optional is the message itself and may hold no eyes, so tests check `summary.eyes`
  // before they look into `*summary.eyes`.
  std::optional<std::optional<EyesSummary>> eyes;  // outer: a message arrived
};

Summary summarise(const FaceModels& models, Image photo, bool want_eyes) {
  auto [count_out, count_in] = make_channel<std::uint32_t>();
  auto [eyes_out, eyes_in] = make_channel<std::optional<EyesSummary>>();
  summarise_faces(models, FaceSummaryRequest{std::move(count_out), std::move(eyes_out), std::move(photo), want_eyes});
  // Every sender is released by now: a channel without a message is closed and empty.
  return {count_in.try_recv(), eyes_in.try_recv()};
}

class FaceMeasure : public ::testing::Test {
 protected:
  FaceModels models_{testing::planted_models()};
};

TEST_F(FaceMeasure, APhotoWithoutFaces) {
  auto analysis = analyse(models_, plain_photo());
  ASSERT_TRUE(analysis);
  EXPECT_EQ(analysis->count, 0u);
  EXPECT_FALSE(analysis->eyes);
  EXPECT_TRUE(analysis->faces.empty());
  const Summary summary = summarise(models_, plain_photo(), true);
  EXPECT_EQ(summary.count, 0u);
  ASSERT_TRUE(summary.eyes);
  EXPECT_FALSE(*summary.eyes);
}

TEST_F(FaceMeasure, CountsAtMost100ButListsEveryFace) {
  Image photo = plain_photo();
  int planted = 0;
  // Twelve rows of thirteen give 156 places, of which 150 are used. The centres are multiples of
  // 8, as `plant` needs, and each patch reaches 22 pixels from its centre, so patches 48 apart
  // leave a gap of 4 and none paints over another's centre.
  for (int row = 0; row < 12 && planted < 150; ++row) {
    for (int col = 0; col < 13 && planted < 150; ++col, ++planted) plant(photo, 24 + 48 * col, 24 + 48 * row, 22, 22, false);
  }
  auto analysis = analyse(models_, photo);
  ASSERT_TRUE(analysis);
  EXPECT_EQ(analysis->count, 100u);
  EXPECT_EQ(analysis->faces.size(), 150u);
  EXPECT_EQ(summarise(models_, photo, false).count, 100u);
}

TEST_F(FaceMeasure, OnlyTheTwelveLargestFacesAreScored) {
  Image photo = plain_photo();
  // Thirteen faces with closed eyes, 70 pixels down to 46; the smallest is never scored.
  for (int n = 0; n < 13; ++n) plant(photo, 80 + 160 * (n % 4), 80 + 160 * (n / 4), 70 - 2 * n, 70 - 2 * n, true);
  auto analysis = analyse(models_, photo);
  ASSERT_TRUE(analysis);
  ASSERT_EQ(analysis->faces.size(), 13u);
  // `closed` paints red and green 204, and 204 / 255 = 0.8; the smile below comes from blue 51,
  // and 51 / 255 = 0.2. Entry 12 is the 46 pixel face, and an unscored face keeps 0 for both.
  for (std::size_t k = 0; k < 12; ++k) EXPECT_NEAR(analysis->faces[k].blink, 0.8f, 1e-3) << k;
  EXPECT_EQ(analysis->faces[12].blink, 0.0f);
  EXPECT_EQ(analysis->faces[12].smile, 0.0f);
  EXPECT_NEAR(analysis->faces[0].smile, 0.2f, 1e-3);
  ASSERT_TRUE(analysis->eyes);
  EXPECT_EQ(analysis->eyes->closed, 12u);
  EXPECT_TRUE(analysis->eyes->main_closed);
  // The summary scores every face of at least 40 pixels.
  const Summary summary = summarise(models_, photo, true);
  ASSERT_TRUE(summary.eyes && *summary.eyes);
  EXPECT_EQ((*summary.eyes)->closed, 13u);
}

TEST_F(FaceMeasure, MainFacesAreCountedAmongAllFacesOrAmongTheQualifyingOnes) {
  Image photo = plain_photo();
  // Must be planted first: its patch spans x 120 to 520 and y 0 to 240 after clipping, and would
  // wipe out the centres at (304, 200) and (504, 200).
  plant(photo, 320, 40, 200, 30, false);  // largest, but too narrow for the eye test
  plant(photo, 96, 200, 70, 70, false);
  plant(photo, 304, 200, 60, 60, false);
  plant(photo, 504, 200, 50, 50, true);  // fourth of all, third of those that qualify
  plant(photo, 96, 456, 45, 45, false);
  auto analysis = analyse(models_, photo);
  ASSERT_TRUE(analysis);
  ASSERT_TRUE(analysis->eyes);
  // By area the faces are 6000, 4900, 3600, 2500 and 2025, so the closed one is fourth here and
  // not a main face. The summary leaves out the first, only 30 high, and the closed face moves up
  // to third.
  EXPECT_EQ(analysis->eyes->closed, 1u);
  EXPECT_FALSE(analysis->eyes->main_closed);
  const Summary summary = summarise(models_, photo, true);
  EXPECT_EQ(summary.count, 5u);
  ASSERT_TRUE(summary.eyes && *summary.eyes);
  EXPECT_EQ(**summary.eyes, (EyesSummary{1, true}));
}

TEST_F(FaceMeasure, FacesUnder40PixelsGiveACountButNoEyes) {
  Image photo = plain_photo();
  plant(photo, 160, 160, 36, 36, true);
  // Wide enough but only 36 high: both sides have to reach 40 for the eye test.
  plant(photo, 400, 400, 60, 36, true);
  auto analysis = analyse(models_, photo);
  ASSERT_TRUE(analysis);
  EXPECT_EQ(analysis->count, 2u);
  EXPECT_FALSE(analysis->eyes);
  EXPECT_GT(analysis->faces[0].blink, 0.5f);  // scored all the same
  const Summary summary = summarise(models_, photo, true);
  EXPECT_EQ(summary.count, 2u);
  ASSERT_TRUE(summary.eyes);
  EXPECT_FALSE(*summary.eyes);
}

TEST_F(FaceMeasure, WithoutEyesWantedOnlyTheCountArrives) {
  Image photo = plain_photo();
  plant(photo, 160, 160, 60, 60, true);
  const Summary summary = summarise(models_, photo, false);
  EXPECT_EQ(summary.count, 1u);
  EXPECT_FALSE(summary.eyes);
}

// Building `FaceModels` from bad bytes does not fail; the failure shows when a detection is asked
// for. The channel then closes without a message, which a caller must not read as zero faces.
TEST(FaceMeasureFailures, AFailedDetectionSendsNothing) {
  FaceModelBytes bytes = testing::planted_models();
  bytes.face = testing::garbage();
  const FaceModels models(bytes);
  EXPECT_FALSE(analyse(models, plain_photo()));
  const Summary summary = summarise(models, plain_photo(), true);
  EXPECT_FALSE(summary.count);
  EXPECT_FALSE(summary.eyes);
  auto [reply, answer] = make_channel<std::uint32_t>();
  count_faces(models, FaceCountRequest{std::move(reply), plain_photo()});
  EXPECT_FALSE(answer.try_recv());
}

// Detection still works, so the count arrives. A blink of 0 can therefore also mean "not scored";
// the empty eyes tell the difference here.
TEST(FaceMeasureFailures, AScoringFailureLeavesTheFaceUnscoredButEmptiesTheSummary) {
  FaceModelBytes bytes = testing::planted_models();
  bytes.landmark = testing::garbage();
  const FaceModels models(bytes);
  Image photo = plain_photo();
  plant(photo, 160, 160, 60, 60, true);
  auto analysis = analyse(models, photo);
  ASSERT_TRUE(analysis);
  EXPECT_EQ(analysis->count, 1u);
  EXPECT_EQ(analysis->faces[0].blink, 0.0f);
  EXPECT_FALSE(analysis->eyes);
  const Summary summary = summarise(models, photo, true);
  EXPECT_EQ(summary.count, 1u);
  ASSERT_TRUE(summary.eyes);
  EXPECT_FALSE(*summary.eyes);
}

TEST(FaceRules, BothEyesClosedFromHalfEach) {
  struct Case {
    FaceScores scores;
    bool closed;
    float blink;
  };
  // Closed needs both blinks at 0.5 or more, while `blink_of` gives the larger one: 0.5 with 0.49
  // is open, yet its blink is 0.5. A NaN never counts as closed, and `blink_of` passes over it to
  // the other value.
  const Case cases[] = {
      {{0.5f, 0.5f, 0, 0}, true, 0.5f},
      {{0.5f, 0.49f, 0, 0}, false, 0.5f},
      {{0.2f, NAN, 0, 0}, false, 0.2f},
      {{NAN, 0.9f, 0, 0}, false, 0.9f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eyes_closed(c.scores), c.closed) << c.scores.blink1 << ", " << c.scores.blink2;
    EXPECT_EQ(blink_of(c.scores), c.blink) << c.scores.blink1 << ", " << c.scores.blink2;
  }
}

TEST(FaceRules, PhotoBoxesAreClippedAndAtLeastOnePixel) {
  struct Case {
    const char* what;
    std::array<float, 4> fitted;
    float scale;
    std::uint32_t width, height;
    std::array<double, 4> box;
    std::array<std::uint32_t, 4> rect;
  };
  // Fitted pixels are divided by the scale, then by the photo's sides: 64 / 0.5 = 128, and 128 /
  // 640 = 0.2. `rect` is left, top, width and height, so a right edge of 128 / 0.5 = 256 gives a
  // width of 128. The thin box keeps its exact fractions while its rect is raised to 1 x 1, and a
  // NaN edge becomes 0.
  const Case cases[] = {
      {"inside", {64, 32, 128, 96}, 0.5f, 640, 480, {0.2, 64.0 / 480, 0.4, 192.0 / 480}, {128, 64, 128, 128}},
      {"scaled back", {0, 0, 100, 100}, 0.16f, 4000, 3000, {0, 0, 625.0f / 4000, 625.0f / 3000}, {0, 0, 625, 625}},
      {"past the edges", {-20, -20, 700, 500}, 1.0f, 640, 480, {0, 0, 1, 1}, {0, 0, 640, 480}},
      {"thinner than a pixel", {10.2f, 10.2f, 10.4f, 10.3f}, 1.0f, 640, 480,
       {10.2f / 640, 10.2f / 480, 10.4f / 640, 10.3f / 480}, {10, 10, 1, 1}},
      {"not a number", {NAN, 5, 10, 20}, 1.0f, 640, 480, {0, 5.0f / 480, 10.0f / 640, 20.0f / 480}, {0, 5, 10, 15}},
  };
  for (const Case& c : cases) {
    FaceDetection face;
    face.box = c.fitted;
    const FaceBox got = photo_box(face, c.scale, c.width, c.height);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got.box[i], c.box[i]) << c.what << " " << i;
    EXPECT_EQ(got.rect, c.rect) << c.what;
    // The area is a share of the photo taken after clipping, so the box past the edges has area 1.
    EXPECT_FLOAT_EQ(got.area, (got.box[2] - got.box[0]) * (got.box[3] - got.box[1])) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::face
