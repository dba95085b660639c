/*
 * Keeps one map entry per job under a single mutex: claiming inserts it or flags it, and a pass's
 * end either consumes the flag or erases the entry.
 */
#include "originals/uploader_registry.h"

namespace tarnwick::originals {

bool claim_originals_uploader(OriginalsUploaders& registry, std::string_view job_id) {
  std::lock_guard lock(registry.mutex);
  auto [entry, added] = registry.rerun.try_emplace(std::string(job_id), false);
  // An existing entry is only flagged, so three requests during one pass still give a single
  // further pass.
  if (!added) entry->second = true;
  return added;
}

bool take_rerun_or_release(OriginalsUploaders& registry, std::string_view job_id) {
  std::lock_guard lock(registry.mutex);
  auto entry = registry.rerun.find(std::string(job_id));
  if (entry != registry.rerun.end() && entry->second) {
    entry->second = false;
    return true;
  }
  if (entry != registry.rerun.end()) registry.rerun.erase(entry);
  return false;
}

void release_originals_uploader(OriginalsUploaders& registry, std::string_view job_id) {
  std::lock_guard lock(registry.mutex);
  registry.rerun.erase(std::string(job_id));
}

}  // namespace tarnwick::originals
