#include "handoff/kept_status.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "cull/cull_view.h"
#include "db/destination_paths.h"
#include "db/store.h"
#include "handoff/sort.h"
#include "handoff/sort_plan.h"

namespace tarnwick::handoff {

StatusBasis status_basis(const HandoffJob& in) {
  StatusBasis basis;
  // The picks' generation first: a mark that comes between the two reads is a write of the
  // job's rows as well, and is seen by the next basis.
  basis.picks = cull::picks_generation(in.cull, in.job.id);
  basis.judge_ready = cull::judge_model_ready(in.cull);
  basis.judge_on_gpu = in.cull.judge_on_gpu.load();
  basis.sorting = whole_sort_under_way(in.job.id);
  basis.job_writes = in.store.job_writes(in.job.id);
  return basis;
}

namespace {

DriveMark::Folder folder_mark(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return {};
  return {true,
          static_cast<std::int64_t>(st.st_dev),
          static_cast<std::int64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          static_cast<std::int64_t>(st.st_ctim.tv_sec),
          static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

DriveMark drive_mark(const HandoffJob& in) {
  DriveMark mark;
  const auto drive = working_drive(in.destinations);
  if (!drive) return mark;
  // The drive's own folder may be a link the user chose; the folders below it are looked at as
  // they are, so a link put in their place is a change.
  mark.folders.push_back(folder_mark(*drive, true));
  std::vector<std::filesystem::path> folders;
  for (const std::optional<std::string_view> place :
       {std::optional<std::string_view>(), std::optional<std::string_view>("selects"),
        std::optional<std::string_view>("others")}) {
    for (const std::optional<FileKind> kind : {std::optional<FileKind>(), std::optional(FileKind::Raw),
                                               std::optional(FileKind::Jpeg)}) {
      // The folder a file of that kind and place is written in; a name that can't be built is a
      // problem the status itself reports.
      auto path = destination_file_path(*drive, in.job, "x", kind, place);
      if (!path) continue;
      for (auto folder = path->parent_path(); folder.native().size() > drive->native().size();
           folder = folder.parent_path()) {
        folders.push_back(folder);
      }
    }
  }
  std::ranges::sort(folders);
  const auto [first, last] = std::ranges::unique(folders);
  folders.erase(first, last);
  for (const auto& folder : folders) mark.folders.push_back(folder_mark(folder, false));
  return mark;
}

KeptStatuses::Answer KeptStatuses::answer(std::string_view job_id, const StatusBasis& now_basis,
                                          Clock::SteadyTime now) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end() || !it->second.status) return {};
  Kept& kept = it->second;
  const bool young = now - kept.made_at < kStatusRecheck;
  if (kept.basis == now_basis && young) {
    if (kept.status->state == "waiting") return {kept.status, false, std::nullopt};
    return {kept.status, false, kept.drive};
  }
  std::optional<HandoffStatus> answered = kept.status;
  if (answered->state != "waiting") {
    if (!now_basis.sorting) return {};
    // As the poll that starts a sort answers: the photos are being moved, and the status made
    // meanwhile says what the job waits for.
    answered->state = "waiting";
    answered->waiting_for = "sort";
    answered->not_sorted_text.clear();
    // Nothing is to start beside it: the sort asks for the mirror when it ends.
    answered->sort_pending = answered->sort_retry = answered->mirror_pending = false;
  }
  const bool refresh = !kept.refreshing;
  kept.refreshing = true;
  return {std::move(answered), refresh, std::nullopt};
}

std::uint64_t KeptStatuses::begin() {
  std::lock_guard lock(mu_);
  return ++tickets_;
}

bool KeptStatuses::must_look(std::string_view job_id, const DriveMark& now) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end() || !it->second.placed) return false;
  return it->second.look_again || it->second.drive != now;
}

void KeptStatuses::keep(std::string_view job_id, std::uint64_t ticket, const StatusBasis& basis, DriveMark drive,
                        const HandoffStatus& status, Clock::SteadyTime made_at) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) it = jobs_.emplace(std::string(job_id), Kept{}).first;
  Kept& kept = it->second;
  // A status begun earlier read an older store; the later one stands.
  if (kept.status && kept.ticket > ticket) return;
  kept.status = status;
  kept.basis = basis;
  kept.drive = std::move(drive);
  kept.placed = status.state != "waiting";
  kept.look_again = status.photos_out_of_step;
  kept.ticket = ticket;
  kept.made_at = made_at;
}

void KeptStatuses::refresh_over(std::string_view job_id) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(job_id); it != jobs_.end()) it->second.refreshing = false;
}

void KeptStatuses::forget(std::string_view job_id) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(job_id); it != jobs_.end()) {
    // A refresh under way keeps what it makes; its ticket is older than none.
    it->second.status.reset();
  }
}

Result<HandoffStatus> make_and_keep(KeptStatuses& kept, const HandoffJob& in,
                                    const std::function<Result<HandoffStatus>(const HandoffJob&)>& make,
                                    const Clock& clock, int tries) {
  for (int made = 1;; ++made) {
    const std::uint64_t ticket = kept.begin();
    StatusBasis basis = status_basis(in);
    DriveMark drive = drive_mark(in);
    // The photos' records still place them where the folders that moved were: only a look for
    // each photo finds them gone, as the status of a job just opened does.
    const bool look = !in.check_files && kept.must_look(in.job.id, drive);
    auto status = look ? make(HandoffJob{in.store, in.destinations, in.job, in.cull, in.previews_dir, true}) : make(in);
    if (!status) return status;
    // A sort that began after the basis was read: kept as made beside it, so the end of the sort
    // is a change even when the sort writes nothing.
    if (status->state == "waiting" && status->waiting_for == "sort") basis.sorting = true;
    kept.keep(in.job.id, ticket, basis, drive, *status, clock.steady_now());
    if (made >= tries || status->state == "waiting") return status;
    if (status_basis(in) == basis && drive_mark(in) == drive) return status;
  }
}

namespace {

// Makes of one refresh at most: off the poll's thread, a status made again costs the page
// nothing, where one kept out of date costs the next poll a whole status.
constexpr int kRefreshTries = 3;

}  // namespace

Result<HandoffStatus> poll_status(KeptStatuses& kept, const HandoffJob& in,
                                  const std::function<Result<HandoffStatus>(const HandoffJob&)>& make,
                                  const Clock& clock, const StartRefresh& start_refresh) {
  if (in.check_files) return make(in);
  KeptStatuses::Answer answer = kept.answer(in.job.id, status_basis(in), clock.steady_now());
  if (answer.refresh) {
    KeptStatuses* keeper = &kept;
    const bool started =
        start_refresh && start_refresh([keeper, make, &clock, answered = *answer.status](const HandoffJob& job) {
          // A refresh that fails drops the kept status, so the next poll makes its own and says
          // why instead of answering "waiting" for good.
          std::optional<HandoffStatus> made;
          try {
            if (auto status = make_and_keep(*keeper, job, make, clock, kRefreshTries)) made = std::move(*status);
          } catch (...) {
          }
          if (!made) keeper->forget(job.job.id);
          keeper->refresh_over(job.job.id);
          return made != answered;
        });
    if (!started) {
      kept.refresh_over(in.job.id);
      return make_and_keep(kept, in, make, clock);
    }
  }
  // A kept "sorted" or "sent" status says where the photos are: a drive changed by hand since is
  // looked at again before the page reads it.
  if (answer.status && (!answer.drive || drive_mark(in) == *answer.drive)) return std::move(*answer.status);
  return make_and_keep(kept, in, make, clock);
}

}  // namespace tarnwick::handoff
