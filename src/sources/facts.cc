/*
 * Lets the stage workers reuse capture facts and face counts instead of opening the same photos
 * again. A worker claims an item, looks up its fact by fact_key and takes it only if size and
 * modification time still match; otherwise it asks the file, then caches and queues a firm answer.
 * A worker that sees a full batch pending saves it, and rows left when the last worker ends wait
 * for another save call. Loading a root first is what lets its workers use earlier runs. Caches,
 * pending rows and the connection have separate locks, so a save in one worker does not block
 * lookups in the others.
 */
#include "sources/facts.h"

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <limits>
#include <system_error>
#include <utility>

#include "db/store.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

// An existing table is left as it is, so a changed column here does not reach a database file that
// already has the table. Both tables must keep SQLite's implicit rowid (no WITHOUT ROWID), because
// save() trims by it. The primary key gives each file of a root one row per table.
constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS captures (\n"
    "  root TEXT NOT NULL,\n"
    "  rel TEXT NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  modified INTEGER,\n"
    "  at INTEGER NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  camera TEXT,\n"
    "  PRIMARY KEY (root, rel)\n"
    ");"
    "CREATE TABLE IF NOT EXISTS faces (\n"
    "  root TEXT NOT NULL,\n"
    "  rel TEXT NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  modified INTEGER,\n"
    "  faces INTEGER,\n"
    "  PRIMARY KEY (root, rel)\n"
    ");";

// REPLACE deletes the old row and inserts a new one with a fresh rowid. An upsert that updated in
// place would keep the old rowid, and the trim in save() would then drop recently written rows as
// if they were old.
constexpr std::string_view kInsertCapture =
    "INSERT OR REPLACE INTO captures (root, rel, size, modified, at, source, camera) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kInsertFaces =
    "INSERT OR REPLACE INTO faces (root, rel, size, modified, faces) VALUES (?1, ?2, ?3, ?4, ?5)";

// The log lines are the only trace of a database failure: the scan goes on from memory.
void log_failure(std::string_view prefix, const AppError& error) {
  // Closes the parenthesis that the prefix must leave open.
  std::cerr << prefix << error.text() << ")\n";
}

// SQLite integers are signed; a size beyond that range cannot be a file on any disk we read.
std::int64_t size_column(std::uint64_t size) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max()));
}

// Undoes modified_nanos for a loaded row. The result is compared for equality with the walk's
// time, so it has to come back in FileTime's own duration; a null or negative column gives no
// time.
std::optional<FileTime> time_from_nanos(const std::optional<std::int64_t>& nanos) {
  if (!nanos || *nanos < 0) return std::nullopt;
  return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::nanoseconds(*nanos)));
}

// The statement is reused for row after row, and SQLite refuses new bindings on one that has been
// stepped but not reset, so the reset comes first. The values must follow the order of ?1 to ?7 in
// kInsertCapture.
Result<void> write_row(db::Statement& stmt, const CaptureRow& row) {
  if (auto r = stmt.reset(); !r) return r;
  if (auto r = stmt.bind(row.root, row.rel, size_column(row.size), row.modified, row.capture.at,
                         to_text(row.capture.source), row.capture.camera);
      !r) {
    return r;
  }
  return stmt.run();
}

Result<void> write_row(db::Statement& stmt, const FaceRow& row) {
  if (auto r = stmt.reset(); !r) return r;
  if (auto r = stmt.bind(row.root, row.rel, size_column(row.size), row.modified,
                         static_cast<std::int64_t>(row.faces));
      !r) {
    return r;
  }
  return stmt.run();
}

// The saved row's size as the walk reports sizes; a negative one (never written by us) can
// match no file.
std::optional<std::uint64_t> size_from_column(std::int64_t size) {
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// The next item a worker may take, or nothing when none is left or the stage was superseded.
std::optional<std::size_t> claim(FactsWork& work) {
  // The atomic add alone makes each index unique, and relaxed order is enough because the index
  // publishes no other data. The counter can run past total, as each worker adds once more before
  // it stops. An index taken just as the stage is cancelled is not handed on, so its slot stays
  // empty.
  const std::size_t i = work.next.fetch_add(1, std::memory_order_relaxed);
  if (i >= work.total) return std::nullopt;
  if (work.cancelled && work.cancelled()) return std::nullopt;
  return i;
}

void finish_item(FactsWork& work, std::string_view stage) {
  const std::size_t done = work.done.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Limits the calls to roughly a hundred for large stages: a total of 1999 gives step 19, so
  // progress goes out at 19, 38 and so on to 1995, then at 1999. Below 200 items the step is 1.
  // Workers call progress without a lock, so calls can overlap and arrive out of order.
  const std::size_t step = std::max<std::size_t>(work.total / 100, 1);
  if ((done == work.total || done % step == 0) && work.progress) {
    work.progress(ScanProgress{std::string(stage), done, work.total});
  }
}

}  // namespace

bool fact_is_current(std::uint64_t size, const std::optional<FileTime>& modified, const SourceFile& file) {
  return size == file.size && modified == file.modified;
}

std::optional<std::int64_t> modified_nanos(const std::optional<FileTime>& modified) {
  if (!modified) return std::nullopt;
  const auto since = modified->time_since_epoch();
  // A row saved without a time does not equal the file's real early time when a later run loads
  // it, so such a file is read again then; within this run the cache holds the exact time.
  if (since < FileTime::duration::zero()) return std::nullopt;
  // A clock finer or wider than nanoseconds could hold a time past the column's range.
  using Wide = std::chrono::duration<long double, std::nano>;
  if (std::chrono::duration_cast<Wide>(since).count() > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

std::string fact_key(const fs::path& root, std::string_view rel) {
  std::string key;
  const std::string& base = root.native();
  // Splitting drops empty parts, so the leading slash of an absolute root is put in by hand to
  // keep "/media" and "media" apart. For root "/media//c/" and rel "./a/b.jpg" the parts kept are
  // media, c, a and b.jpg, giving "/media/c/a/b.jpg". A ".." part is kept as it stands and not
  // resolved.
  if (base.starts_with('/')) key.push_back('/');
  auto add = [&key](std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view part = text.substr(start, end - start);
      if (!part.empty() && part != ".") {
        if (!key.empty() && key.back() != '/') key += '/';
        key += part;
      }
      start = end + 1;
    }
  };
  add(base);
  add(rel);
  return key;
}

// has_database_ is declared before db_, so it is set before the connection is moved away. Being
// const, it can be read without a lock.
SourceFacts::SourceFacts(std::optional<db::Connection> connection)
    : has_database_(connection.has_value()), db_(std::move(connection)) {}

std::optional<CaptureFact> SourceFacts::capture_fact(const std::string& key) const {
  std::lock_guard lock(captures_mutex_);
  auto it = captures_.find(key);
  if (it == captures_.end()) return std::nullopt;
  // Hands out a copy made under the lock, since another worker may replace the entry as soon as
  // the lock is released.
  return it->second;
}

std::optional<FaceFact> SourceFacts::face_fact(const std::string& key) const {
  std::lock_guard lock(faces_mutex_);
  auto it = faces_.find(key);
  if (it == faces_.end()) return std::nullopt;
  return it->second;
}

void SourceFacts::remember_capture(const std::string& key, CaptureFact fact) {
  std::lock_guard lock(captures_mutex_);
  captures_.insert_or_assign(key, std::move(fact));
}

void SourceFacts::remember_faces(const std::string& key, FaceFact fact) {
  std::lock_guard lock(faces_mutex_);
  faces_.insert_or_assign(key, std::move(fact));
}

std::size_t SourceFacts::queue_capture(CaptureRow row) {
  if (!has_database_) return 0;
  std::lock_guard lock(pending_mutex_);
  pending_captures_.push_back(std::move(row));
  // The count is taken under the same lock as the push, so with several workers queueing, one of
  // them is sure to see the batch size reached.
  return pending_captures_.size();
}

std::size_t SourceFacts::queue_faces(FaceRow row) {
  if (!has_database_) return 0;
  std::lock_guard lock(pending_mutex_);
  pending_faces_.push_back(std::move(row));
  return pending_faces_.size();
}

void SourceFacts::load(const fs::path& root) {
  if (!has_database_) return;
  {
    std::lock_guard lock(roots_mutex_);
    // Loaded from here on even if the reads below fail: a broken table is not read again and
    // again by every stage of the run.
    if (!loaded_roots_.insert(fact_key(root)).second) return;
  }

  // Rows are gathered here first and merged after the database lock is released, which keeps the
  // two kinds of lock from being held together.
  std::vector<std::pair<std::string, CaptureFact>> captures;
  std::vector<std::pair<std::string, FaceFact>> faces;
  {
    std::lock_guard lock(db_mutex_);
    auto read_captures = db_->each_row(
        "SELECT rel, size, modified, at, source, camera FROM captures WHERE root = ?1",
        [&](const db::Statement& row) -> Result<void> {
          db::RowReader r(row);
          auto rel = r.next<std::string>();
          auto size = r.next<std::int64_t>();
          auto modified = r.next<std::optional<std::int64_t>>();
          auto at = r.next<std::int64_t>();
          auto source = r.next<std::string>();
          auto camera = r.next<std::optional<std::string>>();
          if (auto ok = r.status(); !ok) return ok;
          const auto origin = capture_source_from_text(source);
          const auto bytes = size_from_column(size);
          // A row with an unknown origin text or a negative size is skipped without ending the
          // read; a row whose columns can't be read ends it with an error.
          if (!origin || !bytes) return {};
          captures.emplace_back(fact_key(root, rel),
                                CaptureFact{*bytes, time_from_nanos(modified), CaptureInfo{at, *origin, std::move(camera)}});
          return {};
        },
        root.native());
    if (!read_captures) {
      log_failure("source facts: couldn't read saved dates (", read_captures.error());
      // A read that fails midway contributes nothing, not even the rows it had already delivered.
      // The face counts are still tried on their own.
      captures.clear();
    }

    auto read_faces = db_->each_row(
        "SELECT rel, size, modified, faces FROM faces WHERE root = ?1",
        [&](const db::Statement& row) -> Result<void> {
          db::RowReader r(row);
          auto rel = r.next<std::string>();
          auto size = r.next<std::int64_t>();
          auto modified = r.next<std::optional<std::int64_t>>();
          auto count = r.next<std::optional<std::uint32_t>>();
          if (auto ok = r.status(); !ok) return ok;
          const auto bytes = size_from_column(size);
          // An unknown count is no fact: the photo is counted again.
          if (!count || !bytes) return {};
          faces.emplace_back(fact_key(root, rel), FaceFact{*bytes, time_from_nanos(modified), *count});
          return {};
        },
        root.native());
    if (!read_faces) {
      log_failure("source facts: couldn't read saved face counts (", read_faces.error());
      faces.clear();
    }
  }

  {
    std::lock_guard lock(captures_mutex_);
    // try_emplace leaves an existing entry alone, so a fact a worker learned while the rows were
    // being read is not overwritten by the older saved one.
    for (auto& [key, fact] : captures) captures_.try_emplace(std::move(key), std::move(fact));
  }
  {
    std::lock_guard lock(faces_mutex_);
    for (auto& [key, fact] : faces) faces_.try_emplace(std::move(key), std::move(fact));
  }
}

void SourceFacts::save() {
  if (!has_database_) return;
  std::vector<CaptureRow> captures;
  std::vector<FaceRow> faces;
  {
    // Swapping the queues out keeps this lock short, and workers can go on queueing while the rows
    // are written. If two workers reach the batch size together, the second finds only what was
    // queued since, or nothing, and returns.
    std::lock_guard lock(pending_mutex_);
    captures.swap(pending_captures_);
    faces.swap(pending_faces_);
  }
  if (captures.empty() && faces.empty()) return;

  std::lock_guard lock(db_mutex_);
  db::Connection& conn = *db_;
  auto write = [&]() -> Result<void> {
    if (auto r = conn.exec("BEGIN DEFERRED"); !r) return r;
    // Prepared on the first save and kept for later ones.
    if (!insert_capture_) {
      auto stmt = conn.prepare(kInsertCapture);
      if (!stmt) return fail(stmt.error());
      insert_capture_ = std::move(*stmt);
    }
    for (const CaptureRow& row : captures) {
      if (auto r = write_row(*insert_capture_, row); !r) return r;
    }
    if (!insert_faces_) {
      auto stmt = conn.prepare(kInsertFaces);
      if (!stmt) return fail(stmt.error());
      insert_faces_ = std::move(*stmt);
    }
    for (const FaceRow& row : faces) {
      if (auto r = write_row(*insert_faces_, row); !r) return r;
    }
    // Every replace takes a new, higher row id, so this keeps each table's most recent rows.
    for (std::string_view table : {"captures", "faces"}) {
      // With a highest rowid of 300500 and the limit of 300000, rows up to 500 go. Replaced rows
      // leave gaps in the ids, so fewer rows than the limit may remain. An empty table has a null
      // maximum, which matches no row. The table name is formatted in because SQL can't bind an
      // identifier; it comes only from the fixed list above.
      auto trim = conn.run(fmt::format("DELETE FROM {0} WHERE rowid <= (SELECT MAX(rowid) FROM {0}) - ?1", table),
                           kSourceFactRowLimit);
      if (!trim) return trim;
    }
    return conn.exec("COMMIT");
  };
  auto written = write();
  // A statement left mid-step would hold the read transaction open past the commit.
  if (insert_capture_) (void)insert_capture_->reset();
  if (insert_faces_) (void)insert_faces_->reset();
  if (!written) {
    // BEGIN itself may have failed, or SQLite may already have rolled back by itself after a
    // serious error; a ROLLBACK would then be an error of its own.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    log_failure("source facts: couldn't save (", written.error());
  }
}

std::shared_ptr<SourceFacts> open_source_facts_db(const fs::path& path) {
  // Gathers each step's error in one place, so that any failure leads to the same memory-only
  // store.
  auto open = [&]() -> Result<db::Connection> {
    std::error_code ec;
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail(AppError::io(fmt::format("Couldn't create the folder {}: {}", path.parent_path().string(), ec.message())));
    }
    auto conn = db::open_configured(path, false);
    if (!conn) return conn;
    if (auto r = conn->exec(kCreateTables); !r) return fail(r.error());
    return conn;
  };
  auto conn = open();
  if (!conn) {
    log_failure("source facts: not saved between runs (", conn.error());
    return std::make_shared<SourceFacts>();
  }
  return std::make_shared<SourceFacts>(std::move(*conn));
}

void read_dates_worker(FactsWork& work) {
  while (const auto claimed = claim(work)) {
    const std::size_t i = *claimed;
    const SourceFile& file = work.files[i];
    const std::string key = fact_key(work.root, file.rel);

    std::optional<CaptureInfo> capture;
    // The cache may hold a fact from before the file changed, so finding the key is not enough.
    if (auto fact = work.facts.capture_fact(key); fact && fact_is_current(fact->size, fact->modified, file)) {
      capture = std::move(fact->capture);
    } else {
      CaptureReading reading = read_capture_info_checked(work.root / file.rel, file_kind_for_path(file.rel));
      if (reading.definitive) {
        work.facts.remember_capture(key, CaptureFact{file.size, file.modified, reading.info});
        const std::size_t pending = work.facts.queue_capture(
            CaptureRow{work.root.native(), file.rel, file.size, modified_nanos(file.modified), reading.info});
        // The save runs on this worker's thread, with no lock held on entry.
        if (pending >= kSourceFactBatch) work.facts.save();
      }
      // Moved only now, because the cache and the queued row above take their copies first. A
      // reading that is not definitive still answers this stage.
      capture = std::move(reading.info);
    }
    // The slots are written by index, so dates must have total entries before the workers start.
    work.dates[i] = std::move(capture);
    finish_item(work, "dates");
  }
}

void count_faces_worker(FactsWork& work) {
  while (const auto claimed = claim(work)) {
    const std::size_t i = *claimed;
    const std::size_t index = work.people[i].file;
    const SourceFile& file = work.files[index];
    const std::string key = fact_key(work.root, file.rel);

    std::optional<std::uint32_t> faces;
    if (auto fact = work.facts.face_fact(key); fact && fact_is_current(fact->size, fact->modified, file)) {
      faces = fact->faces;
    } else {
      // Falls back to the path when kinds has no entry for this file.
      const std::optional<FileKind> kind = index < work.kinds.size() ? work.kinds[index] : file_kind_for_path(file.rel);
      if (work.counter && kind) faces = work.counter(work.root / file.rel, *kind);
      // Tests whether a count is known, not whether it is above zero: a photo with 0 faces is
      // remembered too.
      if (faces) {
        work.facts.remember_faces(key, FaceFact{file.size, file.modified, *faces});
        const std::size_t pending =
            work.facts.queue_faces(FaceRow{work.root.native(), file.rel, file.size, modified_nanos(file.modified), *faces});
        if (pending >= kSourceFactBatch) work.facts.save();
      }
    }
    // Fills the outer optional even when the count is unknown, which tells a photo that was tried
    // from one that was never reached.
    work.faces[i] = faces;
    finish_item(work, "people");
  }
}

}  // namespace tarnwick
