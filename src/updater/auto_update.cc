/*
 * Decides on a timer whether to ask for a check or a download, both made through the hooks; the
 * status a check leaves behind decides whether a download follows in the same cycle.
 */
#include "updater/auto_update.h"

#include <mutex>
#include <variant>

namespace tarnwick::updater {

void auto_update_cycle(Updates& updates, const AutoUpdateHooks& hooks, const Clock& clock) {
  if (hooks.switched_off()) return;
  bool due = false;
  {
    // Held only for this read, because the check takes slot_lock itself.
    std::lock_guard slot(updates.slot_lock);
    due = !updates.slot.last_check ||
          clock.steady_now() - *updates.slot.last_check >= std::chrono::duration_cast<Clock::Duration>(kAutoUpdateCheckInterval);
  }
  if (due) hooks.check();
  if (std::holds_alternative<status::Available>(current_update_status(updates)) && !hooks.job_active()) {
    hooks.download();
  }
}

void auto_update_loop(Updates& updates, const AutoUpdateHooks& hooks, const Clock& clock, std::stop_token stop) {
  if (!clock.sleep_for(kAutoUpdateFirstDelay, stop)) return;
  do {
    auto_update_cycle(updates, hooks, clock);
  } while (clock.sleep_for(kAutoUpdateCycle, stop));
}

}  // namespace tarnwick::updater
