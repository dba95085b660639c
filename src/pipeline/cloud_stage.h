// The task a pass runs for a cloud destination: every copy still "pending" there is uploaded to
// the provider's folder (below it, the job's folders, made one level at a time), proven by the
// provider's size and checksum, and recorded "verified" or "failed", at most four files at a
// time. The upload's XXH3 digest is the file's source digest like a local copy's, so a card that
// reads differently for the cloud than for a local drive is caught. A stop leaves the copies in
// hand "pending"; the next run uploads them, after looking them up at the provider.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/connections.h"
#include "db/cloud_destination.h"
#include "db/store.h"
#include "pipeline/copy_stage.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/pool.h"

namespace tarnwick::pipeline {

// The cloud side of one run of a job, shared by its passes and cloud destinations.
struct CloudJobContext {
  // The connections of the providers that could be opened for the signed-in gallery account
  // when the run started; a provider missing here fails each of its files.
  std::map<CloudProvider, CloudAuth> connections;
  // Folder ids by provider and folder path key (the destination folder id, then "/" and each
  // level's name), for the length of the run. The lock is held for one lookup or one insert,
  // never across a request.
  std::mutex folders_mutex;
  std::map<std::pair<CloudProvider, std::string>, std::string> folders;
  // Where the uploads read the originals and catch their digests up.
  std::shared_ptr<ThreadPool> blocking;
  // The first back-off delay of the uploads and of the folder creation.
  Clock::Duration retry_base = std::chrono::seconds(2);
};

// One connection per distinct provider among the job's cloud destinations, for the signed-in
// gallery account; none at all when nobody is signed in. Never fails: a provider without a
// stored connection is left out.
std::map<CloudProvider, CloudAuth> cloud_connections_for_job(CloudState& cloud, db::Store& store,
                                                             const std::vector<std::string>& destinations);

// The levels of a file's path relative to the destination folder, outermost first, the file's
// name last; "." levels are skipped. None when a level is a root, a drive or share prefix or
// "..", is not valid UTF-8, or no level is left.
std::optional<std::vector<std::string>> cloud_path_levels(const std::filesystem::path& relative);

inline constexpr std::string_view kPathNotForTheCloud = "This file's path can't be used in the cloud";

// The stage for one cloud destination. Per file it records "verified" (with the digest as the
// file's source digest, then hands the file on through `hooks.hand_on_verified`) or "failed"
// with the sentence, and goes on; a stop leaves the file "pending". Ends with an error only when
// the store or the hand-on fails, or an upload task crashes ("Upload task crashed: " and the
// cause). Blocks: run it on the destination task's thread; its uploads run on threads of their
// own.
Result<void> cloud_backup_stage(const DestinationTask& task, const DestinationHooks& hooks, CloudJobContext& cloud,
                                const CloudDestination& destination, std::stop_token stop = {},
                                const Clock& clock = system_clock());

}  // namespace tarnwick::pipeline
