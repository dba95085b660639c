// The row operations on search.db that the index worker, the status and the folder commands
// share. Each takes the connection for one statement (or one short check-and-insert) and
// releases it before returning; none holds it while a photo is decoded or a model runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_db.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick {

// Rows handed out per batch: small enough that the lock is held briefly and a long pass can
// stop between rows.
inline constexpr std::int64_t kIndexBatchSize = 32;

// The failure stored for a vector that no query could ever find.
inline constexpr std::string_view kUnusableResult = "The photo model returned an unusable result";

// A waiting row: no recorded failure, and no vector or one of another model.
struct PendingRow {
  std::int64_t id = 0;
  std::string path;
  bool operator==(const PendingRow&) const = default;
};

// A vector, or the failure's text, for one row.
using EmbeddingOutcome = Result<std::vector<float>>;

// The vector as stored: each value a little-endian IEEE 754 single, in order, no header.
std::vector<std::uint8_t> encode_embedding(std::span<const float> values);
// The reverse; a blob whose length is not a multiple of four is refused.
Result<std::vector<float>> decode_embedding(std::span<const std::uint8_t> blob);

// True for a vector worth storing: not empty, every value finite, and not all zeros (a zero
// vector has no direction, so it scores the same against every query and is never a real hit).
bool usable_embedding(std::span<const float> values);

// The statement behind folder_stats: one statement, each count answered from an index of its
// own (all photos, indexed ones, failed ones), so that the counts equal those of a grouped join
// over photos without walking past every row's vector.
inline constexpr std::string_view kFolderStatsQuery =
    "SELECT f.id, f.path, "
    "(SELECT COUNT(*) FROM photos p WHERE p.folder_id = f.id), "
    "(SELECT COUNT(*) FROM photos p WHERE p.folder_id = f.id AND p.embedding IS NOT NULL), "
    "(SELECT COUNT(*) FROM photos p WHERE p.folder_id = f.id AND p.error IS NOT NULL) "
    "FROM folders f ORDER BY f.path";

// One entry per searched folder with its row counts, ordered by path text (byte order), from a
// single grouped query however many photos there are. A folder without photos has zeros.
Result<std::vector<FolderStats>> folder_stats(SearchState& search);

// How many selects rows there are, and how many of them a search can find (SelectsStats), from
// one statement.
Result<SelectsStats> selects_stats(SearchState& search);

// Photos and selects rows still waiting for the current model.
Result<std::int64_t> count_pending_photos(SearchState& search);
Result<std::int64_t> count_pending_selects(SearchState& search);

// Up to kIndexBatchSize waiting rows with ids above `after`, lowest ids first.
Result<std::vector<PendingRow>> next_photo_batch(SearchState& search, std::int64_t after = 0);
Result<std::vector<PendingRow>> next_select_batch(SearchState& search, std::int64_t after = 0);

// Stores a row's outcome. A usable vector is stored with the current model id and the time,
// clearing any failure. An unusable vector is stored as the failure kUnusableResult, and a
// failure as its text, leaving the row's earlier vector, model and time as they were; either
// way the row stops waiting. A row deleted meanwhile is left alone and the call succeeds.
Result<void> store_photo_embedding(SearchState& search, std::int64_t id, const EmbeddingOutcome& outcome,
                                   const Clock& clock = system_clock());
Result<void> store_select_embedding(SearchState& search, std::int64_t id, const EmbeddingOutcome& outcome,
                                    const Clock& clock = system_clock());

// Deletes one photos row (a file that is gone from its folder).
Result<void> delete_photo_row(SearchState& search, std::int64_t id);

// Deletes "{id}.jpg" for each id in the thumbnails folder; a missing file or any other failure
// is passed over. Selects thumbnails are never touched here.
void delete_photo_thumbs(const std::filesystem::path& thumbs_dir, std::span<const std::int64_t> ids);

// The current model's photo vectors with their paths, in id order, handed to `take` one by one
// while the connection is held, so that a caller keeping them in another form never holds two
// copies of every vector. A blob's tail of one to three bytes is not a value and is left out.
// The first failure to read a row ends the reading and is returned.
Result<void> read_photo_vectors(SearchState& search, const std::function<void(PhotoVector)>& take);
// The same vectors as one list.
Result<std::vector<PhotoVector>> load_photo_vectors(SearchState& search);

// Stores a searched folder by its canonical path text, refusing one that lies inside a
// searched folder or is one ("{} is already searched as part of {}", new path first) and one
// that holds a searched folder. Paths nest by whole components, so /p/Photos2 is not inside
// /p/Photos. The folder list is read and the row inserted under one hold of the connection, so
// two adds at the same moment are checked against each other.
Result<void> add_search_folder(SearchState& search, const std::string& canonical_path,
                               const Clock& clock = system_clock());

}  // namespace tarnwick
