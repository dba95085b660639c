/*
 * Finds out whether a SQLite file is corrupt, leaves a note about it beside the file, and moves
 * such a file out of the way or back again. Damage met while running is noted with mark_damaged,
 * read back through damage_marked and dropped with clear_damage_marker. The moves treat the
 * database, its "-wal" and its "-shm" as one set, because the log may hold commits that the main
 * file lacks. No state is kept in memory: what one call leaves for the next is in the names and
 * contents on disk.
 */
#include "db/damaged_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "db/sqlite.h"

namespace tarnwick::db {
namespace fs = std::filesystem;

bool file_is_damaged(const fs::path& file, DamageCheck check) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  sqlite3* db = nullptr;
  // Read-write without creating: a WAL file's shared memory wants to be written even by a reader.
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  bool damaged = false;
  if (rc == SQLITE_OK) {
    // The check leaves the file and its -wal as they are.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_extended_result_codes(db, 1);
    // Another connection's lock is waited out for up to 5 seconds. After that the step ends in a
    // busy code, which is not a finding of damage.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    // The argument 1 ends the check at its first finding, so a single row decides: the text "ok"
    // for a sound file, otherwise the description of one problem.
    const char* sql = check == DamageCheck::Pages ? "PRAGMA quick_check(1)" : "PRAGMA integrity_check(1)";
    rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        damaged = text == nullptr || std::strcmp(text, "ok") != 0;
      } else {
        // No row means the check itself could not run to a result, so the error code has to tell
        // corruption from a lock or a read error.
        damaged = is_damage_code(rc) || is_damage_code(sqlite3_extended_errcode(db));
      }
    } else {
      damaged = is_damage_code(rc);
    }
    sqlite3_finalize(stmt);
  } else {
    damaged = is_damage_code(rc);
  }
  // SQLite usually hands out a connection even when opening fails, so it is closed on that path
  // too; closing a null handle does nothing.
  sqlite3_close_v2(db);
  return damaged;
}

bool file_is_empty(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  const auto size = fs::file_size(file, ec);
  return !ec && size == 0;
}

fs::path damage_marker(const fs::path& file) {
  fs::path marker = file;
  marker += "-damaged";
  return marker;
}

Result<void> mark_damaged(const fs::path& file, std::string_view what) {
  const fs::path marker = damage_marker(file);
  fs::path temp = marker;
  temp += ".tmp";
  const std::string text = fmt::format("{}\n", what);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  if (written) {
    // The text must reach the disk before the rename gives it the marker's name; otherwise a power
    // cut could leave the marker there with no text. A short write counts as a failure.
    written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
  }
  std::error_code ec;
  if (written) fs::rename(temp, marker, ec);
  if (!written || ec) {
    const std::string why = ec ? ec.message() : std::strerror(errno);
    fs::remove(temp, ec);
    return fail(AppError::io(fmt::format("Couldn't write {}: {}", marker.string(), why)));
  }
  return {};
}

// A marker with nothing in it gives an empty string, which still says "marked"; callers must test
// the optional and not the text.
std::optional<std::string> damage_marked(const fs::path& file) {
  std::ifstream in(damage_marker(file), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void clear_damage_marker(const fs::path& file) {
  std::error_code ec;
  fs::remove(damage_marker(file), ec);
}

Result<fs::path> set_aside_damaged(const fs::path& file, std::string_view when) {
  std::string stamp(when);
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  const fs::path folder = file.parent_path();
  const std::string stem = file.stem().string();
  const std::string extension = file.extension().string();
  std::error_code ec;
  fs::path kept;
  // A name is free when neither it nor its "-wal" or "-shm" form exists, so an earlier set is not
  // mixed with this one. For "jobs.db" and a stamp ending in 10:20:30 the name ends in
  // "10-20-30.db", then "10-20-30-2.db" if that is taken.
  for (int n = 1;; ++n) {
    const std::string suffix = n == 1 ? "" : fmt::format("-{}", n);
    kept = folder / fmt::format("{}-damaged-{}{}{}", stem, stamp, suffix, extension);
    bool taken = false;
    for (std::string_view tail : {"", "-wal", "-shm"}) {
      fs::path candidate = kept;
      candidate += std::string(tail);
      // The link itself is looked at, not its target, so a dangling symbolic link also counts as
      // taken.
      if (fs::exists(fs::symlink_status(candidate, ec))) taken = true;
    }
    if (!taken) break;
  }
  // The log first gets its new name as a second link, then the file moves, then the old names
  // go: at no moment is the log left under a name beside no file of its own, where the next
  // open of a new file in its place would delete it as a leftover, and the newest commits with
  // it.
  std::vector<std::pair<fs::path, fs::path>> tails;
  for (std::string_view tail : {"-wal", "-shm"}) {
    fs::path from = file;
    from += std::string(tail);
    fs::path to = kept;
    to += std::string(tail);
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::create_hard_link(from, to, ec);
    if (ec) {
      // The message is copied first because the removals below reuse ec.
      const std::string why = ec.message();
      for (const auto& [made_from, made] : tails) fs::remove(made, ec);
      return fail(AppError::io(fmt::format("Couldn't keep {} beside the damaged file as {}: {}", from.string(),
                                           to.string(), why)));
    }
    tails.emplace_back(std::move(from), std::move(to));
  }
  // Until this rename succeeds the original names are untouched, so undoing a failure means
  // removing the new links alone.
  fs::rename(file, kept, ec);
  if (ec) {
    const std::string why = ec.message();
    for (const auto& [from, made] : tails) fs::remove(made, ec);
    return fail(AppError::io(
        fmt::format("Couldn't move the damaged file {} aside to {}: {}", file.string(), kept.string(), why)));
  }
  for (const auto& [from, made] : tails) fs::remove(from, ec);
  return kept;
}

Result<void> put_back_damaged(const fs::path& kept, const fs::path& file) {
  std::error_code ec;
  // The file first, then its log: a log never comes back beside a file it does not belong to.
  fs::rename(kept, file, ec);
  if (ec) return fail(AppError::io(fmt::format("Couldn't put {} back as {}: {}", kept.string(), file.string(), ec.message())));
  for (std::string_view tail : {"-wal", "-shm"}) {
    fs::path from = kept;
    from += std::string(tail);
    fs::path to = file;
    to += std::string(tail);
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::rename(from, to, ec);
    if (ec) return fail(AppError::io(fmt::format("Couldn't put {} back as {}: {}", from.string(), to.string(), ec.message())));
  }
  return {};
}

}  // namespace tarnwick::db
