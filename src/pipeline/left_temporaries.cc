#include "pipeline/left_temporaries.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "db/cloud_destination.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "pipeline/job_folder.h"
#include "pipeline/verified_copy.h"
#include "platform/held_folder.h"

namespace tarnwick::pipeline {
namespace fs = std::filesystem;

namespace {

// Every folder below `root` that a copy of one of the job's files may have been written in:
// without a place folder, and in each place folder a sort or the selects mirror puts it.
std::set<fs::path> folders_of(const db::JobRecord& job, const std::vector<db::FileRow>& files, const fs::path& root) {
  static constexpr std::optional<std::string_view> kPlaces[] = {std::nullopt, "selects", "others", "unselected"};
  std::set<fs::path> out;
  for (const db::FileRow& f : files) {
    const std::string& name = f.dest_rel ? *f.dest_rel : f.rel_path;
    for (const auto& place : kPlaces) {
      if (auto path = destination_file_path(root, job, name, f.kind, place)) out.insert(path->parent_path());
    }
  }
  return out;
}

// Sweeps one destination of the job; false when it cannot be reached as the job's drive now.
bool sweep_destination(db::Store& store, const db::JobRecord& job, const std::vector<db::FileRow>& files,
                       std::int64_t idx, const fs::path& path, std::size_t& removed) {
  // Only the job's own folder: another folder put at its path, or mounted over it, holds no
  // temporary file of this job, and whatever it holds is not this job's to remove.
  auto look = look_at_destination(store, job.id, idx, path);
  if (!look || !look->root) return false;
  auto held = hold_destination_root(*look->root);
  if (!held) return false;
  const CopyOwner discarded{job.id, nullptr};
  for (const fs::path& folder : folders_of(job, files, path)) {
    const fs::path below = folder.lexically_normal().lexically_relative(path.lexically_normal());
    if (below.empty() || *below.begin() == "..") continue;
    // A folder never made holds nothing; one that cannot be opened keeps what it holds.
    if (auto there = held->open_below(below, false)) removed += remove_stale_temporaries_at(*there, discarded);
  }
  return true;
}

}  // namespace

std::size_t sweep_owed_destinations(db::Store& store, std::stop_token stop) {
  auto owed = db::destinations_owing_sweep(store);
  if (!owed) return 0;
  std::size_t removed = 0;
  std::string loaded_id;
  std::optional<db::JobRecord> job;
  std::vector<db::FileRow> files;
  for (const auto& [job_id, idx] : *owed) {
    if (stop.stop_requested()) break;
    if (job_id != loaded_id) {
      loaded_id = job_id;
      job.reset();
      auto record = db::load_job(store, job_id);
      auto rows = db::list_files(store, job_id);
      if (!record || !rows) continue;
      job = std::move(*record);
      files = std::move(*rows);
    }
    if (!job) continue;
    // Only for a job that stays discarded: one that runs again sweeps its own folders.
    if (job->status != "discarded") {
      (void)db::clear_sweep_owed(store, job_id, idx);
      continue;
    }
    auto destinations = db::list_destinations(store, job_id);
    if (!destinations) continue;
    for (const auto& d : *destinations) {
      if (d.idx != idx || has_cloud_prefix(d.path)) continue;
      if (sweep_destination(store, *job, files, idx, d.path, removed)) (void)db::clear_sweep_owed(store, job_id, idx);
    }
  }
  return removed;
}

}  // namespace tarnwick::pipeline
