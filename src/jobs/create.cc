#include "jobs/create.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>

#include "capture/file_kind.h"
#include "cloud/connections.h"
#include "db/cloud_destination.h"
#include "db/job_lists.h"
#include "db/jobs.h"
#include "db/settings.h"
#include "db/sqlite.h"
#include "gallery/account.h"
#include "jobs/destination_checks.h"
#include "jobs/destination_names.h"
#include "jobs/folder_plan.h"
#include "jobs/name_claims.h"
#include "jobs/registry.h"
#include "platform/filesystem_identity.h"
#include "platform/held_folder.h"
#include "sources/card_identity.h"
#include "sources/facts.h"
#include "sources/scan.h"
#include "sources/warm.h"
#include "util/blocking_task.h"
#include "util/random.h"
#include "util/text.h"

namespace tarnwick {
namespace {

// What the folder is as the job first holds it, reached as every copy will reach it (by its
// resolved path, no link followed); nothing when it cannot be looked at now, and the first pass
// records it then.
std::optional<std::string> folder_identity(const std::filesystem::path& shown, const std::filesystem::path& resolved) {
  auto held = platform::HeldFolder::open_chosen(shown, resolved);
  if (!held) return std::nullopt;
  auto identity = platform::folder_identity_of(held->fd());
  if (!identity) return std::nullopt;
  return platform::stored_folder_identity(*identity);
}

bool filters_need_dates(const Filters& filters) { return filters.events || filters.range || filters.cameras; }

std::optional<std::string> trimmed_or_none(std::string_view text) {
  std::u32string t = decode_utf8_lossy(text);
  while (!t.empty() && is_unicode_white_space(t.back())) t.pop_back();
  std::size_t begin = 0;
  while (begin < t.size() && is_unicode_white_space(t[begin])) ++begin;
  if (begin == t.size()) return std::nullopt;
  return encode_utf8(std::u32string_view(t).substr(begin));
}

// Everything the checks settled that the stored job needs.
struct CheckedRequest {
  PairMode pair_mode = PairMode::Both;
  std::optional<db::SplitFolders> split_folders;
  Filters filters;
  std::optional<std::string> folder;  // nothing: the default name of a job without destinations
  OrderedDestinations destinations;
  std::vector<std::string> folder_destinations;  // where the job folder and card folder are made
  db::OriginalsMode originals = db::OriginalsMode::Off;
};

// The request alone, then the registry, the settings, the disk (destinations) and the cloud
// connections; the source is not touched yet.
Result<CheckedRequest> check_before_reading(const CreationContext& state, const StartJob& request,
                                            const CreationHooks& hooks) {
  db::Store& store = *state.jobs.store;
  CheckedRequest out;

  if (!request.queue) {
    if (auto free = jobs::check_source_free(state.jobs, request.source); !free) return fail(free.error());
  }
  // A warm-up still reading ahead for the page would compete with this job for the card.
  supersede_warm_ups(*state.warm_up);

  if (auto ok = check_preview_size(request.preview_long_edge, request.preview_quality); !ok) return fail(ok.error());
  auto pair_mode = read_pair_mode(request.pair_mode);
  if (!pair_mode) return fail(pair_mode.error());
  out.pair_mode = *pair_mode;
  if (request.split_folders) {
    auto split = check_split_folders(*request.split_folders);
    if (!split) return fail(split.error());
    out.split_folders = std::move(*split);
  }
  if (request.destinations.empty() && !request.gallery) {
    return fail(AppError::msg("Choose at least one backup destination or a Plumeris gallery"));
  }

  out.filters = request.filters;
  // Without face detection there are no counts to judge by; the job takes everyone and says so.
  if (!db::read_on_only_switch(store, db::setting::kPeopleDetection)) out.filters.people = PeopleFilter::All;
  if (auto ok = check_filter_dates(out.filters); !ok) return fail(ok.error());
  if (auto ok = check_card_number(request.card_subfolders); !ok) return fail(ok.error());

  out.folder = job_folder_name(request.job_number, request.job_name);
  if (!out.folder && !request.destinations.empty()) out.folder = std::string();

  if (auto ok = check_destinations(request.source, request.destinations); !ok) return fail(ok.error());
  auto roles = read_destination_roles(request.destinations, request.destination_roles);
  if (!roles) return fail(roles.error());
  out.destinations = order_destinations(request.destinations, *roles);
  if (request.select_first) {
    if (auto ok = check_select_first(out.destinations.paths, request.cull); !ok) return fail(ok.error());
    std::ranges::fill(out.destinations.roles, db::DestinationRole::Selects);
  } else if (auto ok = check_destination_roles(out.destinations.paths, out.destinations.roles, request.cull); !ok) {
    return fail(ok.error());
  }
  const std::size_t paired = std::min(out.destinations.paths.size(), out.destinations.roles.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (request.select_first || out.destinations.roles[i] == db::DestinationRole::Full) {
      out.folder_destinations.push_back(out.destinations.paths[i]);
    }
  }

  for (const std::string& destination : out.destinations.paths) {
    auto cloud = parse_cloud_destination(destination);
    if (!cloud) continue;
    // Connections belong to the signed-in gallery account; nobody signed in connects nothing.
    const std::optional<std::string> key = gallery::account_key(store);
    const bool connected = key && hooks.cloud_connected && hooks.cloud_connected(store, *key, cloud->provider);
    if (!connected) {
      const std::string_view name = provider_display_name(cloud->provider);
      return fail(AppError::msg(fmt::format("{} isn't connected. Connect {} in Settings \u2192 Connections.", name, name)));
    }
  }

  if (request.rename) {
    if (auto ok = check_rename_template(*request.rename); !ok) return fail(ok.error());
  }
  out.originals = db::originals_mode_from_text(request.originals);
  return out;
}

// The checks that need the account's plan, after the source has been read.
Result<void> check_originals(const CreationContext& state, const StartJob& request, db::OriginalsMode mode,
                             const std::optional<jobs::GalleryPlan>& plan) {
  if (mode != db::OriginalsMode::Off) {
    if (!request.gallery) return fail(AppError::msg("Choose a Plumeris gallery to archive RAW originals."));
    if (!gallery::account_capabilities(*state.jobs.store, "originals_archive")) {
      return fail(AppError::msg("This Plumeris doesn't accept RAW originals yet. Choose Off for now."));
    }
    if (!plan || !plan->raw) {
      return fail(AppError::msg("RAW originals need a Plumeris plan with RAW. Upgrade the plan, or choose Off."));
    }
    if (mode != db::OriginalsMode::Full && !request.cull) {
      return fail(AppError::msg("Turn on the AI cull to upload Selects and Others as RAW originals."));
    }
  }
  if (request.select_first && (mode == db::OriginalsMode::Full || mode == db::OriginalsMode::Split)) {
    return fail(AppError::msg(
        "Select first copies only your selects, so only the Selects can go to Plumeris as RAW originals."));
  }
  return {};
}

// Names the job's folders and files and stores it. Runs on the blocking pool: it looks at the
// destinations' disks and writes every file row in one transaction.
Result<std::string> store_new_job(const CreationContext& state, const StartJob& request,
                                  const CheckedRequest& checked, const JobSourceReading& reading,
                                  const CreationHooks& hooks) {
  db::Store& store = *state.jobs.store;
  std::string id = new_job_id();

  std::vector<db::NewJobFile> files = collect_source_files(reading, checked.filters, checked.pair_mode);
  if (request.rename) {
    const CaptureMap& captures = reading.facts.captures;
    plan_renames(*request.rename, files, [&captures](std::string_view rel) -> std::optional<std::int64_t> {
      auto it = captures.find(std::string(rel));
      if (it == captures.end()) return std::nullopt;
      return it->second.at;
    });
  }

  // From the first look at the names already taken until this job is stored, no other start
  // may take names: both would see the same folder or file name free.
  std::lock_guard claims(jobs::name_claims_lock());
  PlannedFolder planned;
  if (!checked.folder) {
    const std::string& title = request.gallery ? request.gallery->title : request.source_label;
    planned.folder = default_job_folder_name(title, id, jobs::clock_of(state.jobs).now());
  } else {
    auto spellings = jobs::stored_spellings_of(store, checked.folder_destinations);
    if (!spellings) return fail(spellings.error());
    auto used = db::folder_names_on_destination(store, *spellings);
    if (!used) return fail(used.error());
    const std::optional<CardSubfolders> card =
        request.destinations.empty() ? std::nullopt : request.card_subfolders;
    auto unique = unique_job_folder_name(*checked.folder, card, checked.folder_destinations, *used);
    if (!unique) return fail(unique.error());
    planned = std::move(*unique);
  }

  // Before the names meet what is on the destinations: a name a FAT or exFAT drive cannot hold
  // is written under one it can, which the job records.
  jobs::fit_names_to_drive_formats(checked.destinations.paths, files);
  if (planned.folder.empty() && !planned.card_number && hooks.assign_destination_names) {
    auto held = jobs::targets_held_by_unfinished_jobs(store, checked.folder_destinations);
    if (!held) return fail(held.error());
    hooks.assign_destination_names(request.source, checked.folder_destinations, checked.split_folders, files, *held);
  }
  if (files.empty()) return fail(AppError::msg("Nothing on the source matches these choices"));

  db::NewJob job;
  job.id = id;
  job.source = request.source;
  job.source_label = request.source_label;
  job.folder_name = planned.folder;
  if (request.gallery) {
    job.gallery = db::JobGallery{request.gallery->id, request.gallery->title};
    job.target_collection_id = request.gallery->collection_id;
  }
  job.preview_long_edge = request.preview_long_edge;
  job.preview_quality = request.preview_quality;
  job.pair_mode = request.pair_mode;
  job.split_folders = checked.split_folders;
  job.review = request.gallery && request.review;
  job.cull = request.cull;
  job.select_first = request.select_first;
  job.filters = checked.filters;
  job.job_number = trimmed_or_none(request.job_number);
  job.job_name = trimmed_or_none(request.job_name);
  job.card_name = planned.card_name;
  job.card_number = planned.card_number;
  job.originals = checked.originals;
  job.destinations = checked.destinations.paths;
  job.destination_roles = checked.destinations.roles;
  auto filesystems = destination_filesystems(job.destinations);
  if (!filesystems) return fail(filesystems.error());
  job.destination_filesystems = std::move(*filesystems);
  // Every link on the way to each destination is resolved once, now: from here on the copies
  // reach its folder without following any, so a folder swapped for a link later leads nowhere.
  for (const std::string& d : job.destinations) {
    std::error_code ec;
    const std::filesystem::path resolved = has_cloud_prefix(d) ? std::filesystem::path() : std::filesystem::canonical(d, ec);
    job.destination_resolved.push_back(ec || resolved.empty() ? std::nullopt : std::optional<std::string>(resolved));
    job.destination_folders.push_back(ec || resolved.empty() ? std::nullopt : folder_identity(d, resolved));
  }
  job.left_behind = reading.left_behind;
  // The card as it is now: a later pass that finds another one at its place copies nothing.
  if (auto card = card_identity(request.source)) {
    job.source_identity = card->text;
    job.source_capacity = card->capacity;
  }
  if (auto stored = db::insert_job(store, job, files); !stored) return fail(stored.error());
  return id;
}

// A stored job that did not start must not stay "running": nothing would ever run it, and it
// would look busy until the next start of the program. Gives the deletion's error when even
// that failed (the job is then stopped, if the store lets us).
Result<void> withdraw_job(db::Store& store, const std::string& id) {
  auto removed = db::delete_running_job(store, id);
  if (!removed) (void)db::set_job_status(store, id, "stopped");
  return removed;
}

}  // namespace

CreationHooks built_in_creation_hooks() {
  CreationHooks hooks;
  hooks.cloud_connected = [](db::Store& store, std::string_view account_key, CloudProvider provider) {
    for (const CloudConnection& row : list_cloud_connections(store, account_key)) {
      if (row.provider == provider) return row.connected;
    }
    return false;
  };
  hooks.assign_destination_names = jobs::assign_destination_names;
  return hooks;
}

std::string new_job_id() {
  std::string id = random_hex(16);
  static constexpr char kDigits[] = "0123456789abcdef";
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  id[12] = '4';                                  // version 4
  id[16] = kDigits[(value(id[16]) & 0x3) | 0x8];  // variant 10xx
  return id;
}

Result<JobSourceReading> read_job_source(const std::string& source, const Filters& filters, bool needs_dates,
                                         SourceFacts& facts, const FaceCounter& counter) {
  const std::filesystem::path root(source);
  auto walk = walk_source(root);
  if (!walk) return fail(walk.error());
  JobSourceReading reading;
  reading.files = std::move(walk->files);
  for (std::string& folder : walk->unreadable) {
    reading.left_behind.push_back(db::LeftBehind{std::move(folder), std::string(kFolderUnreadable)});
  }
  for (SkippedEntry& entry : walk->skipped) {
    reading.left_behind.push_back(db::LeftBehind{std::move(entry.rel), std::move(entry.reason)});
  }

  auto gathered = count_source_faces(root, reading.files, filters, facts, counter, {}, {});
  if (!gathered) return fail(gathered.error());
  reading.facts = std::move(*gathered);
  if (needs_dates && !filters_need_dates(filters)) {
    auto captures = read_capture_dates(root, reading.files, facts, {}, {});
    if (!captures) return fail(captures.error());
    reading.facts.captures = std::move(*captures);
  }
  return reading;
}

std::vector<db::NewJobFile> collect_source_files(const JobSourceReading& reading, const Filters& filters,
                                                 PairMode pair_mode) {
  const std::vector<bool> keep = apply_source_filters(reading.files, filters, reading.facts);
  std::vector<std::pair<std::string, std::optional<FileKind>>> kinds;
  std::vector<db::NewJobFile> files;
  for (std::size_t i = 0; i < reading.files.size(); ++i) {
    if (i >= keep.size() || !keep[i]) continue;
    const SourceFile& file = reading.files[i];
    db::NewJobFile out;
    out.rel_path = file.rel;
    out.size = file.size;
    if (file.modified) {
      out.modified_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(file.modified->time_since_epoch()).count();
    }
    out.kind = file_kind_for_path(file.rel);
    if (!reading.facts.faces.empty()) {
      auto it = reading.facts.faces.find(pair_key(file.rel));
      if (it != reading.facts.faces.end()) out.face_count = it->second;
    }
    kinds.emplace_back(file.rel, out.kind);
    files.push_back(std::move(out));
  }
  const std::vector<bool> paired = pair_raw_jpeg(kinds, pair_mode);
  for (std::size_t i = 0; i < files.size() && i < paired.size(); ++i) files[i].paired = paired[i];
  return files;
}

Result<std::string> start_job(const CreationContext& state, platform::AppHandle& handle, const StartJob& request,
                              const CreationHooks& hooks) {
  // Every failure below leaves no job behind (one stored is withdrawn again), so a full disk of
  // our own is mended by freeing space and starting the job again: there is nothing to resume.
  const auto not_started = [](const AppError& error) { return fail(db::disk_full_before_start(error)); };
  auto checked = check_before_reading(state, request, hooks);
  if (!checked) return not_started(checked.error());

  // A template numbers clashing names in capture order even when it shows no date or number,
  // so any template needs the capture times.
  const bool needs_dates = request.rename.has_value();
  auto reading = run_blocking_task(state.jobs.blocking.get(), "Reading the source stopped unexpectedly: ",
                                   [&, facts = state.facts] {
                                     return read_job_source(request.source, checked->filters, needs_dates, *facts,
                                                            state.face_counter);
                                   });
  if (!reading) return not_started(reading.error());
  if (reading->files.empty()) return fail(AppError::msg("The source has no files to ingest"));

  std::optional<jobs::GalleryPlan> plan;
  if (request.gallery) plan = jobs::refresh_account_for_job(state.jobs);
  if (auto ok = check_originals(state, request, checked->originals, plan); !ok) return not_started(ok.error());

  auto id = run_blocking_task(state.jobs.blocking.get(), "Creating the job stopped unexpectedly: ",
                              [&] { return store_new_job(state, request, *checked, *reading, hooks); });
  if (!id) return not_started(id.error());
  db::Store& store = *state.jobs.store;

  if (request.gallery) {
    if (auto account = gallery::load_account(store)) {
      if (auto server = db::set_job_server(store, *id, account->server, account->workspace.id); !server) {
        if (auto withdrawn = withdraw_job(store, *id); !withdrawn) return fail(server.error());
        return not_started(server.error());
      }
    }
  }

  if (request.queue && !jobs::check_source_free(state.jobs, request.source)) {
    if (auto queued = jobs::queue_job(state.jobs, handle, *id); !queued) {
      if (auto withdrawn = withdraw_job(store, *id); !withdrawn) return fail(queued.error());
      return not_started(queued.error());
    }
    return *id;
  }
  if (auto started = jobs::run_job(state.jobs, handle, *id, plan); !started) {
    // A job that could not be withdrawn stays, stopped where the store let it: its error says so.
    if (auto withdrawn = withdraw_job(store, *id); !withdrawn) return fail(withdrawn.error());
    return not_started(started.error());
  }
  return *id;
}

}  // namespace tarnwick
