#include "jobs/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "db/files.h"
#include "db/filters.h"
#include "db/job_state.h"
#include "db/progress.h"
#include "jobs/registry.h"
#include "jobs/registry_followers.h"
#include "platform/app_handle.h"
#include "util/pool.h"

namespace tarnwick::jobs {

namespace {

constexpr std::int64_t kAttentionLimit = 50;

double rate_at(std::span<const double> rates, std::size_t i) { return i < rates.size() ? rates[i] : 0.0; }

// The seconds the destination still needs at `rate`: what the store counts as left, less what
// the copies in flight have done of it, writing and reading back weighed as in its rate. None
// without a rate or with nothing left.
std::optional<double> seconds_left(std::int64_t bytes_left, const FlowReading& flow, double rate) {
  if (bytes_left <= 0 || rate < 1.0) return std::nullopt;
  const auto left = static_cast<double>(bytes_left);
  const auto after = [&](std::uint64_t done) { return std::max(0.0, left - static_cast<double>(done)); };
  const double work = flow.write_share * after(flow.in_flight_written) +
                      (1.0 - flow.write_share) * after(flow.in_flight_read_back);
  return work / rate;
}

// The copies to come one by one, in the order the stage takes them, at most this many; what the
// store counts beyond them goes at the pace of a long run of copies.
constexpr std::int64_t kCopiesLookedAhead = 2000;

// The seconds the destination still needs at its measured pace, copy by copy as its stage takes
// them: the next copy is written while the one before is read back, and the one after that
// waits for that read-back to end (the writer keeps one copy ahead of the verifier). So a large
// file's read-back is time the writer mostly waits, and the read-backs still to come after the
// last write count in full. `sizes` are the pending copies' sizes in file order, the copies in
// flight first, whose flow tells what is done of them; `bytes_left` is all the store counts as
// left, beyond the sizes listed when the list was cut short. None without a pace for both halves,
// or with nothing left.
std::optional<double> seconds_left_at_pace(std::span<const std::uint64_t> sizes, std::int64_t bytes_left,
                                           const FlowReading& flow, const DestinationPace& pace) {
  if (bytes_left <= 0 || !pace.measured()) return std::nullopt;
  const double w = *pace.write_cost;
  const double r = *pace.read_cost;
  double write_end = 0;   // when the copy before this one is written
  double read_end = 0;    // when the one before is read back
  double read_end_2 = 0;  // when the one before that is read back
  double listed = 0;
  const auto copy = [&](double write, double read) {
    const double write_ends = std::max(write_end, read_end_2) + write;
    const double read_ends = std::max(write_ends, read_end) + read;
    write_end = write_ends;
    read_end_2 = read_end;
    read_end = read_ends;
  };
  // The copies in flight are the first ones the store lists; one written whole is as large as
  // its flow says, one being written as the store says.
  std::size_t next = 0;
  const auto take = [&](std::optional<std::uint64_t> whole, std::uint64_t done) {
    double size = static_cast<double>(whole.value_or(done));
    if (next < sizes.size()) {
      if (!whole) size = std::max(size, static_cast<double>(sizes[next]));
      ++next;
    }
    listed += size;
    return size;
  };
  // A read-back is done with its counted bytes before it has named and looked at its copy; its
  // time so far tells better how much of it is left.
  if (flow.reading) {
    const double size = take(flow.reading->first, 0);
    const double rest = flow.reading_for ? r * size - std::chrono::duration<double>(*flow.reading_for).count()
                                         : r * (size - static_cast<double>(flow.reading->second));
    copy(0, std::max(0.0, rest));
  }
  if (flow.waiting) copy(0, r * take(*flow.waiting, 0));
  if (flow.writing) {
    const double size = take(std::nullopt, *flow.writing);
    copy(w * std::max(0.0, size - static_cast<double>(*flow.writing)), r * size);
  }
  for (; next < sizes.size(); ++next) {
    const auto size = static_cast<double>(sizes[next]);
    listed += size;
    copy(w * size, r * size);
  }
  // Past the copies looked at one by one, writes and read-backs keep each other company.
  const double beyond = static_cast<std::uint64_t>(kCopiesLookedAhead) <= sizes.size()
                            ? std::max(0.0, static_cast<double>(bytes_left) - listed)
                            : 0.0;
  return read_end + beyond * std::max(w, r);
}

// On the way to a pause or a stop: asked for, and the drives are still being written. A pause
// takes hold once no copy reads or writes (the status then says "paused"); a stop once the run
// is over and the last copy it left to finish its chunk has let go of the drive. Until then a
// person who reads "Paused" or "Stopped" may pull the drive in the middle of a write.
Json halting_word(const JobControl* control, bool running) {
  if (control == nullptr) return nullptr;
  const bool moving = control->copies_moving.load() > 0;
  if (control->stopped.load() && (running || moving)) return "stopping";
  if (running && control->paused.load() && moving) return "pausing";
  return nullptr;
}

}  // namespace

Result<Json> build_job_summary(db::Store& store, std::string_view job_id, const JobControl* control,
                               std::span<const double> rates, std::optional<Clock::SteadyTime> now) {
  // The run's flags are read before its row: a run stores its final status and its time before
  // it clears `running`, so a snapshot that says the run is over also holds how it ended (read
  // the other way round, a run ending in between showed "running" with nothing running).
  const bool running = control != nullptr && control->running.load();
  const bool copying = running && control->copy_tasks.load() > 0;
  const Json halting = halting_word(control, running);
  // The job, its counts and the verdicts on them are of one moment; the lists beside them (the
  // attention items, previews and videos) are read after it, each on its own, and show what the
  // next snapshot would where they changed meanwhile.
  auto state = db::read_job_state(store, job_id);
  if (!state) return fail(state.error());
  // The paces the ticker measured, and the sizes of the copies still to come to each destination
  // whose time left goes by its pace, read with the store, before the flows (see below).
  std::vector<DestinationPace> paces = running ? shown_paces(*control) : std::vector<DestinationPace>();
  std::vector<std::vector<std::uint64_t>> to_come(state->destinations.size());
  for (std::size_t i = 0; i < to_come.size() && i < paces.size(); ++i) {
    if (!paces[i].moving || !paces[i].measured() || state->destinations[i].problem) continue;
    auto sizes = db::pending_copy_sizes(store, job_id, state->destinations[i].idx, kCopiesLookedAhead);
    if (!sizes) return fail(sizes.error());
    to_come[i] = std::move(*sizes);
  }
  // The copies in flight are on the drives already while the store still counts them as left;
  // their bytes tell how much of what is left is done. Read after the store: a copy lets go of
  // its flow before its end is stored, so one that ended in between counts as left, never twice
  // as done.
  std::vector<FlowReading> flows;
  if (running) {
    for (std::size_t i = 0; i < control->dest_bytes.size(); ++i) flows.push_back(read_flow(*control, i, now));
  }
  const bool paused = control != nullptr && control->paused.load();
  const db::JobRecord& job = state->job;
  const db::JobCounts& counts = state->counts;
  auto attention = db::list_attention_items(store, job_id, kAttentionLimit);
  if (!attention) return fail(attention.error());
  auto previews = db::recent_published_previews(store, job_id);
  if (!previews) return fail(previews.error());
  auto videos = db::list_video_items(store, job_id);
  if (!videos) return fail(videos.error());
  auto notice = db::video_hold_error(store, job_id);
  if (!notice) return fail(notice.error());

  std::int64_t attention_total = counts.previews_failed + counts.uploads_failed + counts.videos_failed +
                                 counts.cull_failed + counts.unsupported + counts.plan_held + counts.videos_held +
                                 state->originals.held + state->originals.failed + state->left_behind +
                                 (state->source_problem ? 1 : 0) + (state->stop_reason ? 1 : 0) +
                                 state->read_problems;
  Json dest_list = Json::array();
  for (std::size_t i = 0; i < state->destinations.size(); ++i) {
    const db::DestinationCounts& d = state->destinations[i];
    attention_total += d.failed + (d.problem ? 1 : 0);
    Json row = Json::object();
    row["idx"] = d.idx;
    row["path"] = d.path;
    row["role"] = db::to_text(d.role);
    row["verified"] = d.verified;
    row["failed"] = d.failed;
    row["readBackFailed"] = d.read_back_failed;
    row["problem"] = d.problem ? Json(*d.problem) : Json(nullptr);
    row["total"] = d.total;
    row["complete"] = db::destination_complete(d);
    row["verifiedBytes"] = d.verified_bytes;
    row["bytesLeft"] = d.bytes_left;
    // A drive moves while the run goes unpaused and its stage has not ended: paused, or waiting
    // for Retry (its problem is stored a moment before its stage ends), it has no rate and no
    // time left to tell.
    const bool stands_still = paused || d.problem || (i < paces.size() && !paces[i].moving);
    const bool moving = running && !stands_still;
    row["moving"] = moving;
    row["bytesPerSec"] = stands_still ? 0.0 : rate_at(rates, i);
    std::optional<double> left;
    if (moving && i < flows.size()) {
      left = i < paces.size() && paces[i].measured()
                 ? seconds_left_at_pace(to_come[i], d.bytes_left, flows[i], paces[i])
                 : seconds_left(d.bytes_left, flows[i], rate_at(rates, i));
    }
    row["secondsLeft"] = left ? Json(*left) : Json(nullptr);
    dest_list.push_back(std::move(row));
  }

  Json out = Json::object();
  out["jobId"] = job.id;
  out["status"] = job.status;
  out["running"] = running;
  // A pause outlives the run it paused, on the control the registry keeps until the next start.
  // A discarded job never runs again: nothing is held back and nothing can be resumed.
  out["paused"] = control != nullptr && control->paused.load() && job.status != "discarded";
  out["halting"] = halting;
  out["offline"] = control != nullptr && control->offline.load();
  out["signInEnded"] = control != nullptr && control->sign_in_ended.load();
  out["galleryId"] = job.gallery_id;
  out["galleryTitle"] = job.gallery_title;
  out["uploadsEnabled"] = !job.gallery_id.empty();
  out["review"] = job.review;
  out["cull"] = job.cull;
  out["originals"] = state->originals;
  out["source"] = job.source;
  out["sourceLabel"] = job.source_label;
  out["folderName"] = job.folder_name;
  // Two jobs into one gallery are told apart by these, as history tells them.
  out["jobNumber"] = job.job_number ? Json(*job.job_number) : Json(nullptr);
  out["jobName"] = job.job_name ? Json(*job.job_name) : Json(nullptr);
  out["createdAt"] = job.created_at;
  out["firstVisibleAt"] = job.first_visible_at ? Json(*job.first_visible_at) : Json(nullptr);
  out["destinations"] = std::move(dest_list);
  out["counts"] = counts;
  out["uploadBytesPerSec"] = rate_at(rates, state->destinations.size());
  out["activeSeconds"] = static_cast<double>(state->active_ms) / 1000.0;
  // The copies' own time over every run, this one's as the ticker last stored it; none while this
  // run's copies still work (the time is not known yet).
  out["copySeconds"] = copying ? Json(nullptr) : Json(static_cast<double>(state->copy_ms) / 1000.0);
  out["totalBytes"] = state->total_bytes;
  out["copiedBytes"] = state->copied_bytes;
  out["backupComplete"] = state->verdicts.backup_complete;
  out["leftBehind"] = state->left_behind;
  out["selectsCopyOwed"] = state->verdicts.selects_copy_owed;
  out["selectFirst"] = job.select_first;
  out["attention"] = *attention;
  out["attentionTotal"] = attention_total;
  out["recentPreviews"] = *previews;
  out["videos"] = *videos;
  out["videoNotice"] = *notice ? Json(**notice) : Json(nullptr);
  out["filters"] = filters_to_json(job.filters);
  return out;
}

void emit_job_progress(platform::AppHandle& handle, const Json& summary) { handle.emit("job-progress", summary); }

void emit_job_error(platform::AppHandle& handle, std::string_view job_id, std::string_view message) {
  Json payload = Json::object();
  payload["jobId"] = job_id;
  payload["message"] = message;
  handle.emit("job-error", payload);
}

void emit_progress_for_job(const JobsContext& state, platform::AppHandle& handle, std::string_view job_id) {
  if (auto control = job_control(state, job_id); control && control->running.load()) return;
  if (auto summary = build_job_summary(*state.store, job_id, nullptr, {}); summary) emit_job_progress(handle, *summary);
}

Result<Json> get_snapshot(const JobsContext& state, platform::AppHandle& handle, std::string job_id) {
  std::shared_ptr<JobControl> control = job_control(state, job_id);
  if (!follower_registered(state.followers, job_id)) {
    auto processing = list_processing_videos(*state.store, job_id);
    if (!processing) return fail(processing.error());
    if (!processing->empty() && !follower_registered(state.followers, job_id)) ensure_follower(state, handle, job_id);
  }
  // The rates the run's ticker measured last; an ended run moves nothing.
  std::vector<double> rates = control && control->running.load() ? shown_rates(*control) : std::vector<double>();
  auto build = [state, job_id, control, rates = std::move(rates)] {
    return build_job_summary(*state.store, job_id, control.get(), rates, clock_of(state).steady_now());
  };
  if (!state.blocking) return build();
  try {
    return state.blocking->submit(std::move(build)).get();
  } catch (const std::future_error& e) {
    return fail(AppError::msg(fmt::format("Snapshot crashed: {}", e.what())));
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Snapshot crashed: {}", e.what())));
  }
}

}  // namespace tarnwick::jobs
