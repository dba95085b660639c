// The photo search index file, search.db, and the search state that start-up builds over it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/sqlite.h"
#include "search/catalogue.h"
#include "search/photo_matrix.h"
#include "search/status.h"
#include "util/error.h"

namespace tarnwick {

struct SearchEmbedder;

// The whole of photo search's shared state, one per process. Lock order: "model", then
// "state", then the connection; "vectors" before the connection. None is held across a model
// run, a network wait or a sleep.
struct SearchState {
  db::Connection db;  // only through with_conn once the state is shared
  // The index worker's write of each vector, to photos and to selects, prepared on first use
  // and kept: prepared anew for every row, the writes took some 1.4 times as long as the same
  // UPDATEs through one statement. Only through with_conn; declared after db, so finalized
  // before it closes.
  std::optional<db::Statement> store_photo_vector;
  std::optional<db::Statement> store_select_vector;
  std::filesystem::path file;  // search.db itself
  std::filesystem::path model_dir;
  std::filesystem::path thumbs_dir;  // made by the indexer when it first writes
  std::filesystem::path runtime_library_path;
  // The search model's catalogue entry of this run: its files with their sizes, digests and
  // sources. A stand-in host may give other sizes and digests for its small files.
  models::ModelSpec spec;

  std::mutex model_mutex;  // "model"
  SearchModelState model = SearchModelNotInstalled{kSearchModelBytes};
  std::mutex index_mutex;  // "state"
  IndexState index = IndexIdle{};
  // Under "state": the sentence saying that search.db was damaged and the index is rebuilt from
  // the folders, once that happened in this run; the status carries it. Empty otherwise.
  std::string notice;
  std::mutex vectors_mutex;  // "vectors"
  std::shared_ptr<const PhotoMatrix> vectors;  // empty until a search loads them

  // The loaded model, shared by the index worker and every query once the first load succeeded.
  std::mutex embedder_mutex;  // "embedder"
  std::shared_ptr<SearchEmbedder> embedder;
  // Serialises the digest checks of the model files, which run without "embedder" held.
  std::mutex verify_mutex;

  // Index worker threads still alive (a worker lowers its running flag before its last report
  // and clean-up). Start-up never waits for them; shutdown and tests do. Kept apart from this
  // state, which a worker lets go of before it counts itself out: whoever waited for the
  // workers then holds the state alone, and the state (with the model sessions and their
  // threads) is never destroyed on a worker's thread while the process goes on, or ends.
  struct Workers {
    std::mutex mutex;
    std::condition_variable done;
    int alive = 0;
  };
  const std::shared_ptr<Workers> workers = std::make_shared<Workers>();

  std::atomic<bool> cancel{false};          // raised by search_cancel; cleared when a pass or download starts
  // Requested once when the application ends, and never cleared: no worker starts after it,
  // a running one stops at its next look, and a check of the model's files stops at once.
  std::stop_source closing;
  std::atomic<bool> index_requested{false};
  std::atomic<bool> index_running{false};
  std::atomic<bool> downloading{false};

  explicit SearchState(db::Connection conn) : db(std::move(conn)) {}

  // Runs one statement or one short transaction on the locked connection. Work that throws
  // while it holds the connection leaves it in an unknown state: the lock is then marked broken
  // and this and every later call fail with "search index mutex poisoned" without touching the
  // file. Safe from any thread.
  template <class F>
  auto with_conn(F&& op) -> std::invoke_result_t<F, db::Connection&> {
    using R = std::invoke_result_t<F, db::Connection&>;
    std::lock_guard lock(db_mutex_);
    if (db_poisoned_) return R(fail(AppError::msg("search index mutex poisoned")));
    try {
      return op(db);
    } catch (...) {
      db_poisoned_ = true;
      return R(fail(AppError::msg("search index mutex poisoned")));
    }
  }

 private:
  std::mutex db_mutex_;
  bool db_poisoned_ = false;
};

// Opens search.db in the data folder with the shared connection settings and foreign keys on,
// makes its tables and indexes, and builds the search state. A failure leaves the file as it
// is; the caller keeps the error's text in place of the state and the rest of the application
// starts without photo search.
// The first model state comes from whether every file of `spec` is present with its size.
// The condition of a row the index worker still has to do, in photos or selects: no failure,
// and no vector or one from another model. The current model is written into the text, so that
// a partial index of these rows can serve the worker's batches.
std::string waiting_rows_condition();

Result<std::shared_ptr<SearchState>> open_search_db(const std::filesystem::path& runtime_library_path,
                                                    const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& cache_dir,
                                                    models::ModelSpec spec = search_model({}));

// What photo search does with a search.db that SQLite reports as damaged (db::file_is_damaged):
// reads what it can of the searched folders, closes the connection, sets the file aside with its
// -wal and -shm files (db::set_aside_damaged, stamped `when`), opens a new search.db with the
// schema, adds those folders back, drops the cached vectors and the thumbnails (their photo ids
// start again), and records the notice that the status carries. The caller starts the index pass
// that rebuilds the index. When the file cannot be set aside or the new one cannot be made, the
// old file is opened again and the error returned. Blocks; safe from any thread.
Result<void> rebuild_damaged_index(SearchState& search, std::string_view when);

// The sum of the sizes of the entry's files: what notInstalled reports and a download fetches.
std::uint64_t search_model_total(const models::ModelSpec& spec);

}  // namespace tarnwick
