#include "db/settings.h"

namespace tarnwick::db {

Result<std::optional<std::string>> get_setting(Store& store, std::string_view key) {
  return store.with_conn(
      [&](Connection& c) { return c.first<std::string>("SELECT value FROM settings WHERE key = ?1", key); });
}

Result<void> set_setting(Store& store, std::string_view key, std::optional<std::string_view> value) {
  return store.with_conn([&](Connection& c) -> Result<void> {
    if (!value) return c.run("DELETE FROM settings WHERE key = ?1", key);
    return c.run(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, *value);
  });
}

bool read_on_only_switch(Store& store, std::string_view key) {
  auto v = get_setting(store, key);
  return v && *v && **v == "on";
}

bool read_off_only_switch(Store& store, std::string_view key) {
  auto v = get_setting(store, key);
  return !(v && *v && **v == "off");
}

Result<void> write_switch(Store& store, std::string_view key, bool on) {
  return set_setting(store, key, on ? "on" : "off");
}

}  // namespace tarnwick::db
