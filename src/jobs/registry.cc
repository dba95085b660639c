#include "jobs/registry.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "db/jobs.h"
#include "db/sqlite.h"

namespace tarnwick::jobs {

namespace {

// A path cut into its components as the overlap test compares them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // A drive prefix, then a root separator, are components of their own.
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    out.push_back(path.substr(0, 2));
    i = 2;
  }
  if (i < path.size() && (path[i] == '/' || path[i] == '\\')) {
    out.push_back(path.substr(i, 1));
    ++i;
  }
  while (i < path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

bool is_drive(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && std::isalpha(static_cast<unsigned char>(c[0]));
}

bool same_component(std::string_view a, std::string_view b) {
  if (is_drive(a) && is_drive(b)) {
    return std::tolower(static_cast<unsigned char>(a[0])) == std::tolower(static_cast<unsigned char>(b[0]));
  }
  // Either separator makes a root.
  if ((a == "/" || a == "\\") && (b == "/" || b == "\\")) return true;
  return a == b;
}

// What registration and the checks need of one running job.
struct RunningSource {
  std::string id;
  std::optional<std::string> canonical;
};

std::vector<RunningSource> running_sources(const JobsContext& state) {
  std::lock_guard lock(state.active.mutex);
  std::vector<RunningSource> out;
  for (const auto& [id, control] : state.active.controls) {
    if (control->running.load()) out.push_back({id, control->canonical_source});
  }
  return out;
}

// The first running job whose source overlaps, or nothing.
Result<std::optional<db::JobRecord>> find_overlap(const JobsContext& state, std::string_view source) {
  const auto canonical = canonical_source(source);
  for (const RunningSource& running : running_sources(state)) {
    auto job = db::load_job(*state.store, running.id);
    if (!job) return fail(job.error());
    if (sources_overlap(source, canonical, job->source, running.canonical)) return std::optional(std::move(*job));
  }
  return std::optional<db::JobRecord>();
}

}  // namespace

PlanSwitches plan_switches(bool has_video_publish, const std::optional<GalleryPlan>& plan) {
  PlanSwitches out;
  out.raw_allowed = plan && plan->raw;
  if (!has_video_publish) {
    out.video = db::VideoMode::Off;
  } else {
    out.video = plan && plan->video ? db::VideoMode::Publish : db::VideoMode::PlanHeld;
  }
  return out;
}

std::shared_ptr<JobControl> job_control(const JobsContext& state, std::string_view job_id) {
  std::lock_guard lock(state.active.mutex);
  auto it = state.active.controls.find(std::string(job_id));
  return it == state.active.controls.end() ? nullptr : it->second;
}

bool any_job_active(const JobsContext& state) {
  std::lock_guard lock(state.active.mutex);
  for (const auto& entry : state.active.controls) {
    if (entry.second->running.load()) return true;
  }
  return false;
}

std::vector<std::string> active_job_ids(const JobsContext& state) {
  std::lock_guard lock(state.active.mutex);
  std::vector<std::string> out;
  for (const auto& [id, control] : state.active.controls) {
    if (control->running.load()) out.push_back(id);
  }
  return out;
}

bool unless_running(const JobsContext& state, std::string_view job_id, const std::function<void()>& change) {
  std::lock_guard lock(state.active.mutex);
  auto it = state.active.controls.find(std::string(job_id));
  if (it != state.active.controls.end() && it->second->running.load()) return false;
  change();
  return true;
}

bool source_paths_overlap(std::string_view a, std::string_view b) {
  auto ca = components(a);
  auto cb = components(b);
  const std::size_t n = std::min(ca.size(), cb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!same_component(ca[i], cb[i])) return false;
  }
  return true;
}

std::optional<std::string> canonical_source(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

bool sources_overlap(std::string_view a, const std::optional<std::string>& a_canonical, std::string_view b,
                     const std::optional<std::string>& b_canonical) {
  if (source_paths_overlap(a, b)) return true;
  return a_canonical && b_canonical && source_paths_overlap(*a_canonical, *b_canonical);
}

Result<void> check_source_free(const JobsContext& state, std::string_view source) {
  auto found = find_overlap(state, source);
  if (!found) return fail(found.error());
  if (*found) return fail(AppError::msg(std::string(kSourceBusy)));
  return {};
}

Result<Json> busy_source(const JobsContext& state, std::string source) {
  auto found = find_overlap(state, source);
  if (!found) return fail(found.error());
  if (!*found) return Json(nullptr);
  const db::JobRecord& job = **found;
  std::string name = job.job_name && !job.job_name->empty() ? *job.job_name
                     : !job.gallery_title.empty()             ? job.gallery_title
                                                              : job.source_label;
  Json out = Json::object();
  out["id"] = job.id;
  out["name"] = name;
  return out;
}

Result<bool> begin_run(db::Store& store, std::string_view job_id) {
  return store.with_conn([&](db::Connection& c) -> Result<bool> {
    // A new run starts clean of the last one's reason to stop.
    if (auto r = c.run("UPDATE jobs SET status = 'running', stop_reason = NULL WHERE id = ?1 AND status <> 'discarded'",
                       job_id);
        !r) {
      return fail(r.error());
    }
    return c.changes() > 0;
  });
}

namespace {

std::int64_t ms_between(Clock::SteadyTime start, Clock::SteadyTime end) {
  if (end <= start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

// The copies' own time of a run that has been active `active_ms`: up to the end of its last copy
// task once every one has ended; all of it while one still works (or was cut off working).
std::int64_t run_copy_ms(const JobControl& control, std::int64_t active_ms) {
  return control.copy_tasks.load() == 0 ? std::min(control.copy_end_ms.load(), active_ms) : active_ms;
}

// Adds to the job's row what the run's time has grown by since it was last stored. Under "run
// time"; `c` is the store's connection.
Result<void> add_run_time(db::Connection& c, std::string_view job_id, const JobControl& control,
                          std::int64_t active_ms, std::int64_t copy_ms) {
  return c.run("UPDATE jobs SET active_ms = active_ms + ?2, copy_ms = copy_ms + ?3 WHERE id = ?1", job_id,
               active_ms - control.stored_active_ms, copy_ms - control.stored_copy_ms);
}

}  // namespace

void note_run_start(JobControl& control, Clock::SteadyTime started) {
  std::lock_guard lock(control.run_time_mutex);
  if (!control.run_started) control.run_started = started;
}

Result<void> store_run_time(db::Store& store, std::string_view job_id, JobControl& control, Clock::SteadyTime now) {
  std::lock_guard lock(control.run_time_mutex);
  if (!control.run_started || control.run_time_final) return {};
  const std::int64_t active_ms = ms_between(*control.run_started, now);
  const std::int64_t copy_ms = run_copy_ms(control, active_ms);
  if (active_ms == control.stored_active_ms && copy_ms == control.stored_copy_ms) return {};
  auto stored = store.with_conn([&](db::Connection& c) { return add_run_time(c, job_id, control, active_ms, copy_ms); });
  if (!stored) return stored;
  control.stored_active_ms = active_ms;
  control.stored_copy_ms = copy_ms;
  return {};
}

Result<void> end_run(db::Store& store, std::string_view job_id, JobControl& control, std::string_view final_status,
                     std::int64_t active_ms, const std::optional<std::string>& stop_reason) {
  {
    std::lock_guard lock(control.next_pass_mutex);
    control.finishing = true;
  }
  Result<void> stored;
  {
    // Held through the store's write: a tick storing the run's time meanwhile would count it twice.
    std::lock_guard time_lock(control.run_time_mutex);
    const std::int64_t copy_ms = run_copy_ms(control, active_ms);
    auto end = [&](db::Connection& c) -> Result<void> {
      // What the ticks stored of this run is in the row already; the rest is added.
      if (auto r = add_run_time(c, job_id, control, active_ms, copy_ms); !r) return fail(r.error());
      if (auto r = c.run("UPDATE jobs SET status = ?2, stop_reason = ?3 WHERE id = ?1 AND status <> 'discarded'",
                         job_id, final_status, stop_reason);
          !r) {
        return fail(r.error());
      }
      return {};
    };
    stored = store.transaction(end);
    // The store's own disk full: the reserve kept beside it makes the room to say so.
    if (!stored && db::is_disk_full(stored.error()) && store.release_reserve()) stored = store.transaction(end);
    control.run_time_final = true;
  }
  // Cleared last and whatever the store said: a run that stays "running" for ever would hold
  // its card and every task that waits for jobs to end.
  control.running.store(false);
  return stored;
}

}  // namespace tarnwick::jobs
