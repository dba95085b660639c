#include "search/search_db.h"

#include <fmt/format.h>

#include "db/damaged_file.h"
#include "db/store.h"
#include "util/text.h"

#include <system_error>
#include <utility>
#include <vector>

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

// Opens `file` and makes its tables and indexes: the connection of a SearchState.
Result<db::Connection> open_index_file(const fs::path& file) {
  auto conn = db::open_configured(file, true);
  if (!conn) return fail(conn.error());
  auto prepared = [&]() -> Result<void> {
    if (auto r = conn->exec(kSchema); !r) return r;
    for (std::string_view table : {"photos", "selects"}) {
      if (auto r = index_waiting_rows(*conn, table); !r) return r;
    }
    return {};
  }();
  if (!prepared) {
    conn->keep_wal_on_close();
    return fail(prepared.error());
  }
  return conn;
}

struct SearchedFolder {
  std::string path;
  std::string added_at;
};

// The folders that a damaged file still gives, in the order they were added; a read that fails
// part-way keeps the rows read before it.
std::vector<SearchedFolder> readable_folders(db::Connection& conn) {
  std::vector<SearchedFolder> folders;
  (void)conn.each_row("SELECT path, added_at FROM folders ORDER BY id", [&](const db::Statement& row) -> Result<void> {
    auto path = row.get<std::string>(0);
    auto added = row.get<std::string>(1);
    if (path && added) folders.push_back({std::move(*path), std::move(*added)});
    return {};
  });
  return folders;
}

std::string rebuild_notice(const fs::path& kept, bool folders) {
  if (!folders) {
    return fmt::format(
        "The search index was damaged and had to be started again, and its folders couldn't be read from it: add "
        "your folders again. The damaged file is kept as {}.",
        kept.string());
  }
  return fmt::format(
      "The search index was damaged and had to be rebuilt: your folders' photos are indexed again. The damaged "
      "file is kept as {}.",
      kept.string());
}

// A new index file in place of the damaged one set aside as `kept`, with `folders` in it. When it
// cannot be made, the new file goes and the damaged one comes back under its own name.
Result<db::Connection> fresh_index_file(const fs::path& file, const fs::path& kept,
                                        const std::vector<SearchedFolder>& folders) {
  auto fresh = open_index_file(file);
  if (!fresh) {
    std::error_code ec;
    for (std::string_view tail : {"", "-wal", "-shm"}) fs::remove(fs::path(file.string() + std::string(tail)), ec);
    (void)db::put_back_damaged(kept, file);
    return fail(fresh.error());
  }
  for (const auto& folder : folders) {
    (void)fresh->run("INSERT OR IGNORE INTO folders (path, added_at) VALUES (?, ?)", folder.path, folder.added_at);
  }
  return fresh;
}

// A search.db with no byte in it lost what it held, though SQLite would take it for a new index
// without a word: it goes aside like a damaged one (before SQLite can delete a -wal beside it as
// a leftover), a new one takes its place, and `notice` says that its folders are to be added again.
Result<db::Connection> replace_empty_index_file(const fs::path& file, std::string& notice) {
  auto kept = db::set_aside_damaged(file, now_rfc3339());
  if (!kept) return fail(kept.error());
  auto fresh = fresh_index_file(file, *kept, {});
  if (fresh) notice = rebuild_notice(*kept, false);
  return fresh;
}

}  // namespace

Result<void> rebuild_damaged_index(SearchState& search, std::string_view when) {
  auto rebuilt = search.with_conn([&](db::Connection& conn) -> Result<std::string> {
    const auto folders = readable_folders(conn);
    // Closed before its file moves: a closing connection cleans up its -wal by name.
    search.store_photo_vector.reset();
    search.store_select_vector.reset();
    conn.keep_wal_on_close();
    { db::Connection closing = std::move(conn); }
    auto reopen_old = [&](AppError why) -> Result<std::string> {
      if (auto old = open_index_file(search.file); old) conn = std::move(*old);
      return fail(std::move(why));
    };
    auto kept = db::set_aside_damaged(search.file, when);
    if (!kept) return reopen_old(kept.error());
    auto fresh = fresh_index_file(search.file, *kept, folders);
    if (!fresh) return reopen_old(fresh.error());
    conn = std::move(*fresh);
    return rebuild_notice(*kept, !folders.empty());
  });
  if (!rebuilt) return fail(rebuilt.error());
  {
    // After the connection's lock: "state" comes before the connection.
    std::lock_guard lock(search.index_mutex);
    search.notice = std::move(*rebuilt);
  }
  invalidate_vectors_cache(search);
  // The thumbnails are named by photo ids, which the new file gives out again from 1.
  std::error_code ec;
  fs::remove_all(search.thumbs_dir, ec);
  return {};
}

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
  const fs::path file = data_dir / "search.db";
  std::string notice;
  const bool empty = db::file_is_empty(file);
  auto conn = empty ? replace_empty_index_file(file, notice) : open_index_file(file);
  if (!conn && !empty && db::file_is_damaged(file)) {
    // A file SQLite reports as damaged goes aside, and search starts again with the folders it
    // still gives; any other failure leaves the file as it is.
    std::vector<SearchedFolder> folders;
    if (auto old = db::open_configured(file, true); old) {
      old->keep_wal_on_close();
      folders = readable_folders(*old);
    }
    if (auto kept = db::set_aside_damaged(file, now_rfc3339()); kept) {
      if (auto fresh = fresh_index_file(file, *kept, folders); fresh) {
        conn = std::move(*fresh);
        notice = rebuild_notice(*kept, !folders.empty());
      }
    }
  }
  if (!conn) return fail(conn.error());
  auto state = std::make_shared<SearchState>(std::move(*conn));
  state->file = file;
  state->notice = std::move(notice);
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
