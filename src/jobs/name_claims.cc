#include "jobs/name_claims.h"

#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

#include "db/cloud_destination.h"
#include "db/destination_paths.h"
#include "db/jobs.h"
#include "db/owed_copies.h"
#include "util/text.h"

namespace tarnwick::jobs {
namespace {

namespace fs = std::filesystem;

// What identifies a destination folder: its canonical path when it resolves now, else its text
// (a cloud folder, or a drive that is not attached).
std::string folder_key(const std::string& text) {
  if (has_cloud_prefix(text)) return text;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(text), ec);
  return ec ? text : canonical.string();
}

// The new job's destinations by folder key; two texts may name one folder.
std::unordered_map<std::string, std::vector<std::string>> by_folder(const std::vector<std::string>& destinations) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  for (const std::string& d : destinations) out[folder_key(d)].push_back(d);
  return out;
}

}  // namespace

std::mutex& name_claims_lock() {
  static std::mutex lock;
  return lock;
}

Result<std::vector<std::string>> stored_spellings_of(db::Store& store, const std::vector<std::string>& destinations) {
  auto stored = db::stored_destination_texts(store);
  if (!stored) return fail(stored.error());
  const auto ours = by_folder(destinations);
  std::vector<std::string> spellings = destinations;
  for (const std::string& text : *stored) {
    if (std::ranges::find(spellings, text) == spellings.end() && ours.contains(folder_key(text))) {
      spellings.push_back(text);
    }
  }
  return spellings;
}

Result<HeldTargets> targets_held_by_unfinished_jobs(db::Store& store,
                                                    const std::vector<std::string>& destinations) {
  std::vector<std::string> locals;
  for (const std::string& d : destinations) {
    if (!has_cloud_prefix(d)) locals.push_back(d);
  }
  HeldTargets held;
  if (locals.empty()) return held;

  auto owing = db::destinations_with_owed_copies(store);
  if (!owing) return fail(owing.error());
  const auto ours = by_folder(locals);
  // Stored text -> the new job's texts for the same folder.
  std::map<std::string, const std::vector<std::string>*> matching;
  for (const std::string& text : *owing) {
    if (has_cloud_prefix(text)) continue;
    if (auto it = ours.find(folder_key(text)); it != ours.end()) matching.emplace(text, &it->second);
  }
  if (matching.empty()) return held;

  std::vector<std::string> texts;
  for (const auto& [text, _] : matching) texts.push_back(text);
  auto owed = db::owed_copies_to(store, texts);
  if (!owed) return fail(owed.error());

  std::unordered_map<std::string, std::optional<db::JobRecord>> jobs;
  for (const db::OwedCopy& copy : *owed) {
    auto [it, fresh] = jobs.try_emplace(copy.job_id);
    if (fresh) {
      auto job = db::load_job(store, copy.job_id);
      if (!job) return fail(job.error());
      it->second = std::move(*job);
    }
    // The same path the copy stage will write, relative to the root. A name that could not be
    // joined into a path is refused by that copy too: it holds nothing.
    auto below = destination_file_path(fs::path(), *it->second, copy.dest_rel.value_or(copy.rel_path), copy.kind,
                                       std::nullopt);
    if (!below) continue;
    const std::string key = ascii_lower(below->generic_string());
    for (const std::string& ours_text : *matching.at(copy.destination)) held[ours_text].insert(key);
  }
  return held;
}

}  // namespace tarnwick::jobs
