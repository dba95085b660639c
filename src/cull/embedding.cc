#include "cull/embedding.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "media/resample.h"
#include "util/cpu.h"
#include "util/read_file.h"

namespace tarnwick::cull {
namespace {

// Catmull-Rom, the cubic B-C filter with B = 0 and C = 0.5, written as its polynomial so the
// weights have the same bits as the reference form (9a^3 - 15a^2 + 6) / 6.
float catmull_rom(float x) {
  const float a = std::fabs(x);
  if (a < 1.0f) return (9.0f * (a * a * a) + -15.0f * (a * a) + 6.0f) / 6.0f;
  if (a < 2.0f) return (-3.0f * (a * a * a) + 15.0f * (a * a) + -24.0f * a + 12.0f) / 6.0f;
  return 0.0f;
}

// The filter along one axis for the outputs [first, first + count) of a source -> target
// resample: each output's first source index and its weights, normalised by their sum. A window
// keeps only the span from its first weight other than 0 to its last: the reach rounded out to
// whole pixels takes in one at either end where the filter has fallen to 0, and a zero weight
// adds nothing to a sum that starts at +0, so every sum is the one over the whole reach.
struct AxisTaps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> length;
  std::vector<float> weights;  // the outputs' windows one after another
  std::vector<std::size_t> offset;
};

AxisTaps axis_taps(std::uint32_t source, std::uint32_t target, std::uint32_t first, std::uint32_t count) {
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  const float scale = ratio < 1.0f ? 1.0f : ratio;
  const float support = 2.0f * scale;
  AxisTaps taps;
  taps.start.reserve(count);
  taps.length.reserve(count);
  taps.offset.reserve(count);
  for (std::uint32_t o = first; o < first + count; ++o) {
    const float position = (static_cast<float>(o) + 0.5f) * ratio;
    const std::int64_t lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(position - support)), 0,
                                                     std::int64_t{source} - 1);
    const std::int64_t hi = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(position + support)), lo + 1,
                                                     std::int64_t{source});
    const float centre = position - 0.5f;
    const std::size_t at = taps.weights.size();
    float sum = 0.0f;
    for (std::int64_t i = lo; i < hi; ++i) {
      const float w = catmull_rom((static_cast<float>(i) - centre) / scale);
      taps.weights.push_back(w);
      sum += w;
    }
    for (std::size_t k = at; k < taps.weights.size(); ++k) taps.weights[k] /= sum;
    // The zero weights at the window's ends, left out; a window of zeros alone keeps one.
    std::size_t begin = at;
    while (begin + 1 < taps.weights.size() && taps.weights[begin] == 0.0f) ++begin;
    std::size_t end = taps.weights.size();
    while (end > begin + 1 && taps.weights[end - 1] == 0.0f) --end;
    taps.weights.erase(taps.weights.begin() + static_cast<std::ptrdiff_t>(end), taps.weights.end());
    taps.weights.erase(taps.weights.begin() + static_cast<std::ptrdiff_t>(at),
                       taps.weights.begin() + static_cast<std::ptrdiff_t>(begin));
    taps.start.push_back(static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(begin - at)));
    taps.length.push_back(static_cast<std::uint32_t>(end - begin));
    taps.offset.push_back(at);
  }
  return taps;
}

std::uint32_t round_to_u32(float v) {
  const float r = std::round(v);
  if (!(r > 0.0f)) return 0;
  if (r >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// std::round of the value clamped to 0 ... 255 (halves away from zero), without the library call:
// inside that range the fraction above the whole part is exact.
std::uint8_t rounded_byte(float v) {
  const float c = std::clamp(v, 0.0f, 255.0f);
  const auto whole = static_cast<std::uint8_t>(c);
  // Added, not chosen by a branch: a photo's fractions are as good as random.
  return static_cast<std::uint8_t>(whole + static_cast<std::uint8_t>(c - static_cast<float>(whole) >= 0.5f));
}

// One row of the vertical pass, from value j on: out[j] = the sum over taps t of
// bytes[t x stride + j] x w[t], added in tap order from 0, sixteen values at a time where SSE2 is
// there (every x86-64).
[[gnu::always_inline]] inline void sum_byte_rows_from(std::size_t j, const std::uint8_t* bytes, std::size_t stride,
                                                      const float* w, std::uint32_t taps, float* out,
                                                      std::size_t length) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; j + 16 <= length; j += 16) {
    __m128 a0 = _mm_setzero_ps();
    __m128 a1 = _mm_setzero_ps();
    __m128 a2 = _mm_setzero_ps();
    __m128 a3 = _mm_setzero_ps();
    for (std::uint32_t t = 0; t < taps; ++t) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + t * stride + j));
      const __m128i low = _mm_unpacklo_epi8(b, zero);
      const __m128i high = _mm_unpackhi_epi8(b, zero);
      const __m128 weight = _mm_set1_ps(w[t]);
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)), weight));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)), weight));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)), weight));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero)), weight));
    }
    _mm_storeu_ps(out + j, a0);
    _mm_storeu_ps(out + j + 4, a1);
    _mm_storeu_ps(out + j + 8, a2);
    _mm_storeu_ps(out + j + 12, a3);
  }
#endif
  for (; j < length; ++j) {
    float acc = 0.0f;
    for (std::uint32_t t = 0; t < taps; ++t) acc += static_cast<float>(bytes[t * stride + j]) * w[t];
    out[j] = acc;
  }
}

#if defined(__x86_64__)
// The same sums, sixteen values to two registers where the processor has AVX2: still one multiply,
// then one add, per value and tap (no fused multiply-add), so the same bits.
[[gnu::target("avx2")]] void sum_byte_rows_avx2(const std::uint8_t* bytes, std::size_t stride, const float* w,
                                               std::uint32_t taps, float* out, std::size_t length) {
  std::size_t j = 0;
  for (; j + 16 <= length; j += 16) {
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    for (std::uint32_t t = 0; t < taps; ++t) {
      const std::uint8_t* b = bytes + t * stride + j;
      const __m256 weight = _mm256_broadcast_ss(w + t);
      const __m256 v0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b))));
      const __m256 v1 =
          _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 8))));
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(v0, weight));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(v1, weight));
    }
    _mm256_storeu_ps(out + j, a0);
    _mm256_storeu_ps(out + j + 8, a1);
  }
  sum_byte_rows_from(j, bytes, stride, w, taps, out, length);
}

// And thirty-two values to two registers where it has AVX-512, the same multiply, then add.
[[gnu::target("avx512f")]] void sum_byte_rows_avx512(const std::uint8_t* bytes, std::size_t stride, const float* w,
                                                    std::uint32_t taps, float* out, std::size_t length) {
  constexpr __mmask16 kAll = 0xFFFF;  // the masked forms with every lane are the plain instructions
  std::size_t j = 0;
  for (; j + 32 <= length; j += 32) {
    __m512 a0 = _mm512_setzero_ps();
    __m512 a1 = _mm512_setzero_ps();
    for (std::uint32_t t = 0; t < taps; ++t) {
      const std::uint8_t* b = bytes + t * stride + j;
      const __m512 weight = _mm512_set1_ps(w[t]);
      const __m512 v0 = _mm512_maskz_cvtepi32_ps(
          kAll, _mm512_maskz_cvtepu8_epi32(kAll, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b))));
      const __m512 v1 = _mm512_maskz_cvtepi32_ps(
          kAll, _mm512_maskz_cvtepu8_epi32(kAll, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16))));
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(v0, weight));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(v1, weight));
    }
    _mm512_storeu_ps(out + j, a0);
    _mm512_storeu_ps(out + j + 16, a1);
  }
  if (j < length) sum_byte_rows_avx2(bytes + j, stride, w, taps, out + j, length - j);
}
#endif

void sum_byte_rows(const std::uint8_t* bytes, std::size_t stride, const float* w, std::uint32_t taps, float* out,
                   std::size_t length) {
#if defined(__x86_64__)
  if (cpu_has_avx512f()) return sum_byte_rows_avx512(bytes, stride, w, taps, out, length);
  if (cpu_has_avx2()) return sum_byte_rows_avx2(bytes, stride, w, taps, out, length);
#endif
  sum_byte_rows_from(0, bytes, stride, w, taps, out, length);
}

// One pixel of the horizontal pass: sums[c] = the sum over taps t of v[3t + c] x w[t] for its three
// channels, added in tap order from 0; the channels ride in one register's lanes (the fourth
// reads the next value and is dropped).
void sum_pixel(const float* v, const float* w, std::uint32_t taps, float sums[4]) {
#if defined(__SSE2__)
  __m128 acc = _mm_setzero_ps();
  for (std::uint32_t t = 0; t < taps; ++t) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(v + 3 * t), _mm_set1_ps(w[t])));
  _mm_storeu_ps(sums, acc);
#else
  sums[0] = sums[1] = sums[2] = sums[3] = 0.0f;
  for (std::uint32_t t = 0; t < taps; ++t) {
    for (int c = 0; c < 3; ++c) sums[c] += v[3 * t + c] * w[t];
  }
#endif
}

constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};

// Each channel's byte values normalised, (v / 255 - mean) / deviation, worked out once rather than
// with two divisions for each of the 150,528 input values: the same floats.
using NormalisedValues = std::array<std::array<float, 256>, 3>;
const NormalisedValues& normalised_values() {
  static const NormalisedValues table = [] {
    NormalisedValues t{};
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 256; ++v) t[c][v] = (static_cast<float>(v) / 255.0f - kMean[c]) / kStd[c];
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string cull_model_id() { return std::string(models::kCullModelId); }

CullInputGeometry cull_input_geometry(std::uint32_t width, std::uint32_t height) {
  const float s = 256.0f / static_cast<float>(std::min(width, height));
  CullInputGeometry g;
  g.width = std::max(round_to_u32(s * static_cast<float>(width)), kCullInputSide);
  g.height = std::max(round_to_u32(s * static_cast<float>(height)), kCullInputSide);
  g.left = (g.width - kCullInputSide) / 2;
  g.top = (g.height - kCullInputSide) / 2;
  return g;
}

Result<std::vector<float>> cull_input_tensor(const Image& photo) {
  if (photo.width == 0 || photo.height == 0) return fail(AppError::msg("Empty image"));
  if (photo.channels < 1 || photo.channels > 4 ||
      photo.pixels.size() != std::size_t{photo.width} * photo.height * photo.channels) {
    return fail(AppError::msg("Cull embedding failed: the photo's pixel data is incomplete"));
  }
  Image converted;
  const Image* rgb = &photo;
  if (photo.channels != 3) {
    converted = to_rgb8(photo);
    rgb = &converted;
  }
  const std::uint32_t W = rgb->width;
  const std::uint32_t H = rgb->height;
  const CullInputGeometry g = cull_input_geometry(W, H);
  const std::size_t plane = std::size_t{kCullInputSide} * kCullInputSide;
  std::vector<float> tensor(kCullInputValues);
  const auto& normalised = normalised_values();
  auto put = [&](std::uint32_t x, std::uint32_t y, const std::uint8_t* px) {
    for (int c = 0; c < 3; ++c) tensor[c * plane + std::size_t{y} * kCullInputSide + x] = normalised[c][px[c]];
  };

  if (g.width == W && g.height == H) {
    for (std::uint32_t y = 0; y < kCullInputSide; ++y) {
      for (std::uint32_t x = 0; x < kCullInputSide; ++x) {
        put(x, y, &rgb->pixels[(std::size_t{g.top + y} * W + g.left + x) * 3]);
      }
    }
    return tensor;
  }

  // Only the crop's rows of the vertical pass and the crop's columns of the horizontal pass are
  // made, and the vertical pass only over the source columns those 224 columns read. Each output
  // value is the same sum, in the same order, as in a resample of the whole picture, which for a
  // long thin strip would be hundreds of megabytes.
  const AxisTaps rows = axis_taps(H, g.height, g.top, kCullInputSide);
  const AxisTaps cols = axis_taps(W, g.width, g.left, kCullInputSide);
  const std::uint32_t col_lo = cols.start.front();
  std::uint32_t col_hi = 0;
  for (std::uint32_t k = 0; k < kCullInputSide; ++k) col_hi = std::max(col_hi, cols.start[k] + cols.length[k]);
  const std::size_t span = col_hi - col_lo;

  // The band's rows hold the span's three channels interleaved as the photo's rows do, so each
  // value of the vertical pass is one weighted sum down a column of bytes; one float of slack at
  // the end lets the horizontal pass read a pixel's three channels as four lanes.
  const std::size_t values = span * 3;
  // Every value of the band is written by the vertical pass before it is read; not zeroed first,
  // which for a wide band (2.5 MB at 1600 x 1067) was a pass over memory of its own.
  std::vector<float, UninitializedAllocator<float>> band(std::size_t{kCullInputSide} * values + 1);
  band.back() = 0.0f;
  const std::size_t stride = std::size_t{W} * 3;
  for (std::uint32_t y = 0; y < kCullInputSide; ++y) {
    sum_byte_rows(&rgb->pixels[std::size_t{rows.start[y]} * stride + std::size_t{col_lo} * 3], stride,
                  &rows.weights[rows.offset[y]], rows.length[y], &band[std::size_t{y} * values], values);
  }
  for (std::uint32_t y = 0; y < kCullInputSide; ++y) {
    const float* in = &band[std::size_t{y} * values];
    for (std::uint32_t x = 0; x < kCullInputSide; ++x) {
      const float* w = &cols.weights[cols.offset[x]];
      const float* v = &in[std::size_t{cols.start[x] - col_lo} * 3];
      float sums[4];
      sum_pixel(v, w, cols.length[x], sums);
      const std::uint8_t px[3] = {rounded_byte(sums[0]), rounded_byte(sums[1]), rounded_byte(sums[2])};
      put(x, y, px);
    }
  }
  return tensor;
}

Result<std::vector<float>> normalize_cull_embedding(std::span<const float> token) {
  float sum = 0.0f;
  for (float v : token) sum += v * v;
  const float norm = std::sqrt(sum);
  if (!std::isfinite(norm) || !(norm > std::numeric_limits<float>::epsilon())) {
    return fail(AppError::msg("The cull model returned an empty embedding"));
  }
  std::vector<float> out(token.begin(), token.end());
  for (float& v : out) v /= norm;
  return out;
}

Result<std::shared_ptr<CullSession>> cull_embedder(CullState& state) {
  std::lock_guard lock(state.cull_model_mu);
  if (state.session) return state.session;
  if (!state.models || !models::model_is_ready(*state.models, models::kCullModelId)) {
    return std::shared_ptr<CullSession>();
  }
  // Without its catalogue entry the model's files cannot be checked, and an unchecked file is
  // never loaded.
  const models::ModelSpec& spec = state.cull_model;
  if (spec.id != models::kCullModelId || spec.files.empty()) return std::shared_ptr<CullSession>();
  const auto folder = models::model_folder(*state.models, models::kCullModelId);
  if (!models::verify_model_files(folder, spec.files)) {
    models::mark_model_damaged(*state.models, models::kCullModelId);
    return std::shared_ptr<CullSession>();
  }
  if (auto started = onnx::init_onnx_runtime(state.onnx_runtime_library); !started) return fail(started.error());

  const unsigned cpus = usable_processors();
  const int threads = std::max(1, static_cast<int>(cpus / 4));
  auto session = onnx::open_session(onnx::onnx_runtime(), folder / "model.onnx", threads);
  if (!session) {
    if (session.error().fault) return fail(AppError::msg("The cull model couldn't start"));
    return fail(AppError::msg(fmt::format("The cull model couldn't load: {}", session.error().text)));
  }
  auto shared = std::make_shared<CullSession>();
  shared->session = std::move(*session);
  state.session = shared;
  return shared;
}

Result<std::vector<float>> embed_for_cull(CullSession& session, const Image& photo) {
  auto input = cull_input_tensor(photo);
  if (!input) return fail(input.error());
  static constexpr std::int64_t kShape[] = {1, 3, kCullInputSide, kCullInputSide};

  std::lock_guard lock(session.mu);
  if (!session.session) return fail(AppError::msg("Cull embedding failed: the model is not loaded"));
  auto out = session.session->run("pixel_values", kShape, *input, "last_hidden_state");
  if (!out) return fail(AppError::msg(fmt::format("Cull embedding failed: {}", out.error().text)));
  const auto& shape = out->shape;
  if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1 || shape[2] != static_cast<std::int64_t>(kCullEmbeddingSize)) {
    return fail(AppError::msg("The cull model returned an unexpected shape"));
  }
  return normalize_cull_embedding(std::span<const float>(out->values).first(kCullEmbeddingSize));
}

}  // namespace tarnwick::cull
