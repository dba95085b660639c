#include "search/photo_matrix.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/cpu.h"

namespace tarnwick {

float dot_in_order(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t k = 0; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

namespace {

constexpr std::size_t kTileRows = PhotoMatrix::kTileRows;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// GCC's vector types: each operation works on every lane and rounds it as the scalar operation
// does. They compile to SSE2 or NEON in the build's baseline and to AVX2 or AVX-512 inside the
// functions below that are built for those.
using Lanes4 = float __attribute__((vector_size(16)));
using Lanes8 = float __attribute__((vector_size(32)));
using Lanes16 = float __attribute__((vector_size(64)));

// `Rows` sums of a tile side by side, from column `values` (its first row) on: each starts from
// zero and adds query[k] * value k of its row for k from 0 upwards, one rounded product and one
// rounded sum per step, as dot_in_order does. One register of sums waits on its previous add at
// every step; several independent ones keep the processor's adders busy.
template <class Lanes, std::size_t Rows>
[[gnu::always_inline]] inline void score_rows(const float* values, const float* query, std::size_t length,
                                              float* out) {
  constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);
  constexpr std::size_t kSums = Rows / kLanes;
  Lanes sums[kSums] = {};
  for (std::size_t k = 0; k < length; ++k) {
    // q - 0 is q itself, -0 included (q + 0 would be +0), and compiles to one broadcast.
    const Lanes q = query[k] - Lanes{};
    const float* at = values + k * kTileRows;
    // Unrolled, the sums stay in registers.
#pragma GCC unroll 16
    for (std::size_t s = 0; s < kSums; ++s) {
      Lanes v;
      std::memcpy(&v, at + s * kLanes, sizeof v);
      sums[s] = sums[s] + q * v;
    }
  }
  std::memcpy(out, sums, sizeof sums);
}

using TileKernel = void (*)(const float*, const float*, std::size_t, float*);

void score_baseline(const float* values, const float* query, std::size_t length, float* out) {
  // Sixteen four-lane sums with their operands need more than SSE's sixteen registers: half a
  // tile at a time, the second half read again from the processor's cache.
  score_rows<Lanes4, kTileRows / 2>(values, query, length, out);
  score_rows<Lanes4, kTileRows / 2>(values + kTileRows / 2, query, length, out + kTileRows / 2);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void score_avx2(const float* values, const float* query, std::size_t length, float* out) {
  score_rows<Lanes8, kTileRows>(values, query, length, out);
}

[[gnu::target("avx512f")]] void score_avx512(const float* values, const float* query, std::size_t length,
                                             float* out) {
  score_rows<Lanes16, kTileRows>(values, query, length, out);
}
#endif

TileKernel kernel_of(ScoreKernel kernel) {
#if defined(__x86_64__)
  if (kernel == ScoreKernel::Avx512) return score_avx512;
  if (kernel == ScoreKernel::Avx2) return score_avx2;
#endif
  (void)kernel;
  return score_baseline;
}

ScoreKernel widest_kernel() {
  static const ScoreKernel widest = available_score_kernels().back();
  return widest;
}

}  // namespace

std::vector<ScoreKernel> available_score_kernels() {
  std::vector<ScoreKernel> kernels = {ScoreKernel::Baseline};
  if (cpu_has_avx2()) kernels.push_back(ScoreKernel::Avx2);
  if (cpu_has_avx512f()) kernels.push_back(ScoreKernel::Avx512);
  return kernels;
}

void PhotoMatrix::FreeBlock::operator()(float* values) const { std::free(values); }

PhotoMatrix::PhotoMatrix(std::vector<PhotoVector> rows) {
  ids_.reserve(rows.size());
  paths_.reserve(rows.size());
  for (auto& row : rows) add(std::move(row));
}

void PhotoMatrix::add(PhotoVector row) {
  const std::size_t r = ids_.size();
  if (width_ == 0 && !row.values.empty()) {
    width_ = row.values.size();
    tiles_per_block_ = std::max<std::size_t>(1, kHugePage / (kTileRows * width_ * sizeof(float)));
  }
  if (width_ != 0 && row.values.size() == width_) {
    const std::size_t tile_values = kTileRows * width_;
    const std::size_t block = r / kTileRows / tiles_per_block_;
    if (blocks_.size() <= block) blocks_.resize(block + 1);
    if (!blocks_[block]) {
      const std::size_t values = tiles_per_block_ * tile_values;
      const std::size_t bytes = (values * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage;
      auto* memory = static_cast<float*>(std::aligned_alloc(kHugePage, bytes));
      if (memory == nullptr) throw std::bad_alloc();
      blocks_[block].reset(memory);
      // A system without transparent huge pages refuses; the tiles work as well, a little slower.
      (void)::madvise(memory, bytes, MADV_HUGEPAGE);
      std::fill_n(memory, values, 0.0f);
    }
    float* at = blocks_[block].get() + (r / kTileRows % tiles_per_block_) * tile_values + r % kTileRows;
    for (std::size_t k = 0; k < width_; ++k) at[k * kTileRows] = row.values[k];
  } else {
    aside_.push_back({r, std::move(row.values)});
  }
  ids_.push_back(row.id);
  paths_.push_back(std::move(row.path));
}

const float* PhotoMatrix::tile_values(std::size_t tile) const {
  if (width_ == 0) return nullptr;
  const std::size_t block = tile / tiles_per_block_;
  if (block >= blocks_.size() || !blocks_[block]) return nullptr;
  return blocks_[block].get() + (tile % tiles_per_block_) * kTileRows * width_;
}

void PhotoMatrix::score_tile(std::span<const float> query, std::size_t tile, float* out) const {
  score_tile(query, tile, out, widest_kernel());
}

void PhotoMatrix::score_tile(std::span<const float> query, std::size_t tile, float* out, ScoreKernel kernel) const {
  // Every row in the tiles has width_ values, so its dot_in_order runs over this many.
  const std::size_t length = std::min(query.size(), width_);
  const float* values = tile_values(tile);
  if (values == nullptr || length == 0) {
    std::fill_n(out, kTileRows, 0.0f);
  } else {
    kernel_of(kernel)(values, query.data(), length, out);
  }
  const std::size_t first = tile * kTileRows;
  auto aside = std::lower_bound(aside_.begin(), aside_.end(), first,
                                [](const AsideRow& a, std::size_t row) { return a.row < row; });
  for (; aside != aside_.end() && aside->row < first + kTileRows; ++aside) {
    out[aside->row - first] = dot_in_order(query, aside->values);
  }
}

}  // namespace tarnwick
