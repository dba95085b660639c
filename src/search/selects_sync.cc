#include "search/selects_sync.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "db/cull.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "handoff/sort.h"
#include "search/index_store.h"
#include "search/status.h"
#include "util/text.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

// A row of the job as it is stored, for the comparison.
struct StoredSelect {
  std::int64_t id = 0;
  std::string path;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::optional<std::string> moment;
  std::optional<std::string> why;
};

// The job's working drive: the first destination that is not a cloud folder (a text shorter
// than the "cloud:" prefix is a local one).
std::optional<fs::path> working_drive(const std::vector<std::string>& destinations) {
  for (const auto& d : destinations) {
    if (!d.starts_with("cloud:")) return fs::path(d);
  }
  return std::nullopt;
}

std::string job_display_name(const db::JobRecord& job) {
  if (job.job_name && !job.job_name->empty()) return *job.job_name;
  return job.folder_name;
}

std::string path_text(const fs::path& path) { return encode_utf8(decode_utf8_lossy(path.native())); }

// The file at `path` as a select, following links; nothing for a file that cannot be examined
// and for a folder.
std::optional<SelectEntry> select_on_disk(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  SelectEntry entry;
  entry.path = path_text(path);
  entry.size = static_cast<std::int64_t>(st.st_size);
  // tv_sec already rounds down: the nanoseconds of a time before 1970 count forward from it.
  entry.modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return entry;
}

// The job's selects (of the `only` files, when given) as the store and the working drive show
// them now, in file id order.
Result<std::vector<SelectEntry>> wanted_selects(db::Store& store, const db::JobRecord& job, const fs::path& drive,
                                                const SelectsOf& only) {
  auto rows = only ? db::list_cull_rows_of(store, job.id, *only, db::CullRowRead::WithoutMeasurements)
                   : db::list_cull_rows(store, job.id, db::CullRowRead::WithoutMeasurements);
  if (!rows) return fail(rows.error());
  std::vector<SelectEntry> entries;
  for (const auto& row : *rows) {
    if (row.cull_place != "selects") continue;
    const std::string& name = row.dest_rel ? *row.dest_rel : row.rel_path;
    // A name that would lead out of the job's folder is never a select of this job.
    auto path = destination_file_path(drive, job, name, row.kind, "selects");
    if (!path) continue;
    auto entry = select_on_disk(*path);
    if (!entry) continue;
    entry->file_id = row.id;
    if (row.judge) {
      entry->moment = row.judge->moment;
      entry->why = row.judge->why;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

struct Applied {
  bool needs_indexing = false;
  std::vector<std::int64_t> deleted;
};

// Steps inside the transaction: read the stored rows (of the `only` files, when given), insert,
// update and delete.
Result<Applied> apply_selects(db::Connection& c, const db::JobRecord& job, const std::string& job_name,
                              const std::vector<SelectEntry>& entries, const SelectsOf& only) {
  std::unordered_map<std::int64_t, StoredSelect> stored;
  auto stored_row = [&](const db::Statement& row) -> Result<void> {
    db::RowReader r(row);
    const auto file_id = r.next<std::int64_t>();
    StoredSelect s;
    s.id = r.next<std::int64_t>();
    s.path = r.next<std::string>();
    s.size = r.next<std::int64_t>();
    s.modified = r.next<std::int64_t>();
    s.moment = r.next<std::optional<std::string>>();
    s.why = r.next<std::optional<std::string>>();
    if (auto ok = r.status(); !ok) return ok;
    stored.insert_or_assign(file_id, std::move(s));
    return {};
  };
  constexpr std::string_view kStored =
      "SELECT file_id, id, path, size, modified, moment, why FROM selects WHERE job_id = ?1";
  auto read = only ? c.each_row(fmt::format("{} AND file_id IN (SELECT value FROM json_each(?2))", kStored),
                                stored_row, job.id, db::id_array(*only))
                   : c.each_row(kStored, stored_row, job.id);
  if (!read) return fail(read.error());

  Applied out;
  std::unordered_set<std::int64_t> wanted;
  std::optional<db::Statement> insert, relabel, reset;
  // Prepares a statement on first use and runs it once with fresh bindings.
  auto run = [&](std::optional<db::Statement>& stmt, std::string_view sql, const auto&... args) -> Result<void> {
    if (!stmt) {
      auto prepared = c.prepare(sql);
      if (!prepared) return fail(prepared.error());
      stmt.emplace(std::move(*prepared));
    } else if (auto r = stmt->reset(); !r) {
      return r;
    }
    if (auto r = stmt->bind(args...); !r) return r;
    return stmt->run();
  };

  for (const auto& e : entries) {
    wanted.insert(e.file_id);
    auto it = stored.find(e.file_id);
    if (it == stored.end()) {
      auto r = run(insert,
                   "INSERT INTO selects (job_id, file_id, job_name, path, size, modified, moment, why) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   job.id, e.file_id, job_name, e.path, e.size, e.modified, e.moment, e.why);
      if (!r) return fail(r.error());
      out.needs_indexing = true;
      continue;
    }
    const StoredSelect& s = it->second;
    if (s.size == e.size && s.modified == e.modified) {
      if (s.path == e.path && s.moment == e.moment && s.why == e.why) continue;
      auto r = run(relabel, "UPDATE selects SET job_name = ?, path = ?, moment = ?, why = ? WHERE id = ?", job_name,
                   e.path, e.moment, e.why, s.id);
      if (!r) return fail(r.error());
      continue;
    }
    auto r = run(reset,
                 "UPDATE selects SET job_name = ?, path = ?, size = ?, modified = ?, moment = ?, why = ?, "
                 "embedding = NULL, error = NULL, model = NULL, indexed_at = NULL WHERE id = ?",
                 job_name, e.path, e.size, e.modified, e.moment, e.why, s.id);
    if (!r) return fail(r.error());
    out.needs_indexing = true;
  }

  std::optional<db::Statement> remove;
  for (const auto& [file_id, s] : stored) {
    if (wanted.contains(file_id)) continue;
    if (auto r = run(remove, "DELETE FROM selects WHERE id = ?", s.id); !r) return fail(r.error());
    out.deleted.push_back(s.id);
  }
  return out;
}

bool model_ready(SearchState& search) {
  auto status = search_status_snapshot(search);
  return status && std::holds_alternative<SearchModelReady>(status->model);
}

// Whether the start-up reconciliation leaves work for a pass: a searched folder to walk, or a
// select still waiting for its vector.
bool start_up_work(SearchState& search) {
  auto folders = folder_stats(search);
  if (!folders) return false;
  if (!folders->empty()) return true;
  auto pending = count_pending_selects(search);
  return pending && *pending >= 1;
}

}  // namespace

Result<bool> sync_selects_index(SearchState& search, db::Store& store, const db::JobRecord& job,
                                const std::vector<std::string>& destinations, const SelectsOf& only) {
  std::vector<SelectEntry> entries;
  const auto drive = job.cull ? working_drive(destinations) : std::nullopt;
  if (drive) {
    // An unplugged drive is not a drive without selects: its photos come back with it.
    std::error_code ec;
    if (!fs::is_directory(*drive, ec)) return false;
    auto wanted = wanted_selects(store, job, *drive, only);
    if (!wanted) return fail(wanted.error());
    entries = std::move(*wanted);
  }
  const std::string job_name = job_display_name(job);

  auto applied = search.with_conn([&](db::Connection& c) -> Result<Applied> {
    if (auto begun = c.exec("BEGIN"); !begun) return fail(begun.error());
    auto out = apply_selects(c, job, job_name, entries, only);
    if (out) {
      if (auto done = c.exec("COMMIT"); !done) out = fail(done.error());
    }
    if (!out && c.in_transaction()) (void)c.exec("ROLLBACK");
    return out;
  });
  if (!applied) return fail(applied.error());

  for (const auto id : applied->deleted) {
    std::error_code ec;
    fs::remove(search.thumbs_dir / fmt::format("select-{}.jpg", id), ec);
  }
  return applied->needs_indexing;
}

void reconcile_sorted_job(SearchState& search, db::Store& store, const db::JobRecord& job,
                          const StartIndexPass& start_pass, const SelectsOf& only) {
  auto destinations = db::destination_paths(store, job.id);
  if (!destinations) return;
  auto synced = sync_selects_index(search, store, job, *destinations, only);
  if (!synced) {
    fmt::print(stderr, "search: couldn't update {} Selects: {}\n", job.id, synced.error().text());
    return;
  }
  if (!*synced) return;
  if (model_ready(search) && start_pass) start_pass();
}

void install_selects_hook(std::shared_ptr<SearchState> search, StartIndexPass start_pass) {
  handoff::install_selects_changed_hook(
      [search = std::move(search), start_pass = std::move(start_pass)](db::Store& store, const db::JobRecord& job,
                                                                       handoff::MovedFiles moved) {
        reconcile_sorted_job(*search, store, job, start_pass, moved);
      });
}

void selects_sync_task(SearchState& search, db::Store& store, const StartIndexPass& start_pass,
                       std::stop_token stop) {
  // Nothing of this step may end the task before the pass decision: an unexpected failure is
  // passed over like a failed read.
  try {
    auto ids = db::culled_job_ids(store);
    if (ids) {
      for (const auto& id : *ids) {
        if (stop.stop_requested()) return;
        auto job = db::load_job(store, id);
        if (!job) continue;
        auto destinations = db::destination_paths(store, id);
        if (!destinations) continue;
        auto synced = sync_selects_index(search, store, *job, *destinations);
        if (!synced) fmt::print(stderr, "search: couldn't rebuild {} Selects: {}\n", id, synced.error().text());
      }
    }
  } catch (const std::exception&) {
  }
  if (stop.stop_requested()) return;
  if (!model_ready(search)) return;
  if (start_up_work(search) && start_pass) start_pass();
}

}  // namespace tarnwick
