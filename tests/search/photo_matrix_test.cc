#include "search/photo_matrix.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace tarnwick {
namespace {

const char* kernel_name(ScoreKernel kernel) {
  switch (kernel) {
    case ScoreKernel::Baseline: return "baseline";
    case ScoreKernel::Avx2: return "AVX2";
    case ScoreKernel::Avx512: return "AVX-512";
  }
  return "?";
}

// Each kernel this processor runs, over rows that fill several tiles in two blocks, with rows of
// other lengths among them and queries shorter and longer than the rows: every score is the
// plain loop's bit for bit. The values differ widely in size, so that a fused multiply-add, or
// products added in another order, would change the last bits of most scores.
TEST(PhotoMatrix, EveryKernelScoresAsThePlainLoopBitForBit) {
  std::mt19937 random(17);
  std::uniform_real_distribution<float> fraction(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  auto value = [&] { return std::ldexp(fraction(random), exponent(random)); };
  // 64 rows of 2,048 values make a 512 KiB tile, four to a 2 MiB block: 300 rows fill five tiles
  // over two blocks, the last tile in part.
  constexpr std::size_t kWidth = 2048;
  std::vector<PhotoVector> rows;
  for (std::int64_t id = 1; id <= 300; ++id) {
    const std::size_t length = id % 37 == 0 ? 0 : id % 23 == 0 ? kWidth + 3 : id % 19 == 0 ? 100 : kWidth;
    PhotoVector row{id, std::vector<float>(length), fmt::format("/p/{}.jpg", id)};
    for (auto& x : row.values) x = value();
    rows.push_back(std::move(row));
  }
  const std::vector<PhotoVector> kept = rows;
  const PhotoMatrix photos(std::move(rows));
  ASSERT_EQ(photos.size(), kept.size());
  ASSERT_EQ(photos.tiles(), 5u);
  EXPECT_EQ(photos.id(299), 300);
  EXPECT_EQ(photos.path(299), "/p/300.jpg");

  for (const std::size_t length : {kWidth, std::size_t{100}, kWidth + 5, std::size_t{0}}) {
    std::vector<float> query(length);
    for (auto& q : query) q = value();
    for (const ScoreKernel kernel : available_score_kernels()) {
      std::size_t differing = 0;
      for (std::size_t tile = 0; tile < photos.tiles(); ++tile) {
        float scores[PhotoMatrix::kTileRows];
        photos.score_tile(query, tile, scores, kernel);
        for (std::size_t r = 0; r < PhotoMatrix::kTileRows && tile * PhotoMatrix::kTileRows + r < kept.size(); ++r) {
          const std::size_t row = tile * PhotoMatrix::kTileRows + r;
          const float expected = dot_in_order(query, kept[row].values);
          if (std::bit_cast<std::uint32_t>(scores[r]) != std::bit_cast<std::uint32_t>(expected)) {
            if (++differing <= 3) ADD_FAILURE() << kernel_name(kernel) << ", query of " << length << ", row " << row
                                                << ": " << scores[r] << " instead of " << expected;
          }
        }
      }
      EXPECT_EQ(differing, 0u) << kernel_name(kernel) << ", query of " << length;
    }
  }
}

}  // namespace
}  // namespace tarnwick
