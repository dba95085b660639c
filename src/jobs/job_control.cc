/*
 * Tracks how far each destination's copies have come and how fast they go, and reports a pause
 * once the last moving copy stops. A flow passes through write begins, write ends, read begins,
 * read ends and recorded, with flow_ends clearing whatever is left at any point. These steps store
 * counter readings and elapsed times under flow_mutex, and read_flow turns them into one
 * consistent snapshot. The shown rates and paces are kept separately under rates_mutex.
 */
#include "jobs/job_control.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace tarnwick::jobs {

// All three vectors get one slot per destination, so one index serves them all; the flow steps
// check it against flows only and then use it on the byte counters.
JobControl::JobControl(std::size_t destinations, std::string source_path, std::optional<std::string> canonical)
    : dest_bytes(destinations),
      read_back_bytes(destinations),
      flows(destinations),
      source(std::move(source_path)), canonical_source(std::move(canonical)) {}

// Each call needs a matching copy_stops, or the count never returns to zero and the pause is not
// stored.
void copy_moves(JobControl& control) { control.copies_moving.fetch_add(1); }

// The subtraction stands first in the condition so that it happens whether or not the job is
// paused. It yields the count before it: of two moving copies the first to stop sees 2 and does
// nothing, the second sees 1 and stores the pause. The callback runs with pause_mutex held, so it
// must not come back here.
void copy_stops(JobControl& control) {
  std::lock_guard lock(control.pause_mutex);
  // Only while this run goes: a copy left to end on its own after its run ended must not store
  // "paused" over the status of the job's next run.
  if (control.copies_moving.fetch_sub(1) == 1 && control.paused.load() && control.running.load() &&
      control.store_paused) {
    control.store_paused();
  }
}

// ---- Copy flows --------------------------------------------------------------------------

namespace {

// Counters only grow but for an abandoned copy taking its bytes back: never below `from`.
std::uint64_t since(std::uint64_t now, std::uint64_t from) { return now > from ? now - from : 0; }

// An index without a flow is ignored. The change runs under flow_mutex, so it must not call
// another flow function.
template <class F>
void change_flow(JobControl& control, std::size_t idx, F&& change) {
  if (idx >= control.flows.size()) return;
  std::lock_guard lock(control.flow_mutex);
  change(control.flows[idx]);
}

// Needs a byte count above zero; read_flow checks this first.
double seconds_per_byte(Clock::Duration took, std::uint64_t bytes) {
  return std::chrono::duration<double>(took).count() / static_cast<double>(bytes);
}

}  // namespace

void flow_stage_begins(JobControl& control, std::size_t idx) {
  change_flow(control, idx, [](CopyFlow& f) { f.stage_over = false; });
}

void flow_write_begins(JobControl& control, std::size_t idx) {
  change_flow(control, idx, [&](CopyFlow& f) { f.writing_from = control.dest_bytes[idx].load(); });
}

void flow_write_ends(JobControl& control, std::size_t idx, bool whole, Clock::Duration took) {
  change_flow(control, idx, [&](CopyFlow& f) {
    // An end without a beginning, for instance after flow_ends, changes nothing.
    if (!f.writing_from) return;
    const std::uint64_t bytes = since(control.dest_bytes[idx].load(), *f.writing_from);
    f.writing_from.reset();
    // Only a whole copy waits for its read-back: a counter going from 500 to 800 leaves 300 bytes
    // waiting. A partial write still counts towards the pace below.
    if (whole) f.waiting = bytes;
    if (bytes > 0) {
      f.write_time += took;
      f.write_timed += bytes;
    }
  });
}

void flow_read_begins(JobControl& control, std::size_t idx, std::optional<Clock::SteadyTime> at) {
  change_flow(control, idx, [&](CopyFlow& f) {
    // The waiting bytes move into the reading, and waiting is then zeroed so that read_flow does
    // not count them twice.
    f.reading = CopyFlow::Reading{f.waiting, control.read_back_bytes[idx].load()};
    f.waiting = 0;
    f.read_began = at;
  });
}

void flow_read_ends(JobControl& control, std::size_t idx, Clock::Duration took) {
  change_flow(control, idx, [&](CopyFlow& f) {
    if (!f.reading) return;
    // Only the timer stops here. The reading stays until flow_recorded, so its bytes remain in
    // flight between the end of the read and the record.
    f.read_began.reset();
    const std::uint64_t bytes = since(control.read_back_bytes[idx].load(), f.reading->from);
    if (bytes > 0) {
      f.read_time += took;
      f.read_timed += bytes;
    }
  });
}

void flow_recorded(JobControl& control, std::size_t idx) {
  change_flow(control, idx, [](CopyFlow& f) { f.reading.reset(); });
}

// The timed totals are kept, so the measured pace outlives an abandoned copy.
void flow_ends(JobControl& control, std::size_t idx) {
  change_flow(control, idx, [](CopyFlow& f) {
    f.writing_from.reset();
    f.waiting = 0;
    f.reading.reset();
    f.read_began.reset();
    f.stage_over = true;
  });
}

FlowReading read_flow(const JobControl& control, std::size_t idx, std::optional<Clock::SteadyTime> now) {
  FlowReading out;
  if (idx >= control.dest_bytes.size()) return out;
  std::lock_guard lock(control.flow_mutex);
  // Under the lock: a step of the flow reads the counters under it too.
  out.written = control.dest_bytes[idx].load();
  out.read_back = idx < control.read_back_bytes.size() ? control.read_back_bytes[idx].load() : 0;
  if (idx >= control.flows.size()) return out;
  const CopyFlow& f = control.flows[idx];
  if (f.writing_from) {
    out.writing = since(out.written, *f.writing_from);
    out.in_flight_written += *out.writing;
  }
  if (f.waiting > 0) out.waiting = f.waiting;
  out.in_flight_written += f.waiting;
  if (f.reading) {
    out.in_flight_written += f.reading->bytes;
    // Capped at the size being read. With 300 bytes in the reading, a start at 700 and a counter
    // at 900, 200 are read back; a counter at 1100 still gives 300.
    out.in_flight_read_back = std::min(f.reading->bytes, since(out.read_back, f.reading->from));
    out.reading = std::pair{f.reading->bytes, out.in_flight_read_back};
  }
  out.write_time = f.write_time;
  out.write_timed = f.write_timed;
  out.read_time = f.read_time;
  out.read_timed = f.read_timed;
  // A clock that reads earlier than the beginning (another one) tells nothing.
  if (now && f.read_began && *now >= *f.read_began) out.reading_for = *now - *f.read_began;
  out.stage_over = f.stage_over;
  if (f.write_timed > 0 && f.read_timed > 0) {
    const double write = seconds_per_byte(f.write_time, f.write_timed);
    const double read = seconds_per_byte(f.read_time, f.read_timed);
    // The share of the time per byte that goes to writing: 0.02 s to write and 0.01 s to read give
    // about 0.67. When both are zero, 0.5 avoids dividing by zero.
    out.write_share = write + read > 0 ? write / (write + read) : 0.5;
  }
  return out;
}

void set_shown_rates(JobControl& control, std::vector<double> rates) {
  std::lock_guard lock(control.rates_mutex);
  control.shown_rates = std::move(rates);
}

// Returns a copy made under the lock. Rates and paces are fetched by separate calls, so a pair of
// them may come from different updates.
std::vector<double> shown_rates(const JobControl& control) {
  std::lock_guard lock(control.rates_mutex);
  return control.shown_rates;
}

void set_shown_paces(JobControl& control, std::vector<DestinationPace> paces) {
  std::lock_guard lock(control.rates_mutex);
  control.shown_paces = std::move(paces);
}

std::vector<DestinationPace> shown_paces(const JobControl& control) {
  std::lock_guard lock(control.rates_mutex);
  return control.shown_paces;
}

}  // namespace tarnwick::jobs
