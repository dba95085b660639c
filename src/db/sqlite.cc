#include "db/sqlite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <limits>
#include <utility>

namespace tarnwick::db {

std::string id_array(std::span<const std::int64_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) fmt::format_to(std::back_inserter(out), "{}{}", i > 0 ? "," : "", ids[i]);
  out += ']';
  return out;
}

namespace {

AppError sqlite_error(sqlite3* db, int rc) {
  // SQLite's own words ("database or disk is full") leave the photographer looking at the
  // destination drives, which may have all the room they need; the disk that is full is the one
  // holding this file.
  if ((rc & 0xff) == SQLITE_FULL && db != nullptr) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file != nullptr && *file != '\0') {
      return AppError::db(fmt::format("{}{}{}", kDiskFullStart, std::filesystem::path(file).parent_path().string(),
                                      kDiskFullThenResume));
    }
  }
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return AppError::db(msg != nullptr ? msg : sqlite3_errstr(rc));
}

// SQLite's error, or the one the connection's damage handler gives for it.
AppError error_of(sqlite3* db, int rc, const DamageHandler* damage) {
  AppError error = sqlite_error(db, rc);
  if (damage != nullptr && *damage && is_damage_code(rc)) return (*damage)(error);
  return error;
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

std::string disk_full_then(std::string sentence, std::string_view then) {
  if (!sentence.starts_with(kDiskFullStart) || !sentence.ends_with(kDiskFullThenResume)) return sentence;
  sentence.resize(sentence.size() - kDiskFullThenResume.size());
  sentence += fmt::format(") is full; free some space there, {}.", then);
  return sentence;
}

AppError disk_full_before_start(AppError error) {
  if (!is_disk_full(error)) return error;
  return AppError::db(disk_full_then(error.text(), "then start the job again"));
}

bool is_damage_code(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

namespace {

// Takes group and other permissions off a file, when it lets them in.
void close_to_others(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0 && (info.st_mode & 077) != 0) (void)::chmod(file.c_str(), info.st_mode & 0700);
}

// A store's file is its owner's alone. SQLite makes a new file, and later its journal and
// shared-memory files, with its own default mode less the umask, the latter two taking the
// mode of the database file: so a missing file is made here first, empty (which SQLite takes for
// a new database), with mode 0600, and a file an earlier version made open to others is closed,
// with the journals it left. Where this fails SQLite's open says why.
//
// An existing store file is never opened here: closing any descriptor of a file drops every
// POSIX lock this process holds on it, those of SQLite's open connections too, and another
// process (the sqlite3 tool, a second start) would then take itself for the file's last user and
// checkpoint and delete the write-ahead log under them. Only a file made here, which no
// connection can have open yet, is closed again.
void keep_store_file_private(const std::filesystem::path& file) {
  const std::string& name = file.native();
  if (name.empty() || name == ":memory:" || name.starts_with("file:")) return;
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) close_to_others(name + suffix);
}

}  // namespace

Result<Connection> Connection::open_with(const std::filesystem::path& file, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    AppError e = sqlite_error(db, rc);
    sqlite3_close(db);
    return fail(e);
  }
  Connection conn(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return conn;
}

Result<Connection> Connection::open(const std::filesystem::path& file) {
  keep_store_file_private(file);
  return open_with(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Connection> Connection::open_reading(const std::filesystem::path& file) {
  return open_with(file, SQLITE_OPEN_READONLY);
}

bool Connection::reading() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }

void Connection::keep_wal_on_close() {
  if (db_ != nullptr) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void Connection::on_damage(DamageHandler met) { damage_ = std::make_shared<const DamageHandler>(std::move(met)); }

AppError Connection::failure(int rc) const { return error_of(db_, rc, damage_.get()); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), damage_(std::move(other.damage_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    damage_ = std::move(other.damage_);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(failure(rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return fail(failure(rc));
  Statement prepared(db_, stmt, damage_);
  // A second statement in the text would be dropped without a word; only exec runs several.
  for (const char* end = sql.data() + sql.size(); tail != nullptr && tail < end; ++tail) {
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
      return fail(AppError::db("More than one statement was given where one was expected."));
    }
  }
  return prepared;
}

Result<void> Connection::pragma(std::string_view name, std::string_view value) {
  auto stmt = prepare(fmt::format("PRAGMA {} = {}", name, value));
  if (!stmt) return fail(stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
AppError Connection::last_error() const { return failure(sqlite3_extended_errcode(db_)); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      damage_(std::move(other.damage_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    damage_ = std::move(other.damage_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void> Statement::check(int rc) const {
  if (rc != SQLITE_OK) return fail(failure(rc));
  return {};
}

AppError Statement::failure(int rc) const { return error_of(db_, rc, damage_.get()); }

Result<void> Statement::bind_one(int i, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
Result<void> Statement::bind_one(int i, double v) { return check(sqlite3_bind_double(stmt_, i, v)); }
Result<void> Statement::bind_one(int i, std::string_view v) {
  return check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind_one(int i, std::span<const std::uint8_t> v) {
  // A zero-length blob is still a blob, not NULL; SQLite needs a non-null pointer for that.
  static const std::uint8_t empty = 0;
  return check(sqlite3_bind_blob64(stmt_, i, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT));
}
Result<void> Statement::bind_one(int i, std::nullptr_t) { return check(sqlite3_bind_null(stmt_, i)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(failure(rc));
}

Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

Result<void> Statement::reset() {
  sqlite3_clear_bindings(stmt_);
  return check(sqlite3_reset(stmt_));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

AppError Statement::type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return AppError::db(fmt::format("Invalid column type {} at index: {}, name: {}",
                                  storage_class_name(sqlite3_column_type(stmt_, column)), column,
                                  name != nullptr ? name : ""));
}

template <>
Result<std::int64_t> Statement::get<std::int64_t>(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return fail(type_error(column));
  return sqlite3_column_int64(stmt_, column);
}

template <>
Result<bool> Statement::get<bool>(int column) const {
  auto v = get<std::int64_t>(column);
  if (!v) return fail(v.error());
  return *v != 0;
}

namespace {
template <class T>
Result<T> narrow(const Result<std::int64_t>& v, int column) {
  if (!v) return fail(v.error());
  if (*v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<T>::max()) {
    return fail(AppError::db(fmt::format("Integer {} is out of range at index {}", *v, column)));
  }
  return static_cast<T>(*v);
}
}  // namespace

template <>
Result<std::uint32_t> Statement::get<std::uint32_t>(int column) const {
  return narrow<std::uint32_t>(get<std::int64_t>(column), column);
}

template <>
Result<std::uint8_t> Statement::get<std::uint8_t>(int column) const {
  return narrow<std::uint8_t>(get<std::int64_t>(column), column);
}

template <>
Result<double> Statement::get<double>(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(type_error(column));
  return sqlite3_column_double(stmt_, column);
}

template <>
Result<std::string> Statement::get<std::string>(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(type_error(column));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

template <>
Result<std::vector<std::uint8_t>> Statement::get<std::vector<std::uint8_t>>(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return fail(type_error(column));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return std::vector<std::uint8_t>(data, data + n);
}

}  // namespace tarnwick::db
