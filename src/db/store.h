// The job store: the one writing connection to ingest.db behind one mutex, a few reading
// connections beside it for reads that must not wait behind a long write, and the only way to
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "util/error.h"

namespace tarnwick::db {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Every write goes through the one writing connection, and so do the reads of what only it holds
// (the running totals, temporary tables of its own: db/progress_totals.h). The page's reads go
// through read(), on a reading connection of their own: in WAL a reader sees the file as the last
// commit left it, so a write that holds the writing connection for long (a sort recording every
// photo's place in one transaction, a large job's insert) is never waited for, and is seen whole
// or not at all.
class Store : public std::enable_shared_from_this<Store> {
 public:
  // `file` is where the reading connections are opened (with the damage handler `damage`, as the
  // writing one has); a store without one reads on its writing connection.
  explicit Store(Connection conn, std::filesystem::path file = {}, DamageHandler damage = {})
      : conn_(std::move(conn)), file_(std::move(file)), damage_(std::move(damage)) {
    writes_.store(sqlite3_total_changes64(conn_.raw()));
    watch_job_writes();
  }
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs one query operation on the locked writing connection and gives its value. The
  // operation returns Result<T> (or a plain T). The lock is held only for the operation: never
  // call with_conn from inside another, never wait on the network or a slow disk inside it.
  // An exception escaping the operation rolls back any transaction it left open and comes
  // back as a store error, so the connection is never left half-written for the next caller.
  // What it wrote is committed, and counted in writes(), before it returns. Safe from any thread.
  template <class F>
  auto with_conn(F&& op) {
    std::unique_lock lock(mutex_);
    return locked(std::forward<F>(op));
  }

  // Runs the operation inside BEGIN IMMEDIATE ... COMMIT on the locked connection; a failed
  // operation or commit rolls everything back, so a multi-statement write is all or nothing.
  template <class F>
  auto transaction(F&& op) {
    return within("BEGIN IMMEDIATE", std::forward<F>(op));
  }

  // Runs a read of one or several statements inside one read transaction on a reading
  // connection, so every statement sees ingest.db at one moment: as the last commit left it
  // (every write whose with_conn or transaction returned before the read began, none of a
  // transaction still open), whatever the writing connection does meanwhile. It waits for no
  // write, only, when every reading connection is busy, for one of them. The operation only
  // reads (the connections refuse writes), and reads nothing of the writing connection's own:
  // the running totals' functions count them from the rows here (db/progress_totals.h). A store
  // without a file runs it on the writing connection. Safe from any thread.
  template <class F>
  auto read(F&& op) {
    if (file_.empty()) return within("BEGIN DEFERRED", std::forward<F>(op));
    using Out = std::invoke_result_t<F, Connection&>;
    auto lease = lease_reader();
    if (!lease) return Out(fail(lease.error()));
    Connection& c = lease->connection();
    try {
      return inside(c, "BEGIN DEFERRED", op);
    } catch (const std::exception& e) {
      if (c.in_transaction()) (void)c.exec("ROLLBACK");
      return Out(fail(AppError::db(e.what())));
    }
  }

  // Runs a read of several statements inside one read transaction on the writing connection, for
  // a read of what only that connection holds, when its lock is had within `patience`; nothing
  // (and the operation not run) when it is not. A caller that must not wait behind a long write
  // reads on a reading connection instead (read). Safe from any thread.
  template <class F>
  auto read_writing(std::chrono::milliseconds patience, F&& op)
      -> std::optional<std::invoke_result_t<F, Connection&>> {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(patience)) return std::nullopt;
    return locked([&](Connection& c) { return inside(c, "BEGIN DEFERRED", op); });
  }

  // How many rows the writing connection has written (inserted, changed or removed, counting the
  // writes of its triggers) since it opened, as of the last with_conn or transaction to return:
  // a number that only grows and stays the same while nothing is written. A reader that reads it
  // before it reads the store can tell cheaply, by reading it again, whether what it read is
  // still what is stored. Takes no lock.
  std::int64_t writes() const { return writes_.load(); }

  // writes() of one job: a number that moves with every with_conn or transaction to return that
  // wrote a row of the job (in any of its tables, whether the statement, a trigger or a cascade
  // wrote it) or a row of no job (a setting), once what it wrote is committed, and with no other
  // write. What another job writes (a running job's progress, several times a second) leaves
  // it as it was. Takes a short lock of its own, never the writing connection's.
  std::int64_t job_writes(std::string_view job_id) const;

  // What a read named `key` gave when writes() was `writes`, kept so that a caller who can't
  // make that read now (the writing connection held by a long write, for a read of what only it
  // holds) has it: kept() gives it only while writes() is still `writes`, that is, while nothing
  // has been committed since, so it is what the read would give now. Safe from any thread.
  void keep(std::string key, std::int64_t writes, std::shared_ptr<const void> value) {
    std::lock_guard lock(kept_mutex_);
    kept_[std::move(key)] = {writes, std::move(value)};
  }
  std::shared_ptr<const void> kept(std::string_view key) const {
    std::lock_guard lock(kept_mutex_);
    const auto found = kept_.find(key);
    if (found == kept_.end() || found->second.first != writes()) return nullptr;
    return found->second.second;
  }

  // A few hundred kilobytes kept on the disk of ingest.db for the moment it fills: a run cut
  // short by a full disk still needs room to store that it stopped, and why. keep_reserve
  // names the file (empty: the one named before) and makes it where it is missing (best
  // effort: no room, no reserve); release_reserve deletes it and says whether there was one to
  // give back. Safe from any thread.
  void keep_reserve(std::filesystem::path file = {});
  bool release_reserve();

 private:
  // A reading connection lent for one read, given back when the lease goes.
  class Lease {
   public:
    Lease(Store& store, Connection conn) : store_(&store), conn_(std::move(conn)) {}
    Lease(Lease&& other) noexcept : store_(std::exchange(other.store_, nullptr)), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (store_ != nullptr) store_->give_back(std::move(conn_));
    }
    Connection& connection() { return conn_; }

   private:
    Store* store_;
    Connection conn_;
  };

  // The writing connection's lock is held.
  template <class F>
  auto locked(F&& op) {
    using R = std::invoke_result_t<F, Connection&>;
    using Out = std::conditional_t<IsResult<R>::value, R, Result<R>>;
    // Published once the operation's writes are committed: a reader that sees the new count and
    // then reads sees them too.
    struct Publish {
      Store& store;
      ~Publish() {
        store.writes_.store(sqlite3_total_changes64(store.conn_.raw()));
        store.publish_job_writes();
      }
    } publish{*this};
    try {
      if constexpr (std::is_void_v<R>) {
        op(conn_);
        return Out{};
      } else {
        return Out(op(conn_));
      }
    } catch (const std::exception& e) {
      if (conn_.in_transaction()) (void)conn_.exec("ROLLBACK");
      return Out(fail(AppError::db(e.what())));
    }
  }

  // `op` on `c` between `begin` and COMMIT; a failed operation or commit rolls back.
  template <class F>
  static auto inside(Connection& c, std::string_view begin, F& op) -> std::invoke_result_t<F, Connection&> {
    if (auto begun = c.exec(begin); !begun) return fail(begun.error());
    auto out = op(c);
    if (!out) {
      (void)c.exec("ROLLBACK");
      return out;
    }
    if (auto done = c.exec("COMMIT"); !done) {
      (void)c.exec("ROLLBACK");
      return fail(done.error());
    }
    return out;
  }

  template <class F>
  auto within(std::string_view begin, F&& op) {
    return with_conn([&](Connection& c) { return inside(c, begin, op); });
  }

  // An idle reading connection, or a new one while fewer than kReaders are open, or else the
  // first one given back. Fails when a new one can't be opened.
  Result<Lease> lease_reader();
  void give_back(Connection conn);

  // Reads are short; a few connections let a long one (a whole job's rows) not hold the others.
  static constexpr int kReaders = 4;

  // Has the writing connection tell, before each row it writes, which job the row is of
  // (note_row_write), for job_writes().
  void watch_job_writes();
  static void note_row_write(void* store, sqlite3* db, int op, const char* database, const char* table,
                             sqlite3_int64 old_rowid, sqlite3_int64 new_rowid);
  // The jobs whose rows the operation that returns wrote, counted once it has returned: what it
  // wrote is committed by then. The writing connection's lock is held.
  void publish_job_writes();

  std::timed_mutex mutex_;
  Connection conn_;
  std::atomic<std::int64_t> writes_{0};
  const std::filesystem::path file_;
  const DamageHandler damage_;
  std::mutex readers_mutex_;
  std::condition_variable reader_back_;
  std::vector<Connection> idle_readers_;
  int open_readers_ = 0;
  // Per table of ingest.db, the column of the job its rows are of ("job_id", or the jobs' own
  // "id"); a table not named here holds rows of no job. Set before the first write.
  std::map<std::string, int, std::less<>> job_column_;
  // What the operation under way has written, under mutex_: the jobs of its rows, and whether
  // any row was of no job (or of one the hook could not tell).
  std::vector<std::string> written_jobs_;
  bool written_no_job_ = false;
  // Published under job_writes_mutex_: each job's number for job_writes(), and the number of the
  // last write of a row of no job, which counts for every job.
  mutable std::mutex job_writes_mutex_;
  std::int64_t job_write_count_ = 0;
  std::int64_t no_job_writes_ = 0;
  std::map<std::string, std::int64_t, std::less<>> job_writes_;
  mutable std::mutex kept_mutex_;
  std::map<std::string, std::pair<std::int64_t, std::shared_ptr<const void>>, std::less<>> kept_;
  std::mutex reserve_mutex_;
  std::filesystem::path reserve_;
};

// What every statement on ingest.db that meets the file damaged fails with (open_store).
inline constexpr std::string_view kJobHistoryDamaged =
    "The job history is damaged: Tarnwick will set it aside and start a new one when it next starts.";

// Makes the folder, opens ingest.db in it, sets WAL, foreign keys and synchronous NORMAL,
// creates the tables, adds the columns that files of earlier versions lack, and makes the
// indexes. Every step is idempotent, so a run stopped half-way is finished by the next open.
// From the first statement on, one that meets the file damaged (SQLITE_CORRUPT or
// SQLITE_NOTADB), at start or at any time after, leaves the marker beside the file
// (mark_damaged, with SQLite's words, written once a run) and fails with kJobHistoryDamaged.
Result<std::shared_ptr<Store>> open_store(const std::filesystem::path& data_dir);

// Store::writes(): every writer of ingest.db in this process goes through the one writing
// connection, and a second process never runs on the same data folder. Takes no lock.
Result<std::int64_t> store_writes(Store& store);

// Opens any of the application's SQLite files with the shared connection settings and then
// journal_mode WAL, foreign keys (when asked) and synchronous NORMAL.
Result<Connection> open_configured(const std::filesystem::path& file, bool foreign_keys);

}  // namespace tarnwick::db
