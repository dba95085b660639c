// What a job's copies may leave on its drives once nothing comes for them any more: the
// temporary files of copies cut off by a quit, a kill or a power cut, and of copies given up on
// while a read or a write hung. A job that runs again sweeps the folders it copies into; a
// discarded job never runs again, so its folders are swept when it is discarded, and a drive that
// could not be reached then (not plugged in, another drive at its place) at a later start.
#pragma once

#include <stop_token>
#include <string_view>

#include "db/store.h"
#include "util/error.h"

namespace tarnwick::pipeline {

// Sweeps every destination that owes one: each folder a copy of its job could be written in
// (with and without the job's place folders), reached as the copies reach it and only on the
// drive the job was made on, loses the temporary copy files nobody holds, and those this process
// holds for the job (its copies can never be named now). A destination swept is no longer owed;
// one that cannot be reached stays owed. Gives the number of files removed. Blocking; stops
// between destinations once `stop` is requested.
std::size_t sweep_owed_destinations(db::Store& store, std::stop_token stop = {});

}  // namespace tarnwick::pipeline
