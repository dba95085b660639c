// The cull page's record of one job: counts, the stacks of similar frames, and one entry per
// scored photo with its decision, reasons, verdict, thumbnail and capture facts. Built from the
// stored rows and the job's picks (from the cache, or decided again when the cache has none or
// only stale ones older than the refresh interval); stamps the job's "scored" and "done" cull
// times once culling has reached them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "cull/cull_state.h"
#include "cull/picks.h"
#include "db/store.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::cull {

// The file ids the judge works on: every keeper, and the best photo of every stack without
// one; ascending, each once.
std::vector<std::int64_t> judge_candidates(const CullPicks& picks);

// Whether the judge model can run; the view then waits for its verdicts before it stamps the
// job's cull "done". Not ready unless the registry says so.
bool judge_model_ready(CullState& state);

// The job's cull view. A job that is not culled gives the empty view without reading anything
// else. While this build decides no picks, the lists are empty and "picks" carries
// kPicksUnavailable. Fails with the store's error. Blocking.
Result<Json> build_cull_view(CullState& state, db::Store& store, const std::filesystem::path& previews_dir,
                             std::string_view job_id, const Clock& clock = system_clock());

}  // namespace tarnwick::cull
