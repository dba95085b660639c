/*
 * Turns update statuses and refused packages into JSON, reads a refusal back, and guards the
 * stored status. A change goes through set_update_status, which builds the payload, stores the
 * status under its lock and then emits; current_update_status copies it under the same lock.
 */
#include "updater/status.h"

#include <exception>
#include <utility>

namespace tarnwick::updater {

namespace {

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// One overload for each alternative of UpdateStatus: std::visit does not compile if a new status
// is added without one.
struct ToJson {
  Json operator()(const status::NotConfigured&) const { return {{"state", "notConfigured"}}; }
  Json operator()(const status::Idle&) const { return {{"state", "idle"}}; }
  Json operator()(const status::Checking&) const { return {{"state", "checking"}}; }
  Json operator()(const status::UpToDate& s) const { return {{"state", "upToDate"}, {"checkedAt", s.checked_at}}; }
  Json operator()(const status::Available& s) const {
    return {{"state", "available"}, {"version", s.version}, {"notes", optional_json(s.notes)}};
  }
  Json operator()(const status::Downloading& s) const {
    return {{"state", "downloading"},
            {"version", s.version},
            {"downloaded", s.downloaded},
            {"total", optional_json(s.total)}};
  }
  Json operator()(const status::Ready& s) const { return {{"state", "ready"}, {"version", s.version}}; }
  Json operator()(const status::Failed& s) const { return {{"state", "failed"}, {"message", s.message}}; }
};

}  // namespace

Json update_status_json(const UpdateStatus& status) { return std::visit(ToJson{}, status); }

std::string refused_package_text(const RefusedPackage& refused) {
  return to_json_text(Json{{"version", refused.version}, {"signature", refused.signature}, {"sentence", refused.sentence}});
}

std::optional<RefusedPackage> read_refused_package(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  RefusedPackage refused;
  // Each key is paired with the member it fills. The first key that is missing or not a string
  // ends the read, so a half-filled refusal is never returned; additional keys are ignored.
  for (auto [key, field] : {std::pair{"version", &refused.version}, {"signature", &refused.signature},
                            {"sentence", &refused.sentence}}) {
    auto it = json->find(key);
    if (it == json->end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return refused;
}

std::string serialize_update_status(const UpdateStatus& status) { return to_json_text(update_status_json(status)); }

void set_update_status(Updates& updates, platform::AppHandle& handle, UpdateStatus status) {
  // Built first, because `status` is moved from below.
  auto payload = update_status_json(status);
  {
    // The scope releases the lock before the emit: a listener that asked for the current status on
    // this thread would otherwise block on a mutex its own thread holds.
    std::lock_guard lock(updates.status_lock);
    updates.status = std::move(status);
  }
  try {
    handle.emit("update-status", payload);
  } catch (const std::exception&) {
    // The window reads the stored status when it opens; a lost event costs nothing more.
  }
}

// Returns a copy, since a reference would be read after the lock is gone.
UpdateStatus current_update_status(const Updates& updates) {
  std::lock_guard lock(updates.status_lock);
  return updates.status;
}

}  // namespace tarnwick::updater
