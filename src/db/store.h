// The job store: the one connection to ingest.db behind one mutex, and the only way to it.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/sqlite.h"
#include "util/error.h"

namespace tarnwick::db {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

class Store : public std::enable_shared_from_this<Store> {
 public:
  explicit Store(Connection conn) : conn_(std::move(conn)) {}

  // Runs one query operation on the locked connection and gives its value. The operation
  // returns Result<T> (or a plain T). The lock is held only for the operation: never call
  // with_conn from inside another, never wait on the network or a slow disk inside it.
  // An exception escaping the operation rolls back any transaction it left open and comes
  // back as a store error, so the connection is never left half-written for the next caller.
  // Safe from any thread.
  template <class F>
  auto with_conn(F&& op) {
    using R = std::invoke_result_t<F, Connection&>;
    using Out = std::conditional_t<IsResult<R>::value, R, Result<R>>;
    std::lock_guard lock(mutex_);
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

  // Runs the operation inside BEGIN IMMEDIATE ... COMMIT on the locked connection; a failed
  // operation or commit rolls everything back, so a multi-statement write is all or nothing.
  template <class F>
  auto transaction(F&& op) {
    return within("BEGIN IMMEDIATE", std::forward<F>(op));
  }

  // Runs a read of several statements inside one read transaction on the locked connection, so
  // every statement sees ingest.db at the same moment whatever another connection writes
  // meanwhile, and no writer of this store comes between them. The operation writes nothing to
  // ingest.db (the running totals it may count are temporary tables of this connection).
  template <class F>
  auto read(F&& op) {
    return within("BEGIN DEFERRED", std::forward<F>(op));
  }

  // A few hundred kilobytes kept on the disk of ingest.db for the moment it fills: a run cut
  // short by a full disk still needs room to store that it stopped, and why. keep_reserve
  // names the file (empty: the one named before) and makes it where it is missing (best
  // effort: no room, no reserve); release_reserve deletes it and says whether there was one to
  // give back. Safe from any thread.
  void keep_reserve(std::filesystem::path file = {});
  bool release_reserve();

 private:
  template <class F>
  auto within(std::string_view begin, F&& op) {
    return with_conn([&](Connection& c) -> std::invoke_result_t<F, Connection&> {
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
    });
  }

  std::mutex mutex_;
  Connection conn_;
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

// How many rows this store's connection has written (inserted, changed or removed, counting the
// writes of its triggers) since it opened: a number that only grows, and stays the same while
// nothing is written, so a reader can tell cheaply that what it read before is still what is
// stored. Every writer of ingest.db in this process goes through the one connection, and a second
// process never runs on the same data folder.
Result<std::int64_t> store_writes(Store& store);

// Opens any of the application's SQLite files with the shared connection settings and then
// journal_mode WAL, foreign keys (when asked) and synchronous NORMAL.
Result<Connection> open_configured(const std::filesystem::path& file, bool foreign_keys);

}  // namespace tarnwick::db
