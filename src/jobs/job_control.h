// The live control of one run of a job, which the registry hands to the runner, its stages, the
// ticker and the job commands: byte counters, the pause, stop and wake-up signals, the review
// slot and the hand-over of a retry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/records.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/notify.h"

namespace tarnwick::jobs {

// The plan switches a start or a retry applies to a job's files (db::apply_pair_mode).
struct PlanSwitches {
  bool raw_allowed = false;
  db::VideoMode video = db::VideoMode::Off;
  bool operator==(const PlanSwitches&) const = default;
};

// What one destination's copies are doing in a run, beside its byte counters. The counters hold
// the bytes of the copies in flight while the store still counts those copies as left; the times
// say what a byte costs to write and to read back on that drive. A copy goes from written to
// waiting (written whole, for the verifier) to reading (read back, until its end is recorded).
struct CopyFlow {
  std::optional<std::uint64_t> writing_from;  // the copy being written: the written counter when it began
  std::uint64_t waiting = 0;                  // a copy written whole that waits to be read back: its bytes
  struct Reading {
    std::uint64_t bytes = 0;  // the copy's
    std::uint64_t from = 0;   // the read-back counter when its read began
  };
  std::optional<Reading> reading;  // the copy read back, until its end is stored
  // The time the writes and the read-backs took, and the bytes they moved in it.
  Clock::Duration write_time{};
  std::uint64_t write_timed = 0;
  Clock::Duration read_time{};
  std::uint64_t read_timed = 0;
  // When the read-back in hand began, where the stage told it. A read-back is more than its
  // counted bytes (the copy is named and looked at after them), so its time so far tells how far
  // it has come.
  std::optional<Clock::SteadyTime> read_began;
  // The destination's stage of the pass has ended (done, or stopped by a problem of the drive or
  // the card): nothing moves there until the next pass, and its idle seconds are no part of its
  // pace. Clear until then, and from the start of each pass.
  bool stage_over = false;
};

// The pace the ticker measured last for one destination, beside its rate: whether its copies
// move (the run goes, unpaused, and the destination's stage is not over), and what a byte costs
// to write and to read back there, in seconds, by the writes and read-backs that ended over the
// rate's window (none before one of each has ended).
struct DestinationPace {
  bool moving = true;
  std::optional<double> write_cost;
  std::optional<double> read_cost;
  bool measured() const { return write_cost && read_cost; }
};

// The live control of one run of a job. Every run gets a new one; it is shared by the registry,
// the runner and its stages, the ticker and any command that looked it up, and lives until the
// last of them lets go.
struct JobControl : std::enable_shared_from_this<JobControl> {
  // `destinations` byte counters, all 0; `running` set, every other flag clear.
  JobControl(std::size_t destinations, std::string source, std::optional<std::string> canonical_source);
  JobControl(const JobControl&) = delete;
  JobControl& operator=(const JobControl&) = delete;

  // Bytes written to each destination during this run, by destination index; the copy and cloud
  // stages add, the ticker reads.
  std::vector<std::atomic<std::uint64_t>> dest_bytes;
  // Bytes read back from each local destination to verify its copies, by destination index.
  std::vector<std::atomic<std::uint64_t>> read_back_bytes;
  // What each destination's copies are doing, by destination index (lock "flow", held only to
  // look or to change; never with another lock); see CopyFlow.
  mutable std::mutex flow_mutex;
  std::vector<CopyFlow> flows;
  // The rates the ticker showed last (lock "rates"): bytes per second for each destination, by
  // index, then for the photo uploads; and the pace of each destination (DestinationPace).
  mutable std::mutex rates_mutex;
  std::vector<double> shown_rates;
  std::vector<DestinationPace> shown_paces;
  // Bytes of photos sent to the gallery service during this run.
  std::atomic<std::uint64_t> upload_bytes{0};
  // Notified by stop, resume and a failing stage; stages waiting for a pause or a back-off wake
  // and look at the flags again.
  Notify wake;

  // The review slot (lock "review"): while a pass of a job with review on is running, a sender
  // of that pass's photo-publish queue, through which approved photos join the pass; empty
  // otherwise. The lock is held only to put, take or send through the sender, never together
  // with the store's lock.
  std::mutex review_mutex;
  std::optional<Sender<std::int64_t>> review_slot;
  // Notified by every approval, so that a pass waiting for the user's review counts again.
  // Separate from `wake`, so approvals do not stir the stages waiting out a pause.
  Notify review_wake;

  // The hand-over between a retry request and the runner's decision to end the run: a retry is
  // either seen by the runner or refused, never lost. Take `next_pass_mutex` ("next pass") for
  // every access to the three fields below.
  std::mutex next_pass_mutex;
  bool retry_requested = false;
  bool finishing = false;  // set once, before the final status is stored; never cleared
  std::optional<PlanSwitches> pending_change;

  // Written with sequentially consistent exchanges, read with loads, without a lock.
  std::atomic<bool> paused{false};
  // How many times the run was paused. A stage that finds it changed since it last looked at the
  // card and the drives looks again, even when the pause was over before it noticed: a copy held
  // through a short pause may have outlasted a card pulled and put back meanwhile.
  std::atomic<std::uint64_t> pauses{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> running{true};  // cleared once the run's end is stored; a failure's "job-error" event may follow
  std::atomic<bool> offline{false};
  // The gallery service no longer knows the run's sign-in: its photos wait for a new one.
  std::atomic<bool> sign_in_ended{false};

  // The copies of this run that are reading or writing now, across its destinations: a copy
  // held by the pause between two chunks is not one of them. The job is told "paused" only once
  // none is, so the status never says the writing stopped while a drive is still being written.
  // Take `pause_mutex` to change `paused`, and to store the status that follows from it, so a
  // "paused" stored by the last copy to stop cannot land after a resume's "running".
  std::atomic<int> copies_moving{0};
  // The copy tasks of this run's passes that have not ended yet, and when the last one ended, in
  // ms from the run's start: the copies' own time, apart from the publishing after them.
  std::atomic<int> copy_tasks{0};
  std::atomic<std::int64_t> copy_end_ms{0};
  // The run's time as the job's row holds it (lock "run time", taken before the store's): the
  // run's start once its runner took it, and the active and copy time of this run added to the
  // row so far. The row is kept up to date as the run goes, so a run that never reaches its end
  // (a quit, a kill) leaves its time behind; `run_time_final` once the run's end added the rest.
  std::mutex run_time_mutex;
  std::optional<Clock::SteadyTime> run_started;
  std::int64_t stored_active_ms = 0;
  std::int64_t stored_copy_ms = 0;
  bool run_time_final = false;
  std::mutex pause_mutex;
  // Stores "paused" for the job (its status still "running"); set by the runner. Called under
  // `pause_mutex` once the job is paused and no copy moves. Empty: nothing is stored.
  std::function<void()> store_paused;

  // The job's source as stored, and its canonical form (links and ".." resolved) when the path is
  // absolute and could be resolved at registration. Never change.
  const std::string source;
  const std::optional<std::string> canonical_source;
};

// A copy begins to read or write (`copy_moves`), or stops: ended, or held by the pause between
// two chunks (`copy_stops`). The last copy to stop while the job is paused stores "paused",
// while the run still goes.
void copy_moves(JobControl& control);
void copy_stops(JobControl& control);

// The steps of a copy to a local destination, as its stage takes them (see CopyFlow): its write
// begins; its write ends, written whole or not, after `took`; its read-back begins; its
// read-back ends after `took`; its end is about to be stored (called before the store is
// written, so that whoever reads the store and then the flow never counts the copy as both done
// and in flight); the stage is over and has no copy in flight any more.
// A read-back told when it began, `at`, has its time so far in FlowReading. flow_stage_begins opens
// a pass's stage there; flow_ends closes it (CopyFlow::stage_over).
void flow_stage_begins(JobControl& control, std::size_t idx);
void flow_write_begins(JobControl& control, std::size_t idx);
void flow_write_ends(JobControl& control, std::size_t idx, bool whole, Clock::Duration took);
void flow_read_begins(JobControl& control, std::size_t idx, std::optional<Clock::SteadyTime> at = std::nullopt);
void flow_read_ends(JobControl& control, std::size_t idx, Clock::Duration took);
void flow_recorded(JobControl& control, std::size_t idx);
void flow_ends(JobControl& control, std::size_t idx);

// One destination's flow as it is now. `write_share` is the part of a copy's cost that is its
// writing, by what writing and reading back took per byte on this drive so far: 1 before any
// read-back was timed (the written bytes alone count), ½ when neither took any time.
struct FlowReading {
  std::uint64_t written = 0;    // the written counter
  std::uint64_t read_back = 0;  // the read-back counter
  std::uint64_t in_flight_written = 0;    // bytes written of the copies whose end is not stored
  std::uint64_t in_flight_read_back = 0;  // bytes read back of those
  double write_share = 1.0;
  // The copies in flight one by one, in the order the stage took them (file order): the one read
  // back (its bytes, and those read back so far), the one written whole that waits for its
  // read-back, the one being written (its bytes written so far).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> reading;
  std::optional<std::uint64_t> waiting;
  std::optional<std::uint64_t> writing;
  // The ended writes and read-backs of this run: the time they took and the bytes they moved.
  Clock::Duration write_time{};
  std::uint64_t write_timed = 0;
  Clock::Duration read_time{};
  std::uint64_t read_timed = 0;
  // Given `now`, how long the read-back in hand has taken so far, when it told its beginning.
  std::optional<Clock::Duration> reading_for;
  bool stage_over = false;
};
FlowReading read_flow(const JobControl& control, std::size_t idx, std::optional<Clock::SteadyTime> now = std::nullopt);


// The bytes per second the ticker showed last, per destination and then for uploads; the
// ticker sets them at each tick.
void set_shown_rates(JobControl& control, std::vector<double> rates);
std::vector<double> shown_rates(const JobControl& control);
// The paces the ticker measured last, one per destination by index; none before its first tick.
void set_shown_paces(JobControl& control, std::vector<DestinationPace> paces);
std::vector<DestinationPace> shown_paces(const JobControl& control);

}  // namespace tarnwick::jobs
