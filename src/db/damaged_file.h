// A SQLite file of the application that SQLite itself reports as damaged (corrupt, or not a
// database at all), and setting such a file aside so that a fresh one can take its place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::db {

// How far file_is_damaged looks: every page (PRAGMA quick_check), or every page and whether each
// index holds exactly its table's rows (PRAGMA integrity_check), which a damaged index that still
// reads as a sound b-tree needs.
enum class DamageCheck { Pages, PagesAndIndexes };

// Whether SQLite reports `file` as damaged: the check on a connection of its own answers
// SQLITE_CORRUPT or SQLITE_NOTADB, or finds something in error. A file that is missing, busy or
// locked by another process, unreadable (permissions) or on a full disk is not damaged: only
// corruption counts. Meant for the moment a statement on the file has failed; the check reads
// every page, which a healthy start-up never pays for. The file and its -wal are left as they are.
bool file_is_damaged(const std::filesystem::path& file, DamageCheck check = DamageCheck::Pages);

// Whether `file` is there with no byte in it. SQLite takes such a file for a new database (and
// deletes a -wal beside it as a leftover), but the application never leaves one: its first
// statement on a new file writes the header. So the file lost what it held, and must not be
// opened by SQLite before it is set aside.
bool file_is_empty(const std::filesystem::path& file);

// The marker "{file}-damaged" beside `file`, which says that a statement met `file` damaged while
// the application ran: the next start checks the file and sets it aside (mark_damaged).
std::filesystem::path damage_marker(const std::filesystem::path& file);

// Writes the marker of `file` with `what` in it (SQLite's words for the damage), under a
// temporary name first, so that a marker is whole or absent. Fails with a sentence naming it.
Result<void> mark_damaged(const std::filesystem::path& file, std::string_view what);

// The text of the marker of `file`, or nothing when there is no marker (or it cannot be read:
// then it is taken as absent, and the file is only set aside when start-up meets the damage).
std::optional<std::string> damage_marked(const std::filesystem::path& file);

// Deletes the marker of `file`, if any.
void clear_damage_marker(const std::filesystem::path& file);

// Renames `file` to "{stem}-damaged-{stamp}{extension}" in its folder, its "-wal" and "-shm"
// files after it under the same new name, so that SQLite still finds them beside it. The stamp
// is the time of `when` (RFC 3339 text) with ':' replaced by '-'; a name already taken gets
// "-2", "-3", ... Gives the new path of the file itself, or an error naming the file.
Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& file, std::string_view when);

// Undoes set_aside_damaged: `kept` becomes `file` again, with its "-wal" and "-shm". Any file,
// log or shared memory of that name must be gone first.
Result<void> put_back_damaged(const std::filesystem::path& kept, const std::filesystem::path& file);

}  // namespace tarnwick::db
