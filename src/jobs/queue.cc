#include "jobs/queue.h"

#include <array>
#include <iostream>
#include <system_error>
#include <utility>

#include "db/files.h"
#include "db/jobs.h"
#include "db/progress.h"
#include "gallery/account.h"
#include "jobs/registry_followers.h"
#include "jobs/snapshot.h"
#include "jobs/ticker.h"
#include "platform/app_handle.h"
#include "util/task_set.h"

namespace tarnwick::jobs {

namespace {

Result<GalleryAccount::SignedIn> signed_in(const JobsContext& state) {
  return gallery_account_of(state)->signed_in_connection();
}

// Starts `f` on a thread of the job tasks; false when it could not start (the application is
// shutting down, or the system has no thread to give).
template <class F>
bool spawn_job_task(const JobsContext& state, std::string name, F&& f) {
  try {
    return state.job_tasks.spawn(std::move(name), std::forward<F>(f));
  } catch (const std::system_error& e) {
    std::cerr << "jobs: couldn't start a task (" << e.what() << ")\n";
    return false;
  }
}

// The run's own thread: the stored status first, then the pipeline's runner.
void run_task(const JobsContext& state, platform::AppHandle& handle, const JobRun& run, const RunPipeline& runner,
              std::stop_token stop) {
  JobControl& control = *run.control;
  auto begun = begin_run(*state.store, run.job_id);
  if (begun && *begun && control.paused.load()) {
    // A pause that came between registration and this point keeps its word.
    (void)set_job_status_from(*state.store, run.job_id, "paused", {"running"});
  }
  if (!begun || !*begun) {
    if (!begun) emit_job_error(handle, run.job_id, begun.error().text());
    // A job discarded meanwhile does not run; its status stays as the user left it.
    std::lock_guard lock(control.next_pass_mutex);
    control.finishing = true;
  } else {
    runner(handle, run, stop);
  }
  if (control.running.load()) {
    // The runner returned without ending its run (it was told to stop with the application);
    // the next start-up finds the job "running" and stops it. The time it ran stays with it.
    (void)store_run_time(*state.store, run.job_id, control, clock_of(state).steady_now());
    {
      std::lock_guard lock(control.next_pass_mutex);
      control.finishing = true;
    }
    control.running.store(false);
  }
}

}  // namespace

Result<bool> set_job_status_from(db::Store& store, std::string_view job_id, std::string_view status,
                                 std::initializer_list<std::string_view> from) {
  // Up to four words, padded by repeating the first, so one statement text serves every set.
  std::array<std::string_view, 4> words{};
  std::size_t n = 0;
  for (std::string_view word : from) {
    if (n < words.size()) words[n++] = word;
  }
  if (n == 0) return false;
  for (std::size_t i = n; i < words.size(); ++i) words[i] = words[0];
  return store.with_conn([&](db::Connection& c) -> Result<bool> {
    auto r = c.run("UPDATE jobs SET status = ?1 WHERE id = ?2 AND status IN (?3, ?4, ?5, ?6)", status, job_id,
                   words[0], words[1], words[2], words[3]);
    if (!r) return fail(r.error());
    return c.changes() > 0;
  });
}

Result<void> run_job(const JobsContext& state, platform::AppHandle& handle, const std::string& job_id,
                     const std::optional<GalleryPlan>& plan) {
  auto job = db::load_job(*state.store, job_id);
  if (!job) return fail(job.error());
  if (job->status == "discarded") return fail(AppError::msg(std::string(kDiscarded)));
  const bool has_gallery = !job->gallery_id.empty();
  GalleryAccount::SignedIn connection;
  if (has_gallery) {
    auto c = signed_in(state);
    if (!c) return fail(c.error());
    connection = std::move(*c);
  }
  auto destinations = db::destination_paths(*state.store, job_id);
  if (!destinations) return fail(destinations.error());
  if (!state.pipeline.run) return fail(AppError::msg(std::string(kCopyingUnavailable)));

  // Worked out before "active" is taken: resolving a path looks at the disk, and the
  // capability is a read of the saved account.
  auto control = std::make_shared<JobControl>(destinations->size(), job->source, canonical_source(job->source));
  control->store_paused = [store = state.store, job_id] {
    (void)set_job_status_from(*store, job_id, "paused", {"running", "paused"});
  };
  std::optional<PlanSwitches> switches;
  if (has_gallery) {
    switches = plan_switches(gallery_account_of(state)->has_capability("video_publish"), plan);
  }

  {
    std::lock_guard lock(state.active.mutex);
    auto& controls = state.active.controls;
    if (auto it = controls.find(job_id); it != controls.end() && it->second->running.load()) {
      return fail(AppError::msg(std::string(kAlreadyRunning)));
    }
    auto again = db::load_job(*state.store, job_id);
    if (!again) return fail(again.error());
    if (again->status == "discarded") return fail(AppError::msg(std::string(kDiscarded)));
    for (const auto& [other_id, other] : controls) {
      if (other_id == job_id || !other->running.load()) continue;
      auto other_job = db::load_job(*state.store, other_id);
      if (!other_job) return fail(other_job.error());
      if (sources_overlap(again->source, control->canonical_source, other_job->source, other->canonical_source)) {
        return fail(AppError::msg(std::string(kSourceBusy)));
      }
    }
    if (switches) {
      if (auto r = db::apply_pair_mode(*state.store, job_id, switches->raw_allowed, switches->video); !r) {
        return fail(r.error());
      }
    }
    std::erase_if(controls, [](const auto& entry) { return !entry.second->running.load(); });
    controls[job_id] = control;
  }

  if (has_gallery) ensure_follower(state, handle, job_id);
  JobRun run{job_id, control, has_gallery, connection.server, connection.token};
  // The run keeps the runner that was checked above, whatever the hooks hold by the time its
  // thread starts.
  bool spawned = spawn_job_task(state, "job-run", [state, &handle, run, runner = state.pipeline.run](std::stop_token stop) {
    run_task(state, handle, run, runner, stop);
  });
  if (!spawned) {
    // Nothing will ever end this run; end it now so it holds no card.
    std::lock_guard lock(control->next_pass_mutex);
    control->finishing = true;
    control->running.store(false);
  }
  spawn_job_task(state, "job-ticker", [state, &handle, control, job_id](std::stop_token stop) {
    progress_ticker(state, handle, control, job_id, stop);
  });
  if (state.pipeline.start_originals) {
    if (auto loaded = db::load_job(*state.store, job_id); loaded) state.pipeline.start_originals(handle, *loaded);
  }
  return {};
}

Result<void> queue_job(const JobsContext& state, platform::AppHandle& handle, const std::string& job_id) {
  if (auto r = db::set_job_status(*state.store, job_id, "queued"); !r) return fail(r.error());
  {
    std::lock_guard lock(state.queued.mutex);
    state.queued.ids.push_back(job_id);
  }
  dispatch_job_queue(state, handle);
  return {};
}

void dispatch_job_queue(const JobsContext& state, platform::AppHandle& handle) {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(state.queued.mutex);
    std::deque<std::string> waiting;
    // Sources of the jobs taken so far: a later job on the same card keeps its place and waits
    // for the earlier one, so jobs on one card start in the order they were queued instead of
    // racing each other to the registry.
    std::vector<std::pair<std::string, std::optional<std::string>>> taken_sources;
    for (std::string& id : state.queued.ids) {
      auto job = db::load_job(*state.store, id);
      bool take = job && check_source_free(state, job->source);
      if (take) {
        auto canonical = canonical_source(job->source);
        for (const auto& [source, other_canonical] : taken_sources) {
          if (sources_overlap(job->source, canonical, source, other_canonical)) take = false;
        }
        if (take) taken_sources.emplace_back(job->source, std::move(canonical));
      }
      if (take) {
        taken.push_back(std::move(id));
      } else {
        waiting.push_back(std::move(id));
      }
    }
    state.queued.ids = std::move(waiting);
  }
  for (std::string& id : taken) {
    spawn_job_task(state, "job-start",
                   [state, &handle, id = std::move(id)](std::stop_token) { start_queued_job(state, handle, id); });
  }
}

void start_queued_job(const JobsContext& state, platform::AppHandle& handle, const std::string& job_id) {
  std::optional<GalleryPlan> plan;
  if (auto job = db::load_job(*state.store, job_id); job && !job->gallery_id.empty()) {
    plan = refresh_account_for_job(state);
  }
  auto started = run_job(state, handle, job_id, plan);
  if (started) return;
  const std::string& message = started.error().text();
  if (message == kSourceBusy) {
    requeue_job(state, handle, job_id);
    return;
  }
  // A command resumed or discarded the job while this start was on its way: it is that
  // command's job now, and stopping it here would mark a running job "stopped".
  if (message == kAlreadyRunning || message == kDiscarded) return;
  auto stopped = set_job_status_from(*state.store, job_id, "stopped", {"queued"});
  if (!stopped || !*stopped) return;
  if (auto summary = build_job_summary(*state.store, job_id, nullptr, {}); summary) emit_job_progress(handle, *summary);
  emit_job_error(handle, job_id, message);
}

void requeue_job(const JobsContext& state, platform::AppHandle& handle, const std::string& job_id) {
  {
    std::lock_guard lock(state.queued.mutex);
    state.queued.ids.push_back(job_id);
  }
  dispatch_job_queue(state, handle);
}

std::optional<GalleryPlan> refresh_account_for_job(const JobsContext& state) {
  return gallery_account_of(state)->refresh_plan();
}

std::shared_ptr<GalleryAccount> gallery_account_of(const JobsContext& state) {
  if (state.gallery_account) return state.gallery_account;
  return saved_gallery_account(state.store, state.credentials, state.gallery_client);
}

}  // namespace tarnwick::jobs
