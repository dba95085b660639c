/*
 * Keeps one map entry per job and photo being edited, behind a single mutex, so an approval either
 * moves a photo on at once or leaves a mark that the last edit to end acts on.
 */
#include "review/edits_in_flight.h"

namespace tarnwick::review {

void EditsInFlight::begin_edit(std::string_view job_id, std::int64_t file_id) {
  std::lock_guard lock(mutex_);
  ++photos_[{std::string(job_id), file_id}].edits;
}

Result<bool> EditsInFlight::end_edit(std::string_view job_id, std::int64_t file_id, const MoveOn& move_on) {
  std::lock_guard lock(mutex_);
  auto it = photos_.find(std::pair<std::string, std::int64_t>(job_id, file_id));
  if (it == photos_.end()) return false;
  // With two edits running, the first to end takes the count from 2 to 1 and leaves any mark for
  // the second.
  if (--it->second.edits > 0) return false;
  const bool approved = it->second.approve_after;
  // Erased before the move, so a failed move_on leaves no mark behind and the photo needs
  // approving again.
  photos_.erase(it);
  if (!approved) return false;
  return move_on(file_id);
}

Result<void> EditsInFlight::approve(std::string_view job_id, const std::vector<std::int64_t>& file_ids,
                                    const MoveOn& move_on, std::vector<std::int64_t>& moved) {
  std::lock_guard lock(mutex_);
  for (std::int64_t id : file_ids) {
    if (auto it = photos_.find(std::pair<std::string, std::int64_t>(job_id, id)); it != photos_.end()) {
      it->second.approve_after = true;
      continue;
    }
    auto done = move_on(id);
    // Later ids are neither moved nor marked, while marks already set stay.
    if (!done) return fail(done.error());
    if (*done) moved.push_back(id);
  }
  return {};
}

}  // namespace tarnwick::review
