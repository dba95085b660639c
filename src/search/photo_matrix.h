// The folder photos' vectors as photo search keeps them between queries, and the dot product
// every search score is.
//
// A query reads every cached vector once, so how fast it runs is how fast the vectors stream
// from memory. A score is the plain loop's sum, added in order from the first value on, so the
// products of one vector are never added side by side; many vectors' sums are. The cache lies in
// tiles of 64 vectors, value k of all 64 stored together: one read of a tile's next values feeds
// 64 sums that each take one more term, in the widest registers the processor has, and a tile is
// one run of memory. Each sum keeps the plain loop's terms, order and roundings, so every score is
// bit for bit the same on any processor, with any kernel and any number of threads, and the
// ranking with its ties never depends on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarnwick {

// A stored photo vector of the current model with its photo's id and path, as read from
// search.db.
struct PhotoVector {
  std::int64_t id = 0;
  std::vector<float> values;
  std::string path;  // as stored: what a hit shows and opens
};

// The dot product over the shorter length, accumulated in single precision from the first value
// on; zero when either is empty. Every search score is this sum.
float dot_in_order(std::span<const float> a, std::span<const float> b);

// The instruction sets a tile can be scored with. Each adds the same products in the same order
// and rounds each step as the plain loop does (no fused multiply-add: the build contracts
// nothing), so all give dot_in_order's scores bit for bit.
enum class ScoreKernel { Baseline, Avx2, Avx512 };
// The kernels this processor runs, the widest last.
std::vector<ScoreKernel> available_score_kernels();

// The photo vectors of the cache in the order the rows were read, with their ids and paths.
// Built once, then shared read-only by every query until the cache is emptied; safe to read
// from several threads at once.
class PhotoMatrix {
 public:
  static constexpr std::size_t kTileRows = 64;

  PhotoMatrix() = default;
  // The rows in their order; each row's values are moved into the tiles as it is taken.
  explicit PhotoMatrix(std::vector<PhotoVector> rows);
  PhotoMatrix(PhotoMatrix&&) noexcept = default;
  PhotoMatrix& operator=(PhotoMatrix&&) noexcept = default;

  // Adds a row after the others. The first row with values sets the tiles' width; every row of
  // the current model has that length, and a row of another length (or none) is kept aside and
  // scored on its own, so its score is still dot_in_order's.
  void add(PhotoVector row);

  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  std::int64_t id(std::size_t row) const { return ids_[row]; }
  const std::string& path(std::size_t row) const { return paths_[row]; }
  // Rows tile / kTileRows ... lie in tile `tile`; the last tile may be partly empty.
  std::size_t tiles() const { return (ids_.size() + kTileRows - 1) / kTileRows; }

  // The scores of the tile's rows against `query`: out[r] = dot_in_order(query, values of row
  // tile * kTileRows + r), bit for bit, for each row the tile holds; the slots after the last
  // row hold no score. The widest kernel of this processor runs, or the one given.
  void score_tile(std::span<const float> query, std::size_t tile, float* out) const;
  void score_tile(std::span<const float> query, std::size_t tile, float* out, ScoreKernel kernel) const;

 private:
  struct FreeBlock {
    void operator()(float* values) const;
  };
  // Whole tiles in whole huge pages (2 MiB), which the system is asked to back with huge pages:
  // reading them through then takes few address translations, as it does for numpy's large
  // arrays.
  using Block = std::unique_ptr<float[], FreeBlock>;
  struct AsideRow {
    std::size_t row = 0;
    std::vector<float> values;
  };

  // Tile `tile`'s values, value k of its row r at [k * kTileRows + r] and zero where no row of
  // the width lies; null before the block that holds it was needed.
  const float* tile_values(std::size_t tile) const;

  std::size_t width_ = 0;  // values per row in the tiles; 0 until a row with values came
  std::size_t tiles_per_block_ = 0;
  std::vector<std::int64_t> ids_;
  std::vector<std::string> paths_;
  std::vector<Block> blocks_;    // null for a block with no row of the width
  std::vector<AsideRow> aside_;  // rows of another length, by row
};

}  // namespace tarnwick
