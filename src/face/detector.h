// Finds the faces in one decoded photo with the "Face" model: a single-shot detector that scores
// an anchor grid at strides 8, 16 and 32 of a 640 x 640 fitted copy of the photo.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "face/face_model.h"
#include "media/image.h"
#include "media/resample.h"

namespace tarnwick::face {

// One found face, in pixels of the fitted image.
struct FaceDetection {
  std::array<float, 2> first{};   // first key point x, y
  std::array<float, 2> second{};  // second key point x, y
  std::array<float, 4> box{};     // left, top, right, bottom
  float score = 0;                // 0 to 1
  bool operator==(const FaceDetection&) const = default;
};

struct FaceDetections {
  std::vector<FaceDetection> faces;  // highest score first
  float scale = 1;                   // fitted width / photo width; fitted / scale = photo pixels
};

inline constexpr std::uint32_t kDetectorSide = 640;

// The detector's input: the photo fitted within 640 x 640 (enlarged when smaller), as a
// [1, 3, 640, 640] tensor of blue, green and red planes holding the bytes unscaled, zero right of
// and below the fitted image.
struct DetectorInput {
  std::vector<float> tensor;
  ImageSize fitted;
  float scale = 1;
};
DetectorInput detector_input(const Image& photo);

// Steps from the model's twelve outputs (taken by position: class, objectness, box and key point
// values for strides 8, 16, 32) to the faces: anchors scoring at least 0.6, highest score first,
// none overlapping a stronger one by more than 0.3, none with a side under 20 fitted pixels.
// Fails when an output holds fewer values than the anchor grid needs.
std::expected<std::vector<FaceDetection>, std::string> decode_faces(const ModelOutputs& outputs);

// The last steps of decode_faces on candidates in collection order: sorted by score (highest
// first, ties in order), each dropped when it overlaps a face kept before it by more than 0.3,
// then those with a side under 20 fitted pixels dropped.
std::vector<FaceDetection> keep_faces(std::vector<FaceDetection> candidates);

// The overlap of two boxes: intersection / max(union, float epsilon).
float box_overlap(const std::array<float, 4>& a, const std::array<float, 4>& b);

// Finds the faces of `photo` (any layout the decoders produce). Fails with the "Face" slot's load
// error, "Face detection failed: {}" when the run fails, or the engine's message. A photo without
// pixels has no faces. Safe from several threads.
std::expected<FaceDetections, std::string> detect_faces(const ModelSlot& slot, const Image& photo);

}  // namespace tarnwick::face
