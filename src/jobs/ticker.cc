#include "jobs/ticker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "jobs/registry.h"
#include "jobs/snapshot.h"
#include "platform/app_handle.h"

namespace tarnwick::jobs {

void TransferRates::add(const std::vector<std::uint64_t>& reading, Clock::SteadyTime at,
                        const std::vector<bool>& active) {
  const auto working = [&](std::size_t i) { return i >= active.size() || active[i]; };
  const auto fresh = [&](std::size_t i) {
    Place p;
    p.window.push_back(p.total);
    p.last = reading[i];
    p.working = working(i);
    return p;
  };
  if (!last_at_) {
    for (std::size_t i = 0; i < reading.size(); ++i) places_.push_back(fresh(i));
    last_at_ = at;
    return;
  }
  if (at <= *last_at_) return;
  const double elapsed = std::chrono::duration<double>(at - *last_at_).count();
  last_at_ = at;
  if (places_.size() > reading.size()) places_.resize(reading.size());
  for (std::size_t i = 0; i < reading.size(); ++i) {
    if (i >= places_.size()) {
      places_.push_back(fresh(i));
      continue;
    }
    Place& p = places_[i];
    if (p.working && working(i)) {
      p.total.seconds += elapsed;
      // Counters only grow while their work goes on; a smaller reading would be a new counter,
      // not a rate.
      p.total.counted += reading[i] >= p.last ? reading[i] - p.last : 0;
      p.window.push_back(p.total);
      // The oldest reading kept is the newest one that is at least the window old, so that the
      // rate always spans the whole window once the place has worked that long.
      const double horizon = p.total.seconds - std::chrono::duration<double>(kRateWindow).count();
      while (p.window.size() > 2 && p.window[1].seconds <= horizon) p.window.pop_front();
      const Point& first = p.window.front();
      p.rate = static_cast<double>(p.total.counted - first.counted) / (p.total.seconds - first.seconds);
      measured_ = true;
    }
    p.last = reading[i];
    p.working = working(i);
  }
}

std::vector<double> TransferRates::rates() const {
  std::vector<double> out;
  if (!measured_) return out;
  out.reserve(places_.size());
  for (const Place& p : places_) out.push_back(p.rate);
  return out;
}

TransferRates::Span TransferRates::window(std::size_t place) const {
  if (place >= places_.size()) return {};
  const Place& p = places_[place];
  return {p.total.seconds - p.window.front().seconds, p.total.counted - p.window.front().counted};
}

TransferRates::Span TransferRates::total(std::size_t place) const {
  if (place >= places_.size()) return {};
  return {places_[place].total.seconds, places_[place].total.counted};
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

RunReading read_run(const JobControl& control, Clock::SteadyTime now) {
  RunReading out;
  out.counters = read_byte_counters(control);
  const std::size_t n = control.dest_bytes.size();
  const bool going = control.running.load() && !control.paused.load();
  out.active.assign(out.counters.size(), going);
  const auto ns = [](Clock::Duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  };
  for (std::size_t i = 0; i < n; ++i) {
    const FlowReading flow = read_flow(control, i, now);
    const bool moving = going && !flow.stage_over;
    out.active[2 * i] = moving;
    out.active[2 * i + 1] = moving;
    for (std::uint64_t timed : {flow.write_timed, ns(flow.write_time), flow.read_timed, ns(flow.read_time)}) {
      out.counters.push_back(timed);
      out.active.push_back(moving);
    }
  }
  return out;
}

namespace {

// A cost over the window needs this many bytes of writes, or read-backs, ended in it: fewer (one
// photo, a few seconds of a large video) tell less than the run's. Short of it the run's whole
// working time tells the cost, which a steady drive keeps anyway.
constexpr std::uint64_t kCostWindowBytes = std::uint64_t{32} << 20;

// The seconds a byte took, by the time the ended writes (or read-backs) took over the bytes they
// moved: places `bytes` and `time` of the readings.
std::optional<double> cost_of(const TransferRates& rates, std::size_t bytes, std::size_t time) {
  const auto per_byte = [](TransferRates::Span moved, TransferRates::Span took) {
    return static_cast<double>(took.counted) * 1e-9 / static_cast<double>(moved.counted);
  };
  if (const TransferRates::Span moved = rates.window(bytes); moved.counted >= kCostWindowBytes) {
    return per_byte(moved, rates.window(time));
  }
  if (const TransferRates::Span moved = rates.total(bytes); moved.counted > 0) return per_byte(moved, rates.total(time));
  return std::nullopt;
}

}  // namespace

std::vector<DestinationPace> destination_paces(const JobControl& control, const TransferRates& rates,
                                               const RunReading& now) {
  const std::size_t n = control.dest_bytes.size();
  std::vector<DestinationPace> out(n);
  if (now.active.size() < 6 * n + 1) return out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t timed = 2 * n + 1 + 4 * i;
    out[i].moving = now.active[2 * i];
    out[i].write_cost = cost_of(rates, timed, timed + 1);
    out[i].read_cost = cost_of(rates, timed + 2, timed + 3);
  }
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
    const RunReading reading = read_run(*control, now);
    rates.add(reading.counters, now, reading.active);
    std::vector<double> shown = destination_rates(*control, rates.rates());
    std::vector<DestinationPace> paces = destination_paces(*control, rates, reading);
    // What stands still shows no rate: a paused job, a drive that waits for Retry. Its rate is
    // kept for when it moves again.
    for (std::size_t i = 0; i < shown.size() && i < reading.active.size(); ++i) {
      const std::size_t place = i < paces.size() ? 2 * i : 2 * paces.size();
      if (!reading.active[place]) shown[i] = 0.0;
    }
    set_shown_rates(*control, shown);
    set_shown_paces(*control, std::move(paces));
    // A run that never reaches its end (a quit, a kill) keeps the time it had at its last tick.
    if (was_running) (void)store_run_time(*state.store, job_id, *control, now);
    if (auto summary = build_job_summary(*state.store, job_id, control.get(), shown, now); summary) {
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
