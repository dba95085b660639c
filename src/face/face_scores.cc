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

// What a row of the crop is sampled from. A sample's position in the photo is
// ((u c - v s) side + cx - 0.5, (u s + v c) side + cy - 0.5), u from its column and v from its
// row, each clamped into the photo: the column's terms u c and u s are the same in every row,
// so they are made once a crop.
struct CropRow {
  const float* uc;  // u c of each column
  const float* us;  // u s of each column
  float vs, vc;     // the row's v s and v c
  float side, cx, cy;
  float last_x, last_y;
};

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

// Byte `shift` / 8 of each of eight 32-bit words, as floats.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 channel_of(__m256i words, __m128i shift, __m256i low_byte) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(words, shift), low_byte));
}

// Two samples' eight bytes from `offsets[i]` and `offsets[j]` in one half register each: a pixel
// and the one to its right.
inline __m128i two_pairs(const std::uint8_t* bytes, const std::int32_t* offsets, int i, int j) {
  const __m128d low = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + offsets[i])));
  return _mm_castpd_si128(_mm_loadh_pd(low, reinterpret_cast<const double*>(bytes + offsets[j])));
}

// One row of the crop where the processor has AVX2, eight samples at a time: where each is
// sampled, from the crop's column terms and the row's (see CropRow), then its neighbours read
// as eight bytes from its top left pixel and eight from the one below (a pixel, the one to its
// right, and two bytes dropped), and blended. Every value takes the same single-precision steps
// in the same order as in crop_tensor's loops (AVX2 brings no fused multiply-add), so the row has
// the same bits. A sample in the photo's last column has no pixel to its right: its eight bytes
// end in the next row's first pixel, which it weighs by 0 (its position is then the last
// column's exactly), and any byte times 0 is the same +0 as the pixel itself times 0. Read
// this way, with two loads for each pair of samples and row, a crop cost three quarters of what
// it did with each neighbour gathered as a 32-bit word, and those a quarter of it with each
// neighbour's bytes copied out one by one. A group whose bytes would reach past the photo's last
// is blended one sample at a time. The photo's bytes must be fewer than 2^31, so that every
// offset is a 32-bit integer.
[[gnu::target("avx2")]] void blend_row_avx2(const Image& rgb, const CropRow& row, float* out) {
  const std::uint8_t* bytes = rgb.pixels.data();
  const __m256 vs = _mm256_set1_ps(row.vs);
  const __m256 vc = _mm256_set1_ps(row.vc);
  const __m256 side = _mm256_set1_ps(row.side);
  const __m256 cx = _mm256_set1_ps(row.cx);
  const __m256 cy = _mm256_set1_ps(row.cy);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 lx = _mm256_set1_ps(row.last_x);
  const __m256 ly = _mm256_set1_ps(row.last_y);
  const __m256i last_y = _mm256_set1_epi32(static_cast<int>(rgb.height - 1));
  const __m256i stride = _mm256_set1_epi32(static_cast<int>(rgb.width * 3));
  const __m256i one_step = _mm256_set1_epi32(1);
  const __m256i three = _mm256_set1_epi32(3);
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  // The last offset whose eight bytes lie wholly within the photo.
  const __m256i last_pair = _mm256_set1_epi32(static_cast<int>(rgb.pixels.size()) - 8);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 full = _mm256_set1_ps(255.0f);
  for (std::uint32_t m = 0; m < kCropSide; m += 8) {
    // clamp_position, eight at a time: not above 0 (a NaN included) gives +0, then the least of
    // the position and the last one (neither a NaN by then).
    const __m256 x = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_load_ps(row.uc + m), vs), side), cx), half);
    const __m256 y = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_load_ps(row.us + m), vc), side), cy), half);
    const __m256 sx = _mm256_min_ps(_mm256_and_ps(x, _mm256_cmp_ps(x, zero, _CMP_GT_OQ)), lx);
    const __m256 sy = _mm256_min_ps(_mm256_and_ps(y, _mm256_cmp_ps(y, zero, _CMP_GT_OQ)), ly);
    // Both are at least 0, where cutting toward zero is the floor.
    const __m256i x0 = _mm256_cvttps_epi32(sx);
    const __m256i y0 = _mm256_cvttps_epi32(sy);
    const __m256i y1 = _mm256_min_epi32(_mm256_add_epi32(y0, one_step), last_y);
    const __m256i column0 = _mm256_mullo_epi32(x0, three);
    alignas(32) std::int32_t offsets[16];  // the eight top left pixels, then the eight below them
    const __m256i at00 = _mm256_add_epi32(_mm256_mullo_epi32(y0, stride), column0);
    const __m256i at01 = _mm256_add_epi32(_mm256_mullo_epi32(y1, stride), column0);
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(at01, last_pair)) != 0) {
      alignas(32) float sxs[8], sys[8];
      _mm256_store_ps(sxs, sx);
      _mm256_store_ps(sys, sy);
      for (std::uint32_t k = 0; k < 8; ++k) blend_sample(rgb, sxs[k], sys[k], out + std::size_t{m + k} * 3);
      continue;
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(offsets), at00);
    _mm256_store_si256(reinterpret_cast<__m256i*>(offsets + 8), at01);
    // Samples 0, 1, 4, 5 in one register and 2, 3, 6, 7 in the other, so that taking the low
    // four bytes of each eight (then the high four) from both puts them back in sample order.
    const __m256 top_a = _mm256_castsi256_ps(_mm256_set_m128i(two_pairs(bytes, offsets, 4, 5), two_pairs(bytes, offsets, 0, 1)));
    const __m256 top_b = _mm256_castsi256_ps(_mm256_set_m128i(two_pairs(bytes, offsets, 6, 7), two_pairs(bytes, offsets, 2, 3)));
    const __m256 bottom_a = _mm256_castsi256_ps(_mm256_set_m128i(two_pairs(bytes, offsets, 12, 13), two_pairs(bytes, offsets, 8, 9)));
    const __m256 bottom_b = _mm256_castsi256_ps(_mm256_set_m128i(two_pairs(bytes, offsets, 14, 15), two_pairs(bytes, offsets, 10, 11)));
    // Low: the left pixel's three bytes and the right one's first; high: the right one's other two.
    const __m256i top_low = _mm256_castps_si256(_mm256_shuffle_ps(top_a, top_b, 0x88));
    const __m256i top_high = _mm256_castps_si256(_mm256_shuffle_ps(top_a, top_b, 0xDD));
    const __m256i bottom_low = _mm256_castps_si256(_mm256_shuffle_ps(bottom_a, bottom_b, 0x88));
    const __m256i bottom_high = _mm256_castps_si256(_mm256_shuffle_ps(bottom_a, bottom_b, 0xDD));
    const auto byte = [](int k) { return _mm_cvtsi32_si128(8 * k); };
    const __m256 v00[3] = {channel_of(top_low, byte(0), low_byte), channel_of(top_low, byte(1), low_byte),
                           channel_of(top_low, byte(2), low_byte)};
    const __m256 v10[3] = {channel_of(top_low, byte(3), low_byte), channel_of(top_high, byte(0), low_byte),
                           channel_of(top_high, byte(1), low_byte)};
    const __m256 v01[3] = {channel_of(bottom_low, byte(0), low_byte), channel_of(bottom_low, byte(1), low_byte),
                           channel_of(bottom_low, byte(2), low_byte)};
    const __m256 v11[3] = {channel_of(bottom_low, byte(3), low_byte), channel_of(bottom_high, byte(0), low_byte),
                           channel_of(bottom_high, byte(1), low_byte)};
    const __m256 fx = _mm256_sub_ps(sx, _mm256_cvtepi32_ps(x0));
    const __m256 fy = _mm256_sub_ps(sy, _mm256_cvtepi32_ps(y0));
    const __m256 gx = _mm256_sub_ps(one, fx);
    const __m256 gy = _mm256_sub_ps(one, fy);
    __m256 planes[3];
    for (int ch = 0; ch < 3; ++ch) {
      const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(v11[ch], fx), _mm256_mul_ps(v01[ch], gx));
      const __m256 top = _mm256_add_ps(_mm256_mul_ps(v10[ch], fx), _mm256_mul_ps(v00[ch], gx));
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
  // A row of the crop at a time: where the processor has AVX2, blend_row_avx2 makes it eight
  // samples at a time; elsewhere in three loops: where each value is sampled, its four
  // neighbours' bytes, then their blends. The first and last go four lanes at a time where SSE2
  // is there (every x86-64); every value still takes the same single-precision steps in the same
  // order as one pixel's arithmetic alone would (SSE2 has no fused multiply-add), so the tensor
  // has the same bits either way.
  constexpr std::size_t kRow = std::size_t{kCropSide} * 3;
  alignas(32) float uc[kCropSide], us[kCropSide];  // whole registers of eight
  for (std::uint32_t m = 0; m < kCropSide; ++m) {
    const float u = (static_cast<float>(m) + 0.5f) / 256.0f - 0.5f;
    uc[m] = u * c;
    us[m] = u * s;
  }
  alignas(16) float sxs[kCropSide], sys[kCropSide];
  alignas(16) float v00[kRow], v10[kRow], v01[kRow], v11[kRow], wx[kRow], wy[kRow];
  alignas(16) float out[kRow];
#if defined(__x86_64__)
  const bool eight_wide = cpu_has_avx2() && rgb.pixels.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max());
#endif
  for (std::uint32_t g = 0; g < kCropSide; ++g) {
    const float v = (static_cast<float>(g) + 0.5f) / 256.0f - 0.5f;
    const CropRow row{uc, us, v * s, v * c, crop.side, crop.cx, crop.cy, last_x, last_y};
#if defined(__x86_64__)
    if (eight_wide) {
      blend_row_avx2(rgb, row, out);
      tensor.insert(tensor.end(), out, out + kRow);
      continue;
    }
#endif
#if defined(__SSE2__)
    {
      const __m128 vs = _mm_set1_ps(row.vs);
      const __m128 vc = _mm_set1_ps(row.vc);
      const __m128 side = _mm_set1_ps(crop.side);
      const __m128 cx = _mm_set1_ps(crop.cx);
      const __m128 cy = _mm_set1_ps(crop.cy);
      const __m128 half = _mm_set1_ps(0.5f);
      const __m128 zero = _mm_setzero_ps();
      const __m128 lx = _mm_set1_ps(last_x);
      const __m128 ly = _mm_set1_ps(last_y);
      // clamp_position, four at a time: not above 0 (a NaN included) gives +0, then the least
      // of the position and the last one (neither a NaN by then).
      const auto clamped = [&](__m128 p, __m128 last) { return _mm_min_ps(_mm_and_ps(p, _mm_cmpgt_ps(p, zero)), last); };
      for (std::uint32_t m = 0; m < kCropSide; m += 4) {
        const __m128 x = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_load_ps(uc + m), vs), side), cx), half);
        const __m128 y = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_load_ps(us + m), vc), side), cy), half);
        _mm_store_ps(sxs + m, clamped(x, lx));
        _mm_store_ps(sys + m, clamped(y, ly));
      }
    }
#else
    for (std::uint32_t m = 0; m < kCropSide; ++m) {
      sxs[m] = clamp_position((uc[m] - row.vs) * crop.side + crop.cx - 0.5f, last_x);
      sys[m] = clamp_position((us[m] + row.vc) * crop.side + crop.cy - 0.5f, last_y);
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
