// How far the selects hand-off has got with a job, as its originals uploader asks it: split and
// selects originals are filed by the places the hand-off's sort gave the photos.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/records.h"
#include "handoff/handoff.h"
#include "originals/start.h"
#include "originals/uploader.h"
#include "util/error.h"

namespace tarnwick::originals {

// The uploader's view of a hand-off status: "sorted" (of a "sorted" or "short" one) only once no
// sort is due to move or record anything (until then the places may still change under the
// upload, and the sort asks the uploader to look again when it is done). Moves the last sort
// could not make hold nothing back: their photos keep the places they have, under which they go
// up. "sent" and "off" as they are,
// anything else "waiting".
HandoffState originals_handoff_state(const handoff::HandoffStatus& status);

// Reads the job's hand-off status through the context's hand-off with its store, cull picks and
// previews folder, and the job's destination paths as given. Keeps shared copies of what it
// uses, so it outlives the call that made it.
std::function<Result<HandoffState>(const db::JobRecord&)> originals_handoff_reader(
    const OriginalsContext& state, std::vector<std::string> destinations);

}  // namespace tarnwick::originals
