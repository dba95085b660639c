#include "jobs/job_control.h"

#include <mutex>
#include <utility>

namespace tarnwick::jobs {

JobControl::JobControl(std::size_t destinations, std::string source_path, std::optional<std::string> canonical)
    : dest_bytes(destinations),
      read_back_bytes(destinations),
      reads_back(destinations),
      source(std::move(source_path)), canonical_source(std::move(canonical)) {}

void copy_moves(JobControl& control) { control.copies_moving.fetch_add(1); }

void copy_stops(JobControl& control) {
  std::lock_guard lock(control.pause_mutex);
  // Only while this run goes: a copy left to end on its own after its run ended must not store
  // "paused" over the status of the job's next run.
  if (control.copies_moving.fetch_sub(1) == 1 && control.paused.load() && control.running.load() &&
      control.store_paused) {
    control.store_paused();
  }
}

}  // namespace tarnwick::jobs
