#include "handoff/kept_status.h"

#include <utility>

#include "cull/cull_view.h"
#include "db/store.h"

namespace tarnwick::handoff {

Result<StatusBasis> status_basis(const HandoffJob& in) {
  StatusBasis basis;
  // The picks' generation first: a mark that comes between the two reads is a write of the
  // store as well, and is seen by the next basis.
  basis.picks = cull::picks_generation(in.cull, in.job.id);
  basis.judge_ready = cull::judge_model_ready(in.cull);
  basis.judge_on_gpu = in.cull.judge_on_gpu.load();
  auto writes = db::store_writes(in.store);
  if (!writes) return fail(writes.error());
  basis.writes = *writes;
  return basis;
}

KeptStatuses::Answer KeptStatuses::answer(std::string_view job_id, const StatusBasis& now_basis,
                                          Clock::SteadyTime now) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end() || !it->second.status) return {};
  Kept& kept = it->second;
  const bool young = now - kept.made_at < kStatusRecheck;
  if (kept.basis == now_basis && young) return {kept.status, false};
  if (kept.status->state != "waiting") return {};
  const bool refresh = !kept.refreshing;
  kept.refreshing = true;
  return {kept.status, refresh};
}

std::uint64_t KeptStatuses::begin() {
  std::lock_guard lock(mu_);
  return ++tickets_;
}

void KeptStatuses::keep(std::string_view job_id, std::uint64_t ticket, const StatusBasis& basis,
                        const HandoffStatus& status, Clock::SteadyTime made_at) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) it = jobs_.emplace(std::string(job_id), Kept{}).first;
  Kept& kept = it->second;
  // A status begun earlier read an older store; the later one stands.
  if (kept.status && kept.ticket > ticket) return;
  kept.status = status;
  kept.basis = basis;
  kept.ticket = ticket;
  kept.made_at = made_at;
}

void KeptStatuses::refresh_over(std::string_view job_id) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(job_id); it != jobs_.end()) it->second.refreshing = false;
}

void KeptStatuses::forget(std::string_view job_id) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(job_id); it != jobs_.end()) {
    // A refresh under way keeps what it makes; its ticket is older than none.
    it->second.status.reset();
  }
}

Result<HandoffStatus> make_and_keep(KeptStatuses& kept, const HandoffJob& in,
                                    const std::function<Result<HandoffStatus>(const HandoffJob&)>& make,
                                    const Clock& clock) {
  const std::uint64_t ticket = kept.begin();
  auto basis = status_basis(in);
  if (!basis) return fail(basis.error());
  auto status = make(in);
  if (!status) return status;
  kept.keep(in.job.id, ticket, *basis, *status, clock.steady_now());
  return status;
}

Result<HandoffStatus> poll_status(KeptStatuses& kept, const HandoffJob& in,
                                  const std::function<Result<HandoffStatus>(const HandoffJob&)>& make,
                                  const Clock& clock, const StartRefresh& start_refresh) {
  if (in.check_files) return make(in);
  auto basis = status_basis(in);
  if (!basis) return fail(basis.error());
  KeptStatuses::Answer answer = kept.answer(in.job.id, *basis, clock.steady_now());
  if (answer.refresh) {
    KeptStatuses* keeper = &kept;
    const bool started =
        start_refresh && start_refresh([keeper, make, &clock, answered = *answer.status](const HandoffJob& job) {
          // A refresh that fails drops the kept status, so the next poll makes its own and says
          // why instead of answering "waiting" for good.
          std::optional<HandoffStatus> made;
          try {
            if (auto status = make_and_keep(*keeper, job, make, clock)) made = std::move(*status);
          } catch (...) {
          }
          if (!made) keeper->forget(job.job.id);
          keeper->refresh_over(job.job.id);
          return made != answered;
        });
    if (!started) {
      kept.refresh_over(in.job.id);
      return make_and_keep(kept, in, make, clock);
    }
  }
  if (answer.status) return std::move(*answer.status);
  return make_and_keep(kept, in, make, clock);
}

}  // namespace tarnwick::handoff
