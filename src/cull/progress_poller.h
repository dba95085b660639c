// The cull progress poller: tells the page when a culled job's measured or judged photo count
// moved, or when the judge has stored new verdicts, through the "cull-progress" event {jobId},
// so the cull screen re-reads its view without polling.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "db/store.h"
#include "platform/app_handle.h"
#include "util/clock.h"
#include "util/notify.h"

namespace tarnwick::cull {

inline constexpr std::string_view kCullProgressEvent = "cull-progress";
inline constexpr Clock::Duration kCullProgressPeriod = std::chrono::seconds(2);

// The process-wide wake-up the judge raises after a job's turn that stored verdicts. Raising
// never blocks and never fails; raises the poller has not yet seen count as one.
Notify& cull_progress_wake();
void raise_cull_progress_wake();

// One job's photos with their measurements done, with a judge verdict done, and whose cull or
// verdict failed (all only over photos that take part in the cull). A failure is progress the
// page must hear of too: a photo that cannot be read, culled again after "Retry failed", moves
// no other count. A job without such photos gives zeros.
struct CullProgressCounts {
  std::int64_t culled = 0;
  std::int64_t judged = 0;
  std::int64_t failed = 0;
  bool operator==(const CullProgressCounts&) const = default;
};
Result<CullProgressCounts> cull_progress_counts(db::Store& store, std::string_view job_id);

// The poller's passes, apart from its waits so that tests can drive them. Not thread-safe: one
// task owns it.
class CullProgressPoller {
 public:
  using Emit = std::function<void(const std::string& job_id)>;
  CullProgressPoller(db::Store& store, Emit emit) : store_(store), emit_(std::move(emit)) {}

  // Reads every culled job's counts (newest job first) and emits for each job whose counts
  // differ from the last ones read. A job seen for the first time is only recorded. Jobs no
  // longer culled are forgotten. A failed read of the list changes nothing; a failed read of one
  // job's counts keeps its last counts.
  void counts_pass();
  // Emits for every culled job (newest first) and forgets each, so the counts pass after it
  // records them silently. A failed read of the list emits and forgets nothing.
  void wake_pass();

  const std::map<std::string, CullProgressCounts, std::less<>>& last_seen() const { return last_seen_; }

 private:
  db::Store& store_;
  Emit emit_;
  std::map<std::string, CullProgressCounts, std::less<>> last_seen_;
};

// The background task: a counts pass at once, then, until `stop`, waits up to 2 s on `clock`
// after each pass; a wake-up of `wake` first runs a wake pass, and every wait ends in a counts
// pass. Emits "cull-progress" through `handle`.
void cull_progress_poller(std::shared_ptr<db::Store> store, platform::AppHandle& handle, Notify& wake,
                          const Clock& clock, std::stop_token stop);

}  // namespace tarnwick::cull
