/*
 * Keeps the photos, selects and folders rows of the search database, with all SQL run inside
 * with_conn. Rows move through a cycle: a batch function hands out waiting ids and paths, the
 * caller computes an embedding for each, and the store function writes either the vector or a
 * failure text, which takes the row out of the waiting set. Photos and selects share one
 * implementation that receives the table name. Vectors cross the database boundary through
 * encode_embedding and decode_embedding, which must stay exact inverses. Folder adds compare paths
 * by component before inserting.
 */
#include "search/index_store.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "util/text.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

// encode_embedding and decode_embedding copy a float's bit pattern as it is, so on a platform with
// another float format the stored bytes would mean something else.
static_assert(std::numeric_limits<float>::is_iec559, "vectors are stored as IEEE 754 singles");

// From the id after the last batch on: without the lower bound every batch walked all the rows
// stored before it, which made indexing a large folder quadratic. The condition is the one of
// the table's index of waiting rows, word for word, so that SQLite reads that index.
std::string pending_rows_query(std::string_view table) {
  return fmt::format("SELECT id, path FROM {} WHERE id > ? AND {} ORDER BY id LIMIT ?", table,
                     waiting_rows_condition());
}

// The two placeholders of `sql` are bound in order: `after`, then the batch size. A caller walks
// the table by passing the last id it received; with waiting ids 3, 40 and 41, an `after` of 3
// yields 40 and 41. An empty list means nothing is waiting above `after`.
Result<std::vector<PendingRow>> next_batch(SearchState& search, std::string_view sql, std::int64_t after) {
  return search.with_conn([&](db::Connection& c) -> Result<std::vector<PendingRow>> {
    std::vector<PendingRow> rows;
    auto r = c.each_row(
        sql,
        [&](const db::Statement& row) -> Result<void> {
          db::RowReader read(row);
          PendingRow pending;
          pending.id = read.next<std::int64_t>();
          pending.path = read.next<std::string>();
          // The reader's status is asked once, after the last column, so a row with an unreadable
          // column ends the batch with an error instead of being handed out half filled.
          if (auto ok = read.status(); !ok) return ok;
          rows.push_back(std::move(pending));
          return {};
        },
        after, kIndexBatchSize);
    if (!r) return fail(r.error());
    return rows;
  });
}

// The twins of the store operations differ only in their table, which comes from this list and
// never from outside.
Result<void> store_embedding(SearchState& search, std::string_view table, std::int64_t id,
                             const EmbeddingOutcome& outcome, const Clock& clock) {
  std::string failure;
  // Both conditions must hold to store a vector: a failed outcome has no value to test, and a
  // vector with a NaN, an infinity or only zeros goes down the failure path below.
  if (outcome && usable_embedding(*outcome)) {
    auto blob = encode_embedding(*outcome);
    auto now = now_rfc3339(clock);
    return search.with_conn([&](db::Connection& c) -> Result<void> {
      // The prepared statement is kept in the search state and reused for later rows. Each table
      // needs its own slot because the table name is part of the SQL text and can't be bound. The
      // slot is chosen and filled inside with_conn, since the statement belongs to that
      // connection.
      auto& kept = table == "photos" ? search.store_photo_vector : search.store_select_vector;
      if (!kept) {
        auto prepared = c.prepare(
            fmt::format("UPDATE {} SET embedding = ?, model = ?, error = NULL, indexed_at = ? WHERE id = ?", table));
        if (!prepared) return fail(prepared.error());
        kept.emplace(std::move(*prepared));
      }
      // The values follow the order of the placeholders in the UPDATE: embedding, model,
      // indexed_at, id. The statement runs only when binding succeeded.
      auto stored = kept->bind(blob, kSearchModelId, now, id);
      if (stored) stored = kept->run();
      // Reset at once, failed or not: a statement left mid-step would hold its read open.
      auto reset = kept->reset();
      // The store's own error comes first; the reset's is returned only when the row was written.
      if (!stored) return stored;
      return reset;
    });
  }
  // An unusable vector arrives as a successful outcome, which has no error to read, so it gets the
  // fixed sentence.
  failure = outcome ? std::string(kUnusableResult) : outcome.error().text();
  const auto sql = fmt::format("UPDATE {} SET error = ? WHERE id = ?", table);
  return search.with_conn([&](db::Connection& c) { return c.run(sql, failure, id); });
}

// A path's components, so that doubled and trailing separators make no difference.
std::vector<std::string_view> components(std::string_view path) {
  // The root is a component of its own, which keeps "/p" and "p" apart. "/p//Photos/" becomes "/",
  // "p", "Photos". The parts are views into `path`, so its text must outlive them.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Equal lists count as a prefix too, which is how adding the same folder twice is caught.
bool starts_with_components(const std::vector<std::string_view>& path, const std::vector<std::string_view>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Shifting takes the low byte first whatever the machine's byte order: 1.0 has the bits 0x3F800000
// and is stored as 00 00 80 3F.
std::vector<std::uint8_t> encode_embedding(std::span<const float> values) {
  std::vector<std::uint8_t> blob;
  blob.reserve(values.size() * 4);
  for (float v : values) {
    auto bits = std::bit_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return blob;
}

Result<std::vector<float>> decode_embedding(std::span<const std::uint8_t> blob) {
  if (blob.size() % 4 != 0) {
    return fail(AppError::msg(fmt::format("A stored vector of {} bytes is not whole numbers", blob.size())));
  }
  std::vector<float> values(blob.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    // Starts at the highest byte and shifts it up, undoing the low-byte-first order of
    // encode_embedding.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | blob[i * 4 + static_cast<std::size_t>(b)];
    values[i] = std::bit_cast<float>(bits);
  }
  return values;
}

// An empty vector never sets the flag and so is refused; negative zero compares equal to zero and
// doesn't count as a value.
bool usable_embedding(std::span<const float> values) {
  bool any_nonzero = false;
  for (float v : values) {
    if (!std::isfinite(v)) return false;
    if (v != 0.0f) any_nonzero = true;
  }
  return any_nonzero;
}

Result<std::vector<FolderStats>> folder_stats(SearchState& search) {
  return search.with_conn([&](db::Connection& c) -> Result<std::vector<FolderStats>> {
    std::vector<FolderStats> folders;
    auto r = c.each_row(
        kFolderStatsQuery,
        [&](const db::Statement& row) -> Result<void> {
          db::RowReader read(row);
          FolderStats f;
          // The reads must follow the column order of kFolderStatsQuery: id, path, all photos,
          // indexed, failed.
          f.id = read.next<std::int64_t>();
          f.path = read.next<std::string>();
          f.photos = read.next<std::int64_t>();
          f.indexed = read.next<std::optional<std::int64_t>>().value_or(0);
          f.failed = read.next<std::optional<std::int64_t>>().value_or(0);
          if (auto ok = read.status(); !ok) return ok;
          folders.push_back(std::move(f));
          return {};
        });
    if (!r) return fail(r.error());
    return folders;
  });
}

Result<SelectsStats> selects_stats(SearchState& search) {
  return search.with_conn([&](db::Connection& c) -> Result<SelectsStats> {
    SelectsStats stats;
    // A CASE without ELSE gives NULL, which COUNT skips, so the second number covers rows with a
    // current vector or some text. COALESCE is needed because joining NULL to text gives NULL,
    // which would hide a row having only one of the two texts. TRIM keeps text of spaces alone
    // from counting.
    auto r = c.each_row(
        "SELECT COUNT(*), COUNT(CASE WHEN (embedding IS NOT NULL AND model = ?1) "
        "OR TRIM(COALESCE(moment, '') || COALESCE(why, '')) <> '' THEN 1 END) FROM selects",
        [&](const db::Statement& row) -> Result<void> {
          db::RowReader read(row);
          stats.photos = read.next<std::int64_t>();
          stats.searchable = read.next<std::int64_t>();
          return read.status();
        },
        kSearchModelId);
    if (!r) return fail(r.error());
    return stats;
  });
}

namespace {
// Uses the same condition as the batch queries, so the count and the rows handed out agree on what
// is waiting.
Result<std::int64_t> count_pending(SearchState& search, std::string_view table) {
  const std::string sql = fmt::format("SELECT COUNT(*) FROM {} WHERE {}", table, waiting_rows_condition());
  return search.with_conn([&](db::Connection& c) { return c.scalar<std::int64_t>(sql); });
}
}  // namespace

Result<std::int64_t> count_pending_photos(SearchState& search) { return count_pending(search, "photos"); }
Result<std::int64_t> count_pending_selects(SearchState& search) { return count_pending(search, "selects"); }

Result<std::vector<PendingRow>> next_photo_batch(SearchState& search, std::int64_t after) {
  // Built on the first call and kept, so the view passed to next_batch stays valid and later
  // batches don't format it again.
  static const std::string query = pending_rows_query("photos");
  return next_batch(search, query, after);
}
Result<std::vector<PendingRow>> next_select_batch(SearchState& search, std::int64_t after) {
  static const std::string query = pending_rows_query("selects");
  return next_batch(search, query, after);
}

Result<void> store_photo_embedding(SearchState& search, std::int64_t id, const EmbeddingOutcome& outcome,
                                   const Clock& clock) {
  return store_embedding(search, "photos", id, outcome, clock);
}

Result<void> store_select_embedding(SearchState& search, std::int64_t id, const EmbeddingOutcome& outcome,
                                    const Clock& clock) {
  return store_embedding(search, "selects", id, outcome, clock);
}

Result<void> delete_photo_row(SearchState& search, std::int64_t id) {
  return search.with_conn([&](db::Connection& c) { return c.run("DELETE FROM photos WHERE id = ?", id); });
}

void delete_photo_thumbs(const fs::path& thumbs_dir, std::span<const std::int64_t> ids) {
  for (auto id : ids) {
    std::error_code ec;
    // The error code overload doesn't throw on a filesystem error, so one thumbnail that can't be
    // removed doesn't stop the rest.
    fs::remove(thumbs_dir / fmt::format("{}.jpg", id), ec);
  }
}

Result<void> read_photo_vectors(SearchState& search, const std::function<void(PhotoVector)>& take) {
  return search.with_conn([&](db::Connection& c) -> Result<void> {
    return c.each_row(
        "SELECT id, path, embedding FROM photos WHERE embedding IS NOT NULL AND model = ? ORDER BY id",
        [&](const db::Statement& row) -> Result<void> {
          db::RowReader read(row);
          PhotoVector v;
          v.id = read.next<std::int64_t>();
          v.path = read.next<std::string>();
          auto blob = read.next<std::vector<std::uint8_t>>();
          if (auto ok = read.status(); !ok) return ok;
          // A stray tail of one to three bytes is no value of its own; it is dropped rather than
          // failing every search over one odd row.
          auto values = decode_embedding(std::span(blob).first(blob.size() - blob.size() % 4));
          if (!values) return fail(values.error());
          v.values = std::move(*values);
          take(std::move(v));
          return {};
        },
        kSearchModelId);
  });
}

Result<std::vector<PhotoVector>> load_photo_vectors(SearchState& search) {
  std::vector<PhotoVector> vectors;
  auto r = read_photo_vectors(search, [&](PhotoVector v) { vectors.push_back(std::move(v)); });
  // On failure the vectors gathered so far are dropped, so a caller never mistakes a partial list
  // for the whole.
  if (!r) return fail(r.error());
  return vectors;
}

Result<void> add_search_folder(SearchState& search, const std::string& canonical_path, const Clock& clock) {
  const auto added = components(canonical_path);
  auto now = now_rfc3339(clock);
  return search.with_conn([&](db::Connection& c) -> Result<void> {
    auto stored = c.column<std::string>("SELECT path FROM folders ORDER BY path");
    if (!stored) return fail(stored.error());
    for (const auto& path : *stored) {
      const auto searched = components(path);
      // With /p/Photos stored, /p/Photos/2020 is refused here, while /p passes this test and is
      // refused by the reverse one below. When several stored folders clash, the error names the
      // first in path order.
      if (starts_with_components(added, searched)) {
        return fail(AppError::msg(fmt::format("{} is already searched as part of {}", canonical_path, path)));
      }
      if (starts_with_components(searched, added)) {
        return fail(AppError::msg(
            fmt::format("{} holds {}, which is already searched. Remove {} first, or choose a folder inside it.",
                        canonical_path, path, path)));
      }
    }
    return c.run("INSERT OR IGNORE INTO folders (path, added_at) VALUES (?, ?)", canonical_path, now);
  });
}

}  // namespace tarnwick
