#include "face/face_scores.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tarnwick::face {
namespace {

constexpr std::size_t kMeshValues = 478 * 3;
constexpr std::size_t kBlendshapeValues = 46;

// A sampling position clamped into [0, last]; one that is not a number goes to 0, so no
// position outside the photo is ever read.
float clamp_position(float v, float last) {
  if (!(v > 0.0f)) return 0.0f;
  return std::min(v, last);
}

}  // namespace

FaceCrop face_crop(const FaceDetection& face, float scale) {
  const auto& b = face.box;
  FaceCrop crop;
  crop.angle = std::atan2(face.second[1] - face.first[1], face.second[0] - face.first[0]);
  crop.cx = (b[0] + b[2]) * 0.5f / scale;
  crop.cy = (b[1] + b[3]) * 0.5f / scale;
  crop.side = std::max(std::max(0.0f, b[2] - b[0]), std::max(0.0f, b[3] - b[1])) / scale * 1.5f;
  return crop;
}

std::vector<float> crop_tensor(const Image& rgb, const FaceCrop& crop) {
  std::vector<float> tensor(std::size_t{kCropSide} * kCropSide * 3);
  if (rgb.width == 0 || rgb.height == 0) return tensor;
  const float s = std::sin(crop.angle);
  const float c = std::cos(crop.angle);
  const auto last_x = static_cast<float>(rgb.width - 1);
  const auto last_y = static_cast<float>(rgb.height - 1);
  const std::size_t stride = std::size_t{rgb.width} * 3;
  float* out = tensor.data();
  for (std::uint32_t g = 0; g < kCropSide; ++g) {
    const float v = (static_cast<float>(g) + 0.5f) / 256.0f - 0.5f;
    for (std::uint32_t m = 0; m < kCropSide; ++m) {
      const float u = (static_cast<float>(m) + 0.5f) / 256.0f - 0.5f;
      const float sx = clamp_position((u * c - v * s) * crop.side + crop.cx - 0.5f, last_x);
      const float sy = clamp_position((u * s + v * c) * crop.side + crop.cy - 0.5f, last_y);
      const auto x0 = static_cast<std::uint32_t>(std::floor(sx));
      const auto y0 = static_cast<std::uint32_t>(std::floor(sy));
      const std::uint32_t x1 = std::min(x0 + 1, rgb.width - 1);
      const std::uint32_t y1 = std::min(y0 + 1, rgb.height - 1);
      const float fx = sx - static_cast<float>(x0);
      const float fy = sy - static_cast<float>(y0);
      const std::uint8_t* p00 = &rgb.pixels[y0 * stride + std::size_t{x0} * 3];
      const std::uint8_t* p10 = &rgb.pixels[y0 * stride + std::size_t{x1} * 3];
      const std::uint8_t* p01 = &rgb.pixels[y1 * stride + std::size_t{x0} * 3];
      const std::uint8_t* p11 = &rgb.pixels[y1 * stride + std::size_t{x1} * 3];
      for (int ch = 0; ch < 3; ++ch) {
        const float bottom = static_cast<float>(p11[ch]) * fx + static_cast<float>(p01[ch]) * (1.0f - fx);
        const float top = static_cast<float>(p10[ch]) * fx + static_cast<float>(p00[ch]) * (1.0f - fx);
        *out++ = (bottom * fy + top * (1.0f - fy)) / 255.0f;
      }
    }
  }
  return tensor;
}

std::expected<std::vector<float>, std::string> mesh_in_photo(std::span<const float> landmarks, const FaceCrop& crop) {
  if (landmarks.size() < kMeshValues) {
    return std::unexpected(fmt::format("the landmark model gave {} values, not {}", landmarks.size(), kMeshValues));
  }
  const float s = std::sin(crop.angle);
  const float c = std::cos(crop.angle);
  std::vector<float> points;
  points.reserve(2 * kBlendshapePoints.size());
  for (std::uint16_t p : kBlendshapePoints) {
    const float hx = landmarks[3 * std::size_t{p}] / 256.0f - 0.5f;
    const float hy = landmarks[3 * std::size_t{p} + 1] / 256.0f - 0.5f;
    points.push_back((c * hx - s * hy) * crop.side + crop.cx);
    points.push_back((s * hx + c * hy) * crop.side + crop.cy);
  }
  return points;
}

std::expected<FaceScores, std::string> face_scores(const ModelSlot& landmark, const ModelSlot& blendshape,
                                                   const Image& rgb, const FaceCrop& crop) {
  const std::vector<float> tensor = crop_tensor(rgb, crop);
  const LoadedModel& mesh_model = landmark.get();
  if (!mesh_model) return std::unexpected(mesh_model.error());
  auto mesh = (*mesh_model)->run(tensor);
  if (!mesh) return std::unexpected(fmt::format("Landmarks failed: {}", mesh.error()));
  auto points = mesh_in_photo(mesh->front(), crop);
  if (!points) return std::unexpected(fmt::format("Landmarks failed: {}", points.error()));
  const LoadedModel& shape_model = blendshape.get();
  if (!shape_model) return std::unexpected(shape_model.error());
  auto shapes = (*shape_model)->run(*points);
  if (!shapes) return std::unexpected(fmt::format("Blendshapes failed: {}", shapes.error()));
  const std::vector<float>& values = shapes->front();
  if (values.size() < kBlendshapeValues) {
    return std::unexpected(fmt::format("Blendshapes failed: the model gave {} values, not {}", values.size(),
                                       kBlendshapeValues));
  }
  return FaceScores{values[9], values[10], values[44], values[45]};
}

}  // namespace tarnwick::face
