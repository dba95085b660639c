// The updater's background task: checks the feed at most every six hours and downloads an
// available update as soon as no job runs, unless the user turned automatic updates off. It
// never installs: that stays the user's word.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "updater/status.h"
#include "util/clock.h"

namespace tarnwick::updater {

inline constexpr std::chrono::seconds kAutoUpdateFirstDelay{20};
inline constexpr std::chrono::seconds kAutoUpdateCycle{600};
inline constexpr std::chrono::seconds kAutoUpdateCheckInterval{21'600};

// What one cycle asks of the application.
struct AutoUpdateHooks {
  std::function<bool()> switched_off;  // the setting auto_update is exactly "off"
  std::function<bool()> job_active;
  std::function<void()> check;         // check_for_update, result unused
  std::function<void()> download;      // download_update_file, result unused
};

// One cycle: nothing while switched off; a check when none ever ran or the last one started at
// least six hours ago (whoever ran it); then a download when the status is "available" and no
// job runs.
void auto_update_cycle(Updates& updates, const AutoUpdateHooks& hooks, const Clock& clock);

// Waits 20 s, then runs a cycle every 600 s after the end of the last one, until `stop`.
void auto_update_loop(Updates& updates, const AutoUpdateHooks& hooks, const Clock& clock, std::stop_token stop);

}  // namespace tarnwick::updater
