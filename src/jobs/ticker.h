// The progress ticker of one run: measures transfer rates from the run's byte counters, sends
// the job's summary every 400 ms while the run goes and once more after it has ended, then
// starts the queued jobs whose card has become free.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "jobs/job_control.h"
#include "util/clock.h"

namespace tarnwick::jobs {

inline constexpr auto kTickPeriod = std::chrono::milliseconds(400);

// Smoothed rates from successive readings of byte counters: the first reading gives none, the
// second the plain rates over its interval, later ones 0.3 × new + 0.7 × old, position by
// position. A reading taken no later than the one before leaves the rates as they were.
class TransferRates {
 public:
  explicit TransferRates(Clock::SteadyTime start) : previous_at_(start) {}
  void add(const std::vector<std::uint64_t>& reading, Clock::SteadyTime at);
  const std::vector<double>& rates() const { return rates_; }

 private:
  std::vector<std::uint64_t> previous_;
  Clock::SteadyTime previous_at_;
  std::vector<double> rates_;
};

// Every destination counter in index order, then the upload counter.
std::vector<std::uint64_t> read_byte_counters(const JobControl& control);

// The ticker task of one run. Ends after the first tick that finds `running` clear (with one
// last summary and a queue dispatch), or on `stop` without either.
void progress_ticker(const JobsContext& state, platform::AppHandle& handle, std::shared_ptr<JobControl> control,
                     const std::string& job_id, std::stop_token stop);

}  // namespace tarnwick::jobs
