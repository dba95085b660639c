#include "face/face_scores.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>

namespace tarnwick::face {
namespace {

constexpr std::size_t kMeshValues = 478 * 3;
constexpr std::size_t kBlendshapeValues = 46;

// A sampling position clamped into [0, last]; one that is not a number goes to 0, so no
// position outside the photo is ever read.
[[maybe_unused]] float clamp_position(float v, float last) {  // the SSE2 path does it four at a time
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
  // A row of the crop at a time, in three loops: where each value is sampled, its four
  // neighbours' bytes, then their blends. The first and last go four lanes at a time where SSE2
  // is there (every x86-64); every value still takes the same single-precision steps in the same
  // order as one pixel's arithmetic alone would (SSE2 has no fused multiply-add), so the tensor
  // has the same bits either way.
  constexpr std::size_t kRow = std::size_t{kCropSide} * 3;
  alignas(16) float sxs[kCropSide], sys[kCropSide];
  alignas(16) float v00[kRow], v10[kRow], v01[kRow], v11[kRow], wx[kRow], wy[kRow];
  float* out = tensor.data();
  for (std::uint32_t g = 0; g < kCropSide; ++g) {
    const float v = (static_cast<float>(g) + 0.5f) / 256.0f - 0.5f;
#if defined(__SSE2__)
    {
      const __m128 vs = _mm_set1_ps(v * s);
      const __m128 vc = _mm_set1_ps(v * c);
      const __m128 cs = _mm_set1_ps(c);
      const __m128 ss = _mm_set1_ps(s);
      const __m128 side = _mm_set1_ps(crop.side);
      const __m128 cx = _mm_set1_ps(crop.cx);
      const __m128 cy = _mm_set1_ps(crop.cy);
      const __m128 half = _mm_set1_ps(0.5f);
      const __m128 cells = _mm_set1_ps(256.0f);
      const __m128 zero = _mm_setzero_ps();
      const __m128 lx = _mm_set1_ps(last_x);
      const __m128 ly = _mm_set1_ps(last_y);
      // clamp_position, four at a time: not above 0 (a NaN included) gives +0, then the least
      // of the position and the last one (neither a NaN by then).
      const auto clamped = [&](__m128 p, __m128 last) { return _mm_min_ps(_mm_and_ps(p, _mm_cmpgt_ps(p, zero)), last); };
      for (std::uint32_t m = 0; m < kCropSide; m += 4) {
        const __m128 ms = _mm_cvtepi32_ps(_mm_setr_epi32(static_cast<int>(m), static_cast<int>(m + 1),
                                                         static_cast<int>(m + 2), static_cast<int>(m + 3)));
        const __m128 u = _mm_sub_ps(_mm_div_ps(_mm_add_ps(ms, half), cells), half);
        const __m128 x = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_mul_ps(u, cs), vs), side), cx), half);
        const __m128 y = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(u, ss), vc), side), cy), half);
        _mm_store_ps(sxs + m, clamped(x, lx));
        _mm_store_ps(sys + m, clamped(y, ly));
      }
    }
#else
    for (std::uint32_t m = 0; m < kCropSide; ++m) {
      const float u = (static_cast<float>(m) + 0.5f) / 256.0f - 0.5f;
      sxs[m] = clamp_position((u * c - v * s) * crop.side + crop.cx - 0.5f, last_x);
      sys[m] = clamp_position((u * s + v * c) * crop.side + crop.cy - 0.5f, last_y);
    }
#endif
    for (std::uint32_t m = 0; m < kCropSide; ++m) {
      const float sx = sxs[m];
      const float sy = sys[m];
      // Both are at least 0, where cutting toward zero is the floor.
      const auto x0 = static_cast<std::uint32_t>(sx);
      const auto y0 = static_cast<std::uint32_t>(sy);
      const std::uint32_t x1 = std::min(x0 + 1, rgb.width - 1);
      const std::uint32_t y1 = std::min(y0 + 1, rgb.height - 1);
      const float fx = sx - static_cast<float>(x0);
      const float fy = sy - static_cast<float>(y0);
      const std::uint8_t* p00 = &rgb.pixels[y0 * stride + std::size_t{x0} * 3];
      const std::uint8_t* p10 = &rgb.pixels[y0 * stride + std::size_t{x1} * 3];
      const std::uint8_t* p01 = &rgb.pixels[y1 * stride + std::size_t{x0} * 3];
      const std::uint8_t* p11 = &rgb.pixels[y1 * stride + std::size_t{x1} * 3];
      for (std::size_t ch = 0; ch < 3; ++ch) {
        const std::size_t i = std::size_t{m} * 3 + ch;
        v00[i] = p00[ch];
        v10[i] = p10[ch];
        v01[i] = p01[ch];
        v11[i] = p11[ch];
        wx[i] = fx;
        wy[i] = fy;
      }
    }
#if defined(__SSE2__)
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 full = _mm_set1_ps(255.0f);
    for (std::size_t i = 0; i < kRow; i += 4) {
      const __m128 fx = _mm_load_ps(wx + i);
      const __m128 fy = _mm_load_ps(wy + i);
      const __m128 gx = _mm_sub_ps(one, fx);
      const __m128 bottom = _mm_add_ps(_mm_mul_ps(_mm_load_ps(v11 + i), fx), _mm_mul_ps(_mm_load_ps(v01 + i), gx));
      const __m128 top = _mm_add_ps(_mm_mul_ps(_mm_load_ps(v10 + i), fx), _mm_mul_ps(_mm_load_ps(v00 + i), gx));
      const __m128 blend = _mm_add_ps(_mm_mul_ps(bottom, fy), _mm_mul_ps(top, _mm_sub_ps(one, fy)));
      _mm_storeu_ps(out + i, _mm_div_ps(blend, full));
    }
#else
    for (std::size_t i = 0; i < kRow; ++i) {
      const float bottom = v11[i] * wx[i] + v01[i] * (1.0f - wx[i]);
      const float top = v10[i] * wx[i] + v00[i] * (1.0f - wx[i]);
      out[i] = (bottom * wy[i] + top * (1.0f - wy[i])) / 255.0f;
    }
#endif
    out += kRow;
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
