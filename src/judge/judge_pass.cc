#include "judge/judge_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cull/cull_view.h"
#include "cull/picks.h"
#include "cull/progress_poller.h"
#include "db/files.h"
#include "db/jobs.h"
#include "judge/judge_worker.h"

namespace tarnwick::judge {
namespace {

// How one job's turn in the pass ended, when it ended without an error.
struct JobOutcome {
  std::size_t verdicts = 0;
  bool more = false;  // stopped at the cycle limit with verdicts still coming
};

// A verdict of the current model, kept or failed, is final until the model changes; one from
// another model is asked about again and replaced.
bool judged_by_current_model(const db::CullRow& row) {
  return row.judge && row.judge->model == db::kJudgeModelId &&
         (row.judge->status == "done" || row.judge->status == "failed");
}

// The job's rows read afresh and its picks decided from them (and cached), with the picks
// generation read before the rows, and the pick inputs and layout they were decided from.
struct Picked {
  std::vector<db::CullRow> rows;
  cull::CullPicks picks;
  cull::PicksGeneration seen = 0;
  std::vector<cull::PickInput> inputs;  // by id, as the rows
  cull::PickLayout layout;
};

// The pass reads a row's embedding only through its pick input: the copy in the row would be held
// beside it for the whole pass (30 MB at 20,000 photos).
void drop_embedding(db::CullRow& row) {
  if (row.signals) row.signals->embedding.reset();
}
Result<Picked> pick(const JudgePassInput& input, const std::string& job_id) {
  // The generation is read before the rows, so a change that lands between the two leaves the
  // cached picks stale instead of passing them off as fresh.
  const cull::PicksGeneration seen = cull::picks_generation(*input.cull, job_id);
  auto rows = db::list_cull_rows(*input.store, job_id);
  if (!rows) return fail(rows.error());
  std::vector<cull::PickInput> inputs = cull::collect_pick_inputs(*rows);
  for (db::CullRow& row : *rows) drop_embedding(row);
  cull::PickLayout layout = cull::lay_out_picks(inputs);
  cull::CullPicks picks = cull::recompute_job_picks(*input.cull, job_id, inputs, layout, seen, *input.clock);
  return Picked{std::move(*rows), std::move(picks), seen, std::move(inputs), std::move(layout)};
}

// The picks once a cycle has stored its verdicts, from `last`, the rows and picks it began
// with. When the job's picks generation moved by the cycle's own marks alone (`marks`), no signal
// or verdict of the job changed since `last` was read but those of the rows the cycle judged:
// only those are read again, and deciding from the rows patched with them gives the picks a full
// read would. Any other change, or a judged row no longer there, reads the job afresh. A verdict
// changes nothing of the job's layout (capture order, embeddings, stacks): the judged rows' inputs
// replace theirs and the picks are decided from the layout the pass made, unless one of them lays
// out otherwise. A pass of small cycles over a large job then reads a few rows per cycle instead
// of every row and its embedding, and walks no embedding but the keepers' new ones.
Result<Picked> pick_after_cycle(const JudgePassInput& input, const std::string& job_id,
                                Picked last, const std::vector<std::int64_t>& judged,
                                std::uint64_t marks) {
  const cull::PicksGeneration seen = cull::picks_generation(*input.cull, job_id);
  if (seen != last.seen + marks) return pick(input, job_id);
  auto fresh = db::list_cull_rows_of(*input.store, job_id, judged, db::CullRowRead::Whole);
  if (!fresh) return fail(fresh.error());
  if (fresh->size() != judged.size()) return pick(input, job_id);
  for (db::CullRow& row : *fresh) {
    // Both lists come by id.
    auto at = std::ranges::lower_bound(last.rows, row.id, {}, &db::CullRow::id);
    if (at == last.rows.end() || at->id != row.id) return pick(input, job_id);
    *at = std::move(row);
    std::optional<cull::PickInput> now = cull::pick_input(*at);
    auto was = std::ranges::lower_bound(last.inputs, at->id, {}, &cull::PickInput::id);
    if (!now || was == last.inputs.end() || !cull::same_layout(*was, *now)) return pick(input, job_id);
    *was = std::move(*now);
    drop_embedding(*at);
  }
  cull::CullPicks picks =
      cull::recompute_job_picks(*input.cull, job_id, last.inputs, last.layout, seen, *input.clock);
  return Picked{std::move(last.rows), std::move(picks), seen, std::move(last.inputs), std::move(last.layout)};
}

// The picked rows that the picks put forward and that have no verdict of the current model, in
// ascending id order (the rows come by id).
std::vector<db::CullRow> rows_to_judge(const Picked& picked) {
  const std::vector<std::int64_t> candidates = cull::judge_candidates(picked.picks);
  std::vector<db::CullRow> out;
  for (const auto& row : picked.rows) {
    if (std::binary_search(candidates.begin(), candidates.end(), row.id) && !judged_by_current_model(row)) {
      out.push_back(row);
    }
  }
  return out;
}

// The rows to judge as the store has them now, those still without a verdict of the current
// model. A sort since the rows were read may have moved a photo into another place folder,
// where the judge must look for it.
Result<std::vector<db::CullRow>> read_again(const JudgePassInput& input, const std::string& job_id,
                                            const std::vector<db::CullRow>& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  auto again = db::list_cull_rows_of(*input.store, job_id, ids, db::CullRowRead::WithoutMeasurements);
  if (!again) return fail(again.error());
  std::erase_if(*again, judged_by_current_model);
  return again;
}

// Judges the rows on one or two threads; the number of verdicts stored from replies. A worker
// that throws does not take the process down: the other finishes its rows and the exception
// goes on to the pass's caller.
std::size_t run_workers(const JudgePassInput& input, const db::JobRecord& job,
                        const std::vector<std::string>& destinations, const std::vector<db::CullRow>& rows,
                        bool job_active, std::atomic<std::uint64_t>& marks, const std::stop_token& stop) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stored{0};
  std::exception_ptr crash;
  std::mutex crash_mutex;

  const int workers = job_active || rows.size() < 2 ? 1 : 2;
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([&] {
        try {
          JudgeWorkerContext context{next,
                                         rows,
                                         destinations,
                                         job,
                                         *input.store,
                                         input.judge,
                                         stored,
                                         [&] {
                                           marks.fetch_add(1);
                                           cull::mark_cull_picks_stale(*input.cull, job.id);
                                         },
                                         stop};
          judge_rows(context);
        } catch (...) {
          std::lock_guard lock(crash_mutex);
          if (!crash) crash = std::current_exception();
        }
      });
    }
  }
  if (crash) std::rethrow_exception(crash);
  return stored.load();
}

// Brings the job's sorted folders and selects drive in step with picks the judge moved. Only a
// job the user already sorted (or sent) is sorted again; its failures are written and the job
// goes on.
void update_handoff(const JudgePassInput& input, const db::JobRecord& job,
                    const std::vector<std::string>& destinations, bool more_to_judge) {
  // The hand-off must not be served picks cached mid-cycle, which the workers marked stale. The
  // ones the cycle ended with were decided from the rows as they are unless a change came since,
  // and deciding them again (the whole job's keepers compared with one another) would give the
  // same: they are kept, and only stale ones are dropped.
  cull::drop_stale_cull_picks(*input.cull, job.id);
  // While the picks the cycle ended with still put photos forward for a judge that can run, the
  // status of a job not yet sent is "waiting" for the judge, whatever else it holds: nothing
  // follows from it, and building it (the whole job's view and sort plan) would cost each small
  // cycle what a sort costs. The cycle that leaves nothing to judge asks.
  if (more_to_judge && cull::judge_model_ready(*input.cull)) {
    auto sent = db::job_handoff_at(*input.store, job.id);
    if (sent && !sent->has_value()) return;
  }
  const handoff::HandoffJob request{*input.store, destinations, job, *input.cull, input.previews_dir};
  auto status = input.handoff.status(request);
  if (!status) {
    fmt::print(stderr, "judge: {}: couldn't update the sorted folders: {}\n", job.id, status.error().text());
    return;
  }
  // A job waiting for another sort of it (one that began before these verdicts) is sorted again
  // after that one, by the picks as they are then.
  const bool after_another = status->state == "waiting" && status->waiting_for == "sort";
  if (!handoff::sorted_or_short(status->state) && status->state != "sent" && !after_another) return;
  auto sorted = input.handoff.sort(request);
  if (!sorted) {
    fmt::print(stderr, "judge: {}: couldn't update the sorted folders: {}\n", job.id, sorted.error().text());
    return;
  }
  if (sorted->mirror_pending) {
    input.handoff.start_mirror(input.store, destinations, job, input.cull, input.previews_dir);
  }
  if (input.sorted) input.sorted(job);
}

Result<JobOutcome> judge_job(const JudgePassInput& input, const std::string& job_id, bool job_active,
                             std::size_t& cycles_run, const std::stop_token& stop) {
  auto job = db::load_job(*input.store, job_id);
  if (!job) return fail(job.error());
  if (!job->cull) return JobOutcome{};
  // A photo still waiting for its signals may become a keeper; judging now would ask about the
  // wrong photos. A later pass takes the job up.
  auto pending = db::any_cull_pending(*input.store, job_id);
  if (!pending) return fail(pending.error());
  if (*pending) return JobOutcome{};
  auto destinations = db::destination_paths(*input.store, job_id);
  if (!destinations) return fail(destinations.error());

  JobOutcome outcome;
  // The picks the last cycle ended with. They open the next cycle unless a signal or a verdict
  // of the job changed since their rows were read (each marks the job's picks): only the
  // hand-off's update ran in between, and reading and deciding the whole job again would give
  // the same picks.
  std::optional<Picked> ended;
  int cycles = 0;
  for (; cycles < kJudgeCyclesPerPass && !stop.stop_requested();) {
    const bool carried = ended && cull::picks_generation(*input.cull, job_id) == ended->seen;
    auto before = carried ? Result<Picked>(std::move(*ended)) : pick(input, job_id);
    ended.reset();
    if (!before) return fail(before.error());
    std::vector<db::CullRow> to_judge = rows_to_judge(*before);

    if (to_judge.empty()) {
      // Everything the picks put forward has its verdict: the job is scored and done. Both
      // stamps keep their first value.
      if (auto r = db::mark_cull_time(*input.store, job_id, "cull_scored_at"); !r) return fail(r.error());
      if (auto r = db::mark_cull_time(*input.store, job_id, "cull_done_at"); !r) return fail(r.error());
      // The decisions of a job that is judged come seldom from now on (a sort, a re-cull), and
      // the vectors of its keepers would sit in memory for them.
      cull::forget_keeper_likeness(*input.cull, job_id);
      break;
    }
    if (carried) {
      auto again = read_again(input, job_id, to_judge);
      if (!again) return fail(again.error());
      // Rows that changed under the carried picks: the cycle starts over from the store.
      if (again->empty()) continue;
      to_judge = std::move(*again);
    }
    std::vector<std::int64_t> judged;
    judged.reserve(to_judge.size());
    for (const auto& row : to_judge) judged.push_back(row.id);

    std::atomic<std::uint64_t> marks{0};
    const std::size_t stored = run_workers(input, *job, *destinations, to_judge, job_active, marks, stop);
    ++cycles;
    ++cycles_run;
    cull::mark_cull_picks_stale(*input.cull, job_id);
    const cull::CullPicks picks_before = before->picks;
    auto after = pick_after_cycle(input, job_id, std::move(*before), judged, marks.load() + 1);
    if (!after) return fail(after.error());
    outcome.verdicts += stored;
    if (stored > 0 || after->picks != picks_before) {
      update_handoff(input, *job, *destinations, !rows_to_judge(*after).empty());
    }
    if (stored == 0) break;
    ended = std::move(*after);
  }
  // Verdicts still came in the last cycle the pass allows: the job is not done, and the next
  // pass goes on with it at once.
  outcome.more = cycles == kJudgeCyclesPerPass && ended.has_value() && !stop.stop_requested();
  return outcome;
}

}  // namespace

JudgePassResult judge_pass(const JudgePassInput& input, bool job_active, std::stop_token stop) {
  JudgePassResult result;
  auto job_ids = db::culled_job_ids(*input.store);
  if (!job_ids) {
    fmt::print(stderr, "judge: couldn't list cull jobs: {}\n", job_ids.error().text());
    return result;
  }
  for (const auto& job_id : *job_ids) {
    if (stop.stop_requested()) break;
    auto outcome = judge_job(input, job_id, job_active, result.cycles, stop);
    if (!outcome) {
      fmt::print(stderr, "judge: {}: {}\n", job_id, outcome.error().text());
      continue;
    }
    result.verdicts += outcome->verdicts;
    result.more = result.more || outcome->more;
    if (outcome->verdicts > 0) cull::raise_cull_progress_wake();
  }
  return result;
}

}  // namespace tarnwick::judge
