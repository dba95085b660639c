/*
 * Reports the application's own facts and reads and writes its on/off switches, which live as
 * settings in the job store. Values going to the page pass through the to_json functions, and the
 * people settings coming back pass through the ArgReader, which gives either a complete pair or a
 * sentence saying what was wrong. The switches are not cached here, so each read asks the store
 * again.
 */
#include "app/settings_commands.h"

#include "app/app_state.h"
#include "app/build_commit.h"
#include "db/settings.h"
#include "support/diagnostics.h"
#include "updater/status.h"

namespace tarnwick {

void to_json(Json& j, const AppInfo& info) {
  j = Json{{"version", info.version},
           {"build", info.build},
           {"os", info.os},
           {"updatesConfigured", info.updates_configured},
           {"autoUpdate", info.auto_update},
           {"startNotice", info.start_notice.empty() ? Json(nullptr) : Json(info.start_notice)},
           {"signInNotice", info.sign_in_notice.empty() ? Json(nullptr) : Json(info.sign_in_notice)}};
}

void to_json(Json& j, const PeopleSettings& s) { j = Json{{"detection", s.detection}, {"autoScan", s.auto_scan}}; }

std::expected<PeopleSettings, std::string> ArgReader<PeopleSettings>::read(const Json& v) {
  if (v.is_object()) {
    // An absent key and a value that is no boolean give different errors: the first is worded
    // here, the second by read_bool. Detection is read first, so an empty object is reported only
    // as missing `detection`.
    auto field = [&](const char* key) -> std::expected<bool, std::string> {
      auto it = v.find(key);
      if (it == v.end()) return std::unexpected(std::string("missing field `") + key + "`");
      return read_bool(*it);
    };
    auto detection = field("detection");
    if (!detection) return std::unexpected(detection.error());
    auto auto_scan = field("autoScan");
    if (!auto_scan) return std::unexpected(auto_scan.error());
    return PeopleSettings{*detection, *auto_scan};
  }
  if (v.is_array()) {
    // [true] answers "invalid length 1, expected struct PeopleSettings with 2 elements", while
    // three values answer "invalid length 3, expected fewer elements in array". Past both checks,
    // the two indexes below are in range.
    if (v.size() < 2) {
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected struct PeopleSettings with 2 elements");
    }
    if (v.size() > 2) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    }
    auto detection = read_bool(v[0]);
    if (!detection) return std::unexpected(detection.error());
    auto auto_scan = read_bool(v[1]);
    if (!auto_scan) return std::unexpected(auto_scan.error());
    return PeopleSettings{*detection, *auto_scan};
  }
  // Reached by whatever is neither an object nor an array, null included.
  return std::unexpected(invalid_type(v, "struct PeopleSettings"));
}

AppInfo app_info(AppState& state) {
  // Without a credential store there is no notice: the empty text it becomes below is written as
  // null.
  std::optional<std::string> kept_outside = state.credentials ? state.credentials->kept_outside_keyring() : std::nullopt;
  // Updates are configured when the build (or the environment) names a signing key.
  return AppInfo{std::string(kVersion), std::string(kBuildCommit), system_text(),
                 state.updates->config.has_value(), db::read_off_only_switch(*state.store, db::setting::kAutoUpdate),
                 state.start_notice, kept_outside.value_or("")};
}

Result<void> set_auto_update(AppState& state, bool enabled) {
  return db::write_switch(*state.store, db::setting::kAutoUpdate, enabled);
}

// The two switches go through different readers, so don't swap them: an absent key need not mean
// the same for both.
PeopleSettings read_people_settings(db::Store& store) {
  return PeopleSettings{db::read_on_only_switch(store, db::setting::kPeopleDetection),
                        db::read_off_only_switch(store, db::setting::kPeopleAutoScan)};
}

PeopleSettings people_settings(AppState& state) { return read_people_settings(*state.store); }

Result<void> set_people_settings(AppState& state, const PeopleSettings& settings) {
  // Two statements, detection first; the second is made only when the first succeeded.
  if (auto r = db::write_switch(*state.store, db::setting::kPeopleDetection, settings.detection); !r) return r;
  // This result stands for the whole call, so success means that both switches were written.
  return db::write_switch(*state.store, db::setting::kPeopleAutoScan, settings.auto_scan);
}

// Uses the same reader as face detection, not the one for automatic updates.
bool cull_default(AppState& state) { return db::read_on_only_switch(*state.store, db::setting::kCullDefault); }

Result<void> set_cull_default(AppState& state, bool enabled) {
  return db::write_switch(*state.store, db::setting::kCullDefault, enabled);
}

}  // namespace tarnwick
