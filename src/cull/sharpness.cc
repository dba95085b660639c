#include "cull/sharpness.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <xmmintrin.h>
#include <emmintrin.h>
#endif

#include "media/resample.h"
#include "util/cpu.h"
#include "util/transpose8.h"

namespace tarnwick::cull {
namespace {

float tent(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

// The weights of one axis: for each output position, `count` weights for the source positions
// from `first` on. A window shorter than `count` is padded with zero weights, placed so that every
// window stays inside the source; a zero weight adds nothing to a sum (every weight and pixel is
// finite and at least 0), so the sums are those of the bare windows, term for term. A window
// starts at its first weight other than 0 and ends after its last: the tent's reach, rounded out
// to whole pixels, takes in a pixel at either end where the tent has fallen to 0 (shrinking 1600
// pixels to 1200 it reaches 4 and weighs at most 3).
struct Taps {
  std::uint32_t count = 0;
  std::vector<std::uint32_t> first;
  std::vector<float> weights;  // count per output
};

Taps make_taps(std::uint32_t source, std::uint32_t target) {
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  const float scale = std::max(ratio, 1.0f);
  const float support = scale;  // the tent reaches one source pixel, widened when shrinking
  // Each output's weights over its reach [left, right), divided by their sum, and the positions
  // of weight other than 0 among them, [low, high).
  std::vector<std::int64_t> left(target);
  std::vector<std::int64_t> low(target);
  std::vector<std::int64_t> high(target);
  std::vector<float> reach_weights;
  std::vector<std::size_t> at(target);
  Taps taps;
  for (std::uint32_t i = 0; i < target; ++i) {
    const float center = (static_cast<float>(i) + 0.5f) * ratio;
    left[i] = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(center - support)), 0, source - 1);
    const std::int64_t right =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(center + support)), left[i] + 1, source);
    at[i] = reach_weights.size();
    reach_weights.resize(at[i] + static_cast<std::size_t>(right - left[i]));
    float* w = &reach_weights[at[i]] - left[i];  // indexed by source position
    float sum = 0.0f;
    for (std::int64_t j = left[i]; j < right; ++j) {
      const float weight = tent((static_cast<float>(j) + 0.5f - center) / scale);
      w[j] = weight;
      sum = sum + weight;
    }
    if (sum != 0.0f) {
      for (std::int64_t j = left[i]; j < right; ++j) w[j] = w[j] / sum;
    } else {
      // A window whose every weight is 0 (the nearest pixel lies exactly on the tent's edge)
      // takes the pixel under the centre.
      const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), left[i], right - 1);
      w[nearest] = 1.0f;
    }
    low[i] = right;
    high[i] = left[i];
    for (std::int64_t j = left[i]; j < right; ++j) {
      if (w[j] != 0.0f) {
        low[i] = std::min(low[i], j);
        high[i] = j + 1;
      }
    }
    taps.count = std::max(taps.count, static_cast<std::uint32_t>(high[i] - low[i]));
  }
  taps.first.resize(target);
  taps.weights.assign(std::size_t{target} * taps.count, 0.0f);
  for (std::uint32_t i = 0; i < target; ++i) {
    const auto first = static_cast<std::uint32_t>(std::min<std::int64_t>(low[i], source - taps.count));
    taps.first[i] = first;
    float* w = &taps.weights[std::size_t{i} * taps.count] - first;  // indexed by source position
    for (std::int64_t j = low[i]; j < high[i]; ++j) w[j] = reach_weights[at[i] + static_cast<std::size_t>(j - left[i])];
  }
  return taps;
}

#if defined(__SSE2__)
// Four rows of `length` bytes as floats, interleaved: out[4x + k] is row k's pixel x.
void interleave_rows(const std::uint8_t* r0, const std::uint8_t* r1, const std::uint8_t* r2, const std::uint8_t* r3,
                     float* out, std::size_t length) {
  const __m128i zero = _mm_setzero_si128();
  // Sixteen bytes of pixels (four pixels of the four rows) as four registers of one pixel each.
  const auto widen = [&](__m128i bytes, float* to) {
    const __m128i low = _mm_unpacklo_epi8(bytes, zero);
    const __m128i high = _mm_unpackhi_epi8(bytes, zero);
    _mm_storeu_ps(to, _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)));
    _mm_storeu_ps(to + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)));
    _mm_storeu_ps(to + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)));
    _mm_storeu_ps(to + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero)));
  };
  std::size_t x = 0;
  for (; x + 16 <= length; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + x));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r2 + x));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r3 + x));
    const __m128i ab_low = _mm_unpacklo_epi8(a, b);
    const __m128i cd_low = _mm_unpacklo_epi8(c, d);
    const __m128i ab_high = _mm_unpackhi_epi8(a, b);
    const __m128i cd_high = _mm_unpackhi_epi8(c, d);
    widen(_mm_unpacklo_epi16(ab_low, cd_low), out + 4 * x);
    widen(_mm_unpackhi_epi16(ab_low, cd_low), out + 4 * x + 16);
    widen(_mm_unpacklo_epi16(ab_high, cd_high), out + 4 * x + 32);
    widen(_mm_unpackhi_epi16(ab_high, cd_high), out + 4 * x + 48);
  }
  for (; x < length; ++x) {
    out[4 * x] = r0[x];
    out[4 * x + 1] = r1[x];
    out[4 * x + 2] = r2[x];
    out[4 * x + 3] = r3[x];
  }
}
#endif

#if defined(__x86_64__)
// Output `at` of the horizontal pass for the eight interleaved rows `lanes`, one to a lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 eight_sums(const float* lanes, const Taps& across,
                                                                    std::uint32_t at) {
  const float* w = &across.weights[std::size_t{at} * across.count];
  const float* q = lanes + std::size_t{across.first[at]} * 8;
  __m256 a = _mm256_setzero_ps();
  for (std::uint32_t t = 0; t < across.count; ++t) {
    a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(w[t]), _mm256_loadu_ps(q + 8 * std::size_t{t})));
  }
  return a;
}

// The horizontal pass of eight rows at once where the processor has AVX2, one row to a lane:
// the rows as floats, interleaved (lanes[8x + k] is row k's pixel x), then for each output one
// multiply, then one add, a tap at a time for all eight rows, as filter_four does for four (AVX2
// brings no fused multiply-add), so every value has the same bits; eight outputs' sums are
// turned around into eight outputs of each row. `lanes` has room for 8 x the rows' width.
[[gnu::target("avx2")]] void filter_eight_rows(const std::uint8_t* rows, std::uint32_t length, const Taps& across,
                                              std::uint32_t width, float* lanes, float* const* out) {
  std::uint32_t x = 0;
  for (; x + 8 <= length; x += 8) {
    __m256 r[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const auto* bytes = reinterpret_cast<const __m128i*>(rows + static_cast<std::size_t>(k) * length + x);
      r[k] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(bytes)));
    }
    transpose8(r);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) _mm256_storeu_ps(lanes + std::size_t{x + k} * 8, r[k]);
  }
  for (; x < length; ++x) {
    for (std::size_t k = 0; k < 8; ++k) lanes[std::size_t{x} * 8 + k] = rows[k * length + x];
  }
  x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256 r[8];
#pragma GCC unroll 8
    for (std::uint32_t j = 0; j < 8; ++j) r[j] = eight_sums(lanes, across, x + j);
    transpose8(r);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) _mm256_storeu_ps(out[k] + x, r[k]);
  }
  for (; x < width; ++x) {
    alignas(32) float values[8];
    _mm256_store_ps(values, eight_sums(lanes, across, x));
    for (std::size_t k = 0; k < 8; ++k) out[k][x] = values[k];
  }
}
#endif

// Integer loops, written plainly. Where the processor has AVX2 the compiler's vectorised copy of
// them runs; their results are integers, the same whichever copy makes them.
#if defined(__x86_64__)
#define TARNWICK_WITH_AVX2(name, params, args)                                        \
  [[gnu::target("avx2"), gnu::optimize("O3")]] void name##_avx2 params { name##_body args; } \
  void name params {                                                                  \
    if (cpu_has_avx2()) return name##_avx2 args;                                      \
    name##_body args;                                                                 \
  }
#else
#define TARNWICK_WITH_AVX2(name, params, args) \
  void name params { name##_body args; }
#endif

// Rec. 601 luma, rounded.
inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
}

// The luma of `length` RGB pixels.
[[gnu::always_inline]] inline void rgb_luma_body(const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
                                                 std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) out[i] = luma(in + 3 * i);
}
TARNWICK_WITH_AVX2(rgb_luma, (const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t length),
                   (in, out, length))

// One row of the Laplacian between its rows above and below (the row itself at an edge), at least
// two pixels wide.
[[gnu::always_inline]] inline void laplacian_row_body(const std::uint8_t* __restrict row,
                                                      const std::uint8_t* __restrict up,
                                                      const std::uint8_t* __restrict down, std::int16_t* __restrict o,
                                                      std::uint32_t w) {
  o[0] = static_cast<std::int16_t>(row[1] + up[0] + down[0] - 3 * row[0]);
  for (std::uint32_t x = 1; x + 1 < w; ++x) {
    o[x] = static_cast<std::int16_t>(row[x - 1] + row[x + 1] + up[x] + down[x] - 4 * row[x]);
  }
  o[w - 1] = static_cast<std::int16_t>(row[w - 2] + up[w - 1] + down[w - 1] - 3 * row[w - 1]);
}
TARNWICK_WITH_AVX2(laplacian_row,
                   (const std::uint8_t* __restrict row, const std::uint8_t* __restrict up,
                    const std::uint8_t* __restrict down, std::int16_t* __restrict o, std::uint32_t w),
                   (row, up, down, o, w))
#undef TARNWICK_WITH_AVX2

// One row of the Laplacian of a grey image as 16-bit integers (every value lies in -1020 ...
// 1020): luma_laplacian's values exactly. The rows are made as they are summed, one at a time into
// a buffer of one row, rather than kept as a whole image: that image (2 MB at 1200 x 800) was
// written, then read back from beyond the cache once for each sum over it.
void laplacian_of_row(const GreyImage& grey, std::uint32_t y, std::int16_t* o) {
  const std::uint32_t w = grey.width;
  const std::uint32_t h = grey.height;
  const std::uint8_t* row = &grey.pixels[std::size_t{y} * w];
  const std::uint8_t* up = y == 0 ? row : row - w;
  const std::uint8_t* down = y + 1 == h ? row : row + w;
  if (w == 1) {
    o[0] = static_cast<std::int16_t>(up[0] + down[0] - 2 * row[0]);
  } else {
    laplacian_row(row, up, down, o, w);
  }
}

// population_variance of the Laplacian values. Their sum is a sum of integers far below 2^53,
// exact in any order, so it is added up in integers; the squared deviations from the mean are
// not, and are added in row order as population_variance adds them, each row made again for them.
double laplacian_variance(const GreyImage& grey) {
  if (grey.width == 0 || grey.height == 0) return 0;
  std::vector<std::int16_t> row(grey.width);
  std::int64_t sum = 0;
  for (std::uint32_t y = 0; y < grey.height; ++y) {
    laplacian_of_row(grey, y, row.data());
    for (std::int16_t v : row) sum += v;
  }
  const double count = static_cast<double>(std::size_t{grey.width} * grey.height);
  const double mean = static_cast<double>(sum) / count;
  double squares = 0;
  for (std::uint32_t y = 0; y < grey.height; ++y) {
    laplacian_of_row(grey, y, row.data());
    for (std::int16_t v : row) {
      const double d = static_cast<double>(v) - mean;
      squares += d * d;
    }
  }
  return squares / count;
}

// The variance of the Laplacian, from sums over a region of the Laplacian values.
double block_variance(double sum, double squares, double count) {
  const double mean = sum / count;
  return std::max(squares / count - mean * mean, 0.0);
}

}  // namespace

GreyImage to_grey(const Image& image) {
  GreyImage grey{image.width, image.height, {}};
  const std::size_t n = std::size_t{image.width} * image.height;
  grey.pixels.resize(n);
  const std::size_t c = image.channels;
  const std::uint8_t* p = image.pixels.data();
  std::uint8_t* out = grey.pixels.data();
  if (c < 3) {
    for (std::size_t i = 0; i < n; ++i) out[i] = p[i * c];
  } else if (c == 3) {
    rgb_luma(p, out, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = luma(p + i * c);
  }
  return grey;
}

GreyImage resize_triangle(const GreyImage& grey, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (grey.width == 0 || grey.height == 0) {
    return GreyImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height, 0)};
  }
  if (width == grey.width && height == grey.height) return grey;

  // Rows first, into floats, then columns, rounding once at the end. The vertical pass reads its
  // rows in windows that only slide down, so each source row is filtered across once, just
  // before the first output row that needs it: the rows filtered across live in a ring of a few
  // rows, not in a frame of floats (5 MB for 1200 x 1067) that was written whole and then read
  // back from beyond the cache.
  const Taps across = make_taps(grey.width, width);
  const Taps down = make_taps(grey.height, height);
  const std::uint32_t count = across.count;
  // The rows still wanted by an output row (down.count of them) and the seven that filtering
  // eight at a time may run ahead: every slot is written before the vertical pass reads it.
  const std::uint32_t slots = down.count + 8;
  const std::size_t pitch = (std::size_t{width} + 15) / 16 * 16 + 16;
  const std::unique_ptr<float[]> ring(new float[pitch * slots]);
  const auto slot = [&](std::uint32_t y) { return &ring[std::size_t{y % slots} * pitch]; };
  std::uint32_t filtered = 0;  // source rows filtered across so far, from the top
#if defined(__SSE2__)
  // Four source rows at a time, one to a lane: their pixels interleaved as floats, so that one
  // multiply and one add make a tap of an output for all four rows.
  std::vector<float> quad(std::size_t{grey.width} * 4);
  const auto filter_four = [&](std::uint32_t y) {
    const std::uint8_t* r0 = &grey.pixels[std::size_t{y} * grey.width];
    const std::uint8_t* r1 = r0 + grey.width;
    const std::uint8_t* r2 = r1 + grey.width;
    const std::uint8_t* r3 = r2 + grey.width;
    interleave_rows(r0, r1, r2, r3, quad.data(), grey.width);
    float* o0 = slot(y);
    float* o1 = slot(y + 1);
    float* o2 = slot(y + 2);
    float* o3 = slot(y + 3);
    std::uint32_t x = 0;
    for (; x + 4 <= width; x += 4) {
      const float* w = &across.weights[std::size_t{x} * count];
      const float* q0 = &quad[std::size_t{across.first[x]} * 4];
      const float* q1 = &quad[std::size_t{across.first[x + 1]} * 4];
      const float* q2 = &quad[std::size_t{across.first[x + 2]} * 4];
      const float* q3 = &quad[std::size_t{across.first[x + 3]} * 4];
      __m128 a0 = _mm_setzero_ps();
      __m128 a1 = _mm_setzero_ps();
      __m128 a2 = _mm_setzero_ps();
      __m128 a3 = _mm_setzero_ps();
      for (std::uint32_t t = 0; t < count; ++t) {
        a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_set1_ps(w[t]), _mm_loadu_ps(q0 + 4 * t)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_set1_ps(w[count + t]), _mm_loadu_ps(q1 + 4 * t)));
        a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_set1_ps(w[2 * count + t]), _mm_loadu_ps(q2 + 4 * t)));
        a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_set1_ps(w[3 * count + t]), _mm_loadu_ps(q3 + 4 * t)));
      }
      // Lanes were rows and registers outputs: turned around, each register is four outputs of a row.
      _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
      _mm_storeu_ps(o0 + x, a0);
      _mm_storeu_ps(o1 + x, a1);
      _mm_storeu_ps(o2 + x, a2);
      _mm_storeu_ps(o3 + x, a3);
    }
    float* const rows_out[4] = {o0, o1, o2, o3};
    for (; x < width; ++x) {
      const float* w = &across.weights[std::size_t{x} * count];
      const float* q = &quad[std::size_t{across.first[x]} * 4];
      __m128 a = _mm_setzero_ps();
      for (std::uint32_t t = 0; t < count; ++t) a = _mm_add_ps(a, _mm_mul_ps(_mm_set1_ps(w[t]), _mm_loadu_ps(q + 4 * t)));
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, a);
      for (std::uint32_t k = 0; k < 4; ++k) rows_out[k][x] = lanes[k];
    }
  };
#endif
  const auto filter_one = [&](std::uint32_t y) {
    const std::uint8_t* in = &grey.pixels[std::size_t{y} * grey.width];
    float* o = slot(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = &across.weights[std::size_t{x} * count];
      const std::uint8_t* p = in + across.first[x];
      float acc = 0.0f;
      for (std::uint32_t t = 0; t < count; ++t) acc = acc + w[t] * static_cast<float>(p[t]);
      o[x] = acc;
    }
  };
#if defined(__x86_64__)
  const bool eight = cpu_has_avx2();
  std::vector<float> octet(eight ? std::size_t{grey.width} * 8 : 0);
#endif
  GreyImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
  std::vector<float> acc(width);
  std::vector<const float*> window(down.count);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The window's rows, filtered across as they are first wanted; the windows only slide down,
    // so none of the rows they still need has left the ring.
    const std::uint32_t last = down.first[y] + down.count;
    while (filtered < last) {
#if defined(__x86_64__)
      if (eight && filtered + 8 <= grey.height) {
        float* const rows_out[8] = {slot(filtered),     slot(filtered + 1), slot(filtered + 2), slot(filtered + 3),
                                    slot(filtered + 4), slot(filtered + 5), slot(filtered + 6), slot(filtered + 7)};
        filter_eight_rows(&grey.pixels[std::size_t{filtered} * grey.width], grey.width, across, width, octet.data(),
                          rows_out);
        filtered += 8;
        continue;
      }
#endif
#if defined(__SSE2__)
      if (filtered + 4 <= grey.height) {
        filter_four(filtered);
        filtered += 4;
        continue;
      }
#endif
      filter_one(filtered);
      ++filtered;
    }
    for (std::uint32_t t = 0; t < down.count; ++t) window[t] = slot(down.first[y] + t);
    sum_weighted_rows(window.data(), &down.weights[std::size_t{y} * down.count], down.count, acc.data(), width);
    saturate_to_bytes(acc.data(), &out.pixels[std::size_t{y} * width], width);
  }
  return out;
}

std::vector<double> luma_laplacian(const GreyImage& grey) {
  const std::uint32_t w = grey.width;
  const std::uint32_t h = grey.height;
  std::vector<double> out;
  if (w == 0 || h == 0) return out;
  out.resize(std::size_t{w} * h);
  const auto g = [&](std::uint32_t x, std::uint32_t y) {
    return static_cast<double>(grey.pixels[std::size_t{y} * w + x]);
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t up = y == 0 ? 0 : y - 1;
    const std::uint32_t down = y + 1 == h ? y : y + 1;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t left = x == 0 ? 0 : x - 1;
      const std::uint32_t right = x + 1 == w ? x : x + 1;
      out[std::size_t{y} * w + x] = g(left, y) + g(right, y) + g(x, up) + g(x, down) - 4 * g(x, y);
    }
  }
  return out;
}

double population_variance(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  return squares / static_cast<double>(values.size());
}

double frame_sharpness(const GreyImage& grey) {
  if (grey.width == 0 || grey.height == 0) return 0;
  const std::uint64_t height = std::max<std::uint64_t>(1, std::uint64_t{grey.height} * 800 / grey.width);
  return laplacian_variance(resize_triangle(grey, 800, static_cast<std::uint32_t>(height)));
}

double peak_sharpness(const GreyImage& grey) {
  if (grey.width == 0 || grey.height == 0) return 0;
  constexpr std::uint32_t kWidth = 1200;
  constexpr std::uint32_t kBlock = 100;
  const GreyImage grid = resize_triangle(grey, kWidth, 800);
  // A block's sums are of integers (its squares below 2^34), exact in any order: added up in
  // integers, they are the very values a sum of doubles gives. A row of blocks is summed as its
  // rows of the Laplacian are made.
  std::vector<double> variances;
  variances.reserve(96);
  std::vector<std::int16_t> row(kWidth);
  for (std::uint32_t by = 0; by < 8; ++by) {
    std::int64_t sums[12] = {};
    std::int64_t squares[12] = {};
    for (std::uint32_t y = by * kBlock; y < (by + 1) * kBlock; ++y) {
      laplacian_of_row(grid, y, row.data());
      for (std::uint32_t bx = 0; bx < 12; ++bx) {
        const std::int16_t* values = &row[bx * kBlock];
        std::int32_t row_sum = 0;
        std::int32_t row_squares = 0;  // at most 100 x 1020^2
        for (std::uint32_t x = 0; x < kBlock; ++x) {
          row_sum += values[x];
          row_squares += values[x] * values[x];
        }
        sums[bx] += row_sum;
        squares[bx] += row_squares;
      }
    }
    for (std::uint32_t bx = 0; bx < 12; ++bx) {
      variances.push_back(
          block_variance(static_cast<double>(sums[bx]), static_cast<double>(squares[bx]), kBlock * kBlock));
    }
  }
  std::sort(variances.begin(), variances.end());
  // The 95th percentile by linear interpolation: position (96 - 1) x 0.95 = 90.25.
  return 0.75 * variances[90] + 0.25 * variances[91];
}

double face_sharpness(const GreyImage& grey, const std::array<std::uint32_t, 4>& rect) {
  const std::uint32_t w = grey.width;
  const std::uint32_t h = grey.height;
  if (w == 0 || h == 0) return 0;
  const std::uint32_t x = std::min(rect[0], w - 1);
  const std::uint32_t y = std::min(rect[1], h - 1);
  const std::uint32_t cw = std::max<std::uint32_t>(1, std::min(rect[2], w - x));
  const std::uint32_t ch = std::max<std::uint32_t>(1, std::min(rect[3], h - y));
  GreyImage region{cw, ch, std::vector<std::uint8_t>(std::size_t{cw} * ch)};
  for (std::uint32_t row = 0; row < ch; ++row) {
    const std::uint8_t* from = &grey.pixels[std::size_t{y + row} * w + x];
    std::copy(from, from + cw, &region.pixels[std::size_t{row} * cw]);
  }
  return laplacian_variance(resize_triangle(region, 160, 160));
}

}  // namespace tarnwick::cull
