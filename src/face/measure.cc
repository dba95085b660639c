/*
 * Turns the detector's face boxes into what a caller asked for: a capped count, boxes relative to
 * the photo, blink and smile scores, and a tally of closed eyes. All three request functions start
 * with detect_faces and return without sending when it fails. The full analysis and the summary
 * then rank faces by area, score crops of them and apply the same closed-eye test, but they differ
 * in which faces they rank and in how they treat a failed score. Boxes arrive in fitted pixels,
 * where the size test is made; dividing by the detection's scale gives photo pixels.
 */
#include "face/measure.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "media/resample.h"

namespace tarnwick::face {
namespace {

// std::max keeps its first argument when the comparison fails, so a side that is negative or not a
// number counts as 0 and does not upset the sort.
float box_area(const FaceDetection& face) {
  return std::max(0.0f, face.box[2] - face.box[0]) * std::max(0.0f, face.box[3] - face.box[1]);
}

float shorter_side(const FaceDetection& face) {
  return std::min(std::max(0.0f, face.box[2] - face.box[0]), std::max(0.0f, face.box[3] - face.box[1]));
}

// Positions of `faces` by box area, largest first; ties keep the detector's order.
std::vector<std::size_t> largest_first(const std::vector<FaceDetection>& faces, std::vector<std::size_t> order) {
  // The positions may be a subset of `faces` but still index the whole of it. Areas 50, 90, 90
  // turn the order 0, 1, 2 into 1, 2, 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return box_area(faces[a]) > box_area(faces[b]); });
  return order;
}

// The minimum is taken before narrowing, so a huge count cannot wrap: 130 gives 100.
std::uint32_t capped(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, kMostFaces)); }

// A coordinate in photo pixels, raised to 0 when negative or not a number and lowered to `limit`.
float clip(float v, float limit) { return v > 0.0f ? std::min(v, limit) : 0.0f; }

// A whole number of pixels as an unsigned 32-bit value, saturating at both ends.
std::uint32_t saturate(double v) {
  // The negated test also sends a value that is not a number to 0.
  if (!(v > 0.0)) return 0;
  // Casting a double beyond the 32-bit range is undefined, so the upper limit is applied first.
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

bool eyes_closed(const FaceScores& scores) { return scores.blink1 >= 0.5f && scores.blink2 >= 0.5f; }

float blink_of(const FaceScores& scores) { return std::fmax(scores.blink1, scores.blink2); }

// With scale 0.5 and a 1000 x 800 photo, the box {100, 50, 300, 250} becomes 200, 100, 600, 500 in
// photo pixels, fractions {0.2, 0.125, 0.6, 0.625}, area 0.2 and rectangle {200, 100, 400, 400}.
FaceBox photo_box(const FaceDetection& face, float scale, std::uint32_t width, std::uint32_t height) {
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  const float ax = clip(face.box[0] / scale, w);
  const float ay = clip(face.box[1] / scale, h);
  const float bx = clip(face.box[2] / scale, w);
  const float by = clip(face.box[3] / scale, h);
  const float left = ax / w;
  const float top = ay / h;
  const float right = bx / w;
  const float bottom = by / h;
  FaceBox out;
  out.box = {left, top, right, bottom};
  out.area = (right - left) * (bottom - top);
  // A box clipped to the right or bottom edge would start one pixel past the photo; the last
  // column or row is used instead.
  const std::uint32_t x = std::min(saturate(std::floor(ax)), width > 0 ? width - 1 : 0);
  const std::uint32_t y = std::min(saturate(std::floor(ay)), height > 0 ? height - 1 : 0);
  // Start is rounded down and end up, so partly covered pixels are included: 10.6 to 20.2 gives x
  // 10 and width 11. An empty box still gets one pixel.
  const std::uint32_t rw = std::max<std::uint32_t>(saturate(std::ceil(static_cast<double>(bx)) - x), 1);
  const std::uint32_t rh = std::max<std::uint32_t>(saturate(std::ceil(static_cast<double>(by)) - y), 1);
  out.rect = {x, y, rw, rh};
  return out;
}

void analyse_faces(const FaceModels& models, FaceAnalysisRequest request) {
  const Image& photo = *request.photo;
  auto found = detect_faces(models.face, photo);
  if (!found) return;
  const auto& faces = found->faces;
  std::vector<std::size_t> all(faces.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  const std::vector<std::size_t> order = largest_first(faces, std::move(all));

  FaceAnalysis analysis;
  analysis.count = capped(faces.size());
  const std::uint32_t width = photo.width;
  const std::uint32_t height = photo.height;
  // The scores read RGB: the photo itself when it is RGB, else an RGB copy of it made once.
  Image converted;
  if (!faces.empty() && photo.channels != 3) converted = to_rgb8(photo);
  const Image& rgb = photo.channels == 3 ? photo : converted;
  std::uint32_t closed = 0;
  bool main_closed = false;
  bool any_qualified = false;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const FaceDetection& face = faces[order[k]];
    FaceBox out = photo_box(face, found->scale, width, height);
    // `k` is the rank by size, not the detector's position. Faces past the limit, or whose scoring
    // fails, are still listed, with blink and smile at 0.
    if (k < kScoredFaces) {
      auto scores = face_scores(models.landmark, models.blendshape, rgb, face_crop(face, found->scale));
      if (scores) {
        out.blink = blink_of(*scores);
        out.smile = (scores->smile1 + scores->smile2) * 0.5f;
        if (shorter_side(face) >= kEyeTestSide) {
          any_qualified = true;
          if (eyes_closed(*scores)) {
            ++closed;
            if (k < kMainFaces) main_closed = true;
          }
        }
      }
    }
    analysis.faces.push_back(out);
  }
  // Left unset when no scored face was large enough, which keeps "nothing to test" apart from "no
  // eyes closed".
  if (any_qualified) analysis.eyes = EyesSummary{closed, main_closed};
  request.reply.send(std::move(analysis));
}

void summarise_faces(const FaceModels& models, FaceSummaryRequest request) {
  auto found = detect_faces(models.face, request.photo);
  if (!found) return;
  const auto& faces = found->faces;
  // Sent before any scoring, so the caller need not wait for the eyes to learn the count.
  request.count.send(capped(faces.size()));
  if (!request.want_eyes) return;

  std::vector<std::size_t> qualifying;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (shorter_side(faces[i]) >= kEyeTestSide) qualifying.push_back(i);
  }
  if (qualifying.empty()) {
    request.eyes.send(std::nullopt);
    return;
  }
  // Ranks here run over the qualifying faces alone, while analyse_faces ranks small faces too; the
  // main three can therefore differ between the two.
  const std::vector<std::size_t> order = largest_first(faces, std::move(qualifying));
  const Image rgb = to_rgb8(std::move(request.photo));
  EyesSummary eyes;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const FaceDetection& face = faces[order[k]];
    auto scores = face_scores(models.landmark, models.blendshape, rgb, face_crop(face, found->scale));
    // One failed score withdraws the whole summary, since a partial tally would look complete.
    if (!scores) {
      request.eyes.send(std::nullopt);
      return;
    }
    if (eyes_closed(*scores)) {
      ++eyes.closed;
      if (k < kMainFaces) eyes.main_closed = true;
    }
  }
  request.eyes.send(eyes);
}

void count_faces(const FaceModels& models, FaceCountRequest request) {
  auto found = detect_faces(models.face, request.photo);
  if (found) request.reply.send(capped(found->faces.size()));
}

}  // namespace tarnwick::face
