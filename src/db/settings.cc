#include "db/settings.h"

namespace tarnwick::db {

Result<std::optional<std::string>> get_setting(Store& store, std::string_view key) {
  return store.with_conn([&](Connection& c) -> Result<std::optional<std::string>> {
    std::optional<std::string> value;
    auto r = c.each_row(
        "SELECT value FROM settings WHERE key = ?1 LIMIT 1",
        [&](const Statement& row) -> Result<void> {
          auto v = row.get<std::string>(0);
          if (!v) return fail(v.error());
          value = std::move(*v);
          return {};
        },
        key);
    if (!r) return fail(r.error());
    return value;
  });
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
