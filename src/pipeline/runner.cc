#include "pipeline/runner.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "db/cloud_destination.h"
#include "db/files.h"
#include "db/job_state.h"
#include "db/jobs.h"
#include "db/progress.h"
#include "face/engine.h"
#include "gallery/status_report.h"
#include "jobs/queue.h"
#include "jobs/snapshot.h"
#include "pipeline/job_folder.h"
#include "pipeline/job_sign_in.h"
#include "pipeline/pass.h"
#include "pipeline/pause_gate.h"
#include "tus/job_uploader.h"
#include "util/allocator.h"
#include "util/cpu.h"

namespace tarnwick::pipeline {

namespace {

// The job's upload context for this run: made once, shared by every pass.
RunContext run_context(const PipelineContext& state, platform::AppHandle& handle, const jobs::JobRun& run,
                       const RunnerOptions& options, const Clock& clock) {
  RunContext context;
  context.gallery.store = state.jobs.store;
  context.gallery.previews_dir = state.previews_dir;
  context.gallery.gallery = gallery::GalleryAccess{run.server, run.token, state.jobs.gallery_client};
  if (run.has_gallery) {
    auto account = jobs::gallery_account_of(state.jobs);
    context.gallery.faces = FaceSwitches{account->has_capability("face_count"), account->has_capability("eyes_state")};
  }
  // Without face models in the build, previews are made without measuring faces
  // (summarise_faces stays empty), and the face columns keep the counts the source scan stored.
  if (state.faces) {
    context.gallery.summarise_faces = [engine = state.faces](FaceSummaryRequest request) {
      engine->summarise(std::move(request));
    };
  }
  if (state.jobs.pipeline.start_originals) {
    context.start_originals = [&handle, start = state.jobs.pipeline.start_originals](const db::JobRecord& job) {
      start(handle, job);
    };
  }
  if (run.has_gallery) {
    // Without a client for the video host the run publishes no videos: they keep their status,
    // and the job says they wait.
    if (auto made = tus::new_job_uploader(state.jobs.store, run.server, run.token, false); made) {
      auto uploader = std::make_shared<tus::JobUploader>(**made);
      uploader->clock = &clock;
      uploader->blocking = state.jobs.blocking;
      context.uploader = std::move(uploader);
    }
    context.gallery.current_sign_in = [state, job_id = run.job_id] { return job_sign_in(state.jobs, job_id); };
    context.still_signed_in = [state, server = run.server, token = run.token] {
      auto now = jobs::gallery_account_of(state.jobs)->signed_in_connection();
      return now && now->server == server && now->token == token;
    };
  }
  if (state.cloud) {
    // The connections are taken once, as the run starts: connecting a provider later helps the
    // next run, and a disconnect shows up as the ended connection on the files still to send.
    auto cloud = std::make_shared<CloudJobContext>();
    if (auto paths = db::destination_paths(*state.jobs.store, run.job_id)) {
      cloud->connections = cloud_connections_for_job(*state.cloud, *state.jobs.store, *paths);
    }
    cloud->blocking = state.jobs.blocking;
    cloud->retry_base = options.cloud_retry_base;
    context.cloud = std::move(cloud);
  }
  context.cull = state.cull;
  context.copy = options.copy;
  context.processors = usable_processors();
  context.clock = &clock;
  return context;
}

// How often one run follows its card to another mount point.
constexpr int kSourceMovesPerRun = 4;
// How often one run makes again the copies its end found missing before it ends as it stands.
constexpr int kRecopiesPerRun = 2;

// Before a run says anything of its copies: every copy counted verified on each local destination
// that keeps the whole card is looked at where it should be, and each that is not there is owed
// again (the count given). A destination whose folder is not the job's now (its drive gone,
// another folder in its place) while copies there count as verified gets that as its problem: no
// one can see those copies, and the job is not called complete until a pass finds them again.
Result<std::size_t> look_at_copies_at_end(db::Store& store, const std::string& job_id) {
  auto job = db::load_job(store, job_id);
  if (!job) return fail(job.error());
  auto destinations = db::list_destinations(store, job_id);
  if (!destinations) return fail(destinations.error());
  std::size_t owed = 0;
  for (const db::DestinationRow& d : *destinations) {
    if (has_cloud_prefix(d.path) || d.role != db::DestinationRole::Full) continue;
    auto look = look_at_destination(store, job_id, d.idx, d.path);
    if (!look) return fail(look.error());
    std::string problem = look->problem;
    if (look->root) {
      auto missing = owe_copies_not_there(store, *job, d.idx, *look->root);
      if (missing) {
        owed += *missing;
        continue;
      }
      if (missing.error().kind() == ErrorKind::Db) return fail(missing.error());
      problem = missing.error().text();
    }
    auto verified = db::list_verified_copies(store, job_id, d.idx);
    if (!verified) return fail(verified.error());
    if (verified->empty()) continue;
    if (auto r = db::set_destination_problem(store, job_id, d.idx, problem); !r) return fail(r.error());
  }
  return owed;
}

// How the passes ended: the job's final status, the failure that ends the run "stopped", or
// nothing when the program is closing and the run is left as it is.
using PassesOutcome = std::optional<Result<std::string>>;

PassesOutcome run_passes(const RunContext& context, jobs::JobControl& control, const std::string& job_id,
                         std::stop_token stop) {
  db::Store& store = *context.gallery.store;
  int moves = 0;
  int recopies = 0;
  for (;;) {
    auto pass = run_pass_stages(context, control, job_id, stop);
    // The stages left their items as stored; nothing is decided for a job the program walks away
    // from (the status it would get here, "attention", would be a lie).
    if (stop.stop_requested()) return std::nullopt;
    if (!pass) return Result<std::string>(fail(pass.error()));
    // A stop wins over a retry asked for during the pass.
    if (control.stopped.load()) return Result<std::string>(std::string("stopped"));
    // The card came back at another mount point: the next pass copies from there. A card that
    // kept moving between passes would keep the run going for ever; after a few moves the run
    // ends as it stands, and a retry takes it up.
    if (pass->source_moved && ++moves <= kSourceMovesPerRun) continue;
    NextPass next = take_next_pass(control);
    if (!next.retry) {
      auto owed = look_at_copies_at_end(store, job_id);
      if (!owed) return Result<std::string>(fail(owed.error()));
      if (*owed > 0 && ++recopies <= kRecopiesPerRun) continue;
      return db::refresh_finished_status(store, job_id);
    }
    if (auto reset = db::reset_failed_items(store, job_id); !reset) return Result<std::string>(fail(reset.error()));
    if (next.replan) {
      if (auto planned = db::apply_pair_mode(store, job_id, next.replan->raw_allowed, next.replan->video); !planned) {
        return Result<std::string>(fail(planned.error()));
      }
    }
  }
}

// The hand-off of a culled job, once every copy it keeps is verified and every photo is culled.
// Any "no" or store failure ends it silently: the job keeps its final status either way.
void hand_off_after_run(const PipelineContext& state, platform::AppHandle& handle, const std::string& job_id,
                        const RunnerOptions& options) {
  auto read = db::read_job_state(*state.jobs.store, job_id);
  if (!read || !read->job.cull) return;
  const db::JobState& now = *read;
  // The sort works on the working copy, which only a local folder holds.
  if (!now.job.select_first && std::ranges::all_of(now.destinations, [](const db::DestinationCounts& d) {
        return has_cloud_prefix(d.path);
      })) {
    return;
  }
  if (!now.verdicts.full_copies_verified || now.cull_pending != 0) return;
  if (options.hand_off) options.hand_off(now.job);
  if (now.job.originals != db::OriginalsMode::Off && state.jobs.pipeline.start_originals) {
    state.jobs.pipeline.start_originals(handle, now.job);
  }
}

}  // namespace

std::int64_t elapsed_ms(Clock::SteadyTime start, Clock::SteadyTime end) {
  if (end <= start) return 0;
  // A steady duration counts nanoseconds in 64 bits, so its milliseconds always fit.
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

void job_runner(const PipelineContext& state, platform::AppHandle& handle, const jobs::JobRun& run,
                std::stop_token stop, const RunnerOptions& options) {
  db::Store& store = *state.jobs.store;
  jobs::JobControl& control = *run.control;
  const Clock& clock = jobs::clock_of(state.jobs);
  const Clock::SteadyTime started = clock.steady_now();
  jobs::note_run_start(control, started);
  RunContext context = run_context(state, handle, run, options, clock);
  context.started = started;

  std::unique_ptr<gallery::IngestReportTask> reports;
  if (auto job = db::load_job(store, run.job_id); job && !job->gallery_id.empty()) {
    try {
      reports = std::make_unique<gallery::IngestReportTask>(
          gallery::ReportTaskInput{job->id, job->gallery_id, job->target_collection_id,
                                   context.gallery.current_sign_in},
          state.jobs.store,
          context.gallery.gallery, clock);
    } catch (const std::system_error&) {
      // No thread for the reports: the job runs without them, as when its row could not be read.
    }
  }

  PassesOutcome outcome = run_passes(context, control, run.job_id, stop);
  // The passes' photo buffers stay in the heap while they work; the app may now sit idle.
  release_free_memory();
  if (!outcome) return;

  const std::string final_status = *outcome ? **outcome : std::string("stopped");
  // A failure's sentence stays with the job, not only in the passing "job-error": the page of a
  // job opened later, and the history, still say why it stopped.
  const std::optional<std::string> stop_reason =
      *outcome ? std::nullopt : std::optional<std::string>(outcome->error().text());
  const std::int64_t active = elapsed_ms(started, clock.steady_now());
  auto ended = jobs::end_run(store, run.job_id, control, final_status, active, stop_reason);
  if (!ended) {
    // The run is over (end_run cleared `running`), but its end could not be stored: no final
    // report claims anything about it, and no hand-off works from its rows.
    reports.reset();
    jobs::emit_job_error(handle, run.job_id, ended.error().text());
    return;
  }
  // After the periodic reports have ended, so that none of them follows the final one.
  if (reports) reports->finish();
  if (!control.stopped.load()) hand_off_after_run(state, handle, run.job_id, options);
  if (!*outcome) jobs::emit_job_error(handle, run.job_id, outcome->error().text());
}

void install_job_runner(const PipelineContext& state, RunnerOptions options) {
  state.jobs.pipeline.run = [state, options = std::move(options)](platform::AppHandle& handle,
                                                                 const jobs::JobRun& run, std::stop_token stop) {
    job_runner(state, handle, run, stop, options);
  };
}

}  // namespace tarnwick::pipeline
