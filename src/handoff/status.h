// Pieces of the hand-off status that the status and the sort share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cull/cull_view.h"
#include "db/job_state.h"
#include "db/records.h"
#include "db/store.h"
#include "handoff/handoff.h"
#include "util/error.h"

namespace tarnwick::handoff {

// The status of a job that is not culled or has no working drive.
HandoffStatus off_status();

// Completes a status with "selectFirst", "copyRequested" and the selects drives' "copy"
// progress (the slowest drive's done and total, the failures of all; none without a selects
// drive), as the job's state has them.
void add_selects_copy(const db::JobState& state, HandoffStatus& status);

// The state word once the job's sent time is read again: "sent" when it is set, else "sorted"
// when the job is not busy (job_busy; complete_status makes it "short" when photos are left); a
// busy job is "waiting", unless it is discarded: it will never finish what it is busy with, and
// is "off", to be answered with off_status().
std::string settled_state(const HandoffJob& in, const db::JobState& state, const std::optional<std::string>& sent_at,
                          const cull::CullView& view);

// Says in a "waiting" status what it waits for (busy_with), and in any status how far the judge
// is and the counts of the view it was decided from.
void note_wait(const HandoffJob& in, const db::JobState& state, const cull::CullView& view, HandoffStatus& status);

// The problem line of a status whose job owes sidecars (db::SidecarMark::Owed).
inline constexpr std::string_view kSidecarsOwed =
    "Some XMP sidecars couldn't be written or kept on the working drive: a later sort writes them again";

// Completes a status whose state is set: the mirror flag (asked only when the state is not
// "waiting" and the selects copy was requested), the folders, counts and problems from `places`,
// the sent time and the selects copy. A "sorted" status that leaves photos not sorted becomes
// "short". Fails with the store's error.
Result<void> complete_status(const HandoffJob& in, const db::JobState& state, HandoffStatus& status,
                             const std::filesystem::path& drive, const std::vector<db::FileRow>& files,
                             const std::map<std::int64_t, std::optional<std::string>>& places,
                             const std::vector<std::string>& problems, const std::optional<std::string>& sent_at);

}  // namespace tarnwick::handoff
