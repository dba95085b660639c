#include "jobs/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "db/filters.h"
#include "db/job_state.h"
#include "db/progress.h"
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
                               std::span<const double> rates) {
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
  // The copies in flight are on the drives already while the store still counts them as left;
  // their bytes tell how much of what is left is done. Read after the store: a copy lets go of
  // its flow before its end is stored, so one that ended in between counts as left, never twice
  // as done.
  std::vector<FlowReading> flows;
  if (running) {
    for (std::size_t i = 0; i < control->dest_bytes.size(); ++i) flows.push_back(read_flow(*control, i));
  }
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
    row["bytesPerSec"] = rate_at(rates, i);
    const auto left = i < flows.size() ? seconds_left(d.bytes_left, flows[i], rate_at(rates, i)) : std::nullopt;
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
    return build_job_summary(*state.store, job_id, control.get(), rates);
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
