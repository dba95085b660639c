// The working-copy sort: moves a culled job's photos on its working drive into "Selects" and
// "Others" as the picks say, records each photo's place, refreshes the RAW photos' sidecars, and
// tells the photo search that the job's selects may have changed. Also the "handoff sorts"
// registry that keeps at most one "cull-sort" thread per job, and that thread's body.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cull/cull_view.h"
#include "cull/photo_pick.h"
#include "db/records.h"
#include "db/store.h"
#include "handoff/handoff.h"

namespace tarnwick::handoff {

// The job ids whose "cull-sort" thread is running. Held only to test or change the set.
struct HandoffSorts {
  std::mutex mu;  // "handoff sorts"
  std::set<std::string> jobs;
};

// Adds the job; false when it was already there (its thread still runs).
bool begin_sort(HandoffSorts& sorts, const std::string& job_id);
void finish_sort(HandoffSorts& sorts, const std::string& job_id);
// Whether the job's "cull-sort" thread is running.
bool sort_running(HandoffSorts& sorts, const std::string& job_id);

// Called by every sort (unless the sort fails) with the store and the job, so the photo search
// can bring its selects in step. Process-wide; photo search installs it once at start-up.
using SelectsChanged = std::function<void(db::Store& store, const db::JobRecord& job)>;
void install_selects_changed_hook(SelectsChanged hook);
// Calls the installed hook; does nothing when none is installed.
void on_selects_changed(db::Store& store, const db::JobRecord& job);

// What a "cull-sort" thread owns: copies of the job, its destinations and the shared states.
struct SortThreadJob {
  std::shared_ptr<db::Store> store;
  std::vector<std::string> destinations;
  db::JobRecord job;
  std::shared_ptr<cull::CullState> cull;
  std::filesystem::path previews_dir;
  std::shared_ptr<HandoffSorts> sorts;
  Handoff handoff;  // its sort and start_mirror are used
  // Called once the sort has run and the mirror was asked for, whatever the sort's outcome; may
  // be empty.
  std::function<void()> sorted;
};

// The body of a "cull-sort" thread: drops the job's cached picks, sorts (the outcome is dropped:
// the next status poll shows it), starts the selects mirror, calls `sorted`, and takes the job
// out of the registry. Expects the job to have been added with begin_sort.
void run_handoff_sort(SortThreadJob work);

// The picks the sidecar writer takes, from the photos of a cull view.
std::vector<PhotoPick> picks_of(const std::vector<cull::CullViewPhoto>& photos);

}  // namespace tarnwick::handoff
