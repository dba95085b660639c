#include "pipeline/job_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "db/cloud_destination.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "platform/held_folder.h"

namespace tarnwick::pipeline {
namespace fs = std::filesystem;

namespace {

// Whether the folder `resolved` stands for was reached through a link of the user's (their
// "~/Backup" that leads to a drive): then the path they know is not the folder itself.
bool reached_through_a_link(const fs::path& path, const fs::path& resolved) {
  return !resolved.empty() && path.lexically_normal() != resolved.lexically_normal();
}

// When the folder of the job is not there: the sentence for a path the user reached it by
// through a link of theirs that leads elsewhere now.
std::optional<std::string> link_elsewhere(const fs::path& path, const fs::path& resolved) {
  if (!reached_through_a_link(path, resolved)) return std::nullopt;
  std::error_code ec;
  const fs::path now = fs::canonical(path, ec);
  if (ec || now.lexically_normal() == resolved.lexically_normal()) return std::nullopt;
  return link_leads_elsewhere_message(path, now, resolved);
}

// Why the folder cannot be held at all: a link on its way, gone, or not to be opened.
std::string not_held_sentence(const AppError& error, const fs::path& path, const fs::path& resolved,
                              const std::optional<std::string>& stored_filesystem) {
  const int err = error.os_error();
  if (err == ELOOP && error.text().starts_with(platform::kLinkOnTheWay)) return link_on_the_way_message(error, path);
  if (err != 0 && err != ENOENT && err != ENOTDIR) {
    return destination_unreachable_message(AppError::io(std::strerror(err), err), path);
  }
  if (auto elsewhere = link_elsewhere(path, resolved)) return *elsewhere;
  std::error_code ec;
  // The nearest folder above it that is still there: on the job's drive, the drive is here and
  // only the folder went.
  const fs::path reached = resolved.empty() ? path : resolved;
  fs::path above = reached.parent_path();
  while (!above.empty() && !fs::exists(above, ec)) {
    if (above == above.parent_path()) break;
    above = above.parent_path();
  }
  auto mark = platform::filesystem_mark(above);
  if (stored_filesystem && mark && platform::is_same_filesystem(*stored_filesystem, *mark)) {
    return folder_gone_message(reached, above);
  }
  return destination_gone_message(path);
}

std::optional<platform::FolderIdentity> stored_folder(const std::optional<std::string>& text) {
  return text ? platform::parse_folder_identity(*text) : std::nullopt;
}

}  // namespace

Result<DestinationLook> look_at_destination(db::Store& store, std::string_view job_id, std::int64_t idx,
                                            const fs::path& path) {
  auto stored_filesystem = db::destination_filesystem(store, job_id, idx);
  if (!stored_filesystem) return fail(stored_filesystem.error());
  auto resolved_text = db::destination_resolved(store, job_id, idx);
  if (!resolved_text) return fail(resolved_text.error());
  auto stored_folder_text = db::destination_folder(store, job_id, idx);
  if (!stored_folder_text) return fail(stored_folder_text.error());
  const fs::path resolved = resolved_text->value_or("");
  const std::optional<platform::FolderIdentity> was = stored_folder(*stored_folder_text);

  DestinationLook look;
  auto held = platform::HeldFolder::open_chosen(path, resolved);
  if (!held) {
    look.problem = not_held_sentence(held.error(), path, resolved, *stored_filesystem);
    return look;
  }
  auto mark = platform::filesystem_mark_of(held->fd());
  if (!mark) {
    look.problem = destination_gone_message(path);
    return look;
  }
  auto folder = platform::folder_identity_of(held->fd());
  if (!*stored_filesystem) {
    if (auto r = db::record_destination_filesystem(store, job_id, idx, platform::filesystem_identity(*mark)); !r) {
      return fail(r.error());
    }
  } else if (!platform::is_same_filesystem(**stored_filesystem, *mark)) {
    // Another drive at the path: in the drive's own place (a drive swapped at its mount point),
    // or mounted over a folder of the job's drive that was no mount of its own.
    const bool mounted_over = folder && folder->mount_top && was && !was->mount_top;
    if (mounted_over) {
      look.problem = mounted_over_message(path);
    } else {
      look.problem = link_elsewhere(path, resolved).value_or(destination_gone_message(path));
    }
    return look;
  }
  const platform::DriveFormat format = platform::drive_format(*mark);
  if (folder) {
    if (!*stored_folder_text) {
      if (auto r = db::record_destination_folder(store, job_id, idx, platform::stored_folder_identity(*folder)); !r) {
        return fail(r.error());
      }
    } else if (was) {
      const bool fold_case = format == platform::DriveFormat::Fat || format == platform::DriveFormat::Exfat;
      switch (platform::match_folder(*was, *folder, fold_case)) {
        case platform::FolderMatch::Same:
          break;
        case platform::FolderMatch::Replaced:
          look.problem = not_the_jobs_folder_message(path);
          return look;
        case platform::FolderMatch::MountedOver:
          look.problem = mounted_over_message(path);
          return look;
      }
    }
  }
  DestinationRoot root{path, mark->device, format, resolved};
  root.mount_id = mark->mount_id;
  root.inode = mark->folder_inode;
  root.inode_kept = folder && folder->inode_kept;
  look.root = std::move(root);
  look.mark = *mark;
  return look;
}

DestinationRoot job_destination_root(db::Store& store, std::string_view job_id, const fs::path& path) {
  auto destinations = db::list_destinations(store, job_id);
  if (destinations) {
    for (const auto& d : *destinations) {
      if (has_cloud_prefix(d.path) || fs::path(d.path) != path) continue;
      auto look = look_at_destination(store, job_id, d.idx, path);
      if (look && look->root) return *look->root;
      DestinationRoot refused{path};
      refused.refusal = look ? look->problem : look.error().text();
      return refused;
    }
  }
  DestinationRoot root{path};
  if (auto now = destination_root(path)) root = std::move(*now);
  return root;
}

Result<std::size_t> owe_copies_not_there(db::Store& store, const db::JobRecord& job, std::int64_t idx,
                                         const DestinationRoot& root) {
  auto verified = db::list_verified_copies(store, job.id, idx);
  if (!verified) return fail(verified.error());
  if (verified->empty()) return std::size_t{0};
  auto rows = db::list_files_of(store, job.id, *verified);
  if (!rows) return fail(rows.error());
  auto held = hold_destination_root(root);
  if (!held) return fail(held.error());

  // The folders looked into, each opened once from the held root: nothing when it is not there
  // as a folder of the job's drive (gone, a link, another mount).
  std::map<fs::path, std::optional<platform::HeldFolder>> folders;
  const fs::path base = root.path.lexically_normal();
  auto there = [&](const fs::path& target, std::uint64_t size) {
    const fs::path below = target.lexically_normal().lexically_relative(base);
    if (below.empty() || *below.begin() == "..") return false;
    auto [at, fresh] = folders.try_emplace(below.parent_path());
    if (fresh) {
      if (auto opened = held->open_below(below.parent_path(), false)) at->second.emplace(std::move(*opened));
    }
    if (!at->second) return false;
    struct stat info {};
    const std::string name = below.filename().string();
    if (::fstatat(at->second->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == size;
  };

  std::vector<std::int64_t> missing;
  for (const db::FileRow& row : *rows) {
    const std::string& name = row.dest_rel ? *row.dest_rel : row.rel_path;
    // Its recorded place first; a sort under way may have moved it to another one already.
    std::vector<std::optional<std::string_view>> places;
    if (row.cull_place) places.emplace_back(*row.cull_place);
    for (std::optional<std::string_view> place : {std::optional<std::string_view>(), std::optional<std::string_view>("selects"),
                                                  std::optional<std::string_view>("others"),
                                                  std::optional<std::string_view>("unselected")}) {
      if (!row.cull_place || place != std::optional<std::string_view>(*row.cull_place)) places.push_back(place);
    }
    bool found = false;
    for (const auto& place : places) {
      auto target = destination_file_path(root.path, job, name, row.kind, place);
      if (target && there(*target, row.size)) {
        found = true;
        break;
      }
    }
    if (!found) missing.push_back(row.id);
  }
  return db::owe_copies_again(store, job.id, idx, missing);
}

}  // namespace tarnwick::pipeline
