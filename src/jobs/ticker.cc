#include "jobs/ticker.h"

#include <algorithm>
#include <chrono>

#include "jobs/registry.h"
#include "jobs/snapshot.h"
#include "platform/app_handle.h"

namespace tarnwick::jobs {

void TransferRates::add(const std::vector<std::uint64_t>& reading, Clock::SteadyTime at) {
  const Clock::SteadyTime last = window_.empty() ? start_ : window_.back().at;
  if (at <= last) {
    if (window_.empty()) window_.push_back({reading, at});
    return;
  }
  window_.push_back({reading, at});
  // The oldest reading kept is the newest one that is at least the window old, so that the
  // rates always span the whole window once the run is that long.
  while (window_.size() > 2 && window_[1].at <= at - kRateWindow) window_.pop_front();
  if (window_.size() < 2) return;
  const Reading& first = window_.front();
  const double elapsed = std::chrono::duration<double>(at - first.at).count();
  std::size_t n = reading.size();
  for (const Reading& r : window_) n = std::min(n, r.counts.size());
  rates_.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // Counters only grow during a run; a smaller reading would be a new counter, not a rate.
    const std::uint64_t from = first.counts[i];
    rates_[i] = reading[i] >= from ? static_cast<double>(reading[i] - from) / elapsed : 0.0;
  }
}

namespace {

bool newer_run(const JobsContext& state, std::string_view job_id, const JobControl& control) {
  auto registered = job_control(state, job_id);
  return registered != nullptr && registered.get() != &control;
}

}  // namespace

std::vector<std::uint64_t> read_byte_counters(const JobControl& control) {
  std::vector<std::uint64_t> out;
  out.reserve(2 * control.dest_bytes.size() + 1);
  for (std::size_t i = 0; i < control.dest_bytes.size(); ++i) {
    out.push_back(control.dest_bytes[i].load());
    out.push_back(i < control.read_back_bytes.size() ? control.read_back_bytes[i].load() : 0);
  }
  out.push_back(control.upload_bytes.load());
  return out;
}

std::vector<double> destination_rates(const JobControl& control, const std::vector<double>& counter_rates) {
  std::vector<double> out;
  const std::size_t n = control.dest_bytes.size();
  if (counter_rates.size() < 2 * n + 1) return out;
  out.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double share = read_flow(control, i).write_share;
    out.push_back(share * counter_rates[2 * i] + (1.0 - share) * counter_rates[2 * i + 1]);
  }
  out.push_back(counter_rates[2 * n]);
  return out;
}

void progress_ticker(const JobsContext& state, platform::AppHandle& handle, std::shared_ptr<JobControl> control,
                     const std::string& job_id, std::stop_token stop) {
  const Clock& clock = state.clock != nullptr ? *state.clock : system_clock();
  TransferRates rates(clock.steady_now());
  bool dispatched = false;
  for (;;) {
    // Read before the summary: the runner clears `running` only after the final status is
    // stored, so the tick that sees it clear also reads that status; and a copy stops moving
    // before the tick that finds none moving builds the summary that says the drive is free.
    const bool was_running = control->running.load();
    const bool was_moving = control->copies_moving.load() > 0;
    const Clock::SteadyTime now = clock.steady_now();
    rates.add(read_byte_counters(*control), now);
    std::vector<double> shown = destination_rates(*control, rates.rates());
    set_shown_rates(*control, shown);
    // A run that never reaches its end (a quit, a kill) keeps the time it had at its last tick.
    if (was_running) (void)store_run_time(*state.store, job_id, *control, now);
    if (auto summary = build_job_summary(*state.store, job_id, control.get(), shown); summary) {
      emit_job_progress(handle, *summary);
    }
    if (!was_running && !dispatched) {
      dispatch_job_queue(state, handle);
      dispatched = true;
    }
    // A stopped run may end while a copy it left to finish its chunk still writes: the page says
    // "Stopping…" until that copy has let go of the drive, so the ticker reports until then. A
    // new run of the job has its own ticker, whose summaries must not be followed by this one's.
    if (!was_running && (!was_moving || newer_run(state, job_id, *control))) return;
    if (!clock.sleep_for(kTickPeriod, stop)) return;
  }
}

}  // namespace tarnwick::jobs
