#include "face/face_scores.h"

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/cpu.h"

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

// The four pixels around a sampling position (clamped to the photo) and how far it lies past
// the top left one, as every blend of the crop finds them.
struct Neighbours {
  const std::uint8_t* p00;
  const std::uint8_t* p10;
  const std::uint8_t* p01;
  const std::uint8_t* p11;
  float fx;
  float fy;
};

Neighbours neighbours_of(const Image& rgb, float sx, float sy) {
  const std::size_t stride = std::size_t{rgb.width} * 3;
  // Both are at least 0, where cutting toward zero is the floor.
  const auto x0 = static_cast<std::uint32_t>(sx);
  const auto y0 = static_cast<std::uint32_t>(sy);
  const std::uint32_t x1 = std::min(x0 + 1, rgb.width - 1);
  const std::uint32_t y1 = std::min(y0 + 1, rgb.height - 1);
  return {&rgb.pixels[y0 * stride + std::size_t{x0} * 3], &rgb.pixels[y0 * stride + std::size_t{x1} * 3],
          &rgb.pixels[y1 * stride + std::size_t{x0} * 3], &rgb.pixels[y1 * stride + std::size_t{x1} * 3],
          sx - static_cast<float>(x0), sy - static_cast<float>(y0)};
}

// One sample's three values of the crop from its four neighbours' bytes: the blend of
// crop_tensor's loops, value by value.
[[maybe_unused]] void blend_sample(const Image& rgb, float sx, float sy, float* out) {
  const Neighbours n = neighbours_of(rgb, sx, sy);
  for (std::size_t ch = 0; ch < 3; ++ch) {
    const float bottom = static_cast<float>(n.p11[ch]) * n.fx + static_cast<float>(n.p01[ch]) * (1.0f - n.fx);
    const float top = static_cast<float>(n.p10[ch]) * n.fx + static_cast<float>(n.p00[ch]) * (1.0f - n.fx);
    out[ch] = (bottom * n.fy + top * (1.0f - n.fy)) / 255.0f;
  }
}

#if defined(__x86_64__)
// Eight samples' red, green and blue, one register each, stored as 24 values in sample order
// (red, green, blue of the first, then of the second, ...): each third of the output is three
// lane moves and two blends, where copying the values out one by one took 48 loads and stores.
[[gnu::target("avx2"), gnu::always_inline]] inline void interleave_samples(__m256 r, __m256 g, __m256 b, float* to) {
  // Which sample each lane of an output register takes from a channel (lanes that channel does
  // not fill are blended over).
  const __m256i r0 = _mm256_setr_epi32(0, 0, 0, 1, 0, 0, 2, 0);
  const __m256i g0 = _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 2);
  const __m256i b0 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 0, 0);
  const __m256i r1 = _mm256_setr_epi32(0, 3, 0, 0, 4, 0, 0, 5);
  const __m256i g1 = _mm256_setr_epi32(0, 0, 3, 0, 0, 4, 0, 0);
  const __m256i b1 = _mm256_setr_epi32(2, 0, 0, 3, 0, 0, 4, 0);
  const __m256i r2 = _mm256_setr_epi32(0, 0, 6, 0, 0, 7, 0, 0);
  const __m256i g2 = _mm256_setr_epi32(5, 0, 0, 6, 0, 0, 7, 0);
  const __m256i b2 = _mm256_setr_epi32(0, 5, 0, 0, 6, 0, 0, 7);
  // Lanes 0, 3, 6 come from the first channel of an output, 1, 4, 7 (0x92) and 2, 5 (0x24) from
  // the next two.
  const __m256 first = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(r, r0), _mm256_permutevar8x32_ps(g, g0), 0x92),
                                       _mm256_permutevar8x32_ps(b, b0), 0x24);
  const __m256 second = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(b, b1), _mm256_permutevar8x32_ps(r, r1), 0x92),
                                        _mm256_permutevar8x32_ps(g, g1), 0x24);
  const __m256 third = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(g, g2), _mm256_permutevar8x32_ps(b, b2), 0x92),
                                       _mm256_permutevar8x32_ps(r, r2), 0x24);
  _mm256_storeu_ps(to, first);
  _mm256_storeu_ps(to + 8, second);
  _mm256_storeu_ps(to + 16, third);
}

// One channel's byte of eight gathered words, as floats.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 channel_of(__m256i words, __m128i shift, __m256i low_byte) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(words, shift), low_byte));
}

// One row of the crop where the processor has AVX2, eight samples at a time: each sample's four
// neighbours are gathered as 32-bit words (a pixel's three bytes and one more, dropped), and
// every value takes the same single-precision steps in the same order as in crop_tensor's loops
// (AVX2 brings no fused multiply-add), so the row has the same bits. Gathered, a crop cost a
// quarter of what it did with each neighbour's bytes copied out one by one. A group whose words
// would reach past the photo's last byte is blended one sample at a time. The photo's bytes must
// be fewer than 2^31, so that every offset is a 32-bit integer.
[[gnu::target("avx2")]] void blend_row_avx2(const Image& rgb, const float* sxs, const float* sys, float* out) {
  const auto* base = reinterpret_cast<const int*>(rgb.pixels.data());
  const __m256i last_x = _mm256_set1_epi32(static_cast<int>(rgb.width - 1));
  const __m256i last_y = _mm256_set1_epi32(static_cast<int>(rgb.height - 1));
  const __m256i stride = _mm256_set1_epi32(static_cast<int>(rgb.width * 3));
  const __m256i one_step = _mm256_set1_epi32(1);
  const __m256i three = _mm256_set1_epi32(3);
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  // The last offset whose word lies wholly within the photo.
  const __m256i last_word = _mm256_set1_epi32(static_cast<int>(rgb.pixels.size()) - 4);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 full = _mm256_set1_ps(255.0f);
  for (std::uint32_t m = 0; m < kCropSide; m += 8) {
    const __m256 sx = _mm256_load_ps(sxs + m);
    const __m256 sy = _mm256_load_ps(sys + m);
    // Both are at least 0, where cutting toward zero is the floor.
    const __m256i x0 = _mm256_cvttps_epi32(sx);
    const __m256i y0 = _mm256_cvttps_epi32(sy);
    const __m256i x1 = _mm256_min_epi32(_mm256_add_epi32(x0, one_step), last_x);
    const __m256i y1 = _mm256_min_epi32(_mm256_add_epi32(y0, one_step), last_y);
    const __m256i row0 = _mm256_mullo_epi32(y0, stride);
    const __m256i row1 = _mm256_mullo_epi32(y1, stride);
    const __m256i column0 = _mm256_mullo_epi32(x0, three);
    const __m256i column1 = _mm256_mullo_epi32(x1, three);
    const __m256i at11 = _mm256_add_epi32(row1, column1);  // the furthest of a sample's four
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(at11, last_word)) != 0) {
      for (std::uint32_t k = m; k < m + 8; ++k) blend_sample(rgb, sxs[k], sys[k], out + std::size_t{k} * 3);
      continue;
    }
    const __m256i w00 = _mm256_i32gather_epi32(base, _mm256_add_epi32(row0, column0), 1);
    const __m256i w10 = _mm256_i32gather_epi32(base, _mm256_add_epi32(row0, column1), 1);
    const __m256i w01 = _mm256_i32gather_epi32(base, _mm256_add_epi32(row1, column0), 1);
    const __m256i w11 = _mm256_i32gather_epi32(base, at11, 1);
    const __m256 fx = _mm256_sub_ps(sx, _mm256_cvtepi32_ps(x0));
    const __m256 fy = _mm256_sub_ps(sy, _mm256_cvtepi32_ps(y0));
    const __m256 gx = _mm256_sub_ps(one, fx);
    const __m256 gy = _mm256_sub_ps(one, fy);
    __m256 planes[3];
    for (int ch = 0; ch < 3; ++ch) {
      const __m128i shift = _mm_cvtsi32_si128(8 * ch);
      const __m256 v00 = channel_of(w00, shift, low_byte);
      const __m256 v10 = channel_of(w10, shift, low_byte);
      const __m256 v01 = channel_of(w01, shift, low_byte);
      const __m256 v11 = channel_of(w11, shift, low_byte);
      const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(v11, fx), _mm256_mul_ps(v01, gx));
      const __m256 top = _mm256_add_ps(_mm256_mul_ps(v10, fx), _mm256_mul_ps(v00, gx));
      const __m256 blend = _mm256_add_ps(_mm256_mul_ps(bottom, fy), _mm256_mul_ps(top, gy));
      planes[ch] = _mm256_div_ps(blend, full);
    }
    interleave_samples(planes[0], planes[1], planes[2], out + std::size_t{m} * 3);
  }
}
#endif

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
  std::vector<float> tensor;
  if (rgb.width == 0 || rgb.height == 0) {
    tensor.resize(std::size_t{kCropSide} * kCropSide * 3);
    return tensor;
  }
  // Each row is made in a buffer of one row and added to the tensor's end: the tensor (768 KB a
  // face) is written once, not zeroed first and then written over.
  tensor.reserve(std::size_t{kCropSide} * kCropSide * 3);
  const float s = std::sin(crop.angle);
  const float c = std::cos(crop.angle);
  const auto last_x = static_cast<float>(rgb.width - 1);
  const auto last_y = static_cast<float>(rgb.height - 1);
  // A row of the crop at a time, in three loops: where each value is sampled, its four
  // neighbours' bytes, then their blends. The first and last go four lanes at a time where SSE2
  // is there (every x86-64); every value still takes the same single-precision steps in the same
  // order as one pixel's arithmetic alone would (SSE2 has no fused multiply-add), so the tensor
  // has the same bits either way.
  constexpr std::size_t kRow = std::size_t{kCropSide} * 3;
  alignas(32) float sxs[kCropSide], sys[kCropSide];  // whole registers of eight for the gathers
  alignas(16) float v00[kRow], v10[kRow], v01[kRow], v11[kRow], wx[kRow], wy[kRow];
  alignas(16) float out[kRow];
#if defined(__x86_64__)
  const bool gathered = cpu_has_avx2() && rgb.pixels.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max());
#endif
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
#if defined(__x86_64__)
    if (gathered) {
      blend_row_avx2(rgb, sxs, sys, out);
      tensor.insert(tensor.end(), out, out + kRow);
      continue;
    }
#endif
    for (std::uint32_t m = 0; m < kCropSide; ++m) {
      const Neighbours n = neighbours_of(rgb, sxs[m], sys[m]);
      for (std::size_t ch = 0; ch < 3; ++ch) {
        const std::size_t i = std::size_t{m} * 3 + ch;
        v00[i] = n.p00[ch];
        v10[i] = n.p10[ch];
        v01[i] = n.p01[ch];
        v11[i] = n.p11[ch];
        wx[i] = n.fx;
        wy[i] = n.fy;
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
      _mm_store_ps(out + i, _mm_div_ps(blend, full));
    }
#else
    for (std::size_t i = 0; i < kRow; ++i) {
      const float bottom = v11[i] * wx[i] + v01[i] * (1.0f - wx[i]);
      const float top = v10[i] * wx[i] + v00[i] * (1.0f - wx[i]);
      out[i] = (bottom * wy[i] + top * (1.0f - wy[i])) / 255.0f;
    }
#endif
    tensor.insert(tensor.end(), out, out + kRow);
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
