// The application's own switches and what it reports about itself.
#pragma once

#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"

namespace tarnwick {

struct AppInfo {
  std::string version;
  std::string build;  // the commit the program was built from (app/build_commit.h)
  std::string os;
  bool updates_configured;
  bool auto_update;
  // The sentence of this start that the page shows once (AppState::start_notice); empty: none,
  // written as null.
  std::string start_notice;
  // Where this run had to keep the Plumeris sign-in outside the desktop's keyring, the sentence
  // that says so (CredentialStore::kept_outside_keyring); empty: none, written as null.
  std::string sign_in_notice;
};
void to_json(Json& j, const AppInfo& info);

struct PeopleSettings {
  bool detection;  // look for faces at all
  bool auto_scan;  // count faces as soon as a source is read
};
void to_json(Json& j, const PeopleSettings& s);

// Accepts {"detection": bool, "autoScan": bool} (other keys ignored) or [detection, autoScan].
template <>
struct ArgReader<PeopleSettings> {
  static std::expected<PeopleSettings, std::string> read(const Json& v);
};

AppInfo app_info(AppState& state);
Result<void> set_auto_update(AppState& state, bool enabled);
PeopleSettings people_settings(AppState& state);
Result<void> set_people_settings(AppState& state, const PeopleSettings& settings);
bool cull_default(AppState& state);
Result<void> set_cull_default(AppState& state, bool enabled);

// The two face-detection switches for this command and for the scans and jobs that need them.
// Never fails: a failed read counts as an absent key.
PeopleSettings read_people_settings(db::Store& store);

}  // namespace tarnwick
