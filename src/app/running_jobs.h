// Which jobs have a run going. The job runner is not built into this version, so no job can be
// running: every store-recorded "running" job was stopped at start-up.
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

struct AppState;

// The ids of the jobs whose run is going (a paused run counts; a queued job does not).
inline std::vector<std::string> active_job_ids(const AppState&) { return {}; }

}  // namespace tarnwick
