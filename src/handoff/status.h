// Pieces of the hand-off status that the status and the sort share.
#pragma once

#include "db/records.h"
#include "db/store.h"
#include "handoff/handoff.h"
#include "util/error.h"

namespace tarnwick::handoff {

// The status of a job that is not culled or has no working drive.
HandoffStatus off_status();

// Completes a status with "selectFirst", "copyRequested" and the selects drives' "copy"
// progress (the slowest drive's done and total, the failures of all; none without a selects
// drive). Fails with the store's error.
Result<void> add_selects_copy(db::Store& store, const db::JobRecord& job, HandoffStatus& status);

}  // namespace tarnwick::handoff
