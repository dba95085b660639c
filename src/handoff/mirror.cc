#include "handoff/mirror.h"
#include "handoff/move.h"
#include "handoff/sort.h"
#include "handoff/sort_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "cull/picks.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/job_state.h"
#include "db/jobs.h"
#include "platform/filesystem_identity.h"
#include "platform/held_folder.h"
#include "util/atomic_file.h"
#include "util/read_file.h"
#include "util/task_set.h"
#include "xmp/handoff_sidecar.h"

namespace tarnwick::handoff {
namespace fs = std::filesystem;
namespace {

bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

AppError os_error(int err) { return AppError::io(std::strerror(err)); }

// Moves a photo between place folders of one drive with its sidecar when asked; the failing
// step's error, the photo's or its sidecar's.
Result<void> move_photo_with_sidecar(const pipeline::DestinationRoot& drive, const fs::path& from, const fs::path& to,
                                     bool sidecar) {
  const MoveOutcome moved = move_with_sidecar(drive, from, to, sidecar);
  if (moved.photo) return fail(AppError::io(moved.link.empty() ? moved.photo.message() : moved.link));
  if (moved.sidecar) return fail(AppError::io(moved.sidecar.message()));
  return {};
}

Result<void> record(db::Store& store, const db::JobRecord& job, const db::FileRow& file, std::int64_t drive_idx,
                    std::string_view status, std::optional<std::string> error = std::nullopt) {
  return db::set_copy_status(store, job.id, file.id, drive_idx, status, error);
}

// The verified copy of one select up to its final name, or the failure to record. Nothing is
// named before the copy's digest equals the recorded one and the copy has been read back.
Result<void> copy_select(db::Store& store, const MirrorContext& context, const fs::path& source,
                         const fs::path& target, const pipeline::DestinationRoot& root, const db::FileRow& file) {
  auto recorded = db::file_source_hash(store, context.job.id, file.id);
  if (!recorded) return fail(recorded.error());
  // Checked before any byte is copied: without a recorded digest the working drive's file cannot
  // be shown to be the card's.
  if (!*recorded && context.working_drive) return fail(AppError::msg(std::string(kNoRecordedChecksum)));

  if (context.swept.insert(target.parent_path()).second) pipeline::remove_stale_temporaries(root, target.parent_path());
  std::atomic<std::uint64_t> counter{0};
  auto copy = pipeline::copy_to_temp(source, target, root, counter, context.copy_hooks);
  if (!copy) return fail(copy.error());
  if (context.copy_hooks.after_write) context.copy_hooks.after_write(copy->temp_path(), copy->target());
  if (*recorded) {
    // Dropping the copy removes its temporary file.
    if (copy->digest() != **recorded) return fail(AppError::msg(std::string(kCopyDidNotMatch)));
  } else {
    // Straight from the card: this read becomes the reference, unless an earlier read differs.
    auto earlier = db::record_source_hash(store, context.job.id, file.id, copy->digest());
    if (!earlier) return fail(earlier.error());
    if (*earlier) return fail(AppError::msg(selects_card_mismatch_message(**earlier)));
  }
  // Reads the copy back from the medium before it takes the name, and takes it without replacing
  // anything: a file already there counts only when it is this very content.
  auto persisted = pipeline::persist_no_clobber(std::move(*copy));
  if (!persisted) {
    if (persisted.error().text() == pipeline::kChecksumMismatch) {
      return fail(AppError::msg(std::string(kSelectsReadBackMismatch)));
    }
    return fail(persisted.error());
  }
  return {};
}

// A select whose copy is "unselected" and whose Selects path is taken: it counts as this photo
// only when its content has the recorded digest.
Result<void> confirm_selects_file(db::Store& store, const MirrorContext& context, const fs::path& drive,
                                  std::int64_t drive_idx, const db::FileRow& file, std::string_view name,
                                  const fs::path& selects_path) {
  auto recorded = db::file_source_hash(store, context.job.id, file.id);
  if (!recorded) return fail(recorded.error());
  // Without a digest the verified copy decides, and says why it cannot.
  if (!*recorded) return copy_select_verified(store, context, drive, drive_idx, file, name);
  auto digest = pipeline::hash_file(selects_path);
  if (!digest) {
    if (!path_exists(selects_path) || !is_folder(drive)) return {};
    return record(store, context.job, file, drive_idx, "failed", digest.error().text());
  }
  if (*digest != **recorded) {
    return record(store, context.job, file, drive_idx, "failed", std::string(pipeline::kDifferentFileExists));
  }
  return record(store, context.job, file, drive_idx, "verified");
}

// Acts on one photo of one selects drive by its selection, its copy's status and what is on the
// drive.
Result<void> mirror_photo(db::Store& store, const MirrorContext& context, const fs::path& drive,
                          std::int64_t drive_idx, const db::FileRow& file) {
  auto status = db::copy_status(store, context.job.id, file.id, drive_idx);
  if (!status) return fail(status.error());
  const std::string name = file.dest_rel.value_or(file.rel_path);
  const bool select = file.cull_place == "selects";
  if (!select && *status != "verified") return {};

  // A name that cannot be placed safely on the drive is this photo's failure, not the pass's.
  auto selects_path = destination_file_path(drive, context.job, name, file.kind, "selects");
  auto unselected_path = destination_file_path(drive, context.job, name, file.kind, "unselected");
  if (!selects_path || !unselected_path) {
    const AppError& error = !selects_path ? selects_path.error() : unselected_path.error();
    return record(store, context.job, file, drive_idx, "failed", error.text());
  }
  const bool raw = file.kind == FileKind::Raw;

  if (select) {
    if (*status == "verified") {
      (void)copy_select_sidecar(context, store, drive, file, name);
      return {};
    }
    if (*status == "unselected") {
      if (path_exists(*selects_path)) {
        return confirm_selects_file(store, context, drive, drive_idx, file, name, *selects_path);
      }
      if (path_exists(*unselected_path)) {
        if (auto moved = move_photo_with_sidecar(job_drive_root(store, context.job.id, drive), *unselected_path,
                                                 *selects_path, raw);
            !moved) {
          return record(store, context.job, file, drive_idx, "failed", moved.error().text());
        }
        return record(store, context.job, file, drive_idx, "verified");
      }
    }
    return copy_select_verified(store, context, drive, drive_idx, file, name);
  }

  // No longer a select, and its copy is verified.
  if (path_exists(*unselected_path)) {
    if (path_exists(*selects_path)) {
      return record(store, context.job, file, drive_idx, "failed", std::string(kAlreadyAtUnselected));
    }
    return record(store, context.job, file, drive_idx, "unselected");
  }
  if (path_exists(*selects_path)) {
    if (auto moved = move_photo_with_sidecar(job_drive_root(store, context.job.id, drive), *selects_path,
                                             *unselected_path, raw);
        !moved) {
      return record(store, context.job, file, drive_idx, "failed", moved.error().text());
    }
  }
  return record(store, context.job, file, drive_idx, "unselected");
}

// A pass killed while it wrote on the drive leaves a copy's or a sidecar's temporary file in the
// photo's folder, and the photo may have stopped being a select since, so no later copy goes into
// that folder again. Every folder a photo of the job can have on the drive is swept at the start
// of each pass: copies in progress hold a lock the sweep respects, and sidecars there are written
// only by this job's pass, of which one runs at a time.
void sweep_abandoned_files(db::Store& store, MirrorContext& context, const fs::path& drive,
                           const std::vector<db::FileRow>& files) {
  // Reached as the copies there reach it.
  auto held = pipeline::hold_destination_root(job_drive_root(store, context.job.id, drive));
  if (!held) return;
  for (const auto& file : files) {
    if (!is_photo(file.kind)) continue;
    const std::string name = file.dest_rel.value_or(file.rel_path);
    for (const std::string_view place : {"selects", "unselected"}) {
      auto path = destination_file_path(drive, context.job, name, file.kind, place);
      if (!path || !context.swept.insert(path->parent_path()).second) continue;
      const fs::path below = path->parent_path().lexically_normal().lexically_relative(drive.lexically_normal());
      if (auto folder = held->open_below(below, false)) {
        (void)pipeline::remove_stale_temporaries_at(*folder);
        (void)remove_abandoned_temporaries_at(folder->fd());
      }
    }
  }
}

}  // namespace

std::string selects_card_mismatch_message(std::string_view earlier_digest) {
  return fmt::format("Card returned different data than an earlier read ({}…), the card may be failing",
                     earlier_digest.substr(0, 8));
}

bool MirrorRegistry::request(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto found = again_.find(job_id);
  if (found != again_.end()) {
    found->second = true;
    return false;
  }
  again_.emplace(std::string(job_id), false);
  return true;
}

bool MirrorRegistry::pass_ended(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto found = again_.find(job_id);
  if (found == again_.end()) return false;
  if (found->second) {
    found->second = false;
    return true;
  }
  again_.erase(found);
  idle_.notify_all();
  return false;
}

void MirrorRegistry::forget(std::string_view job_id) {
  std::lock_guard lock(mu_);
  if (auto found = again_.find(job_id); found != again_.end()) again_.erase(found);
  idle_.notify_all();
}

void MirrorRegistry::wait_until_idle(std::string_view job_id) {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !again_.contains(job_id); });
}

MirrorRegistry& selects_mirror_registry() {
  // Never destroyed: a detached mirror thread may still finish its pass while the process exits.
  static MirrorRegistry* registry = new MirrorRegistry();
  return *registry;
}

void run_mirror(MirrorRegistry& registry, std::string job_id, std::function<void()> pass) {
  if (!registry.request(job_id)) return;
  try {
    std::thread([&registry, job_id, pass = std::move(pass)] {
      set_current_thread_name("cull-mirror");
      do {
        pass();
      } while (registry.pass_ended(job_id));
    }).detach();
  } catch (const std::system_error&) {
    registry.forget(job_id);
  }
}

Result<void> copy_select_verified(db::Store& store, const MirrorContext& context, const fs::path& drive,
                                  std::int64_t drive_idx, const db::FileRow& file, std::string_view name) {
  Result<fs::path> source = context.working_drive
                                ? destination_file_path(*context.working_drive, context.job, name, file.kind, "selects")
                                : Result<fs::path>(fs::path(context.job.source) / file.rel_path);
  if (!source) return record(store, context.job, file, drive_idx, "failed", source.error().text());
  // Missing, a folder or a link: nothing to copy yet; the next pass looks again.
  if (!is_plain_file(*source)) return {};
  auto target = destination_file_path(drive, context.job, name, file.kind, "selects");
  if (!target) return record(store, context.job, file, drive_idx, "failed", target.error().text());

  Result<void> copied = [&]() -> Result<void> {
    const pipeline::DestinationRoot root = job_drive_root(store, context.job.id, drive);
    if (auto copy = copy_select(store, context, *source, *target, root, file); !copy) return copy;
    return copy_select_sidecar(context, store, drive, file, name);
  }();
  if (copied) return record(store, context.job, file, drive_idx, "verified");
  // The store failing is the pass's end, not this photo's outcome.
  if (copied.error().kind() == ErrorKind::Db) return fail(copied.error());
  // The source or the drive went away meanwhile: nothing is known of the photo; try again later.
  if (!is_plain_file(*source) || !is_folder(drive)) return {};
  // The drive's own trouble is the drive's one item, not this photo's failure: it waits.
  if (auto trouble = pipeline::drive_trouble_sentence(copied.error(), drive, platform::drive_format_of(drive),
                                                      file.size, {})) {
    context.drive_trouble = std::move(trouble);
    return {};
  }
  return record(store, context.job, file, drive_idx, "failed", copied.error().text());
}

Result<void> copy_select_sidecar(const MirrorContext& context, db::Store& store, const fs::path& drive,
                                 const db::FileRow& file, std::string_view name) {
  if (context.working_drive) {
    if (file.kind != FileKind::Raw) return {};
    auto from = destination_file_path(*context.working_drive, context.job, name, file.kind, "selects");
    if (!from) return fail(from.error());
    const fs::path source = sidecar_path(*from);
    if (!is_plain_file(source)) return {};
    auto to = destination_file_path(drive, context.job, name, file.kind, "selects");
    if (!to) return fail(to.error());
    const fs::path target = sidecar_path(*to);
    auto bytes = read_regular_file(source, kSidecarLimit);
    if (!bytes) {
      // It went away, or was replaced by something that is not a file, since it was looked at.
      if (bytes.error().not_regular || bytes.error().err == ENOENT) return {};
      if (bytes.error().err == EFBIG) {
        std::error_code size_ec;
        const std::uint64_t size = fs::file_size(source, size_ec);
        return fail(AppError::msg(fmt::format(
            "{}, so it wasn't copied.",
            sidecar_too_large_text(fmt::format("The XMP sidecar of {}", name), size_ec ? kSidecarLimit + 1 : size))));
      }
      return fail(os_error(bytes.error().err));
    }
    // Into the folder reached as the copies there reach it, made as needed.
    auto root = pipeline::hold_destination_root(job_drive_root(store, context.job.id, drive));
    if (!root) return fail(root.error());
    auto folder = root->open_below(target.parent_path().lexically_normal().lexically_relative(drive.lexically_normal()), true);
    if (!folder) return fail(folder.error());
    return write_file_atomically_at(folder->fd(), folder->path(), target.filename().string(),
                                    std::as_bytes(std::span(bytes->data(), bytes->size())));
  }
  if (!context.view) return {};
  std::vector<std::string> problems;
  write_sidecars_on_drive(store, context.job, {file}, picks_of(context.view->photos), drive, problems,
                          SidecarWrite::SelectsDrive);
  if (!problems.empty()) return fail(AppError::msg(problems.back()));
  return {};
}

Result<void> mirror_selects(const MirrorInputs& in) {
  const db::JobRecord& job = in.job;
  if (!job.cull || !working_drive(in.destinations)) return {};
  if (job.select_first) {
    auto state = db::read_job_state(*in.store, job.id);
    if (!state) return fail(state.error());
    if (!state->verdicts.selects_copy_requested) return {};
  }
  auto status = in.status(HandoffJob{*in.store, in.destinations, job, *in.cull, in.previews_dir});
  if (!status) return fail(status.error());
  if ((!sorted_or_short(status->state) && status->state != "sent") || status->sort_pending) return {};
  auto files = db::list_files(*in.store, job.id);
  if (!files) return fail(files.error());

  MirrorContext context{job, std::nullopt, std::nullopt, in.copy_hooks, {}};
  if (job.select_first) {
    auto view = cull::build_cull_view(*in.cull, *in.store, in.previews_dir, job.id);
    if (!view) return fail(view.error());
    context.view = std::move(*view);
  } else {
    for (const auto& d : in.destinations) {
      if (d.starts_with("cloud:")) continue;
      context.working_drive = fs::path(d);
      break;
    }
  }

  auto destinations = db::list_destinations(*in.store, job.id);
  if (!destinations) return fail(destinations.error());
  // Each photo's own copy buffer is reused from file to file.
  pipeline::KeepReadBuffer keep_buffer;
  for (const auto& destination : *destinations) {
    if (destination.role != db::DestinationRole::Selects) continue;
    const fs::path drive(destination.path);
    if (!is_folder(drive)) continue;
    sweep_abandoned_files(*in.store, context, drive, *files);
    context.drive_trouble.reset();
    for (const auto& file : *files) {
      if (!is_photo(file.kind)) continue;
      // Unplugged during the pass: the rest of this drive waits for the next one.
      if (!is_folder(drive)) break;
      if (auto done = mirror_photo(*in.store, context, drive, destination.idx, file); !done) return done;
      if (context.drive_trouble) break;
    }
    // A pass that met none clears what an earlier one noted.
    if (auto noted = db::set_destination_problem(*in.store, job.id, destination.idx, context.drive_trouble); !noted) {
      return noted;
    }
  }
  if (job.select_first) {
    auto finished = db::refresh_finished_status(*in.store, job.id);
    if (!finished) return fail(finished.error());
    if (auto stored = db::update_finished_status(*in.store, job.id, *finished); !stored) return fail(stored.error());
  }
  return {};
}

void start_selects_mirror(std::shared_ptr<db::Store> store, std::vector<std::string> destinations, db::JobRecord job,
                          std::shared_ptr<cull::CullState> cull, fs::path previews_dir) {
  std::string job_id = job.id;
  auto inputs = std::make_shared<const MirrorInputs>(MirrorInputs{
      std::move(store), std::move(destinations), std::move(job), std::move(cull), std::move(previews_dir)});
  // A failed pass leaves its outcome in `copies`; the next request tries again.
  run_mirror(selects_mirror_registry(), std::move(job_id), [inputs] { (void)mirror_selects(*inputs); });
}

}  // namespace tarnwick::handoff
