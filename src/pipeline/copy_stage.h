// The task a pass runs for each destination of a job that is not a selects destination: for a
// local folder, every copy still "pending" there, one file after the other in file order, each
// through the verified copy, recorded "verified" or "failed"; a cloud folder goes to the cloud
// stage. The copies rows are the only record of progress: a resumed or retried job copies
// exactly what is still pending, and a verified copy is never made again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/cloud_destination.h"
#include "db/records.h"
#include "db/store.h"
#include "jobs/job_control.h"
#include "pipeline/source_watch.h"
#include "pipeline/verified_copy.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::pipeline {

// The pass's snapshot of the job's files, by file id.
using FilesById = std::unordered_map<std::int64_t, db::FileRow>;

inline constexpr std::string_view kCloudBackupUnavailable = "Cloud backup is not available in this version of Tarnwick";

// What the pass hands one destination task; all of it outlives the task.
struct DestinationTask {
  db::Store& store;
  const db::JobRecord& job;
  const std::vector<std::string>& destinations;  // the job's destination paths, by index
  const FilesById& files;
  jobs::JobControl& control;
  std::size_t dest_idx = 0;
  // The card the pass reads. None: every failure is the file's own.
  const SourceWatch* source = nullptr;
};

// What the pass plugs in around the copies.
struct DestinationHooks {
  // Called after each copy this task records "verified", with the file's row from the snapshot.
  // The pass hands the file on from here (previews, cull, videos at the working copy; the
  // originals uploader at any destination). Empty: nothing follows a copy. An error ends the
  // task with that error.
  std::function<Result<void>(std::int64_t file_id, const db::FileRow& row)> hand_on_verified;
  // The task's whole body for a cloud destination (the pass plugs in the cloud backup stage).
  // Empty: the run has no cloud connections to use, and each pending copy there fails with
  // kCloudBackupUnavailable.
  std::function<Result<void>(const CloudDestination& destination)> cloud_backup;
  CopyHooks copy;
};

// The destination task. Passes the pause gate before each file and returns success at once when
// the job is stopped (or `stop` is requested), leaving the rest pending; a copy that has begun
// is finished and recorded first. A failed copy is recorded with its sentence and the task goes
// on. Ends with an error, leaving the file pending, only when the store fails, the hand-on
// fails, or the copy itself crashes ("Copy task crashed: " and the cause).
//
// Before it writes anything it makes sure the destination folder is on the filesystem recorded
// when the job was created (recording it for a job stored before that was kept), and before each
// file that it is still the filesystem found then. A missing or different folder fails every
// pending copy there with destination_gone_message, and the task still succeeds.
//
// The card is looked at the same way: once it is gone (task.source), the copy that failed with
// it and every one still to come stay pending, the job notes the one sentence of
// SourceWatch::note_gone, and the task succeeds.
//
// Blocks: run it on a thread of its own; copies of different destinations run side by side.
// Within the destination the next file is written while a second thread of the task reads the
// previous one back and names it, so the disk writes and reads at once; outcomes are recorded,
// and files handed on, in file order on the calling thread.
Result<void> copy_destination_stage(const DestinationTask& task, const DestinationHooks& hooks,
                                    std::stop_token stop = {}, const Clock& clock = system_clock());

}  // namespace tarnwick::pipeline
