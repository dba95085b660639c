#include "media/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "util/cpu.h"
#include "util/transpose8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick {
namespace {

float catmull_rom(float x) {
  x = std::fabs(x);
  if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
  if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
  return 0.0f;
}

float triangle(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

// A separable filter: its weight at a distance (in source pixels at scale 1) and how far it
// reaches.
struct Filter {
  float (*weight)(float);
  float radius;
};

constexpr Filter kCatmullRom{catmull_rom, 2.0f};
constexpr Filter kTriangle{triangle, 1.0f};

// The filter along one axis: for each output position, `count` weights for the source positions
// from `first` on. Every window has the same length (zero weights pad the short ones), which keeps
// the inner loops free of bounds.
//
// A window spans only the source positions whose weight is not 0: the filter's reach, rounded out
// to whole pixels, takes in one or two more at its ends where the filter has already fallen to 0
// (a Catmull-Rom shrinking by 1.875 reaches 9 pixels and weighs 7 or 8 of them). Those terms add
// nothing to any sum: every product of a zero weight is a zero, and adding a zero to a sum that
// starts at +0 leaves it as it was, bit for bit, so the outputs are those of the wide windows.
struct Taps {
  std::uint32_t count = 0;
  std::vector<std::uint32_t> first;
  std::vector<float> weights;
};

Taps make_taps(std::uint32_t source, std::uint32_t target, Filter filter) {
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  const float scale = std::max(ratio, 1.0f);
  const float support = filter.radius * scale;
  // Each output's reach [left, right), then within it the first and last positions of weight
  // other than 0 [low, high).
  std::vector<std::int64_t> left(target);
  std::vector<std::int64_t> right(target);
  std::vector<std::int64_t> low(target);
  std::vector<std::int64_t> high(target);
  // Each output's weights over its reach, before they are divided by their sum.
  std::vector<float> raw;
  std::vector<std::size_t> at(target);
  Taps taps;
  for (std::uint32_t i = 0; i < target; ++i) {
    const float center = (static_cast<float>(i) + 0.5f) * ratio;
    left[i] = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(center - support)), 0, source - 1);
    right[i] = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(center + support)), left[i] + 1, source);
    at[i] = raw.size();
    low[i] = right[i];
    high[i] = left[i];
    for (std::int64_t j = left[i]; j < right[i]; ++j) {
      const float weight = filter.weight((static_cast<float>(j) + 0.5f - center) / scale);
      raw.push_back(weight);
      if (weight != 0.0f) {
        low[i] = std::min(low[i], j);
        high[i] = j + 1;
      }
    }
    // A window of zero weights alone keeps its one first position.
    if (low[i] >= high[i]) {
      low[i] = left[i];
      high[i] = left[i] + 1;
    }
    taps.count = std::max(taps.count, static_cast<std::uint32_t>(high[i] - low[i]));
  }
  taps.first.resize(target);
  taps.weights.assign(std::size_t{target} * taps.count, 0.0f);
  for (std::uint32_t i = 0; i < target; ++i) {
    const auto first = static_cast<std::uint32_t>(std::min<std::int64_t>(low[i], source - taps.count));
    taps.first[i] = first;
    float* w = &taps.weights[std::size_t{i} * taps.count];
    // The sum over the whole reach, in its order: its zero weights add nothing to it either.
    float sum = 0.0f;
    for (std::int64_t j = left[i]; j < right[i]; ++j) sum += raw[at[i] + static_cast<std::size_t>(j - left[i])];
    for (std::int64_t j = low[i]; j < high[i]; ++j) {
      const float weight = raw[at[i] + static_cast<std::size_t>(j - left[i])];
      w[j - first] = sum != 0.0f ? weight / sum : weight;
    }
  }
  return taps;
}

// The inner loops use SSE2 where the machine has it (every x86-64 does), AVX2 where the processor
// has that too, and plain loops elsewhere. All do the same single-precision multiply, then add,
// for every value in the same order (a byte becomes a float exactly), so the result has the same
// bits whichever runs.

// One output row of the vertical pass: the weighted sum of `count` source rows, read as bytes.
// The rows stay bytes until they are summed: a window of a large photo's rows as floats (some
// 1.8 MB at 48 megapixels) does not fit a core's cache, and streaming it in again for every
// output row cost more than the sums.
void sum_rows_from(std::size_t i, const std::uint8_t* const* rows, const float* weights, std::uint32_t count,
                   float* out, std::size_t length) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= length; i += 16) {
    __m128 a0 = _mm_setzero_ps();
    __m128 a1 = _mm_setzero_ps();
    __m128 a2 = _mm_setzero_ps();
    __m128 a3 = _mm_setzero_ps();
    for (std::uint32_t t = 0; t < count; ++t) {
      const __m128 w = _mm_set1_ps(weights[t]);
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + i));
      const __m128i low = _mm_unpacklo_epi8(bytes, zero);
      const __m128i high = _mm_unpackhi_epi8(bytes, zero);
      a0 = _mm_add_ps(a0, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero))));
      a1 = _mm_add_ps(a1, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero))));
      a2 = _mm_add_ps(a2, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero))));
      a3 = _mm_add_ps(a3, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero))));
    }
    _mm_storeu_ps(out + i, a0);
    _mm_storeu_ps(out + i + 4, a1);
    _mm_storeu_ps(out + i + 8, a2);
    _mm_storeu_ps(out + i + 12, a3);
  }
#endif
  for (; i < length; ++i) {
    float acc = 0.0f;
    for (std::uint32_t t = 0; t < count; ++t) acc = acc + weights[t] * static_cast<float>(rows[t][i]);
    out[i] = acc;
  }
}

#if defined(__x86_64__)
// Eight bytes as eight floats.
__attribute__((target("avx2"), always_inline)) inline __m256 eight(const std::uint8_t* at) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))));
}

// Eight floats as they are.
__attribute__((target("avx2"), always_inline)) inline __m256 eight(const float* at) { return _mm256_loadu_ps(at); }

// The sum of the rows of floats, from value `i` on (defined with the other separable filters).
void sum_rows_from(std::size_t i, const float* const* rows, const float* weights, std::uint32_t count, float* out,
                   std::size_t length);

// The same sums eight lanes wide, over rows of bytes or of floats, from value `i` on. Only AVX2 is
// asked of the compiler, not FMA, so each multiply and add stays its own rounding step.
template <typename Value>
__attribute__((target("avx2"))) void sum_rows_avx2(std::size_t i, const Value* const* rows, const float* weights,
                                                    std::uint32_t count, float* out, std::size_t length) {
  for (; i + 32 <= length; i += 32) {
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps();
    __m256 a3 = _mm256_setzero_ps();
    for (std::uint32_t t = 0; t < count; ++t) {
      const __m256 w = _mm256_set1_ps(weights[t]);
      const Value* row = rows[t] + i;
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, eight(row)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, eight(row + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(w, eight(row + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(w, eight(row + 24)));
    }
    _mm256_storeu_ps(out + i, a0);
    _mm256_storeu_ps(out + i + 8, a1);
    _mm256_storeu_ps(out + i + 16, a2);
    _mm256_storeu_ps(out + i + 24, a3);
  }
  sum_rows_from(i, rows, weights, count, out, length);
}

// The vertical sums of two output rows at once, over rows of bytes: the second row's window
// starts `shift` rows (at most `count`) below the first's, so `rows` holds count + shift rows and
// each row the two share is read and widened to floats once for both. Each output still adds
// its own products in tap order, one multiply, then one add, so its values are filter_column's to
// the bit. From value `i` on.
[[gnu::target("avx2")]] void sum_two_rows_avx2(std::size_t i, const std::uint8_t* const* rows, std::uint32_t shift,
                                              const float* first_weights, const float* second_weights,
                                              std::uint32_t count, float* first, float* second,
                                              std::size_t length) {
  for (; i + 32 <= length; i += 32) {
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps();
    __m256 a3 = _mm256_setzero_ps();
    __m256 b0 = _mm256_setzero_ps();
    __m256 b1 = _mm256_setzero_ps();
    __m256 b2 = _mm256_setzero_ps();
    __m256 b3 = _mm256_setzero_ps();
    std::uint32_t t = 0;
    for (; t < shift; ++t) {  // the first row's alone
      const __m256 w = _mm256_set1_ps(first_weights[t]);
      const std::uint8_t* row = rows[t] + i;
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, eight(row)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, eight(row + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(w, eight(row + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(w, eight(row + 24)));
    }
    for (; t < count; ++t) {  // both rows'
      const __m256 v = _mm256_set1_ps(first_weights[t]);
      const __m256 w = _mm256_set1_ps(second_weights[t - shift]);
      const std::uint8_t* row = rows[t] + i;
      const __m256 e0 = eight(row);
      const __m256 e1 = eight(row + 8);
      const __m256 e2 = eight(row + 16);
      const __m256 e3 = eight(row + 24);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(v, e0));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(v, e1));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(v, e2));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(v, e3));
      b0 = _mm256_add_ps(b0, _mm256_mul_ps(w, e0));
      b1 = _mm256_add_ps(b1, _mm256_mul_ps(w, e1));
      b2 = _mm256_add_ps(b2, _mm256_mul_ps(w, e2));
      b3 = _mm256_add_ps(b3, _mm256_mul_ps(w, e3));
    }
    for (; t < count + shift; ++t) {  // the second row's alone
      const __m256 w = _mm256_set1_ps(second_weights[t - shift]);
      const std::uint8_t* row = rows[t] + i;
      b0 = _mm256_add_ps(b0, _mm256_mul_ps(w, eight(row)));
      b1 = _mm256_add_ps(b1, _mm256_mul_ps(w, eight(row + 8)));
      b2 = _mm256_add_ps(b2, _mm256_mul_ps(w, eight(row + 16)));
      b3 = _mm256_add_ps(b3, _mm256_mul_ps(w, eight(row + 24)));
    }
    _mm256_storeu_ps(first + i, a0);
    _mm256_storeu_ps(first + i + 8, a1);
    _mm256_storeu_ps(first + i + 16, a2);
    _mm256_storeu_ps(first + i + 24, a3);
    _mm256_storeu_ps(second + i, b0);
    _mm256_storeu_ps(second + i + 8, b1);
    _mm256_storeu_ps(second + i + 16, b2);
    _mm256_storeu_ps(second + i + 24, b3);
  }
  sum_rows_from(i, rows, first_weights, count, first, length);
  sum_rows_from(i, rows + shift, second_weights, count, second, length);
}

// Sixteen bytes as sixteen floats. (The zero-masked forms with every lane chosen are the plain
// instructions; the plain intrinsics leave GCC 12 warning of the unused register they pass.)
__attribute__((target("avx512f"), always_inline)) inline __m512 sixteen(const std::uint8_t* at) {
  constexpr __mmask16 kAll = 0xFFFF;
  return _mm512_maskz_cvtepi32_ps(
      kAll, _mm512_maskz_cvtepu8_epi32(kAll, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
}

// Sixteen floats as they are.
__attribute__((target("avx512f"), always_inline)) inline __m512 sixteen(const float* at) {
  return _mm512_loadu_ps(at);
}

// The same sums sixteen lanes wide where the processor has AVX-512, the values past the last
// whole block of 64 by the eight-lane loops. Still one multiply, then one add, per value and row.
template <typename Value>
__attribute__((target("avx512f"))) void sum_rows_avx512(const Value* const* rows, const float* weights,
                                                        std::uint32_t count, float* out, std::size_t length) {
  std::size_t i = 0;
  for (; i + 64 <= length; i += 64) {
    __m512 a0 = _mm512_setzero_ps();
    __m512 a1 = _mm512_setzero_ps();
    __m512 a2 = _mm512_setzero_ps();
    __m512 a3 = _mm512_setzero_ps();
    for (std::uint32_t t = 0; t < count; ++t) {
      const __m512 w = _mm512_set1_ps(weights[t]);
      const Value* row = rows[t] + i;
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(w, sixteen(row)));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(w, sixteen(row + 16)));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(w, sixteen(row + 32)));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(w, sixteen(row + 48)));
    }
    _mm512_storeu_ps(out + i, a0);
    _mm512_storeu_ps(out + i + 16, a1);
    _mm512_storeu_ps(out + i + 32, a2);
    _mm512_storeu_ps(out + i + 48, a3);
  }
  sum_rows_avx2(i, rows, weights, count, out, length);
}
#endif

void filter_column(const std::uint8_t* const* rows, const float* weights, std::uint32_t count, float* out,
                   std::size_t length) {
#if defined(__x86_64__)
  if (cpu_has_avx512f()) return sum_rows_avx512(rows, weights, count, out, length);
  if (cpu_has_avx2()) return sum_rows_avx2(0, rows, weights, count, out, length);
#endif
  sum_rows_from(0, rows, weights, count, out, length);
}

// The same weighted sum over rows of floats (other separable filters' vertical pass), from value
// `i` on.
void sum_rows_from(std::size_t i, const float* const* rows, const float* weights, std::uint32_t count, float* out,
                   std::size_t length) {
#if defined(__SSE2__)
  for (; i + 16 <= length; i += 16) {
    __m128 a0 = _mm_setzero_ps();
    __m128 a1 = _mm_setzero_ps();
    __m128 a2 = _mm_setzero_ps();
    __m128 a3 = _mm_setzero_ps();
    for (std::uint32_t t = 0; t < count; ++t) {
      const __m128 w = _mm_set1_ps(weights[t]);
      const float* row = rows[t] + i;
      a0 = _mm_add_ps(a0, _mm_mul_ps(w, _mm_loadu_ps(row)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(w, _mm_loadu_ps(row + 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(w, _mm_loadu_ps(row + 8)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(w, _mm_loadu_ps(row + 12)));
    }
    _mm_storeu_ps(out + i, a0);
    _mm_storeu_ps(out + i + 4, a1);
    _mm_storeu_ps(out + i + 8, a2);
    _mm_storeu_ps(out + i + 12, a3);
  }
#endif
  for (; i < length; ++i) {
    float acc = 0.0f;
    for (std::uint32_t t = 0; t < count; ++t) acc = acc + weights[t] * rows[t][i];
    out[i] = acc;
  }
}

#if defined(__SSE2__)
// saturate_to_byte of four values, as 32-bit integers: clamped to 0 ... 255 first (a NaN and -0
// to 0), then + 0.5 and cut toward zero, which inside the range is the scalar's own arithmetic.
inline __m128i saturate_to_bytes(__m128 v) {
  const __m128 clamped = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  return _mm_cvttps_epi32(_mm_add_ps(clamped, _mm_set1_ps(0.5f)));
}
#endif

// One output row of the horizontal pass. A pixel's channels ride in four lanes (the spare lanes
// read the next pixel's values and are dropped); `column` has three floats of slack at its end.
// Pixels go four at a time so that their independent sums overlap in the processor.
[[gnu::always_inline]] inline void filter_row_sse(const float* column, std::uint8_t channels, const Taps& taps,
                                                  std::uint32_t width, std::uint8_t* out) {
  const std::uint32_t count = taps.count;
  std::uint32_t x = 0;
#if defined(__SSE2__)
  for (; x + 4 <= width; x += 4) {
    const float* w = &taps.weights[std::size_t{x} * count];
    const float* p0 = column + std::size_t{taps.first[x]} * channels;
    const float* p1 = column + std::size_t{taps.first[x + 1]} * channels;
    const float* p2 = column + std::size_t{taps.first[x + 2]} * channels;
    const float* p3 = column + std::size_t{taps.first[x + 3]} * channels;
    __m128 s0 = _mm_setzero_ps();
    __m128 s1 = _mm_setzero_ps();
    __m128 s2 = _mm_setzero_ps();
    __m128 s3 = _mm_setzero_ps();
    for (std::uint32_t t = 0; t < count; ++t) {
      const std::size_t at = std::size_t{t} * channels;
      s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_set1_ps(w[t]), _mm_loadu_ps(p0 + at)));
      s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_set1_ps(w[count + t]), _mm_loadu_ps(p1 + at)));
      s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_set1_ps(w[2 * count + t]), _mm_loadu_ps(p2 + at)));
      s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_set1_ps(w[3 * count + t]), _mm_loadu_ps(p3 + at)));
    }
    // Pixel k's four lanes become bytes 4k .. 4k + 3; its channels are the first of them.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(saturate_to_bytes(s0), saturate_to_bytes(s1)),
                                           _mm_packs_epi32(saturate_to_bytes(s2), saturate_to_bytes(s3)));
    alignas(16) std::uint8_t lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), bytes);
    for (int k = 0; k < 4; ++k, out += channels) {
      switch (channels) {
        case 1: out[0] = lanes[4 * k]; break;
        case 2: std::memcpy(out, lanes + 4 * k, 2); break;
        case 3: std::memcpy(out, lanes + 4 * k, 3); break;
        default: std::memcpy(out, lanes + 4 * k, 4); break;
      }
    }
  }
#endif
  for (; x < width; ++x) {
    const float* w = &taps.weights[std::size_t{x} * count];
    const float* p = column + std::size_t{taps.first[x]} * channels;
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::uint32_t t = 0; t < count; ++t, p += channels) {
      for (std::uint8_t c = 0; c < channels; ++c) acc[c] = acc[c] + w[t] * p[c];
    }
    for (std::uint8_t c = 0; c < channels; ++c) *out++ = saturate_to_byte(acc[c]);
  }
}

// Where the processor has AVX2 (most x86-64 made since 2013), the horizontal pass is the same
// instructions in their shorter VEX forms; each value is still one single-precision multiply, then
// one add, in the same order (AVX2 brings no fused multiply-add: that is FMA's), so the bits are
// those of the loop above.
#if defined(__x86_64__)
#define TARNWICK_RESAMPLE_AVX2 1

[[gnu::target("avx2")]] void filter_row_avx2(const float* column, std::uint8_t channels, const Taps& taps,
                                            std::uint32_t width, std::uint8_t* out) {
  filter_row_sse(column, channels, taps, width, out);
}
#endif

void sum_floats(const float* const* rows, const float* weights, std::uint32_t count, float* out,
                std::size_t length) {
#if defined(TARNWICK_RESAMPLE_AVX2)
  if (cpu_has_avx512f()) return sum_rows_avx512(rows, weights, count, out, length);
  if (cpu_has_avx2()) return sum_rows_avx2(0, rows, weights, count, out, length);
#endif
  sum_rows_from(0, rows, weights, count, out, length);
}

void filter_row(const float* column, std::uint8_t channels, const Taps& taps, std::uint32_t width,
                std::uint8_t* out) {
#if defined(TARNWICK_RESAMPLE_AVX2)
  if (cpu_has_avx2()) return filter_row_avx2(column, channels, taps, width, out);
#endif
  filter_row_sse(column, channels, taps, width, out);
}

#if defined(TARNWICK_RESAMPLE_AVX2)

// The taps of the horizontal pass over eight interleaved rows (see filter_eight_rows): for each
// output pixel x and channel c, sums[(x * channels + c) * 8 + k] is row k's sum, its products
// added in tap order.
[[gnu::target("avx2")]] void sum_eight_rows_avx2(const float* lanes, std::uint8_t channels, const Taps& taps,
                                                std::uint32_t width, float* sums) {
  const std::uint32_t count = taps.count;
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* w = &taps.weights[std::size_t{x} * count];
    const float* p = lanes + std::size_t{taps.first[x]} * channels * 8;
    float* to = sums + std::size_t{x} * channels * 8;
    if (channels == 3) {
      __m256 s0 = _mm256_setzero_ps();
      __m256 s1 = _mm256_setzero_ps();
      __m256 s2 = _mm256_setzero_ps();
      for (std::uint32_t t = 0; t < count; ++t, p += 24) {
        const __m256 weight = _mm256_set1_ps(w[t]);
        s0 = _mm256_add_ps(s0, _mm256_mul_ps(weight, _mm256_load_ps(p)));
        s1 = _mm256_add_ps(s1, _mm256_mul_ps(weight, _mm256_load_ps(p + 8)));
        s2 = _mm256_add_ps(s2, _mm256_mul_ps(weight, _mm256_load_ps(p + 16)));
      }
      _mm256_store_ps(to, s0);
      _mm256_store_ps(to + 8, s1);
      _mm256_store_ps(to + 16, s2);
    } else {
      for (std::uint8_t c = 0; c < channels; ++c) {
        __m256 s = _mm256_setzero_ps();
        const float* q = p + c * 8;
        for (std::uint32_t t = 0; t < count; ++t, q += std::size_t{channels} * 8) {
          s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(w[t]), _mm256_load_ps(q)));
        }
        _mm256_store_ps(to + c * 8, s);
      }
    }
  }
}

// The same sums where the processor has AVX-512: a colour pixel's red and green of the eight rows
// in one register of sixteen lanes and its blue in eight, the same multiply, then add, per lane.
[[gnu::target("avx512f")]] void sum_eight_rows_avx512(const float* lanes, std::uint8_t channels, const Taps& taps,
                                                     std::uint32_t width, float* sums) {
  if (channels != 3) return sum_eight_rows_avx2(lanes, channels, taps, width, sums);
  const std::uint32_t count = taps.count;
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* w = &taps.weights[std::size_t{x} * count];
    const float* p = lanes + std::size_t{taps.first[x]} * 24;
    float* to = sums + std::size_t{x} * 24;
    __m512 red_green = _mm512_setzero_ps();
    __m256 blue = _mm256_setzero_ps();
    for (std::uint32_t t = 0; t < count; ++t, p += 24) {
      const __m512 weight = _mm512_set1_ps(w[t]);
      red_green = _mm512_add_ps(red_green, _mm512_mul_ps(weight, _mm512_loadu_ps(p)));
      blue = _mm256_add_ps(blue, _mm256_mul_ps(_mm256_set1_ps(w[t]), _mm256_load_ps(p + 16)));
    }
    _mm512_storeu_ps(to, red_green);
    _mm256_store_ps(to + 16, blue);
  }
}

// The horizontal pass of eight output rows at once, one row to a lane. The eight rows of the
// vertical pass are first interleaved (interleave_eight_rows), so that one tap of one value of all
// eight rows is one load, under one broadcast weight shared by a pixel's channels; the sums come
// out interleaved too and are turned back into rows as bytes (filter_eight_rows). Each lane adds
// the same products in the same order as filter_row_sse, and rounds them the same way, so every
// output byte is the one filter_row gives.
//
// The eight registers of a turn are named one by one (the loops over them unrolled): held in an
// array that the compiler kept on the stack, every turn went through memory twice.

// `length` values of the eight rows `columns` into `lanes`: lanes[8i + k] is row k's value i.
[[gnu::target("avx2")]] void interleave_eight_rows_avx2(float* const* columns, std::size_t length, float* lanes) {
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    __m256 r[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(columns[k] + i);
    transpose8(r);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) _mm256_store_ps(lanes + (i + k) * 8, r[k]);
  }
  for (; i < length; ++i) {
    for (int k = 0; k < 8; ++k) lanes[i * 8 + k] = columns[k][i];
  }
}

// The horizontal pass of the interleaved rows, into the eight output rows `out`; `sums` has room
// for width x channels x 8 floats.
[[gnu::target("avx2")]] void filter_eight_rows_avx2(const float* lanes, std::uint8_t channels, const Taps& taps,
                                                   std::uint32_t width, float* sums, std::uint8_t* const* out) {
  if (cpu_has_avx512f()) {
    sum_eight_rows_avx512(lanes, channels, taps, width, sums);
  } else {
    sum_eight_rows_avx2(lanes, channels, taps, width, sums);
  }
  const std::size_t values = std::size_t{width} * channels;
  std::size_t j = 0;
  for (; j + 8 <= values; j += 8) {
    __m256 r[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) r[k] = _mm256_load_ps(sums + (j + k) * 8);
    transpose8(r);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const __m128i low = saturate_to_bytes(_mm256_castps256_ps128(r[k]));
      const __m128i high = saturate_to_bytes(_mm256_extractf128_ps(r[k], 1));
      const __m128i words = _mm_packs_epi32(low, high);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out[k] + j), _mm_packus_epi16(words, words));
    }
  }
  for (; j < values; ++j) {
    for (int k = 0; k < 8; ++k) out[k][j] = saturate_to_byte(sums[j * 8 + k]);
  }
}
#endif

// The source rows an output row needs form a window that only slides down, so `slots` rows
// (at least `count`) reused in turn hold every row still wanted: the last `slots` rows asked for
// stay where they were answered. Rows are asked of the source once each, top to bottom, which
// lets a decoder hand them over as it makes them, straight into a slot.
class RowWindow {
 public:
  RowWindow(const RowSource& source, std::size_t length, std::uint32_t count, std::uint32_t slots)
      : source_(source), length_(length), count_(count), slot_count_(std::max(count, slots)),
        slots_(std::size_t{slot_count_} * length_), held_(slot_count_, kNone), at_(slot_count_, nullptr) {}

  // Pointers to `count` consecutive rows from `first`; nullptr when the source fails.
  const std::uint8_t* const* rows(std::uint32_t first) {
    pointers_.resize(count_);
    for (std::uint32_t t = 0; t < count_; ++t) {
      const std::uint32_t row = first + t;
      const std::uint32_t slot = row % slot_count_;
      if (held_[slot] != row) {
        at_[slot] = source_(row, &slots_[slot * length_]);
        if (at_[slot] == nullptr) return nullptr;
        held_[slot] = row;
      }
      pointers_[t] = at_[slot];
    }
    return pointers_.data();
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  const RowSource& source_;
  std::size_t length_;
  std::uint32_t count_;
  std::uint32_t slot_count_;
  std::vector<std::uint8_t> slots_;
  std::vector<std::uint32_t> held_;
  std::vector<const std::uint8_t*> at_;
  std::vector<const std::uint8_t*> pointers_;
};

// Where each output pixel of a transform comes from in its input: the input's column and row
// for an output column and row. Every EXIF orientation and quarter turn is one of these.
struct Turn {
  bool swap = false;    // output columns run along input rows
  bool flip_x = false;  // then input columns count from the right
  bool flip_y = false;  // and input rows from the bottom
};

Turn exif_turn(std::uint8_t orientation) {
  switch (orientation) {
    case 2: return {false, true, false};  // mirror left-right
    case 3: return {false, true, true};   // 180 degrees
    case 4: return {false, false, true};  // mirror top-bottom
    case 5: return {true, false, false};  // 90 clockwise, then mirror left-right
    case 6: return {true, false, true};   // 90 clockwise
    case 7: return {true, true, true};    // 270 clockwise, then mirror left-right
    case 8: return {true, true, false};   // 270 clockwise
    default: return {};
  }
}

Turn clockwise_turn(unsigned quarter_turns) {
  switch (quarter_turns % 4) {
    case 1: return exif_turn(6);
    case 2: return exif_turn(3);
    case 3: return exif_turn(8);
    default: return {};
  }
}

struct Point {
  std::int64_t x;
  std::int64_t y;
};

Point source_of(Turn turn, std::int64_t in_width, std::int64_t in_height, Point out) {
  Point in = turn.swap ? Point{out.y, out.x} : out;
  if (turn.flip_x) in.x = in_width - 1 - in.x;
  if (turn.flip_y) in.y = in_height - 1 - in.y;
  return in;
}

}  // namespace

void sum_weighted_rows(const float* const* rows, const float* weights, std::uint32_t count, float* out,
                       std::size_t length) {
  sum_floats(rows, weights, count, out, length);
}

void saturate_to_bytes(const float* values, std::uint8_t* out, std::size_t length) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= length; i += 16) {
    const __m128i low = _mm_packs_epi32(saturate_to_bytes(_mm_loadu_ps(values + i)),
                                        saturate_to_bytes(_mm_loadu_ps(values + i + 4)));
    const __m128i high = _mm_packs_epi32(saturate_to_bytes(_mm_loadu_ps(values + i + 8)),
                                         saturate_to_bytes(_mm_loadu_ps(values + i + 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
  }
#endif
  for (; i < length; ++i) out[i] = saturate_to_byte(values[i]);
}

ImageSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t long_edge) {
  const double ratio = std::min(static_cast<double>(long_edge) / width, static_cast<double>(long_edge) / height);
  auto side = [&](std::uint32_t s) {
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(s * ratio)), 1);
  };
  return {side(width), side(height)};
}

namespace {

#if defined(TARNWICK_RESAMPLE_AVX2)
// The most values a source row may have for the eight-row pass: its interleaved rows (8 floats a
// value) then take at most 512 KiB.
constexpr std::size_t kMostEightRowValues = 16384;
// The most bytes of source rows held for eight output rows at once (some 200 KiB for a frame of
// 3000 pixels fitted into 1600), and the bytes of those rows' strip that one pass of the sums reads.
constexpr std::size_t kMostHeldRowBytes = std::size_t{512} << 10;
constexpr std::size_t kStripBytes = std::size_t{32} << 10;

struct AlignedFree {
  void operator()(float* p) const { std::free(p); }
};

// Room for n floats on a 32-byte boundary; throws std::bad_alloc as new does.
float* aligned_floats(std::size_t n) {
  void* p = std::aligned_alloc(32, (n * sizeof(float) + 31) / 32 * 32);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<float*>(p);
}
#endif

// The vertical pass runs first, over whole source rows, so the source is read top to bottom.
std::optional<Image> resize_rows_with(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                                      ImageSize size, const RowSource& source, Filter filter) {
  const Taps across = make_taps(width, size.width, filter);
  const Taps down = make_taps(height, size.height, filter);
  Image out;
  out.width = size.width;
  out.height = size.height;
  out.channels = channels;
  const std::size_t in_stride = std::size_t{width} * channels;
  const std::size_t out_stride = std::size_t{size.width} * channels;
  // The output rows are made in a buffer of eight rows that stays in the cache and added to the
  // picture's end as they come: the picture (5 MB at 1600 x 1067) is written once, where
  // zeroing it first was a pass of its own over memory that had left the cache again by the
  // time the rows were written over it.
  out.pixels.reserve(std::size_t{size.height} * out_stride);
  std::vector<std::uint8_t> made(8 * out_stride);
  const std::uint32_t count = down.count;
  bool eight_rows = false;
  std::uint32_t group_reach = count;
#if defined(TARNWICK_RESAMPLE_AVX2)
  // Eight output rows at a time while their interleaved rows stay within a core's cache.
  eight_rows = cpu_has_avx2() && in_stride <= kMostEightRowValues && size.height >= 8;
  // The rows that eight output rows read, all held at once where they take little room: each
  // source row is then read from the nearest cache by every output row that sums it, a strip of
  // the eight rows' values at a time, where summing each output row's whole width in turn
  // brought its rows in again from further away.
  if (eight_rows) {
    for (std::uint32_t y = 0; y + 8 <= size.height; y += 8) {
      group_reach = std::max(group_reach, down.first[y + 7] + count - down.first[y]);
    }
  }
#endif
  const bool hold_group = eight_rows && std::size_t{group_reach} * in_stride <= kMostHeldRowBytes;
  RowWindow window(source, in_stride, count, hold_group ? group_reach : count);
  std::vector<float> column(in_stride + 3, 0.0f);
  std::uint32_t y = 0;
#if defined(TARNWICK_RESAMPLE_AVX2)
  if (eight_rows) {
    const std::size_t length = in_stride;
    const std::size_t values = out_stride;
    // A strip's source rows fill about one core's first-level cache.
    const std::size_t strip =
        hold_group ? std::min(length, std::max<std::size_t>(kStripBytes / group_reach / 64 * 64, 64)) : length;
    std::vector<float> columns_room(8 * strip);
    // Aligned for whole-register loads: every value is written before it is read.
    const std::unique_ptr<float[], AlignedFree> lanes(aligned_floats(8 * length));
    const std::unique_ptr<float[], AlignedFree> sums(aligned_floats(8 * values));
    std::vector<const std::uint8_t*> group(hold_group ? std::size_t{8} * count : 0);
    std::vector<const std::uint8_t*> shifted(2 * std::size_t{count} + 1);
    // Held rows are summed two output rows at a time (the sixteen-lane sums of a processor with
    // AVX-512 go one row at a time).
    const bool in_pairs = hold_group && !cpu_has_avx512f();
    float* columns[8];
    std::uint8_t* rows_out[8];
    for (std::uint32_t k = 0; k < 8; ++k) columns[k] = &columns_room[k * strip];
    for (; y + 8 <= size.height; y += 8) {
      for (std::uint32_t k = 0; k < 8; ++k) rows_out[k] = made.data() + std::size_t{k} * out_stride;
      if (hold_group) {
        for (std::uint32_t k = 0; k < 8; ++k) {
          const std::uint8_t* const* rows = window.rows(down.first[y + k]);
          if (rows == nullptr) return std::nullopt;
          std::copy(rows, rows + count, &group[std::size_t{k} * count]);
        }
      }
      for (std::size_t from = 0; from < length; from += strip) {
        const std::size_t n = std::min(strip, length - from);
        for (std::uint32_t k = 0; k < 8;) {
          const float* weights = &down.weights[std::size_t{y + k} * count];
          // Output rows two at a time where their windows overlap and both are held.
          const std::uint32_t shift = k + 1 < 8 ? down.first[y + k + 1] - down.first[y + k] : count + 1;
          if (in_pairs && shift <= count) {
            const std::uint8_t* const* rows = &group[std::size_t{k} * count];
            const std::uint8_t* const* next = &group[std::size_t{k + 1} * count];
            for (std::uint32_t t = 0; t < count; ++t) shifted[t] = rows[t] + from;
            for (std::uint32_t t = count; t < count + shift; ++t) shifted[t] = next[t - shift] + from;
            sum_two_rows_avx2(0, shifted.data(), shift, weights, weights + count, count, columns[k], columns[k + 1], n);
            k += 2;
            continue;
          }
          const std::uint8_t* const* rows = hold_group ? &group[std::size_t{k} * count] : window.rows(down.first[y + k]);
          if (rows == nullptr) return std::nullopt;
          for (std::uint32_t t = 0; t < count; ++t) shifted[t] = rows[t] + from;
          filter_column(shifted.data(), weights, count, columns[k], n);
          ++k;
        }
        interleave_eight_rows_avx2(columns, n, lanes.get() + from * 8);
      }
      filter_eight_rows_avx2(lanes.get(), channels, across, size.width, sums.get(), rows_out);
      out.pixels.insert(out.pixels.end(), made.begin(), made.end());
    }
  }
#endif
  for (; y < size.height; ++y) {
    const std::uint8_t* const* rows = window.rows(down.first[y]);
    if (rows == nullptr) return std::nullopt;
    filter_column(rows, &down.weights[std::size_t{y} * down.count], down.count, column.data(), in_stride);
    filter_row(column.data(), channels, across, size.width, made.data());
    out.pixels.insert(out.pixels.end(), made.begin(), made.begin() + static_cast<std::ptrdiff_t>(out_stride));
  }
  return out;
}

Image resize_with(const Image& image, ImageSize size, Filter filter) {
  size.width = std::max<std::uint32_t>(size.width, 1);
  size.height = std::max<std::uint32_t>(size.height, 1);
  if (size.width == image.width && size.height == image.height) return image;
  if (image.width == 0 || image.height == 0) {
    return Image{size.width, size.height, image.channels,
                 std::vector<std::uint8_t>(std::size_t{size.width} * size.height * image.channels)};
  }
  const std::size_t stride = std::size_t{image.width} * image.channels;
  const RowSource rows = [&](std::uint32_t y, std::uint8_t*) { return &image.pixels[y * stride]; };
  return std::move(*resize_rows_with(image.width, image.height, image.channels, size, rows, filter));
}

}  // namespace

Image resize_catmull_rom(const Image& image, ImageSize size) { return resize_with(image, size, kCatmullRom); }

Image resize_triangle(const Image& image, ImageSize size) { return resize_with(image, size, kTriangle); }

std::optional<Image> resize_catmull_rom_rows(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                                             ImageSize size, const RowSource& source) {
  size.width = std::max<std::uint32_t>(size.width, 1);
  size.height = std::max<std::uint32_t>(size.height, 1);
  if (width == 0 || height == 0) return std::nullopt;
  return resize_rows_with(width, height, channels, size, source, kCatmullRom);
}

Image orient_and_turn(Image image, std::uint8_t exif_orientation, unsigned quarter_turns) {
  const Turn first = exif_turn(exif_orientation);
  const Turn second = clockwise_turn(quarter_turns);
  if (!first.swap && !first.flip_x && !first.flip_y && !second.swap && !second.flip_x && !second.flip_y) return image;
  const std::int64_t w = image.width;
  const std::int64_t h = image.height;
  const std::int64_t mid_w = first.swap ? h : w;
  const std::int64_t mid_h = first.swap ? w : h;
  Image out;
  out.width = static_cast<std::uint32_t>(second.swap ? mid_h : mid_w);
  out.height = static_cast<std::uint32_t>(second.swap ? mid_w : mid_h);
  out.channels = image.channels;
  out.pixels.resize(image.pixels.size());
  // Both maps are affine, so three points give where any output pixel comes from.
  auto from = [&](Point p) { return source_of(first, w, h, source_of(second, mid_w, mid_h, p)); };
  const Point origin = from({0, 0});
  const Point right = from({1, 0});
  const Point down = from({0, 1});
  const std::int64_t start = origin.x + origin.y * w;
  const std::int64_t step_x = (right.x - origin.x) + (right.y - origin.y) * w;
  const std::int64_t step_y = (down.x - origin.x) + (down.y - origin.y) * w;
  const std::size_t channels = image.channels;
  const std::uint8_t* in = image.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  for (std::int64_t y = 0; y < out.height; ++y) {
    std::int64_t at = start + y * step_y;
    for (std::int64_t x = 0; x < out.width; ++x, at += step_x) {
      std::memcpy(dst, in + static_cast<std::size_t>(at) * channels, channels);
      dst += channels;
    }
  }
  return out;
}

Image to_rgb8(Image image) {
  if (image.channels == 3) return image;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.channels = 3;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  out.pixels.resize(pixels * 3);
  const std::uint8_t* in = image.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  for (std::size_t i = 0; i < pixels; ++i, in += image.channels, dst += 3) {
    if (image.channels <= 2) {
      dst[0] = dst[1] = dst[2] = in[0];
    } else {
      dst[0] = in[0];
      dst[1] = in[1];
      dst[2] = in[2];
    }
  }
  return out;
}

namespace {

constexpr float kRadiansPerDegree = 0.017453292f;

float clamp_angle(float degrees) {
  if (std::isnan(degrees)) return 0.0f;
  return std::clamp(degrees, -45.0f, 45.0f);
}

}  // namespace

ImageSize straightened_size(std::uint32_t width, std::uint32_t height, float degrees) {
  if (width == 0 || height == 0) return {width, height};
  const float a = std::fabs(clamp_angle(degrees)) * kRadiansPerDegree;
  const float c = std::cos(a);
  const float s = std::sin(a);
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  const float scale = std::min(w / (w * c + h * s), h / (h * c + w * s));
  auto side = [&](float length) {
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::floor(scale * length)), 1);
  };
  return {side(w), side(h)};
}

Image straighten(const Image& rgb, float degrees) {
  if (rgb.width == 0 || rgb.height == 0) return rgb;
  const ImageSize size = straightened_size(rgb.width, rgb.height, degrees);
  const float t = clamp_angle(degrees) * kRadiansPerDegree;
  const float ct = std::cos(t);
  const float st = std::sin(t);
  const auto w = static_cast<float>(rgb.width);
  const auto h = static_cast<float>(rgb.height);
  const auto out_w = static_cast<float>(size.width);
  const auto out_h = static_cast<float>(size.height);
  const std::int64_t last_x = rgb.width - 1;
  const std::int64_t last_y = rgb.height - 1;
  const std::size_t stride = std::size_t{rgb.width} * 3;
  Image out;
  out.width = size.width;
  out.height = size.height;
  out.channels = 3;
  out.pixels.resize(std::size_t{size.width} * size.height * 3);
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = 0; y < size.height; ++y) {
    const float dy = static_cast<float>(y) + 0.5f - out_h / 2.0f;
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - out_w / 2.0f;
      const float sx = std::clamp(ct * dx + st * dy + w / 2.0f - 0.5f, 0.0f, static_cast<float>(last_x));
      const float sy = std::clamp(ct * dy - st * dx + h / 2.0f - 0.5f, 0.0f, static_cast<float>(last_y));
      const auto x0 = static_cast<std::int64_t>(std::floor(sx));
      const auto y0 = static_cast<std::int64_t>(std::floor(sy));
      const std::int64_t x1 = std::min(x0 + 1, last_x);
      const std::int64_t y1 = std::min(y0 + 1, last_y);
      const float fx = sx - static_cast<float>(x0);
      const float fy = sy - static_cast<float>(y0);
      const std::uint8_t* p00 = &rgb.pixels[static_cast<std::size_t>(y0) * stride + static_cast<std::size_t>(x0) * 3];
      const std::uint8_t* p10 = &rgb.pixels[static_cast<std::size_t>(y0) * stride + static_cast<std::size_t>(x1) * 3];
      const std::uint8_t* p01 = &rgb.pixels[static_cast<std::size_t>(y1) * stride + static_cast<std::size_t>(x0) * 3];
      const std::uint8_t* p11 = &rgb.pixels[static_cast<std::size_t>(y1) * stride + static_cast<std::size_t>(x1) * 3];
      for (int c = 0; c < 3; ++c) {
        const float top = static_cast<float>(p00[c]) * (1.0f - fx) + static_cast<float>(p10[c]) * fx;
        const float bottom = static_cast<float>(p01[c]) * (1.0f - fx) + static_cast<float>(p11[c]) * fx;
        const float v = std::round(top * (1.0f - fy) + bottom * fy);
        *dst++ = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  return out;
}

}  // namespace tarnwick
