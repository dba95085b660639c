// A thin RAII layer over SQLite: one connection, prepared statements with positional
// parameters, and typed column reads that refuse a value of the wrong type instead of
// converting it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnwick::db {

class Statement;

// Whether a result code of SQLite (primary or extended) says that the file itself is damaged:
// SQLITE_CORRUPT, or SQLITE_NOTADB (the bytes are no database at all).
bool is_damage_code(int rc);

// Given SQLite's own error for a statement that found the file damaged, the error its caller
// gets instead (Connection::on_damage).
using DamageHandler = std::function<AppError(const AppError& sqlite_error)>;

// The ids as one JSON array text, bound as a single value where a statement reads
// `IN (SELECT value FROM json_each(?))`: a list of any length in one prepared statement.
std::string id_array(std::span<const std::int64_t> ids);

// The store's error for a read of one row that finds none.
inline AppError no_rows_error() { return AppError::db("Query returned no rows"); }

// How the store's errors for a full disk begin; is_disk_full tells them from every other.
inline constexpr std::string_view kDiskFullStart = "The disk that holds Tarnwick's own data (";
// How they end: a job that ran and stopped for the disk goes on from where it stopped.
inline constexpr std::string_view kDiskFullThenResume = ") is full; free some space there, then resume.";
inline bool is_disk_full(const AppError& error) {
  return error.kind() == ErrorKind::Db && error.text().starts_with(kDiskFullStart);
}
// The same error for a job that the full disk kept from being made or started, so that no job
// is left to resume: it says to start the job again. Any other error comes back as it was.
AppError disk_full_before_start(AppError error);
// A full-disk sentence that says to resume, ending instead with what `then` says to do ("then
// try again" for a command that is asked again by doing it again); any other sentence comes back
// as it was.
std::string disk_full_then(std::string sentence, std::string_view then);

class Connection {
 public:
  // Opens (creating when missing) for reading and writing with URI names accepted, SQLite's own
  // mutex off (callers serialise), extended result codes on and a 5000 ms busy time-out.
  static Result<Connection> open(const std::filesystem::path& file);
  // Opens an existing file for reading only (every write fails, whatever the statement), with the
  // same settings otherwise. In WAL it reads beside a writing connection, as of that one's last
  // commit.
  static Result<Connection> open_reading(const std::filesystem::path& file);
  // Whether this connection was opened with open_reading.
  bool reading() const;

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements with no parameters and no rows to read.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Sets a pragma and reads back nothing (journal_mode answers a row, which is dropped).
  Result<void> pragma(std::string_view name, std::string_view value);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // SQLite's message for the last failure on this connection, as a store error.
  AppError last_error() const;

  sqlite3* raw() const { return db_; }

  // Closing no longer checkpoints the write-ahead log into the file nor deletes it: for a file
  // that failed to open, whose -wal must be kept as it is beside it.
  void keep_wal_on_close();

  // From now on a statement of this connection (prepared, bound, stepped or run through exec)
  // that fails with a damage code (is_damage_code) hands SQLite's error to `met` and fails with
  // the error `met` gives. `met` runs on the failing statement's thread, inside whatever
  // serialises this connection: it must be short and must not use the connection. Statements
  // prepared before this call keep the handler they were prepared with.
  void on_damage(DamageHandler met);

  // Prepares, binds and runs a statement that gives no rows.
  template <class... Args>
  Result<void> run(std::string_view sql, const Args&... args);
  // Prepares, binds and runs a query, calling on_row(const Statement&) -> Result<void> for
  // each row; the first failure (of SQLite or of on_row) ends it.
  template <class OnRow, class... Args>
  Result<void> each_row(std::string_view sql, OnRow&& on_row, const Args&... args);
  // Like each_row for the first row only; no row at all is the no-row error.
  template <class OnRow, class... Args>
  Result<void> one_row(std::string_view sql, OnRow&& on_row, const Args&... args);
  // The first column of the first row, read as T; no row is the no-row error.
  template <class T, class... Args>
  Result<T> scalar(std::string_view sql, const Args&... args);
  // The first column of every row, read as T.
  template <class T, class... Args>
  Result<std::vector<T>> column(std::string_view sql, const Args&... args);
  // The first column of the first row, or nothing when there is no row.
  template <class T, class... Args>
  Result<std::optional<T>> first(std::string_view sql, const Args&... args);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  // Opens with `flags` beside the shared settings of open and open_reading.
  static Result<Connection> open_with(const std::filesystem::path& file, int flags);
  AppError failure(int rc) const;
  sqlite3* db_ = nullptr;
  // Shared with the statements prepared on it, which may fail after it was handed on.
  std::shared_ptr<const DamageHandler> damage_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds values to ?1, ?2, ... in order. Accepts integers, doubles, bool, text, std::nullopt /
  // nullptr for NULL, std::optional of those, and byte spans for BLOBs.
  template <class... Args>
  Result<void> bind(const Args&... args) {
    int index = 0;
    Result<void> r;
    ((r = r ? bind_one(++index, args) : r), ...);
    return r;
  }

  // Advances to the next row: true with a row to read, false when done.
  Result<bool> step();
  // Steps until done, for statements that give no rows.
  Result<void> run();
  Result<void> reset();

  // Typed reads of the current row. A value of another storage class than the type allows is a
  // store error naming the column ("Invalid column type Text at index: 0, name: value");
  // std::optional<T> also accepts NULL. Doubles accept integers.
  template <class T>
  Result<T> get(int column) const;

  int column_count() const;
  bool is_null(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<const DamageHandler> damage)
      : db_(db), stmt_(stmt), damage_(std::move(damage)) {}

  Result<void> check(int rc) const;
  AppError failure(int rc) const;
  Result<void> bind_one(int i, std::int64_t v);
  Result<void> bind_one(int i, int v) { return bind_one(i, static_cast<std::int64_t>(v)); }
  Result<void> bind_one(int i, unsigned v) { return bind_one(i, static_cast<std::int64_t>(v)); }
  Result<void> bind_one(int i, long long v) { return bind_one(i, static_cast<std::int64_t>(v)); }
  Result<void> bind_one(int i, bool v) { return bind_one(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Result<void> bind_one(int i, double v);
  Result<void> bind_one(int i, std::string_view v);
  Result<void> bind_one(int i, const std::string& v) { return bind_one(i, std::string_view(v)); }
  Result<void> bind_one(int i, const char* v) { return bind_one(i, std::string_view(v)); }
  Result<void> bind_one(int i, std::span<const std::uint8_t> v);
  Result<void> bind_one(int i, const std::vector<std::uint8_t>& v) { return bind_one(i, std::span<const std::uint8_t>(v)); }
  Result<void> bind_one(int i, std::nullptr_t);
  Result<void> bind_one(int i, std::nullopt_t) { return bind_one(i, nullptr); }
  template <class T>
  Result<void> bind_one(int i, const std::optional<T>& v) {
    return v ? bind_one(i, *v) : bind_one(i, nullptr);
  }

  AppError type_error(int column) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const DamageHandler> damage_;
};

template <>
Result<std::int64_t> Statement::get<std::int64_t>(int column) const;
template <>
Result<double> Statement::get<double>(int column) const;
template <>
Result<std::string> Statement::get<std::string>(int column) const;
template <>
Result<std::vector<std::uint8_t>> Statement::get<std::vector<std::uint8_t>>(int column) const;
template <>
Result<bool> Statement::get<bool>(int column) const;
// Integers outside the type's range fail: "Integer 300 is out of range at index 2".
template <>
Result<std::uint32_t> Statement::get<std::uint32_t>(int column) const;
template <>
Result<std::uint8_t> Statement::get<std::uint8_t>(int column) const;

template <class T>
Result<T> Statement::get(int column) const {
  // Only std::optional<U> reaches here; the plain types are specialised in sqlite.cc.
  using U = typename T::value_type;
  if (is_null(column)) return T{};
  auto v = get<U>(column);
  if (!v) return fail(v.error());
  return T(std::move(*v));
}

// Maps one row into a record: read the columns in order with next<T>() and check once at the
// end. The first failed read is kept; later reads give default values and are ignored.
//   RowReader r(row);
//   job.id = r.next<std::string>();
//   job.card_number = r.next<std::optional<std::uint32_t>>();
//   if (auto ok = r.status(); !ok) return ok;
class RowReader {
 public:
  explicit RowReader(const Statement& row, int first_column = 0) : row_(row), column_(first_column) {}

  template <class T>
  T next() {
    return at<T>(column_++);
  }
  template <class T>
  T at(int column) {
    if (error_) return T{};
    auto v = row_.get<T>(column);
    if (!v) {
      error_ = v.error();
      return T{};
    }
    return std::move(*v);
  }
  // Skips columns that are read another way.
  void skip(int columns = 1) { column_ += columns; }
  int column() const { return column_; }

  Result<void> status() const {
    if (error_) return fail(*error_);
    return {};
  }

 private:
  const Statement& row_;
  int column_;
  std::optional<AppError> error_;
};

template <class... Args>
Result<void> Connection::run(std::string_view sql, const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(args...); !b) return b;
  return stmt->run();
}

template <class OnRow, class... Args>
Result<void> Connection::one_row(std::string_view sql, OnRow&& on_row, const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(args...); !b) return b;
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(no_rows_error());
  return on_row(static_cast<const Statement&>(*stmt));
}

template <class T, class... Args>
Result<T> Connection::scalar(std::string_view sql, const Args&... args) {
  std::optional<T> value;
  auto r = one_row(
      sql,
      [&](const Statement& row) -> Result<void> {
        auto v = row.get<T>(0);
        if (!v) return fail(v.error());
        value = std::move(*v);
        return {};
      },
      args...);
  if (!r) return fail(r.error());
  return std::move(*value);
}

template <class T, class... Args>
Result<std::optional<T>> Connection::first(std::string_view sql, const Args&... args) {
  std::optional<T> value;
  auto r = each_row(
      sql,
      [&](const Statement& row) -> Result<void> {
        if (value) return {};
        auto v = row.get<T>(0);
        if (!v) return fail(v.error());
        value = std::move(*v);
        return {};
      },
      args...);
  if (!r) return fail(r.error());
  return value;
}

template <class T, class... Args>
Result<std::vector<T>> Connection::column(std::string_view sql, const Args&... args) {
  std::vector<T> values;
  auto r = each_row(
      sql,
      [&](const Statement& row) -> Result<void> {
        auto v = row.get<T>(0);
        if (!v) return fail(v.error());
        values.push_back(std::move(*v));
        return {};
      },
      args...);
  if (!r) return fail(r.error());
  return values;
}

template <class OnRow, class... Args>
Result<void> Connection::each_row(std::string_view sql, OnRow&& on_row, const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(args...); !b) return b;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    if (auto r = on_row(static_cast<const Statement&>(*stmt)); !r) return r;
  }
}

}  // namespace tarnwick::db
