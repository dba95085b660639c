#include "cull/cull_view.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "cull/cull_worker.h"
#include "db/cull.h"
#include "db/jobs.h"
#include "models/registry.h"
#include "util/text.h"

namespace tarnwick::cull {
namespace fs = std::filesystem;

namespace {

const char* decision_word(CullDecision d) {
  switch (d) {
    case CullDecision::Keeper: return "keeper";
    case CullDecision::Look: return "look";
    case CullDecision::Similar: return "similar";
    case CullDecision::Reject: return "reject";
  }
  return "look";
}

std::optional<CullDecision> override_decision(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "keeper") return CullDecision::Keeper;
  if (*text == "look") return CullDecision::Look;
  if (*text == "similar") return CullDecision::Similar;
  if (*text == "reject") return CullDecision::Reject;
  return std::nullopt;
}

const char* reason_word(PickReason r) {
  switch (r) {
    case PickReason::NotChosen: return "notChosen";
    case PickReason::SoftFocus: return "soft";
    case PickReason::EyesClosed: return "eyes";
    case PickReason::Duplicate: return "duplicate";
  }
  return "notChosen";
}

bool judge_failed(const db::CullRow& row) {
  return row.judge && row.judge->model == db::kJudgeModelId && row.judge->status == "failed";
}

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json empty_view(bool judge_on_gpu) {
  Json counts = Json::object();
  for (const char* key : {"photos", "scored", "keepers", "look", "similar", "reject", "pending", "failed", "judged",
                          "judging"}) {
    counts[key] = 0;
  }
  counts["startedAt"] = nullptr;
  counts["scoredAt"] = nullptr;
  counts["doneAt"] = nullptr;
  counts["judgeOnGpu"] = judge_on_gpu;
  return Json{{"counts", counts}, {"stacks", Json::array()}, {"photos", Json::array()}};
}

}  // namespace

std::vector<std::int64_t> judge_candidates(const CullPicks& picks) {
  std::vector<std::int64_t> ids;
  for (const PickedPhoto& p : picks.photos) {
    if (p.decision == CullDecision::Keeper) ids.push_back(p.file_id);
  }
  for (const PickStack& s : picks.stacks) {
    if (s.keeper_ids.empty()) ids.push_back(s.best_id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool judge_model_ready(CullState& state) {
  return state.models && models::model_is_ready(*state.models, models::kJudgeModelId);
}

Result<Json> build_cull_view(CullState& state, db::Store& store, const fs::path& previews_dir,
                             std::string_view job_id, const Clock& clock) {
  auto job = db::load_job(store, job_id);
  if (!job) return fail(job.error());
  if (!job->cull) return empty_view(false);

  const PicksGeneration seen = picks_generation(state, job_id);
  auto rows = db::list_cull_rows(store, job_id);
  if (!rows) return fail(rows.error());
  std::int64_t scored = 0, pending = 0, failed = 0, judged = 0;
  std::unordered_map<std::int64_t, const db::CullRow*> by_id;
  for (const db::CullRow& row : *rows) {
    by_id.emplace(row.id, &row);
    if (row.cull_status == "done") ++scored;
    if (row.cull_status == "pending" || row.cull_status == "waiting_model") ++pending;
    if (row.cull_status == "failed") ++failed;
    if (current_verdict(row)) ++judged;
  }

  std::optional<CullPicks> cached = usable_cached_picks(state, job_id, clock);
  CullPicks picks = cached ? std::move(*cached) : recompute_job_picks(state, job_id, *rows, seen, clock);

  const std::vector<std::int64_t> candidates = judge_candidates(picks);
  std::int64_t judging = 0;
  for (std::int64_t id : candidates) {
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    if (!current_verdict(*it->second) && !judge_failed(*it->second)) ++judging;
  }

  std::map<CullDecision, std::int64_t> states;
  std::unordered_map<std::int64_t, std::pair<CullDecision, double>> entry_of;  // final state, score
  Json photos = Json::array();
  for (const PickedPhoto& pick : picks.photos) {
    auto it = by_id.find(pick.file_id);
    if (it == by_id.end() || !it->second->signals) continue;
    const db::CullRow& row = *it->second;
    const db::CullSignals& s = *row.signals;
    const auto overridden = override_decision(row.cull_override);
    const CullDecision final_state = overridden.value_or(pick.decision);
    const auto verdict = current_verdict(row);
    const bool candidate = std::binary_search(candidates.begin(), candidates.end(), row.id);
    const fs::path thumb = cull_thumb_path(previews_dir, job_id, row.id);
    std::error_code ec;
    const bool thumb_there = fs::is_regular_file(thumb, ec);
    const fs::path named(row.dest_rel ? *row.dest_rel : row.rel_path);

    Json reasons = Json::array();
    for (PickReason r : pick.reasons) reasons.push_back(reason_word(r));
    Json entry;
    entry["id"] = row.id;
    entry["name"] = encode_utf8(decode_utf8_lossy(named.has_filename() ? named.filename().native() : named.native()));
    entry["thumb"] = thumb_there ? Json(encode_utf8(decode_utf8_lossy(thumb.native()))) : Json(nullptr);
    entry["capturedAt"] = s.captured_at > 0 ? Json(s.captured_at) : Json(nullptr);
    entry["camera"] = or_null(s.camera);
    entry["state"] = decision_word(final_state);
    entry["aiState"] = decision_word(pick.decision);
    entry["overridden"] = overridden.has_value() && *overridden != pick.decision;
    entry["stackId"] = pick.stack;
    entry["reasons"] = reasons;
    entry["faces"] = pick.faces;
    entry["score"] = pick.score;
    entry["moment"] = verdict ? Json(verdict->moment) : Json(nullptr);
    entry["why"] = verdict ? or_null(row.judge->why) : Json(nullptr);
    entry["keepScore"] = verdict ? Json(verdict->keep) : Json(nullptr);
    entry["issues"] = verdict ? Json(verdict->issues) : Json::array();
    entry["peopleCount"] = verdict ? or_null(row.judge->people) : Json(nullptr);
    entry["judgeStatus"] = verdict ? "done" : judge_failed(row) ? "failed" : candidate ? "waiting" : "none";
    entry["width"] = s.width.value_or(0);
    entry["height"] = s.height.value_or(0);
    entry["rotate"] = row.rotate % 4;
    entry["lens"] = or_null(s.lens);
    entry["exposure"] = or_null(s.exposure);
    entry["focalMm"] = or_null(s.focal_mm);
    entry["fNumber"] = or_null(s.f_number);
    entry["iso"] = or_null(s.iso);
    photos.push_back(std::move(entry));
    ++states[final_state];
    entry_of.emplace(row.id, std::pair{final_state, pick.score});
  }

  Json stacks = Json::array();
  for (std::size_t i = 0; i < picks.stacks.size(); ++i) {
    const PickStack& stack = picks.stacks[i];
    std::vector<std::int64_t> keepers;
    for (std::int64_t id : stack.photo_ids) {
      auto it = entry_of.find(id);
      if (it != entry_of.end() && it->second.first == CullDecision::Keeper) keepers.push_back(id);
    }
    std::stable_sort(keepers.begin(), keepers.end(),
                     [&](std::int64_t a, std::int64_t b) { return entry_of[a].second > entry_of[b].second; });
    stacks.push_back(Json{{"id", i}, {"photoIds", stack.photo_ids}, {"bestId", stack.best_id}, {"keeperIds", keepers}});
  }

  if (pending == 0 && scored > 0) {
    if (auto r = db::mark_cull_time(store, job_id, "cull_scored_at"); !r) return fail(r.error());
    // "Done" only once picks exist: a done cull with nothing decided would tell the hand-off
    // that the selects are final.
    if (picks.decided && (judging == 0 || !judge_model_ready(state))) {
      if (auto r = db::mark_cull_time(store, job_id, "cull_done_at"); !r) return fail(r.error());
    }
  }
  auto times = db::cull_times(store, job_id);
  if (!times) return fail(times.error());

  Json counts;
  counts["photos"] = rows->size();
  counts["scored"] = scored;
  counts["keepers"] = states[CullDecision::Keeper];
  counts["look"] = states[CullDecision::Look];
  counts["similar"] = states[CullDecision::Similar];
  counts["reject"] = states[CullDecision::Reject];
  counts["pending"] = pending;
  counts["failed"] = failed;
  counts["judged"] = judged;
  counts["judging"] = judging;
  counts["startedAt"] = or_null(times->started);
  counts["scoredAt"] = or_null(times->scored);
  counts["doneAt"] = or_null(times->done);
  counts["judgeOnGpu"] = state.judge_on_gpu.load();
  Json view{{"counts", counts}, {"stacks", stacks}, {"photos", photos}};
  if (!picks.decided) view["picks"] = kPicksUnavailable;
  return view;
}

}  // namespace tarnwick::cull
