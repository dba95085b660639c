// The background re-cull: photos culled before the cull model was installed wait for their
// embedding ("waiting_model"), and photos culled while no face analysis answered owe their
// faces. Whenever the cull model is ready and no job runs, one pass over every culled job culls
// them again.
//
// A photo is not decoded again and again for nothing: each attempt that left it owing
// something (no faces measured, or a failure that may pass, such as a drive that is not
// plugged in or a runtime that would not load) is remembered with the conditions it ran under,
// and the photo is tried again only when one of them changed: the culling models' registry
// moved, or the photo file appeared, went, or changed size or time. Photos done without faces
// are not tried at all while this build has no face analysis.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "cull/cull_state.h"
#include "db/cull.h"
#include "db/store.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::cull {

// How long the task waits between looks when nothing signals.
inline constexpr Clock::Duration kCullModelRecheck = std::chrono::seconds(30);

// The conditions one attempt at a photo ran under.
struct AttemptConditions {
  std::uint64_t models_generation = 0;
  std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> photo;  // size and time
  bool operator==(const AttemptConditions&) const = default;
};

struct CullAttempts {
  std::mutex mu;
  std::map<std::pair<std::string, std::int64_t>, AttemptConditions> tried;
};

// Whether an error may pass by itself (a file or store failure, a cull model that would not
// load), so the photo keeps its status and is tried again on a change, rather than failing.
bool may_pass(const AppError& error);

// What the cull worker did with one file.
enum class CullOutcome { Done, WaitingForModel };
using CullWorker = std::function<Result<CullOutcome>(db::Store& store, const db::JobRecord& job,
                                                     const std::vector<std::string>& destinations,
                                                     const db::FileRow& file)>;

// One pass of the re-cull over the backlog (db::cull_backlog_files) of every culled job: each
// file goes to the worker, and its outcome is stored ("done", "failed" with the worker's
// sentence, or left as it is while it waits for the model) with record_cull_outcome, which tells
// `state`'s picks and judge. A RAW that fails there brings back the JPEG that stood aside for it
// (db::set_cull_status), which goes to the worker next, its outcome stored the same way but for a
// cull put off: "waiting_model", so a later pass takes it up. The first store error or
// unloadable job ends the pass.
Result<void> recull_backlog(db::Store& store, CullState& state, const CullWorker& cull_worker);

// The backlog pass's worker: cull_photo for photos not already tried under the same
// conditions; a photo tried under them is passed over and keeps its status, as is every photo
// once `stop` is requested (so a closing program does not wait for the rest of a pass).
CullWorker backlog_cull_worker(CullState& state, std::filesystem::path previews_dir,
                                   const Clock& clock = system_clock(), std::stop_token stop = {});

// What the task needs of the rest of the application.
struct CullModelTaskInput {
  std::shared_ptr<db::Store> store;
  std::shared_ptr<CullState> cull;
  std::filesystem::path previews_dir;
  // True while any ingest job runs; the re-cull waits for the card work to finish.
  std::function<bool()> any_job_active;
};

// One check: when the cull model is ready and no job runs, one backlog pass (its outcome
// dropped). True when a pass ran.
bool cull_model_cycle(const CullModelTaskInput& input, const Clock& clock = system_clock(),
                      std::stop_token stop = {});

// The long-lived task: a cycle at once, then one after each change of the models' registry or
// kCullModelRecheck, until `stop`.
void cull_model_task(const CullModelTaskInput& input, std::stop_token stop, const Clock& clock = system_clock());

}  // namespace tarnwick::cull
