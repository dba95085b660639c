#include "jobs/ticker.h"

#include <algorithm>
#include <chrono>

#include "jobs/snapshot.h"
#include "platform/app_handle.h"

namespace tarnwick::jobs {

void TransferRates::add(const std::vector<std::uint64_t>& reading, Clock::SteadyTime at) {
  const double elapsed = std::chrono::duration<double>(at - previous_at_).count();
  if (!previous_.empty() && elapsed > 0) {
    const std::size_t n = std::min(previous_.size(), reading.size());
    std::vector<double> fresh(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Counters only grow during a run; a smaller reading would be a new counter, not a rate.
      const double delta = reading[i] >= previous_[i] ? static_cast<double>(reading[i] - previous_[i]) : 0.0;
      fresh[i] = delta / elapsed;
    }
    if (rates_.empty()) {
      rates_ = std::move(fresh);
    } else {
      rates_.resize(std::min(rates_.size(), fresh.size()));
      for (std::size_t i = 0; i < rates_.size(); ++i) rates_[i] = 0.3 * fresh[i] + 0.7 * rates_[i];
    }
  }
  previous_ = reading;
  previous_at_ = at;
}

std::vector<std::uint64_t> read_byte_counters(const JobControl& control) {
  std::vector<std::uint64_t> out;
  out.reserve(control.dest_bytes.size() + 1);
  for (const auto& counter : control.dest_bytes) out.push_back(counter.load());
  out.push_back(control.upload_bytes.load());
  return out;
}

void progress_ticker(const JobsContext& state, platform::AppHandle& handle, std::shared_ptr<JobControl> control,
                     const std::string& job_id, std::stop_token stop) {
  const Clock& clock = state.clock != nullptr ? *state.clock : system_clock();
  TransferRates rates(clock.steady_now());
  for (;;) {
    // Read before the summary: the runner clears `running` only after the final status is
    // stored, so the tick that sees it clear also reads that status.
    const bool was_running = control->running.load();
    rates.add(read_byte_counters(*control), clock.steady_now());
    if (auto summary = build_job_summary(*state.store, job_id, control.get(), rates.rates()); summary) {
      emit_job_progress(handle, *summary);
    }
    if (!was_running) {
      dispatch_job_queue(state, handle);
      return;
    }
    if (!clock.sleep_for(kTickPeriod, stop)) return;
  }
}

}  // namespace tarnwick::jobs
