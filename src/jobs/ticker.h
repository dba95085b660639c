// The progress ticker of one run: measures transfer rates from the run's byte counters, sends
// the job's summary every 400 ms while the run goes and once more after it has ended, then
// starts the queued jobs whose card has become free.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "jobs/job_control.h"
#include "util/clock.h"

namespace tarnwick::platform {
class AppHandle;
}

namespace tarnwick::jobs {

struct JobsContext;

inline constexpr auto kTickPeriod = std::chrono::milliseconds(400);

// Rates from successive readings of byte counters, each over the last kRateWindow: the bytes
// counted between the oldest reading still in the window and the newest, over the time between
// them. The first reading gives none, the second the plain rates over its interval. A copy counts
// its bytes a slice of a megabyte at a time, a second or more apart on a slow drive, so a rate
// over one tick would swing between nothing and several times the drive's speed; over the window
// it is what the disk did. A reading taken no later than the one before leaves the rates as they
// were; a reading shorter than another in the window gives rates for the places all of them have.
inline constexpr auto kRateWindow = std::chrono::seconds(10);

class TransferRates {
 public:
  explicit TransferRates(Clock::SteadyTime start) : start_(start) {}
  void add(const std::vector<std::uint64_t>& reading, Clock::SteadyTime at);
  const std::vector<double>& rates() const { return rates_; }

 private:
  struct Reading {
    std::vector<std::uint64_t> counts;
    Clock::SteadyTime at;
  };
  Clock::SteadyTime start_;
  std::deque<Reading> window_;
  std::vector<double> rates_;
};

// Every destination's written and read-back counters, destination after destination in index
// order (written first), then the upload counter.
std::vector<std::uint64_t> read_byte_counters(const JobControl& control);

// The rate of each destination, then the upload rate, from the rates of the counters as
// read_byte_counters lists them. A destination's rate is the pace at which its copies get done:
// the rates of its writing and of its reading back, each weighed by its part of what a copy
// costs on that drive (read_flow's `write_share`). A drive that writes slower than it reads
// shows the pace of its writing, which the reading back of each copy hardly slows, and not a
// pace that halves while a large file is written and leaps when its read-back lands.
std::vector<double> destination_rates(const JobControl& control, const std::vector<double>& counter_rates);

// The ticker task of one run. The first tick that finds `running` clear dispatches the queue;
// the ticker ends after the first tick that finds `running` clear and no copy of the run moving
// (or a newer run of the job registered), with one last summary, or on `stop` without either.
void progress_ticker(const JobsContext& state, platform::AppHandle& handle, std::shared_ptr<JobControl> control,
                     const std::string& job_id, std::stop_token stop);

}  // namespace tarnwick::jobs
