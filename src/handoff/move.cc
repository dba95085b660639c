#include "handoff/move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "db/files.h"
#include "db/jobs.h"
#include "pipeline/job_folder.h"
#include "platform/held_folder.h"
#include "util/text.h"
#include "xmp/handoff_sidecar.h"

namespace tarnwick::handoff {
namespace {

namespace fs = std::filesystem;

// A file's folder below the drive's root, held, and its name there.
struct Held {
  std::optional<platform::HeldFolder> folder;
  std::string name;
  std::error_code error;
  std::string link;  // the folder that stopped it by being a link
};

Held hold_parent(const platform::HeldFolder& root_folder, const fs::path& root, const fs::path& path, bool make) {
  Held out;
  const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == ".." || !path.has_filename()) {
    out.error = std::make_error_code(std::errc::invalid_argument);
    return out;
  }
  out.name = path.filename().string();
  auto folder = root_folder.open_below(rel.parent_path(), make);
  if (!folder) {
    const int err = folder.error().os_error() != 0 ? folder.error().os_error() : EIO;
    out.error = {err, std::generic_category()};
    if (err == ELOOP || err == EXDEV) out.link = folder.error().text();
    return out;
  }
  out.folder.emplace(std::move(*folder));
  return out;
}

bool exists_at(const platform::HeldFolder& folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// A rename that never replaces what is at the target: a file that appeared there after the
// plan looked would otherwise be lost. File systems without the no-replace flag get a look
// followed by a plain rename, which leaves only that short window open.
// A rename changes both folders; a flush of each is what makes it outlive a power cut.
std::error_code noted(std::error_code renamed, const Held& from, const Held& to, FolderFlushes* flushes) {
  if (!renamed && flushes) {
    flushes->note(from.folder->fd());
    flushes->note(to.folder->fd());
  }
  return renamed;
}

std::error_code rename_no_replace(const Held& from, const Held& to, FolderFlushes* flushes) {
  const int from_fd = from.folder->fd();
  const int to_fd = to.folder->fd();
  if (::renameat2(from_fd, from.name.c_str(), to_fd, to.name.c_str(), RENAME_NOREPLACE) == 0) {
    return noted({}, from, to, flushes);
  }
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return {err, std::generic_category()};
  if (exists_at(*to.folder, to.name)) return std::make_error_code(std::errc::file_exists);
  if (::renameat(from_fd, from.name.c_str(), to_fd, to.name.c_str()) != 0) return {errno, std::generic_category()};
  return noted({}, from, to, flushes);
}

std::error_code sidecar_along(const platform::HeldFolder& root_folder, const fs::path& root, const fs::path& from_photo,
                              const fs::path& to_photo, FolderFlushes* flushes) {
  const Held from = hold_parent(root_folder, root, sidecar_path(from_photo), false);
  if (from.error) return from.error.value() == ENOENT ? std::error_code() : from.error;
  const Held to = hold_parent(root_folder, root, sidecar_path(to_photo), false);
  if (to.error) return to.error;
  if (!exists_at(*from.folder, from.name) || exists_at(*to.folder, to.name)) return {};
  return rename_no_replace(from, to, flushes);
}

}  // namespace

pipeline::DestinationRoot job_drive_root(db::Store& store, std::string_view job_id, const fs::path& drive) {
  return pipeline::job_destination_root(store, job_id, drive);
}

namespace {

// The root held, or the error code (and the link or mount) that stopped it.
std::optional<platform::HeldFolder> hold_root(const pipeline::DestinationRoot& root, std::error_code& error,
                                              std::string* link = nullptr) {
  auto held = pipeline::hold_destination_root(root);
  if (held) return std::move(*held);
  const int err = held.error().os_error() != 0 ? held.error().os_error() : ENOENT;
  error = {err, std::generic_category()};
  // A link or a mount on the way, or the root refused as not the job's folder: the sentence says
  // more than the error code.
  if (link && (err == ELOOP || err == EXDEV || !root.refusal.empty() ||
               held.error().text() == pipeline::not_the_jobs_folder_message(root.path))) {
    *link = held.error().text();
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Leaves the job's sidecars owed to a later whole sort. A store that cannot note it is said too:
// then only a sort the user asks for writes them again.
void owe_sidecars(db::Store& store, const db::JobRecord& job, std::vector<std::string>& problems) {
  if (auto owed = db::set_sidecar_mark(store, job.id, db::SidecarMark::Owed); !owed) {
    problems.push_back(fmt::format("The XMP sidecars couldn't be noted to be written again ({}): sort again later",
                                   owed.error().text()));
  }
}

}  // namespace

bool write_sidecars_on_drive(db::Store& store, const db::JobRecord& job, const std::vector<db::FileRow>& files,
                             const std::vector<PhotoPick>& picks, const fs::path& drive,
                             std::vector<std::string>& problems, SidecarWrite write) {
  const bool any = !picks.empty() && std::any_of(files.begin(), files.end(), [](const db::FileRow& f) {
    return f.kind == FileKind::Raw && f.cull_place;
  });
  if (!any) {
    // Nothing left to write discharges what a whole sort owed; a mark that cannot be cleared
    // only has the next sort look again.
    if (write == SidecarWrite::WholeSort) {
      if (auto mark = db::sidecar_mark(store, job.id); mark && *mark != db::SidecarMark::None) {
        (void)db::set_sidecar_mark(store, job.id, db::SidecarMark::None);
      }
    }
    return true;
  }
  const bool on_working_drive = write != SidecarWrite::SelectsDrive;
  auto not_written = [&](const AppError& why) {
    problems.push_back(fmt::format("The XMP sidecars couldn't be written ({})", why.text()));
    if (on_working_drive) owe_sidecars(store, job, problems);
    return false;
  };
  auto held = pipeline::hold_destination_root(job_drive_root(store, job.id, drive));
  if (!held) return not_written(held.error());
  // A write of some sidecars discharges nothing the job owed before it, nor the sweep a write cut
  // off earlier left to the next start: only a whole sort, which swept first, does.
  db::SidecarMark before = db::SidecarMark::None;
  if (write != SidecarWrite::WholeSort) {
    auto mark = db::sidecar_mark(store, job.id);
    if (!mark) return not_written(mark.error());
    before = *mark;
  }
  // A write cut off by a kill leaves its temporary file; the mark tells the next start to sweep.
  db::SidecarMark stored = before;
  if (write == SidecarWrite::WholeSort || before == db::SidecarMark::None) {
    if (auto marked = db::set_sidecar_mark(store, job.id, db::SidecarMark::Writing); !marked) {
      return not_written(marked.error());
    }
    stored = db::SidecarMark::Writing;
  }
  const bool kept = write_handoff_sidecar(store, job, files, picks, drive, *held, problems);
  db::SidecarMark after = write == SidecarWrite::WholeSort ? db::SidecarMark::None : before;
  if (!kept && on_working_drive) after = db::SidecarMark::Owed;
  // A mark that cannot be set back stays Writing, which the next start's whole sort takes up.
  if (after != stored) {
    if (auto settled = db::set_sidecar_mark(store, job.id, after); !settled && after == db::SidecarMark::Owed) {
      problems.push_back(fmt::format("The XMP sidecars couldn't be noted to be written again ({}): they are "
                                     "written again at the next start",
                                     settled.error().text()));
    }
  }
  return kept;
}

std::error_code move_sidecar_along(const pipeline::DestinationRoot& root, const fs::path& from_photo,
                                   const fs::path& to_photo, FolderFlushes* flushes) {
  std::error_code error;
  auto root_folder = hold_root(root, error);
  if (!root_folder) return error;
  return sidecar_along(*root_folder, root.path, from_photo, to_photo, flushes);
}

MoveOutcome move_with_sidecar(const pipeline::DestinationRoot& root, const fs::path& from, const fs::path& to,
                              bool sidecar, FolderFlushes* flushes) {
  MoveOutcome out;
  auto root_folder = hold_root(root, out.photo, &out.link);
  if (!root_folder) return out;
  const Held source = hold_parent(*root_folder, root.path, from, false);
  if (source.error) {
    out.photo = source.error;
    out.link = source.link;
    return out;
  }
  const Held target = hold_parent(*root_folder, root.path, to, true);
  if (target.error) {
    out.photo = target.error;
    out.link = target.link;
    return out;
  }
  out.photo = rename_no_replace(source, target, flushes);
  if (out.photo || !sidecar) return out;
  out.sidecar = sidecar_along(*root_folder, root.path, from, to, flushes);
  return out;
}

std::string sort_group_key(std::string_view rel_path) {
  const std::size_t slash = rel_path.find_last_of('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  return unicode_lower(parent) + "/" + unicode_lower(stem);
}

}  // namespace tarnwick::handoff
