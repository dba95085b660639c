/*
 * Keeps settings as text rows, where no value means no row. Ordinary reads and writes go through
 * the store, and the switches built on them turn a failed read into their default. For a damaged
 * database, readable_settings gathers what it can over a separate connection, and carry_settings
 * writes such rows into a store.
 */
#include "db/settings.h"

#include <system_error>

#include "db/damaged_file.h"

namespace tarnwick::db {
namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

Result<std::optional<std::string>> get_setting(Store& store, std::string_view key) {
  return store.with_conn(
      [&](Connection& c) { return c.first<std::string>("SELECT value FROM settings WHERE key = ?1", key); });
}

Result<void> set_setting(Store& store, std::string_view key, std::optional<std::string_view> value) {
  return store.with_conn([&](Connection& c) -> Result<void> {
    if (!value) return c.run("DELETE FROM settings WHERE key = ?1", key);
    return c.run(kUpsert, key, *value);
  });
}

bool read_on_only_switch(Store& store, std::string_view key) {
  auto v = get_setting(store, key);
  return v && *v && **v == "on";
}

bool read_off_only_switch(Store& store, std::string_view key) {
  auto v = get_setting(store, key);
  // Negated as a whole, so a failed read, a missing row and any other text, even "OFF", leave the
  // switch on.
  return !(v && *v && **v == "off");
}

Result<void> write_switch(Store& store, std::string_view key, bool on) {
  return set_setting(store, key, on ? "on" : "off");
}

ReadableSettings readable_settings(const std::filesystem::path& file) {
  ReadableSettings out;
  std::error_code ec;
  // Must come before the open, which would create a missing file; with ec, a failed look-up gives
  // false instead of throwing.
  if (!std::filesystem::is_regular_file(file, ec) || file_is_empty(file)) return out;
  auto conn = Connection::open(file);
  if (!conn) return out;
  // The file is kept as it was found: nothing is checkpointed into it, nothing written.
  conn->keep_wal_on_close();
  if (!conn->exec("PRAGMA query_only = 1")) return out;
  bool every_row = true;
  auto read = conn->each_row("SELECT key, value FROM settings", [&](const Statement& row) -> Result<void> {
    auto key = row.get<std::string>(0);
    auto value = row.get<std::string>(1);
    if (key && value) {
      out.rows.emplace_back(std::move(*key), std::move(*value));
    } else {
      // Only the flag is cleared: an error returned from here would end each_row and lose the rows
      // that follow.
      every_row = false;
    }
    return {};
  });
  out.complete = read && every_row;
  return out;
}

Result<void> carry_settings(Store& store, const std::vector<std::pair<std::string, std::string>>& rows) {
  return store.transaction([&](Connection& c) -> Result<void> {
    for (const auto& [key, value] : rows) {
      if (auto r = c.run(kUpsert, key, value); !r) return r;
    }
    return {};
  });
}

}  // namespace tarnwick::db
