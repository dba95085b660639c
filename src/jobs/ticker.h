// The progress ticker of one run: measures transfer rates from the run's byte counters, sends
// the job's summary every 400 ms while the run goes and once more after it has ended, then
// starts the queued jobs whose card has become free.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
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
//
// Only the time a counter works counts: `active` says, place by place, whether its counter's
// work went on at this reading (missing places: it did), and an interval counts for a place only
// when it did at both ends. The seconds of a pause, of a drive that waits for Retry, of a stage
// that has ended, and what a counter did meanwhile (a copy given up takes its bytes back), are in
// no rate: after them the window goes on from the last seconds of work before them, so the rate
// after a resume is the drive's at once, not a mix of its pace and the seconds it stood still.
inline constexpr auto kRateWindow = std::chrono::seconds(10);

class TransferRates {
 public:
  explicit TransferRates(Clock::SteadyTime start) : start_(start) {}
  void add(const std::vector<std::uint64_t>& reading, Clock::SteadyTime at, const std::vector<bool>& active = {});
  std::vector<double> rates() const;
  // What one place counted while it worked, and in how many seconds: over its rate's window, and
  // over the whole run.
  struct Span {
    double seconds = 0;
    std::uint64_t counted = 0;
  };
  Span window(std::size_t place) const;
  Span total(std::size_t place) const;

 private:
  struct Point {
    double seconds;         // the place's working time up to this reading
    std::uint64_t counted;  // what it counted in that time
  };
  struct Place {
    std::deque<Point> window;
    Point total{0, 0};
    std::uint64_t last = 0;  // its counter at the last reading
    bool working = true;     // whether it worked at the last reading
    double rate = 0;
  };
  Clock::SteadyTime start_;
  std::optional<Clock::SteadyTime> last_at_;
  std::vector<Place> places_;
  bool measured_ = false;  // an interval has counted: there are rates to give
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

// The readings the ticker takes of a run at `now`: the byte counters of read_byte_counters, then
// for each destination the bytes its ended writes moved and the time they took (nanoseconds),
// and the same of its ended read-backs; with whether each place works now: a destination's
// places while the run goes unpaused and its stage is not over, the uploads while the run goes
// unpaused.
struct RunReading {
  std::vector<std::uint64_t> counters;
  std::vector<bool> active;
};
RunReading read_run(const JobControl& control, Clock::SteadyTime now);

// Each destination's pace from the rates kept over such readings: whether it moves now, and the
// seconds a byte took to write and to read back, by its ended writes and read-backs over the
// window where it moved (or over the run, while the window holds too few).
std::vector<DestinationPace> destination_paces(const JobControl& control, const TransferRates& rates,
                                               const RunReading& now);

// The ticker task of one run. The first tick that finds `running` clear dispatches the queue;
// the ticker ends after the first tick that finds `running` clear and no copy of the run moving
// (or a newer run of the job registered), with one last summary, or on `stop` without either.
void progress_ticker(const JobsContext& state, platform::AppHandle& handle, std::shared_ptr<JobControl> control,
                     const std::string& job_id, std::stop_token stop);

}  // namespace tarnwick::jobs
