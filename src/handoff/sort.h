// The working-copy sort: moves a culled job's photos on its working drive into "Selects" and
// "Others" as the picks say, records each photo's place, refreshes the RAW photos' sidecars, and
// tells the photo search that the job's selects may have changed. Also the "handoff sorts"
// registry that keeps at most one "cull-sort" thread per job, and that thread's body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cull/cull_view.h"
#include "cull/photo_pick.h"
#include "db/records.h"
#include "db/store.h"
#include "handoff/handoff.h"
#include "util/clock.h"

namespace tarnwick::handoff {

// A sort that could not do all it meant to (it failed, or moves failed) is not started again
// by the hand-off's poll before this long, doubling with each such sort in a row up to the
// longest. The user's "Sort again" runs at once whatever the wait.
inline constexpr Clock::Duration kFirstSortRetry = std::chrono::seconds(30);
inline constexpr Clock::Duration kLongestSortRetry = std::chrono::minutes(10);

// The job ids whose "cull-sort" thread is running, and the jobs whose last sort fell short with
// the time before which the poll starts none again. Held only to test or change them.
struct HandoffSorts {
  struct Retry {
    int short_sorts = 0;  // sorts in a row that fell short
    Clock::SteadyTime not_before{};
  };
  std::mutex mu;  // "handoff sorts"
  std::set<std::string> jobs;
  std::map<std::string, Retry> retries;
};

// Whether a whole sort of the job (sort_into_places) runs now, or waits for another sort of it
// to end. Its moves and its records of them are then in between: photos moved and not yet
// recorded in their places.
bool whole_sort_under_way(std::string_view job_id);

// A status's hold on a job: while it is held no sort of the job starts moving anything (a sort
// that begins meanwhile waits for it to go), so what the status reads of the store and of the
// drive agree. Declared in this order so the lock goes before what it locks.
struct SortHold {
  std::shared_ptr<void> owner;
  std::shared_lock<std::shared_mutex> lock;
};
// The hold, once any sort of the job's changed photos is over; nothing while a whole sort runs
// or waits to run (whole_sort_under_way): a status is not to wait minutes for it. Blocking only
// for the changed photos' sort.
std::optional<SortHold> hold_off_sorts(std::string_view job_id);

// Adds the job; false when it was already there (its thread still runs).
bool begin_sort(HandoffSorts& sorts, const std::string& job_id);
void finish_sort(HandoffSorts& sorts, const std::string& job_id);
// Whether the job's "cull-sort" thread is running.
bool sort_running(HandoffSorts& sorts, const std::string& job_id);
// Notes how the job's last sort ended, at `now` on the application's steady clock: one that did
// all it meant to forgets the job's wait; one that fell short makes the next wait twice the last
// (kFirstSortRetry at first, at most kLongestSortRetry).
void note_sort_outcome(HandoffSorts& sorts, const std::string& job_id, bool fell_short, Clock::SteadyTime now);
// Whether the poll may start a sort of the job at `now`: no sort of it fell short, or the wait
// since has passed.
bool sort_may_start(HandoffSorts& sorts, const std::string& job_id, Clock::SteadyTime now);
// Whether a sort that gave `result` fell short: it failed, or moves it meant to make failed.
bool sort_fell_short(const Result<HandoffStatus>& result);

// Called by every sort (unless the sort fails) with the store and the job, so the photo search
// can bring its selects in step: `moved` lists the files the sort may have moved (ascending) when
// it followed a change of some photos alone, and is nothing after a sort of the whole job.
// Process-wide; photo search installs it once at start-up.
using MovedFiles = std::optional<std::span<const std::int64_t>>;
using SelectsChanged = std::function<void(db::Store& store, const db::JobRecord& job, MovedFiles moved)>;
void install_selects_changed_hook(SelectsChanged hook);
// Calls the installed hook; does nothing when none is installed.
void on_selects_changed(db::Store& store, const db::JobRecord& job, MovedFiles moved = std::nullopt);

// What a "cull-sort" thread owns: copies of the job, its destinations and the shared states.
struct SortThreadJob {
  std::shared_ptr<db::Store> store;
  std::vector<std::string> destinations;
  db::JobRecord job;
  std::shared_ptr<cull::CullState> cull;
  std::filesystem::path previews_dir;
  std::shared_ptr<HandoffSorts> sorts;
  Handoff handoff;  // its sort and start_mirror are used
  const Clock* clock = &system_clock();  // the steady time its outcome is noted at
  // Called once the sort has run and the mirror was asked for, whatever the sort's outcome; may
  // be empty.
  std::function<void()> sorted;
};

// The body of a "cull-sort" thread: drops the job's cached picks, sorts, notes the sort's outcome
// in the registry (a sort that fell short waits before the poll starts another; its problems are
// in the store, which the next status poll reads; a failed sort is logged), starts the selects
// mirror, calls `sorted`, and takes the job out of the registry. Expects the job to have been
// added with begin_sort.
void run_handoff_sort(SortThreadJob work);

// The picks the sidecar writer takes, from the photos of a cull view.
std::vector<PhotoPick> picks_of(const std::vector<cull::CullViewPhoto>& photos);

}  // namespace tarnwick::handoff
