// The runs of ingest jobs: the registry of the runs going, each with its control
// (jobs/job_control.h), the queue of jobs waiting for their card, and the one-job-per-source
// rule. Job creation, the job commands, the snapshot, safe eject and every task that holds back
// while a job runs meet here.
//
// Lock order, when locks nest: "queued", then "active", then the store's connection lock. No
// code takes "queued" while it holds "active". None of these locks is held across a network
// call, a wait, or disk work other than the store's own short statements.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/records.h"
#include "db/store.h"
#include "jobs/job_control.h"
#include "util/error.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/notify.h"

namespace tarnwick {
class TaskSet;
class ThreadPool;
namespace http {
class Client;
}
namespace platform {
class AppHandle;
class CredentialStore;
}  // namespace platform
}  // namespace tarnwick

namespace tarnwick::jobs {

inline constexpr std::string_view kSourceBusy =
    "Another job is already reading this card or folder. Wait for it to finish, or stop it first.";
inline constexpr std::string_view kAlreadyRunning = "This job is already running";
// The answer while this build has no copy engine installed (see PipelineHooks::run).
inline constexpr std::string_view kCopyingUnavailable = "Copying is not available in this version of Tarnwick";

// What the gallery plan allows a job to publish: RAW photos, and videos.
struct GalleryPlan {
  bool raw = false;
  bool video = false;
  bool operator==(const GalleryPlan&) const = default;
};

// The switches for a job with a gallery: without "video_publish" videos are off; with it they
// are published when the plan allows videos, else held by the plan (also when no plan is known).
PlanSwitches plan_switches(bool has_video_publish, const std::optional<GalleryPlan>& plan);

// The registry of running jobs (JobsContext::active, lock "active"). An entry whose
// `running` is clear is what is left of an ended run; the next registration of any job removes
// it. Use the functions below rather than the map.
struct RunningJobs {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<JobControl>> controls;
};

// The jobs waiting for their source (JobsContext::queued, lock "queued"), oldest first.
// Each has the stored status "queued". Memory only: start-up stops every stored "queued" job.
struct JobQueue {
  std::mutex mutex;
  std::deque<std::string> ids;
};

// The jobs that have a video follower (lock "followers"); the value says "poll once more".
struct Followers {
  std::mutex mutex;
  std::unordered_map<std::string, bool> again;
};

// What one run hands its runner.
struct JobRun {
  std::string job_id;
  std::shared_ptr<JobControl> control;
  bool has_gallery = false;
  std::string server;  // the gallery service and publish token; empty without a gallery
  std::string token;
};

// Runs one run of a job on the run's own thread, until the run ends or is told to stop.
using RunPipeline = std::function<void(platform::AppHandle&, const JobRun&, std::stop_token)>;

// What the ingest pipeline provides. A hook left empty means the feature is not in this build.
struct PipelineHooks {
  // The run of one job: its passes of copy, verify, previews and publishing. Called on the run's
  // own thread after the stored status has been set to "running"; must watch `stopped` and
  // `paused` (honouring `stop` as well), and end with end_run() so that `running` is cleared
  // after the final status is stored. With no runner installed run_job refuses every start with
  // kCopyingUnavailable rather than register a job that nothing copies.
  RunPipeline run;
  // One video follower: polls the gallery service for the job's videos still processing. When
  // empty no follower is started.
  std::function<void(platform::AppHandle&, const std::string& job_id, std::stop_token)> follow_videos;
  // Starts the job's originals uploader when its originals setting asks for one. Never fails;
  // the uploader shows errors on the job through the handle.
  std::function<void(platform::AppHandle&, const db::JobRecord&)> start_originals;
};

// What a job start needs of the signed-in gallery account.
class GalleryAccount {
 public:
  struct SignedIn {
    std::string server;
    std::string token;
  };
  virtual ~GalleryAccount() = default;
  // The saved service address and publish token; "Sign in to Plumeris first" when either is
  // missing, or the store's or credential store's sentence.
  virtual Result<SignedIn> signed_in_connection() = 0;
  // Whether the saved account's profile lists the capability. False without an account.
  virtual bool has_capability(std::string_view word) = 0;
  // Re-reads the profile from the service and gives the plan a start uses. Blocks for one HTTP
  // request. Never fails: an unanswered or unreadable profile gives the saved plan and leaves
  // the saved account as it was.
  virtual std::optional<GalleryPlan> refresh_plan() = 0;
};

// What the job functions work with: the store, the registries above, what the pipeline
// provides, the gallery account a start reads (empty: the saved one, read through the
// credential store and the gallery client), the threads of the runs, the blocking pool and the
// clock. Every member is a reference into the application's state, which hands one over
// whenever a job function is called with it and outlives every job thread; so a context may be
// copied into a task.
struct JobsContext {
  const std::shared_ptr<db::Store>& store;
  RunningJobs& active;
  JobQueue& queued;
  Followers& followers;
  PipelineHooks& pipeline;
  const std::shared_ptr<GalleryAccount>& gallery_account;
  const std::shared_ptr<platform::CredentialStore>& credentials;
  const std::shared_ptr<http::Client>& gallery_client;
  TaskSet& job_tasks;
  const std::shared_ptr<ThreadPool>& blocking;
  const Clock* const& clock;  // null: the system's
};

// The context's clock: the one a test put in, else the system's.
inline const Clock& clock_of(const JobsContext& state) {
  return state.clock != nullptr ? *state.clock : system_clock();
}

// ---- Registry queries: each takes "active" once, briefly, and never touches the store. ------

// The job's control (a new reference), or null when the job has not run since start-up or its
// ended run was removed by a later registration.
std::shared_ptr<JobControl> job_control(const JobsContext& state, std::string_view job_id);
// True while at least one run is going; a paused run counts, a queued job does not.
bool any_job_active(const JobsContext& state);
// The ids of the runs going, in no particular order.
std::vector<std::string> active_job_ids(const JobsContext& state);

// ---- Changing a job only while it does not run --------------------------------------------

// Calls `change` holding "active" when the job has no run going, and says whether it did. Runs
// register under the same lock, so none of the job's can start between the look and the change:
// a start either registered first (and `change` is not called) or, once it takes the lock, finds
// what `change` stored. `change` may use the store, whose lock comes after "active", and nothing
// else that locks.
bool unless_running(const JobsContext& state, std::string_view job_id, const std::function<void()>& change);

// ---- The one-job-per-source rule ----------------------------------------------------------

// Whether either path begins with the other, component by component: "/" and "\" separate,
// empty and "." components are dropped, a drive prefix ("E:") compares without case, every
// other component byte for byte. Text only; see sources_overlap for the full test.
bool source_paths_overlap(std::string_view a, std::string_view b);

// The canonical form of an absolute source path (links, "." and ".." resolved as far as the
// path exists); nothing for a relative path or one that cannot be resolved. Looks at the disk.
std::optional<std::string> canonical_source(std::string_view path);

// Two sources overlap when their texts do, or when both have canonical forms that do: a link to
// a card, or a path through "..", names the same card as the card's own path.
bool sources_overlap(std::string_view a, const std::optional<std::string>& a_canonical, std::string_view b,
                     const std::optional<std::string>& b_canonical);

// Succeeds when no running job reads `source` or a folder inside or around it; else fails with
// kSourceBusy, or with the store's error when a running job's row cannot be read. Advisory:
// registration decides.
Result<void> check_source_free(const JobsContext& state, std::string_view source);

// The running job that reads an overlapping source: {id, name}, name being the job name, else
// the gallery title, else the source label. Null when there is none.
Result<Json> busy_source(const JobsContext& state, std::string source);

// ---- Starting jobs: what job creation calls --------------------------------------------------

// Starts the stored job now: checks it may run (not discarded, signed in for a gallery, not
// already running, source free), registers a new control, applies the plan switches to a
// gallery job's files, and starts the runner, the progress ticker, the video follower and the
// originals uploader. On failure nothing of the run exists. Does not wait for the network.
Result<void> run_job(const JobsContext& state, platform::AppHandle& handle, const std::string& job_id,
                     const std::optional<GalleryPlan>& plan);

// Puts a stored job in the queue: stores "queued" (a failure is the error and nothing is
// queued), appends the id, then dispatches the queue.
Result<void> queue_job(const JobsContext& state, platform::AppHandle& handle, const std::string& job_id);

// Starts every queued job whose source is free, each on a task of its own.
void dispatch_job_queue(const JobsContext& state, platform::AppHandle& handle);

// The plan of the signed-in account, re-read from the service first; nothing without a
// signed-in account. Blocks for one HTTP request; never fails.
std::optional<GalleryPlan> refresh_account_for_job(const JobsContext& state);

// ---- Ending a run: what the runner calls last ------------------------------------------------

// Stores "running" for a run that starts, and clears the last run's reason to stop, unless the
// job was discarded meanwhile: false (and nothing written) for a discarded or missing job.
Result<bool> begin_run(db::Store& store, std::string_view job_id);

// The run's start as its runner takes it (the first call counts): from then on the run's time
// is kept in the job's row as the run goes.
void note_run_start(JobControl& control, Clock::SteadyTime started);

// Adds to the job's stored active and copy time what the run has spent since they were last
// stored, reckoned from its noted start to `now`; nothing before the start is noted or once the
// run's end was stored. The ticker calls it at every tick, and the run's thread when its runner
// was told to stop with the application, so a run that is quit or killed leaves its time. The
// store's error, with nothing counted as stored.
Result<void> store_run_time(db::Store& store, std::string_view job_id, JobControl& control, Clock::SteadyTime now);

// The end of a run, in this order: sets `finishing` under "next pass", adds to the job's active
// time what `active_ms` (the run's whole) has not yet stored of it, and to its copy time what
// the run's copies took likewise, stores the final status with the reason the run stopped short
// (nothing for a run that went its whole way), unless the job was discarded, and clears
// `running`. A store whose disk is full gives back its reserve for a second try. The control is
// left ended even when the store fails; the error is returned.
Result<void> end_run(db::Store& store, std::string_view job_id, JobControl& control, std::string_view final_status,
                     std::int64_t active_ms, const std::optional<std::string>& stop_reason = std::nullopt);

}  // namespace tarnwick::jobs
