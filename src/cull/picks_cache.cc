/*
 * Keeps each job's decided picks in memory under one mutex, beside a per-job change counter that
 * shows whether picks were decided from outdated rows. A recomputation must take the counter
 * first, then read the rows, decide with the cache unlocked, and hand the counter back when
 * storing. Marking or dropping moves the counter, so a decision that overlaps a change is stored
 * as stale. The code also turns database rows into pick inputs. When the state holds no cache,
 * lookups give nothing, changes are ignored and decisions run without remembered comparisons.
 */
#include <map>
#include <mutex>
#include <utility>

#include "cull/cull_model_task.h"
#include "cull/picks.h"
#include "db/cull.h"

namespace tarnwick::cull {

// A job's keeper likeness, shared by every decision of its picks, one at a time.
struct SharedLikeness {
  // Taken only after the cache's mutex has been released, so the two are never held together and a
  // long decision doesn't block cache readers.
  std::mutex mu;  // "keeper likeness": held for a whole decision
  KeeperLikeness likeness;
};

struct PicksCache {
  std::mutex mu;  // "cull picks"
  std::map<std::string, CachedPicks, std::less<>> entries;
  // Counters stay when an entry is dropped; restarting one at 0 could make an outdated
  // recomputation look fresh.
  std::map<std::string, PicksGeneration, std::less<>> generations;
  std::map<std::string, std::shared_ptr<SharedLikeness>, std::less<>> likeness;
};

namespace {

// mu must be held.
PicksGeneration& generation_of(PicksCache& cache, std::string_view job_id) {
  auto it = cache.generations.find(job_id);
  if (it == cache.generations.end()) it = cache.generations.emplace(std::string(job_id), 0).first;
  return it->second;
}

}  // namespace

std::shared_ptr<CullState> new_cull_state(std::filesystem::path onnx_runtime_library,
                                          std::shared_ptr<models::ModelsState> models) {
  auto state = std::make_shared<CullState>();
  state->onnx_runtime_library = std::move(onnx_runtime_library);
  state->models = std::move(models);
  state->picks = std::make_shared<PicksCache>();
  state->attempts = std::make_shared<CullAttempts>();
  return state;
}

PicksGeneration picks_generation(CullState& state, std::string_view job_id) {
  if (!state.picks) return 0;
  std::lock_guard lock(state.picks->mu);
  return generation_of(*state.picks, job_id);
}

void mark_cull_picks_stale(CullState& state, std::string_view job_id) {
  if (!state.picks) return;
  std::lock_guard lock(state.picks->mu);
  // Moves even when nothing is cached, because a recomputation may be running: if it took 4 and
  // this makes 5, store_picks sees the difference and stores its picks as stale.
  ++generation_of(*state.picks, job_id);
  if (auto it = state.picks->entries.find(job_id); it != state.picks->entries.end()) it->second.stale = true;
}

void drop_cull_picks(CullState& state, std::string_view job_id) {
  if (!state.picks) return;
  std::lock_guard lock(state.picks->mu);
  // A recomputation under way was decided from rows the drop says are out of date.
  ++generation_of(*state.picks, job_id);
  if (auto it = state.picks->entries.find(job_id); it != state.picks->entries.end()) state.picks->entries.erase(it);
}

void drop_stale_cull_picks(CullState& state, std::string_view job_id) {
  if (!state.picks) return;
  std::lock_guard lock(state.picks->mu);
  auto it = state.picks->entries.find(job_id);
  // Fresh picks return before the counter moves, so a recomputation under way can still be stored
  // as fresh.
  if (it == state.picks->entries.end() || !it->second.stale) return;
  ++generation_of(*state.picks, job_id);
  state.picks->entries.erase(it);
}

std::optional<CullPicks> usable_cached_picks(CullState& state, std::string_view job_id, const Clock& clock,
                                             PicksRead read) {
  if (!state.picks) return std::nullopt;
  std::lock_guard lock(state.picks->mu);
  auto it = state.picks->entries.find(job_id);
  if (it == state.picks->entries.end()) return std::nullopt;
  const CachedPicks& entry = it->second;
  // Fresh picks have no age limit. A stale entry is refused once its age equals the refresh
  // interval, not only beyond it.
  if (entry.stale && (read == PicksRead::Current || clock.steady_now() - entry.computed_at >= state.picks_refresh)) {
    return std::nullopt;
  }
  return entry.picks;
}

void store_picks(CullState& state, std::string_view job_id, const CullPicks& picks, PicksGeneration seen,
                 const Clock& clock) {
  if (!state.picks) return;
  std::lock_guard lock(state.picks->mu);
  const bool changed_since = generation_of(*state.picks, job_id) != seen;
  // Outdated picks are stored too, so that a `Recent` reader has something to show; their age
  // counts from this moment, after the decision.
  state.picks->entries.insert_or_assign(std::string(job_id), CachedPicks{picks, clock.steady_now(), changed_since});
}

std::optional<CachedPicks> cached_entry(CullState& state, std::string_view job_id) {
  if (!state.picks) return std::nullopt;
  std::lock_guard lock(state.picks->mu);
  auto it = state.picks->entries.find(job_id);
  if (it == state.picks->entries.end()) return std::nullopt;
  return it->second;
}

std::optional<PickVerdict> current_verdict(const db::CullRow& row) {
  if (!row.judge || row.judge->model != db::kJudgeModelId || row.judge->status != "done") return std::nullopt;
  return PickVerdict{row.judge->moment, row.judge->issues, row.judge->keep};
}

std::optional<PickInput> pick_input(const db::CullRow& row) {
  if (row.cull_status != "done" || !row.signals) return std::nullopt;
  const db::CullSignals& s = *row.signals;
  PickInput in;
  in.dated = s.captured_at > 0;
  in.captured_at = s.captured_at;
  const std::filesystem::path named(row.dest_rel ? *row.dest_rel : row.rel_path);
  // "day1/IMG_7.jpg" gives "IMG_7.jpg"; a path ending in a separator has no filename and is used
  // whole.
  in.name = named.has_filename() ? named.filename().string() : named.string();
  if (s.faces) in.faces = *s.faces;
  in.embedding = s.embedding;
  in.verdict = current_verdict(row);
  in.id = row.id;
  in.peak = s.peak;
  // An unknown size becomes 0. With both sides unknown the photo counts as not portrait, since 0 >
  // 0 is false.
  in.width = s.width.value_or(0);
  in.height = s.height.value_or(0);
  return in;
}

std::vector<PickInput> collect_pick_inputs(const std::vector<db::CullRow>& rows) {
  std::vector<PickInput> inputs;
  for (const db::CullRow& row : rows) {
    if (auto in = pick_input(row)) inputs.push_back(std::move(*in));
  }
  return inputs;
}

CullPicks recompute_job_picks(CullState& state, std::string_view job_id, const std::vector<db::CullRow>& rows,
                              PicksGeneration seen, const Clock& clock) {
  const std::vector<PickInput> inputs = collect_pick_inputs(rows);
  return recompute_job_picks(state, job_id, inputs, lay_out_picks(inputs), seen, clock);
}

// `layout` refers to photos by their position in `inputs`, so both must have the same order and
// length.
CullPicks recompute_job_picks(CullState& state, std::string_view job_id, const std::vector<PickInput>& inputs,
                              const PickLayout& layout, PicksGeneration seen, const Clock& clock) {
  std::shared_ptr<SharedLikeness> shared;
  if (state.picks) {
    std::lock_guard lock(state.picks->mu);
    auto& held = state.picks->likeness[std::string(job_id)];
    if (!held) held = std::make_shared<SharedLikeness>();
    // This shared reference keeps the likeness alive if forget_keeper_likeness erases the map's
    // one during the decision.
    shared = held;
  }
  CullPicks picks;
  if (shared) {
    std::lock_guard lock(shared->mu);
    picks = decide_picks(inputs, layout, &shared->likeness);
  } else {
    picks = decide_picks(inputs, layout);
  }
  store_picks(state, job_id, picks, seen, clock);
  return picks;
}

void forget_keeper_likeness(CullState& state, std::string_view job_id) {
  if (!state.picks) return;
  std::lock_guard lock(state.picks->mu);
  if (auto it = state.picks->likeness.find(job_id); it != state.picks->likeness.end()) state.picks->likeness.erase(it);
}

}  // namespace tarnwick::cull
