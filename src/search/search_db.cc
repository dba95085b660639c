#include "search/search_db.h"

#include <fmt/format.h>

#include "db/store.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  added_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS photos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  embedding BLOB,
  error TEXT,
  model TEXT,
  indexed_at TEXT
);
CREATE INDEX IF NOT EXISTS photos_folder ON photos(folder_id);
-- The status counts each folder's indexed and failed photos after every photo the worker
-- stores. Read from the table, each count walks past the 2 KB vector of every row (the error
-- lies behind it in the record); these small indexes let the counts read no row at all.
CREATE INDEX IF NOT EXISTS photos_indexed ON photos(folder_id) WHERE embedding IS NOT NULL;
CREATE INDEX IF NOT EXISTS photos_failed ON photos(folder_id) WHERE error IS NOT NULL;
CREATE TABLE IF NOT EXISTS selects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  file_id INTEGER NOT NULL,
  job_name TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  moment TEXT,
  why TEXT,
  embedding BLOB,
  error TEXT,
  model TEXT,
  indexed_at TEXT,
  UNIQUE (job_id, file_id)
);
CREATE INDEX IF NOT EXISTS selects_job ON selects(job_id);
)sql";

// The rows still to do, so that a batch reads only them: without this index the first batch
// after a start walked every stored vector (a gigabyte at 500,000 photos) to reach the first
// row still waiting. The current model is part of its condition, so it is made again when a
// new model id arrives, and only then.
Result<void> index_waiting_rows(db::Connection& conn, std::string_view table) {
  const std::string sql =
      fmt::format("CREATE INDEX {0}_waiting ON {0}(id) WHERE {1}", table, waiting_rows_condition());
  auto stored = conn.first<std::string>("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?",
                                        fmt::format("{}_waiting", table));
  if (!stored) return fail(stored.error());
  if (*stored && **stored == sql) return {};
  if (auto r = conn.exec(fmt::format("DROP INDEX IF EXISTS {}_waiting", table)); !r) return r;
  return conn.exec(sql);
}

}  // namespace

std::string waiting_rows_condition() {
  static_assert(kSearchModelId.find('\'') == std::string_view::npos, "the model id is written as an SQL string");
  return fmt::format("error IS NULL AND (embedding IS NULL OR model IS NOT '{}')", kSearchModelId);
}

Result<std::shared_ptr<SearchState>> open_search_db(const fs::path& runtime_library_path, const fs::path& data_dir,
                                                    const fs::path& cache_dir, models::ModelSpec spec) {
  fs::path model_dir = data_dir / "models" / kSearchModelFolder;
  SearchModelState model = models::model_files_present(model_dir, spec.files)
                               ? SearchModelState(SearchModelReady{})
                               : SearchModelState(SearchModelNotInstalled{search_model_total(spec)});
  auto conn = db::open_configured(data_dir / "search.db", true);
  if (!conn) return fail(conn.error());
  if (auto r = conn->exec(kSchema); !r) return fail(r.error());
  for (std::string_view table : {"photos", "selects"}) {
    if (auto r = index_waiting_rows(*conn, table); !r) return fail(r.error());
  }
  auto state = std::make_shared<SearchState>(std::move(*conn));
  state->model_dir = std::move(model_dir);
  state->thumbs_dir = cache_dir / "search-thumbs";
  state->runtime_library_path = runtime_library_path;
  state->model = model;
  state->spec = std::move(spec);
  return state;
}

std::uint64_t search_model_total(const models::ModelSpec& spec) {
  std::uint64_t total = 0;
  for (const auto& file : spec.files) total += file.size;
  return total;
}

}  // namespace tarnwick
