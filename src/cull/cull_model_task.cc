#include "cull/cull_model_task.h"

#include <system_error>

#include "cull/cull_worker.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "models/registry.h"

namespace tarnwick::cull {
namespace fs = std::filesystem;

namespace {

AttemptConditions conditions_now(CullState& state, const db::JobRecord& job,
                                 const std::vector<std::string>& destinations, const db::FileRow& file) {
  AttemptConditions now;
  if (state.models) now.models_generation = state.models->changed.generation();
  if (auto path = photo_source_path(job, destinations, file)) {
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    const auto time = ec ? fs::file_time_type{} : fs::last_write_time(*path, ec);
    if (!ec) now.photo = std::pair{size, time};
  }
  return now;
}

// Culls the JPEG halves that a failed RAW brought back ("pending"), here and now: no pass of the
// finished job would. One whose cull is put off (the worker keeps what is stored) waits with the
// backlog's own photos, "waiting_model", rather than "pending" for a pass that never comes.
Result<void> cull_taking_over(db::Store& store, CullState& state, const db::JobRecord& job,
                              const std::vector<std::string>& destinations, const std::vector<std::int64_t>& ids,
                              const CullWorker& cull_worker) {
  if (ids.empty()) return {};
  auto rows = db::list_files_of(store, job.id, ids);
  if (!rows) return fail(rows.error());
  for (const db::FileRow& file : *rows) {
    auto outcome = cull_worker(store, job, destinations, file);
    auto set = outcome ? record_cull_outcome(store, state, job.id, file.id,
                                             *outcome == CullOutcome::WaitingForModel ? "waiting_model" : "done",
                                             std::nullopt)
                       : record_cull_outcome(store, state, job.id, file.id, "failed", outcome.error().text());
    if (!set) return fail(set.error());
  }
  return {};
}

}  // namespace

bool may_pass(const AppError& error) {
  if (error.kind() == ErrorKind::Io || error.kind() == ErrorKind::Db) return true;
  return error.text().starts_with("The cull model couldn't");
}

CullWorker backlog_cull_worker(CullState& state, fs::path previews_dir, const Clock& clock,
                                   std::stop_token stop) {
  return [&state, previews_dir = std::move(previews_dir), &clock, stop](
             db::Store& store, const db::JobRecord& job, const std::vector<std::string>& destinations,
             const db::FileRow& file) -> Result<CullOutcome> {
    constexpr auto kKeep = CullOutcome::WaitingForModel;  // the pass leaves the status as it is
    if (stop.stop_requested()) return kKeep;
    const bool owes_faces = file.cull_status == "done";
    // Nothing in this build could measure the faces a done photo owes.
    if (owes_faces && !state.analyse_faces) return kKeep;

    const auto key = std::pair{job.id, file.id};
    const AttemptConditions now = conditions_now(state, job, destinations, file);
    {
      std::lock_guard lock(state.attempts->mu);
      auto it = state.attempts->tried.find(key);
      if (it != state.attempts->tried.end() && it->second == now) return kKeep;
    }
    const auto remember = [&] {
      std::lock_guard lock(state.attempts->mu);
      state.attempts->tried.insert_or_assign(key, now);
    };
    const auto forget = [&] {
      std::lock_guard lock(state.attempts->mu);
      state.attempts->tried.erase(key);
    };

    auto report = cull_photo(store, job, destinations, file, state, previews_dir, clock);
    if (!report) {
      if (!may_pass(report.error())) {
        forget();
        return fail(report.error());
      }
      remember();
      return kKeep;
    }
    if (report->waiting_model || !report->faces_measured) {
      remember();
    } else {
      forget();
    }
    return report->waiting_model ? CullOutcome::WaitingForModel : CullOutcome::Done;
  };
}

Result<void> recull_backlog(db::Store& store, CullState& state, const CullWorker& cull_worker) {
  auto job_ids = db::cull_backlog_job_ids(store);
  if (!job_ids) return fail(job_ids.error());
  for (const auto& job_id : *job_ids) {
    auto job = db::load_job(store, job_id);
    if (!job) return fail(job.error());
    if (!job->cull) continue;
    auto destinations = db::destination_paths(store, job_id);
    if (!destinations) return fail(destinations.error());
    auto files = db::cull_backlog_files(store, job_id);
    if (!files) return fail(files.error());
    for (const auto& file : *files) {
      auto outcome = cull_worker(store, *job, *destinations, file);
      if (outcome && *outcome == CullOutcome::WaitingForModel) continue;
      auto set = outcome ? record_cull_outcome(store, state, job_id, file.id, "done", std::nullopt)
                         : record_cull_outcome(store, state, job_id, file.id, "failed", outcome.error().text());
      if (!set) return fail(set.error());
      if (auto r = cull_taking_over(store, state, *job, *destinations, *set, cull_worker); !r) return r;
    }
  }
  return {};
}

bool cull_model_cycle(const CullModelTaskInput& input, const Clock& clock, std::stop_token stop) {
  if (!input.cull || !input.cull->models || !input.store) return false;
  if (!models::model_is_ready(*input.cull->models, models::kCullModelId)) return false;
  if (input.any_job_active && input.any_job_active()) return false;
  // The outcome is dropped: failed photos carry their own sentence, and the next cycle finds
  // only what is still owed.
  try {
    (void)recull_backlog(*input.store, *input.cull, backlog_cull_worker(*input.cull, input.previews_dir, clock, stop));
  } catch (...) {
    // A fault in one pass must not end the task; the next cycle tries again.
  }
  return true;
}

void cull_model_task(const CullModelTaskInput& input, std::stop_token stop, const Clock& clock) {
  if (!input.cull || !input.cull->models) return;
  models::ModelsState& models = *input.cull->models;
  while (!stop.stop_requested()) {
    // Read before the look, so a change made during the pass ends the next wait at once.
    const std::uint64_t seen = models.changed.generation();
    cull_model_cycle(input, clock, stop);
    models::wait_models_changed(models, seen, stop, clock, kCullModelRecheck);
  }
}

}  // namespace tarnwick::cull
