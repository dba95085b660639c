// The user's choices and the signed-in account, one key-value row each in ingest.db.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/store.h"

namespace tarnwick::db {

namespace setting {
inline constexpr std::string_view kAutoUpdate = "auto_update";            // off-only switch
inline constexpr std::string_view kPeopleDetection = "people_detection";  // on-only switch
inline constexpr std::string_view kPeopleAutoScan = "people_auto_scan";   // off-only switch
inline constexpr std::string_view kCullDefault = "cull_default";          // on-only switch
inline constexpr std::string_view kAccount = "account";
inline constexpr std::string_view kServer = "server";
inline constexpr std::string_view kUpdateRefused = "update_refused";  // the last package an install refused
}  // namespace setting

// The stored value, nothing when the key has no row, or the store error.
Result<std::optional<std::string>> get_setting(Store& store, std::string_view key);

// Stores the value (creating or replacing the row in one statement), or deletes the row when
// the value is nothing. Deleting a key that has no row succeeds.
Result<void> set_setting(Store& store, std::string_view key, std::optional<std::string_view> value);

// Switches are written only as "on" and "off" and read by one of two exact, case-sensitive
// rules; a missing row or a failed read counts as absent.
// On only when the stored text is exactly "on".
bool read_on_only_switch(Store& store, std::string_view key);
// Off only when the stored text is exactly "off".
bool read_off_only_switch(Store& store, std::string_view key);
Result<void> write_switch(Store& store, std::string_view key, bool on);

// What could be read of the settings table of an ingest.db that is about to be set aside as
// damaged: its (key, value) rows, and whether that was all of them. A read that fails part-way
// keeps the rows before the failure; a row whose key or value is no text is left out. Either
// makes `complete` false, as does a file that is missing, empty or has no settings table.
struct ReadableSettings {
  std::vector<std::pair<std::string, std::string>> rows;
  bool complete = false;
};

// Reads them on a connection of its own that writes nothing: the file and its -wal are left as
// they are (an empty file is not opened at all: SQLite would delete its -wal). Never fails.
ReadableSettings readable_settings(const std::filesystem::path& file);

// Writes the rows into the store in one transaction, each one replacing a row of the same key:
// all of them or, on failure, none.
Result<void> carry_settings(Store& store, const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace tarnwick::db
