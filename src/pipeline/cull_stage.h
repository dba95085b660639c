// The cull workers of a pass: a culled job's photos are measured while the job copies. Each
// worker takes photo ids from the pass's cull channel, culls the photo from its verified working
// copy, and records the outcome: "waiting_model" while the cull model is not installed, "done"
// when measured, "failed" with the sentence otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "cull/cull_state.h"
#include "db/records.h"
#include "db/store.h"
#include "jobs/job_control.h"
#include "pipeline/copy_stage.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::pipeline {

// How many cull workers a machine with this many logical processors (0: unknown) starts: an
// eighth of them, at least 2 and at most 8.
std::size_t cull_worker_count(unsigned processors);

// What the pass hands each cull worker; all of it outlives the worker.
struct CullTask {
  db::Store& store;
  cull::CullState& cull;
  const std::filesystem::path& previews_dir;
  const db::JobRecord& job;
  const std::vector<std::string>& destinations;
  const FilesById& files;
  jobs::JobControl& control;
  // Whether the photo's copy can be culled now (verified where the cull reads it); empty: every
  // copy can.
  std::function<Result<bool>(std::int64_t)> readable;
};

// One cull worker. Takes ids until the channel ends, passes the pause gate before each (a stop
// ends the worker and leaves the id it holds as stored), culls the photo and records the
// outcome; a job stopped during the cull also leaves the photo's status as stored. Ends with
// an error when the status cannot be written, an id is not in the pass's files, or the cull
// throws ("Cull task crashed: " and the cause); nothing is written for that photo then. Blocks:
// run it on a thread of its own.
//
// A RAW whose cull fails brings back the JPEG half that stood aside for it (set_cull_status):
// the worker culls that JPEG in its place, at once when its copy is readable, else after the
// channel ended (every copy of the pass made); a JPEG whose copy is still not readable then
// stays "pending" for the next pass.
Result<void> cull_stage(const CullTask& task, Receiver<std::int64_t> queue, std::stop_token stop = {},
                        const Clock& clock = system_clock());

}  // namespace tarnwick::pipeline
