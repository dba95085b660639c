#include "search/worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/file_kind.h"
#include "search/index_store.h"
#include "search/status.h"
#include "util/text.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

// How long a worker waits before it asks again whether a job still runs.
constexpr auto kJobWait = std::chrono::milliseconds(500);
// Photos rows between two drops of the cached vectors, so that searches during a long pass see
// the photos indexed so far without reloading after every one.
constexpr std::uint64_t kVectorsRefreshEvery = 50;

// ioprio_set(2) has no libc wrapper; the values are those of linux/ioprio.h.
constexpr int kIoprioWhoProcess = 1;  // with id 0: the calling thread
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

// The thread yields the processor and the disk to everything else the user runs. Either step
// may be refused (a container without the right); indexing then simply runs at normal priority.
void enter_background_mode() {
  pthread_setname_np(pthread_self(), "search-indexer");
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
}

// Sets the index state and sends the status with it; a snapshot that fails sends nothing, and
// the stored state goes out with the next one.
void report(const SearchIndexHost& host, SearchState& search, IndexState state) {
  set_index_state(search, std::move(state));
  auto status = search_status_snapshot(search);
  if (!status || host.events == nullptr) return;
  try {
    host.events->emit("search-status", search_status_json(*status));
  } catch (const std::exception&) {
    // An event that cannot be built or sent is dropped; the next one carries the state.
  }
}

// The user's cancel, or the application ending.
bool stopping(const SearchState& search) { return search.cancel.load() || search.closing.stop_requested(); }

bool is_photo(const std::string& path) {
  const auto kind = file_kind_for_path(path);
  return kind == FileKind::Jpeg || kind == FileKind::Raw;
}

// A thumbnail's row id: an optional sign, then decimal digits, in a signed 64-bit number.
std::optional<std::int64_t> thumb_id(std::string_view text) {
  const bool plus = text.starts_with('+');
  std::string_view digits = text;
  if (plus || text.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string_view number = plus ? digits : text;  // from_chars takes "-" but not "+"
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return id;
}

class Pass {
 public:
  Pass(const SearchIndexHost& host, SearchState& search)
      : host_(host), search_(search), clock_(host.clock != nullptr ? *host.clock : system_clock()) {}

  // One pass over every searched folder and every waiting row. A cancel ends it successfully.
  Result<void> run() {
    report(host_, search_, IndexScanning{});
    auto folders = folder_stats(search_);
    if (!folders) return fail(folders.error());
    for (const auto& folder : *folders) {
      // A folder on a drive that is not plugged in keeps its rows until the drive is back.
      std::error_code ec;
      if (!fs::is_directory(fs::path(folder.path), ec)) continue;
      auto scan = scan_folder(folder.path, search_);
      if (!scan || stopping(search_)) return {};
      skipped_names_ += scan->skipped_names;
      auto deleted = search_.with_conn([&](db::Connection& c) { return sync_folder_photos(c, folder.id, *scan); });
      if (!deleted) return fail(deleted.error());
      delete_photo_thumbs(search_.thumbs_dir, *deleted);
    }

    auto photos = count_pending_photos(search_);
    if (!photos) return fail(photos.error());
    auto selects = count_pending_selects(search_);
    if (!selects) return fail(selects.error());
    total_ = static_cast<std::uint64_t>(*photos + *selects);
    if (total_ == 0) return {};  // nothing to embed: the model is not even loaded

    auto embedder = load_search_embedder(search_);
    if (!embedder) return fail(embedder.error());
    std::error_code ec;
    fs::create_directories(search_.thumbs_dir, ec);
    if (ec) {
      return fail(AppError::io(
          fmt::format("Couldn't make the search thumbnails folder {}: {}", search_.thumbs_dir.string(), ec.message())));
    }

    auto photos_done = embed_rows(next_photo_batch, [&](const PendingRow& row) -> Result<void> {
      auto outcome = embed_photo_row(search_.thumbs_dir, row.id, **embedder, row.path);
      return store_photo_embedding(search_, row.id, outcome, clock_);
    }, true);
    if (!photos_done || !*photos_done) return photos_done ? Result<void>() : fail(photos_done.error());
    auto selects_done = embed_rows(next_select_batch, [&](const PendingRow& row) -> Result<void> {
      auto outcome = embed_photo(**embedder, row.path, select_thumb_path(search_.thumbs_dir, row.id));
      return store_select_embedding(search_, row.id, outcome, clock_);
    }, false);
    if (!selects_done) return fail(selects_done.error());
    return {};
  }

  std::uint64_t skipped_names() const { return skipped_names_; }

 private:
  // Embeds batch after batch until one comes back empty, each batch after the rows of the last:
  // a row that is still waiting after its turn (it went away meanwhile) waits for the next pass.
  // False when a cancel stopped it.
  template <class NextBatch, class EmbedAndStore>
  Result<bool> embed_rows(NextBatch next_batch, EmbedAndStore embed_and_store, bool photos) {
    std::int64_t after = 0;
    while (true) {
      auto batch = next_batch(search_, after);
      if (!batch) return fail(batch.error());
      if (batch->empty()) return true;
      after = batch->back().id;
      for (const auto& row : *batch) {
        if (!wait_while_jobs_run()) return false;
        const auto started = clock_.steady_now();
        // A photo that cannot be read or embedded gets its failure stored and the pass goes on;
        // only a failure to store stops it.
        if (auto stored = embed_and_store(row); !stored) return fail(stored.error());
        elapsed_ += clock_.steady_now() - started;
        ++done_;
        if (photos && done_ % kVectorsRefreshEvery == 0) invalidate_vectors_cache(search_);
        const auto ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count());
        report(host_, search_, IndexIndexing{done_, total_, ms / done_});
      }
    }
  }

  // Gives way while an ingest job runs. False when the cancel flag is raised.
  bool wait_while_jobs_run() {
    const auto job_active = [&] { return host_.job_active && host_.job_active(); };
    if (job_active()) {
      report(host_, search_, IndexPaused{done_, total_});
      while (job_active() && !stopping(search_)) clock_.sleep_for(kJobWait, search_.closing.get_token());
    }
    return !stopping(search_);
  }

  const SearchIndexHost& host_;
  SearchState& search_;
  const Clock& clock_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  Clock::Duration elapsed_{};
  std::uint64_t skipped_names_ = 0;
};

// The loop of the worker that owns the running flag. Passes run while requests come; then the
// worker drops the cached vectors, clears stray thumbnails and reports its final state, all
// still as the owner, and only then lowers the flag. A start that came in the meantime found
// the flag raised and left its request here: it is served by taking the flag back.
void own_index_loop(const SearchIndexHost& host, SearchState& search) {
  while (true) {
    Result<void> last;
    std::uint64_t skipped = 0;
    while (search.index_requested.exchange(false)) {
      if (stopping(search)) break;  // a cancel drops the request
      Pass pass(host, search);
      last = pass.run();
      skipped = pass.skipped_names();
      if (!last) {
        // A failed pass ends the run; what was asked for during it is served by the next start.
        search.index_requested.store(false);
        break;
      }
    }
    invalidate_vectors_cache(search);
    if (last) {
      clean_search_thumbs(search);
      report(host, search, IndexIdle{skipped});
    } else {
      report(host, search, IndexFailed{last.error().text()});
    }
    search.index_running.store(false);
    if (!search.index_requested.load()) return;
    if (search.index_running.exchange(true)) return;  // a newer worker took over
    search.cancel.store(false);                       // as a new worker would on taking over
  }
}

// The loop, with a way out for what should never happen: a worker that threw must still let go
// of the loop and say so, or no later start could ever run a pass again.
void own_index_loop_guarded(const SearchIndexHost& host, SearchState& search) {
  try {
    own_index_loop(host, search);
  } catch (const std::exception& e) {
    search.index_running.store(false);
    try {
      report(host, search, IndexFailed{fmt::format("Indexing stopped unexpectedly: {}", e.what())});
    } catch (const std::exception&) {
      // Nothing more can be told; the next start reports afresh.
    }
  }
}

void run_search_index(const SearchIndexHost& host, SearchState& search, bool retry) {
  if (search.closing.stop_requested()) return;
  if (host.background) {
    enter_background_mode();
  } else {
    pthread_setname_np(pthread_self(), "search-indexer");
  }
  if (retry) {
    for (auto sql : {"UPDATE photos SET error = NULL WHERE error IS NOT NULL",
                     "UPDATE selects SET error = NULL WHERE error IS NOT NULL"}) {
      if (!search.with_conn([&](db::Connection& c) { return c.run(sql); })) return;
    }
  }
  search.index_requested.store(true);
  if (search.index_running.exchange(true)) return;  // the active worker runs a pass for this
  search.cancel.store(false);
  own_index_loop_guarded(host, search);
}

void worker_ended(SearchState::Workers& workers) {
  std::lock_guard lock(workers.mutex);
  --workers.alive;
  workers.done.notify_all();
}

}  // namespace

void start_search_index(const SearchIndexHost& host, std::shared_ptr<SearchState> search, bool retry) {
  {
    // Counted under the lock that the shutdown's wait reads, so a worker either is counted
    // before the wait begins or sees the application ending and never starts.
    std::lock_guard lock(search->workers->mutex);
    if (search->closing.stop_requested()) return;
    ++search->workers->alive;
  }
  std::shared_ptr<SearchState::Workers> workers = search->workers;
  try {
    std::thread([host = host, search, retry, workers]() mutable {
      try {
        run_search_index(host, *search, retry);
      } catch (...) {
        // Nothing of a worker may end the process; a loop it owned was let go of above.
      }
      // Let go of what it was given before counting out: where this was the last holder of the
      // state, it is destroyed here, before anyone waiting for the workers goes on.
      search.reset();
      host = {};
      worker_ended(*workers);  // the thread's last use of anything it shares
    }).detach();
  } catch (const std::system_error&) {
    worker_ended(*workers);  // no thread, no pass, nobody told
  }
}

bool wait_for_search_workers(SearchState& search, std::chrono::milliseconds limit) {
  std::unique_lock lock(search.workers->mutex);
  return search.workers->done.wait_for(lock, limit, [&] { return search.workers->alive == 0; });
}

void stop_search_workers(SearchState& search) {
  {
    std::lock_guard lock(search.workers->mutex);
    search.closing.request_stop();
  }
  search.cancel.store(true);
  std::unique_lock lock(search.workers->mutex);
  search.workers->done.wait(lock, [&] { return search.workers->alive == 0; });
}

std::optional<FolderScan> scan_folder(const fs::path& folder, SearchState& search) {
  FolderScan scan;
  std::vector<std::string> folders{folder.string()};
  while (!folders.empty()) {
    if (stopping(search)) return std::nullopt;
    const std::string dir = std::move(folders.back());
    folders.pop_back();
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
      scan.complete = false;
      continue;
    }
    const int dir_fd = ::dirfd(listing);
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) scan.complete = false;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name.starts_with('.') || name == "System Volume Information" || name == "$RECYCLE.BIN") continue;
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        scan.complete = false;
        continue;
      }
      if (S_ISLNK(st.st_mode)) continue;  // links lead out of the folder or round in circles
      std::string path = dir.ends_with('/') ? dir + std::string(name) : dir + '/' + std::string(name);
      const bool is_folder = S_ISDIR(st.st_mode);
      if (!is_folder && !(S_ISREG(st.st_mode) && is_photo(path))) continue;
      if (!is_valid_utf8(name)) {
        ++scan.skipped_names;
        continue;
      }
      if (is_folder) {
        folders.push_back(std::move(path));
        continue;
      }
      scan.photos.push_back(ScannedPhoto{std::move(path), static_cast<std::uint64_t>(st.st_size),
                                         st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec)});
    }
    ::closedir(listing);
  }
  std::sort(scan.photos.begin(), scan.photos.end(),
            [](const ScannedPhoto& a, const ScannedPhoto& b) { return a.path < b.path; });
  return scan;
}

Result<std::vector<std::int64_t>> sync_folder_photos(db::Connection& conn, std::int64_t folder_id,
                                                     const FolderScan& scan) {
  if (auto begun = conn.exec("BEGIN"); !begun) return fail(begun.error());
  auto synced = [&]() -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> deleted;
    auto exists = conn.scalar<std::int64_t>("SELECT COUNT(*) FROM folders WHERE id = ?", folder_id);
    if (!exists) return fail(exists.error());
    if (*exists == 0) {  // removed during the scan: its rows must not come back
      if (auto r = conn.exec("COMMIT"); !r) return fail(r.error());
      return deleted;
    }
    struct Stored {
      std::int64_t id = 0;
      std::int64_t size = 0;
      std::int64_t modified = 0;
      bool seen = false;
    };
    std::map<std::string, Stored> stored;
    auto read = conn.each_row(
        "SELECT path, id, size, modified FROM photos WHERE folder_id = ?",
        [&](const db::Statement& row) -> Result<void> {
          db::RowReader r(row);
          auto path = r.next<std::string>();
          Stored s;
          s.id = r.next<std::int64_t>();
          s.size = r.next<std::int64_t>();
          s.modified = r.next<std::int64_t>();
          if (auto ok = r.status(); !ok) return ok;
          stored.emplace(std::move(path), s);
          return {};
        },
        folder_id);
    if (!read) return fail(read.error());

    auto insert = conn.prepare("INSERT INTO photos (folder_id, path, size, modified) VALUES (?, ?, ?, ?)");
    if (!insert) return fail(insert.error());
    for (const auto& photo : scan.photos) {
      const auto size = static_cast<std::int64_t>(photo.size);
      auto found = stored.find(photo.path);
      if (found == stored.end()) {
        if (auto r = insert->bind(folder_id, photo.path, size, photo.modified); !r) return fail(r.error());
        if (auto r = insert->run(); !r) return fail(r.error());
        if (auto r = insert->reset(); !r) return fail(r.error());
        continue;
      }
      found->second.seen = true;
      if (found->second.size == size && found->second.modified == photo.modified) continue;
      auto reset = conn.run(
          "UPDATE photos SET size = ?, modified = ?, embedding = NULL, error = NULL, model = NULL, indexed_at = NULL "
          "WHERE id = ?",
          size, photo.modified, found->second.id);
      if (!reset) return fail(reset.error());
    }
    // A folder or entry that could not be read may hide files that are still there.
    if (scan.complete) {
      for (const auto& [path, row] : stored) {
        if (row.seen) continue;
        if (auto r = conn.run("DELETE FROM photos WHERE id = ?", row.id); !r) return fail(r.error());
        deleted.push_back(row.id);
      }
    }
    if (auto r = conn.exec("COMMIT"); !r) return fail(r.error());
    return deleted;
  }();
  if (!synced && conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return synced;
}

void clean_search_thumbs(SearchState& search) {
  using Ids = std::pair<std::set<std::int64_t>, std::set<std::int64_t>>;  // photos, selects
  auto ids = search.with_conn([](db::Connection& c) -> Result<Ids> {
    auto photos = c.column<std::int64_t>("SELECT id FROM photos");
    if (!photos) return fail(photos.error());
    auto selects = c.column<std::int64_t>("SELECT id FROM selects");
    if (!selects) return fail(selects.error());
    return std::pair{std::set<std::int64_t>(photos->begin(), photos->end()),
                     std::set<std::int64_t>(selects->begin(), selects->end())};
  });
  if (!ids) return;  // without the ids nothing can be told apart; the files wait for a later run
  const auto& [photos, selects] = *ids;
  std::error_code ec;
  fs::directory_iterator it(search.thumbs_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    bool keep = false;
    if (name.ends_with(".jpg")) {
      std::string_view stem(name.data(), name.size() - 4);
      if (stem.starts_with("select-")) {
        auto id = thumb_id(stem.substr(7));
        keep = id && selects.contains(*id);
      } else {
        auto id = thumb_id(stem);
        keep = id && photos.contains(*id);
      }
    }
    if (!keep) (void)::unlink(it->path().c_str());
  }
}

fs::path select_thumb_path(const fs::path& thumbs_dir, std::int64_t id) {
  return thumbs_dir / fmt::format("select-{}.jpg", id);
}

fs::path photo_thumb_path(const fs::path& thumbs_dir, std::int64_t id) {
  return thumbs_dir / fmt::format("{}.jpg", id);
}

Result<std::vector<float>> embed_photo_row(const fs::path& thumbs_dir, std::int64_t id, SearchEmbedder& embedder,
                                           const fs::path& photo) {
  return embed_photo(embedder, photo, photo_thumb_path(thumbs_dir, id));
}

}  // namespace tarnwick
