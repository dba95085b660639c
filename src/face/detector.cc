/*
 * Turns a photo into a list of face boxes in three stages: a fitted, padded tensor, one model run,
 * and the decoding of its outputs. detect_faces drives them in that order and rejects unusable
 * photos before the first stage, which divides by the width and indexes the pixels. Decoding
 * gathers candidates from all three grids before keep_faces thins them, so a face found at two
 * strides is kept once. Boxes stay in fitted pixels throughout, and the returned scale leads back
 * to the photo.
 */
#include "face/detector.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

namespace tarnwick::face {
namespace {

constexpr float kMinScore = 0.6f;
constexpr float kMaxOverlap = 0.3f;
// Measured on the fitted picture, so the limit in photo pixels grows with the photo: at 6000
// pixels wide the scale is 640 / 6000, and 20 becomes about 188.
constexpr float kMinSide = 20.0f;
constexpr std::array<std::uint32_t, 3> kStrides = {8, 16, 32};

// A key whose integer order is the total order of floats.
std::int32_t total_order(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // A negative float's bits grow as an integer when its value falls, so the bits below the sign
  // are flipped to reverse that order. Sorting by this key stays consistent even with a score that
  // is not a number, where plain < would not.
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

float area(const std::array<float, 4>& b) { return std::max(0.0f, b[2] - b[0]) * std::max(0.0f, b[3] - b[1]); }

}  // namespace

DetectorInput detector_input(const Image& photo) {
  DetectorInput input;
  input.fitted = (photo.width == kDetectorSide && photo.height == kDetectorSide)
                     ? ImageSize{kDetectorSide, kDetectorSide}
                     : fit_size(photo.width, photo.height, kDetectorSide);
  const Image rgb = to_rgb8(resize_triangle(photo, input.fitted));
  input.scale = static_cast<float>(static_cast<double>(input.fitted.width) / photo.width);
  // Planes of blue, green and red, each the fitted picture at its top left and zeros around it.
  // Written once, in order: zeroing all 4.9 MB first and then writing the picture over most of
  // it cost a second pass over memory that leaves the cache.
  constexpr std::size_t plane = std::size_t{kDetectorSide} * kDetectorSide;
  input.tensor.reserve(3 * plane);
  std::array<float, kDetectorSide> line{};  // right of the picture it stays 0
  // The picture's bytes run red, green, blue, so counting the channel down from 2 puts the blue
  // plane first.
  for (const std::size_t channel : {std::size_t{2}, std::size_t{1}, std::size_t{0}}) {
    for (std::uint32_t y = 0; y < rgb.height; ++y) {
      const std::uint8_t* row = &rgb.pixels[std::size_t{y} * rgb.width * 3];
      // Each row overwrites the same rgb.width entries, so nothing stale is left to their right.
      for (std::uint32_t x = 0; x < rgb.width; ++x) line[x] = row[3 * x + channel];
      input.tensor.insert(input.tensor.end(), line.begin(), line.end());
    }
    input.tensor.insert(input.tensor.end(), std::size_t{kDetectorSide - rgb.height} * kDetectorSide, 0.0f);
  }
  return input;
}

float box_overlap(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  // Without the clamps, boxes apart on both axes would multiply two negative lengths into a
  // positive overlap.
  const float inter = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0])) *
                      std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
  const float uni = area(a) + area(b) - inter;
  return inter / std::max(uni, 1.1920929e-7f);
}

std::expected<std::vector<FaceDetection>, std::string> decode_faces(const ModelOutputs& outputs) {
  if (outputs.size() < 12) {
    return std::unexpected(fmt::format("the face model gave {} outputs, not 12", outputs.size()));
  }
  std::vector<FaceDetection> found;
  for (std::size_t k = 0; k < kStrides.size(); ++k) {
    const std::uint32_t stride = kStrides[k];
    const std::uint32_t columns = kDetectorSide / stride;
    // 6400 anchors at stride 8, 1600 at 16 and 400 at 32.
    const std::size_t anchors = std::size_t{columns} * columns;
    const auto& cls = outputs[k];
    const auto& obj = outputs[k + 3];
    const auto& box = outputs[k + 6];
    const auto& points = outputs[k + 9];
    // The carried model always gives full grids; anything shorter is refused rather than read
    // past its end.
    const std::pair<std::size_t, std::size_t> needs[] = {{k, anchors}, {k + 3, anchors}, {k + 6, 4 * anchors},
                                                         {k + 9, 10 * anchors}};
    for (auto [output, count] : needs) {
      if (outputs[output].size() < count) {
        return std::unexpected(fmt::format("the face model's output {} holds {} values, not {}", output,
                                           outputs[output].size(), count));
      }
    }
    const auto s = static_cast<float>(stride);
    for (std::size_t i = 0; i < anchors; ++i) {
      // The geometric mean of both values: 0.9 and 0.5 give 0.67 and pass, 0.9 and 0.3 give 0.52
      // and fail.
      const float score = std::sqrt(std::clamp(cls[i], 0.0f, 1.0f) * std::clamp(obj[i], 0.0f, 1.0f));
      // Also skips a score that is not a number.
      if (!(score >= kMinScore)) continue;
      const auto column = static_cast<float>(i % columns);
      const auto row = static_cast<float>(i / columns);
      // Centres are offsets from the anchor's cell, in strides, and sizes are logarithms. At
      // stride 16, anchor 85 is column 5, row 2; an offset of 0.5 puts cx at 88, and a size value
      // of 0 gives a width of 16.
      const float cx = (box[4 * i] + column) * s;
      const float cy = (box[4 * i + 1] + row) * s;
      const float w = std::exp(box[4 * i + 2]) * s;
      const float h = std::exp(box[4 * i + 3]) * s;
      FaceDetection face;
      face.box = {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
      face.first = {(points[10 * i] + column) * s, (points[10 * i + 1] + row) * s};
      face.second = {(points[10 * i + 2] + column) * s, (points[10 * i + 3] + row) * s};
      face.score = score;
      found.push_back(face);
    }
  }
  return keep_faces(std::move(found));
}

std::vector<FaceDetection> keep_faces(std::vector<FaceDetection> found) {
  std::stable_sort(found.begin(), found.end(), [](const FaceDetection& a, const FaceDetection& b) {
    return total_order(a.score) > total_order(b.score);
  });
  std::vector<FaceDetection> kept;
  for (const FaceDetection& face : found) {
    // Only kept faces count here, so a dropped one suppresses nothing. Two 100 x 100 boxes shifted
    // by 50 overlap by 5000 / 15000 = 0.33, and the weaker goes.
    const bool clear = std::all_of(kept.begin(), kept.end(),
                                   [&](const FaceDetection& other) { return box_overlap(face.box, other.box) <= kMaxOverlap; });
    if (clear) kept.push_back(face);
  }
  // Runs after the overlap step, so a small strong box still removes its weaker neighbours before
  // it goes itself; filtering first would change the result.
  std::erase_if(kept, [](const FaceDetection& face) {
    const float side = std::min(std::max(0.0f, face.box[2] - face.box[0]), std::max(0.0f, face.box[3] - face.box[1]));
    return side < kMinSide;
  });
  return kept;
}

std::expected<FaceDetections, std::string> detect_faces(const ModelSlot& slot, const Image& photo) {
  const LoadedModel& model = slot.get();
  if (!model) return std::unexpected(model.error());
  if (photo.width == 0 || photo.height == 0) return FaceDetections{};
  if (photo.channels < 1 || photo.channels > 4 ||
      photo.pixels.size() != std::size_t{photo.width} * photo.height * photo.channels) {
    return std::unexpected(std::string("The photo's pixels don't match its size."));
  }
  const DetectorInput input = detector_input(photo);
  auto outputs = (*model)->run(input.tensor);
  if (!outputs) return std::unexpected(fmt::format("Face detection failed: {}", outputs.error()));
  auto faces = decode_faces(*outputs);
  if (!faces) return std::unexpected(faces.error());
  return FaceDetections{std::move(*faces), input.scale};
}

}  // namespace tarnwick::face
