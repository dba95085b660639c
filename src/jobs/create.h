// `start_job`: a checked new-job request becomes a stored job with its destinations, files and
// pending copies, then starts at once or waits in the queue for its card.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/cloud_provider.h"
#include "db/records.h"
#include "db/store.h"
#include "jobs/destination_names.h"
#include "jobs/registry.h"
#include "jobs/start_request.h"
#include "sources/filters.h"
#include "sources/stages.h"
#include "sources/walk.h"
#include "util/error.h"

namespace tarnwick {

class SourceFacts;
struct WarmState;
namespace platform {
class AppHandle;
}

// What job creation asks of features that this build may not have.
struct CreationHooks {
  // Whether the provider's connection is stored for the gallery account key. Asked only when
  // someone is signed in.
  std::function<bool(db::Store& store, std::string_view account_key, CloudProvider provider)> cloud_connected;
  // Gives the files that land straight in the destination roots names that collide neither
  // with each other, nor with files already there, nor with the paths unfinished jobs hold.
  // Never fails.
  std::function<void(std::string_view source, const std::vector<std::string>& destinations,
                     const std::optional<db::SplitFolders>& split, std::vector<db::NewJobFile>& files,
                     const jobs::HeldTargets& held)>
      assign_destination_names;
};

// A provider counts as connected when the account's connection row says so; files that land
// straight in the destination roots get new names where a different file already has theirs.
CreationHooks built_in_creation_hooks();

// What job creation works with: the job functions' context, and what it reads a source with (the
// capture facts cache, the warm-ups a new job supersedes, the face counter of the people
// filter). References into the application's state, like the job functions' context.
struct CreationContext {
  jobs::JobsContext jobs;
  const std::shared_ptr<SourceFacts>& facts;
  const std::shared_ptr<WarmState>& warm_up;
  const FaceCounter& face_counter;
};

// A random version-4 UUID as 32 lower-case hexadecimal digits without hyphens.
std::string new_job_id();

// What one reading of the source gives the new job: every walked file and the facts the filters
// and the file name template need.
struct JobSourceReading {
  std::vector<SourceFile> files;
  FilterFacts facts;
  // The walk's unreadable folders and links it did not follow, whatever the filters: what they
  // hold cannot be judged by the filters, and the job must not call itself complete over them.
  std::vector<db::LeftBehind> left_behind;
};

// Walks the source and gathers the facts the filters need (dates for a date range, events or
// cameras; face counts for the people filter) and the dates a template needs, from the cache
// where an earlier scan or warm-up left them. Reports no progress and cannot be cancelled.
Result<JobSourceReading> read_job_source(const std::string& source, const Filters& filters, bool needs_dates,
                                         SourceFacts& facts, const FaceCounter& counter);

// The job's file list: the files the filters keep, in walk order, with kind, paired flag and
// their capture group's face count; no destination names yet.
std::vector<db::NewJobFile> collect_source_files(const JobSourceReading& reading, const Filters& filters,
                                                 PairMode pair_mode);

// Checks the request, reads the source, stores the job and starts or queues it; gives the new
// job's id. A failure before the job is stored leaves nothing stored; a failure after it
// removes the job again (or, when even that fails, leaves it "stopped"), so no job stays
// "running" without a run. Blocks: call it from a command task, never from the blocking pool.
Result<std::string> start_job(const CreationContext& state, platform::AppHandle& handle, const StartJob& request,
                              const CreationHooks& hooks);

}  // namespace tarnwick
