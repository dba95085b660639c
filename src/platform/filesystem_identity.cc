#include "platform/filesystem_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "platform/block_devices.h"
#include "platform/mounts.h"
#include "util/text.h"

namespace tarnwick::platform {
namespace fs = std::filesystem;

namespace {

// The name of the entry of `by_uuid` that points at the block device `device`.
std::optional<std::string> uuid_of_device(dev_t device, const fs::path& by_uuid) {
  DIR* dir = ::opendir(by_uuid.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat node {};
    if (::stat((by_uuid / entry->d_name).c_str(), &node) != 0) continue;
    if (S_ISBLK(node.st_mode) && node.st_rdev == device) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool is_fuse_type(std::string_view type) {
  return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.") || type.starts_with("fuseblk.");
}

bool is_network_type(std::string_view type) {
  return type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3" || type == "smbfs" || type == "9p" ||
         type == "ceph" || type == "glusterfs" || type == "afs";
}

// The mount table's entry of a mark: the mount it was reached through when the kernel told its
// id, else the last one with its device number (the same filesystem mounted in several places
// names the same source everywhere). `wanted` picks the types looked for.
template <class Wanted>
std::optional<MountEntry> mount_of(const FilesystemMark& mark, const fs::path& mountinfo, Wanted wanted) {
  auto mounts = read_mounts(mountinfo);
  if (!mounts) return std::nullopt;
  for (auto it = mounts->rbegin(); it != mounts->rend(); ++it) {
    const bool same = mark.mount_id != 0 ? it->id == mark.mount_id : makedev(it->major, it->minor) == mark.device;
    if (same && wanted(it->fs_type)) return *it;
  }
  return std::nullopt;
}

std::optional<MountEntry> fuse_mount_of(const FilesystemMark& mark, const fs::path& mountinfo) {
  if (mark.type != kFuseMagic) return std::nullopt;
  return mount_of(mark, mountinfo, is_fuse_type);
}

// Whether `path` names a block device or a regular file (a disk image), which a FUSE server may
// serve a filesystem from.
bool is_device_or_image(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (S_ISBLK(info.st_mode) || S_ISREG(info.st_mode));
}

std::vector<std::string> command_line_of(const fs::path& process) {
  std::ifstream in(process / "cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// The FUSE connections a process serves, as /proc/PID/fdinfo tells them for each /dev/fuse it
// holds open (kernels from 6.6 on); `holds_fuse` says whether it holds one at all.
std::set<std::uint32_t> fuse_connections_of(const fs::path& process, bool& holds_fuse,
                                            std::set<std::string>& devices, std::set<std::string>& images) {
  std::set<std::uint32_t> connections;
  holds_fuse = false;
  DIR* fds = ::opendir((process / "fd").c_str());
  if (!fds) return connections;
  // Only a FUSE server's own files are looked at: any other process's may be a file of a card
  // or drive that has stopped answering (this program's own copy of it among them), and a look
  // at it would hang with it.
  std::vector<std::pair<fs::path, fs::path>> held;  // {its /proc/PID/fd entry, the file it leads to}
  while (struct dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    std::error_code ec;
    const fs::path target = fs::read_symlink(process / "fd" / fd->d_name, ec);
    if (ec) continue;
    if (target == "/dev/fuse") {
      holds_fuse = true;
      std::ifstream info(process / "fdinfo" / fd->d_name);
      for (std::string line; std::getline(info, line);) {
        if (!line.starts_with("fuse_connection:")) continue;
        try {
          connections.insert(static_cast<std::uint32_t>(std::stoul(line.substr(16))));
        } catch (const std::exception&) {
        }
      }
      continue;
    }
    held.emplace_back(process / "fd" / fd->d_name, target);
  }
  ::closedir(fds);
  if (!holds_fuse) return connections;
  for (const auto& [entry, target] : held) {
    struct stat info {};
    if (::stat(entry.c_str(), &info) != 0) continue;
    if (S_ISBLK(info.st_mode)) {
      devices.insert(target.string());
    } else if (S_ISREG(info.st_mode) && superblock_facts(target).type) {
      images.insert(target.string());  // a disk image, not a file the server merely serves
    }
  }
  return connections;
}

// The block device (or else the one disk image) that the FUSE server of `mount` holds open: the
// process of this user whose /dev/fuse serves the mount's connection (the kernel names it by the
// mount's device number); on kernels that do not tell, the one process with /dev/fuse open whose
// command line names the mount point, as every FUSE server is started (fusefat -o rw+
// /dev/loop3 /media/anna/CARD). Nothing when no such process can be read, when two could be it
// (the server of an earlier mount there, still ending), or it holds no one device.
std::optional<fs::path> device_held_by_server(const MountEntry& mount) {
  const std::string mount_point = mount.mount_point.lexically_normal().string();
  const std::uint32_t connection = (mount.major << 20) | mount.minor;  // the kernel's own form
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<fs::path> exact;
  std::vector<fs::path> named;
  while (struct dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const fs::path process = fs::path("/proc") / entry->d_name;
    bool holds_fuse = false;
    std::set<std::string> devices, images;
    const std::set<std::uint32_t> connections = fuse_connections_of(process, holds_fuse, devices, images);
    if (!holds_fuse) continue;
    std::optional<fs::path> held;
    if (devices.size() == 1) held = *devices.begin();
    else if (devices.empty() && images.size() == 1) held = *images.begin();
    if (!connections.empty()) {
      if (connections.contains(connection)) {
        exact = held;
        break;
      }
      continue;
    }
    bool names_mount_point = false;
    for (const std::string& arg : command_line_of(process)) {
      if (!arg.empty() && fs::path(arg).lexically_normal().string() == mount_point) names_mount_point = true;
    }
    if (names_mount_point) named.push_back(held.value_or(fs::path()));
  }
  ::closedir(proc);
  if (exact) return exact;
  if (named.size() == 1 && !named.front().empty()) return named.front();
  return std::nullopt;
}

// The block device or disk image a FUSE mount serves its filesystem from: the source the mount
// table names when it is one, else the one its server holds open.
std::optional<fs::path> fuse_source_path(const MountEntry& mount) {
  if (mount.source.starts_with('/') && is_device_or_image(mount.source)) return fs::path(mount.source);
  return device_held_by_server(mount);
}

// The filesystem UUID of what a FUSE mount serves, when it serves a block device or a disk
// image: udev's name for the device, else the superblock's.
std::optional<std::string> fuse_source_uuid(const MountEntry& mount, const fs::path& by_uuid) {
  auto source = fuse_source_path(mount);
  if (!source) return std::nullopt;
  struct stat info {};
  if (::stat(source->c_str(), &info) != 0) return std::nullopt;
  if (S_ISBLK(info.st_mode)) {
    if (auto uuid = uuid_of_device(info.st_rdev, by_uuid)) return uuid;
  }
  return superblock_facts(*source).uuid;
}

// Whether the mount table's source of a mount names what it serves (a share, a folder, a remote:
// "me@host:/photos", "//nas/photos", "/home/me/.vault") rather than only the program that serves
// it ("fusefat", "exfat"), which any drive it serves would share.
bool source_names_what_it_serves(std::string_view source) {
  return source.find('/') != std::string_view::npos || source.find(':') != std::string_view::npos;
}

// What the mount table says a mount serves, for a FUSE mount of no device or a network share.
std::string served_part(const MountEntry& mount) {
  std::string out = fmt::format("mount:{} {}", mount.fs_type, mount.source);
  if (mount.root != "/") out += fmt::format(" root:{}", mount.root);
  return out;
}

std::string type_part(const FilesystemMark& mark) {
  return fmt::format("type:{:x}", static_cast<std::uint64_t>(mark.type));
}

// The forms of the mark itself, as every version has stored them.
std::string identity_of_mark(const FilesystemMark& mark, const fs::path& by_uuid) {
  const std::string type = type_part(mark);
  // Filesystems without a block device of their own (tmpfs, network shares, btrfs subvolumes)
  // report major 0; no udev entry names them.
  if (major(mark.device) != 0) {
    if (auto uuid = uuid_of_device(mark.device, by_uuid)) return fmt::format("{} uuid:{}", type, *uuid);
  }
  if (mark.fsid != 0) return fmt::format("{} fsid:{:016x}", type, mark.fsid);
  return fmt::format("{} dev:{}:{}", type, major(mark.device), minor(mark.device));
}

}  // namespace

namespace {

// statx and fstatfs of `fd` and `path` together: a path relative to the folder `fd`, empty for
// the folder itself.
Result<FilesystemMark> mark_at(int fd, const char* path) {
  struct statx info {};
  const int flags = *path == '\0' ? AT_EMPTY_PATH : 0;
  if (::statx(fd, path, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &info) != 0) {
    return fail(AppError::io(std::strerror(errno)));
  }
  if (!S_ISDIR(info.stx_mode)) return fail(AppError::io(std::strerror(ENOTDIR)));
  struct statfs space {};
  const int stat_result = *path == '\0' ? ::fstatfs(fd, &space) : ::statfs(path, &space);
  if (stat_result != 0) return fail(AppError::io(std::strerror(errno)));
  FilesystemMark mark;
  mark.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  mark.folder_inode = info.stx_ino;
  if (info.stx_mask & STATX_MNT_ID) mark.mount_id = info.stx_mnt_id;
  mark.type = static_cast<std::int64_t>(space.f_type);
  std::uint32_t halves[2];
  static_assert(sizeof halves == sizeof space.f_fsid);
  std::memcpy(halves, &space.f_fsid, sizeof halves);
  mark.fsid = (std::uint64_t{halves[0]} << 32) | halves[1];
  return mark;
}

}  // namespace

Result<FilesystemMark> filesystem_mark(const fs::path& folder) { return mark_at(AT_FDCWD, folder.c_str()); }

Result<FilesystemMark> filesystem_mark_of(int fd) { return mark_at(fd, ""); }

std::string filesystem_identity(const FilesystemMark& mark, const IdentityPlaces& places) {
  // A FUSE mount's st_dev is its source's device number (fuseblk), which changes with the port
  // and the order of plugging, or an anonymous number that changes at every mount; udev names
  // neither by the filesystem's UUID, and no udev runs in some places.
  if (auto mount = fuse_mount_of(mark, places.mountinfo)) {
    if (auto uuid = fuse_source_uuid(*mount, places.by_uuid)) return fmt::format("{} uuid:{}", type_part(mark), *uuid);
    if (!fuse_source_path(*mount) && source_names_what_it_serves(mount->source)) {
      return fmt::format("{} {}", type_part(mark), served_part(*mount));
    }
  }
  // A network share's device number and fsid are the client's, new at every mount.
  if (major(mark.device) == 0) {
    if (auto share = mount_of(mark, places.mountinfo, is_network_type); share && source_names_what_it_serves(share->source)) {
      return fmt::format("{} {}", type_part(mark), served_part(*share));
    }
  }
  // A FUSE mount nothing more is known of has an anonymous device number, which the kernel gives
  // to the next mount once this one is gone: another drive mounted later would take it. Such an
  // identity holds for this mount alone, and a remount of the same drive is not taken for it.
  if (mark.type == kFuseMagic && major(mark.device) == 0 && mark.mount_id != 0) {
    return fmt::format("{} mount-id:{}", identity_of_mark(mark, places.by_uuid), mark.mount_id);
  }
  return identity_of_mark(mark, places.by_uuid);
}

bool is_same_filesystem(std::string_view stored, const FilesystemMark& mark, const IdentityPlaces& places) {
  if (stored == filesystem_identity(mark, places)) return true;
  // The form earlier versions stored for a FUSE mount, on the block device it names; an
  // anonymous number of theirs may be another mount's now, and is not taken.
  return mark.type == kFuseMagic && major(mark.device) != 0 && stored == identity_of_mark(mark, places.by_uuid);
}

DriveFormat drive_format(const FilesystemMark& mark, const IdentityPlaces& places) {
  switch (static_cast<std::uint32_t>(mark.type)) {
    case 0x4d44:      // MSDOS_SUPER_MAGIC: vfat and msdos
      return DriveFormat::Fat;
    case 0x2011BAB0:  // EXFAT_SUPER_MAGIC
      return DriveFormat::Exfat;
    case 0x7366746e:  // ntfs3
    case 0x5346544e:  // the older ntfs driver
      return DriveFormat::Ntfs;
    default:
      break;
  }
  auto mount = fuse_mount_of(mark, places.mountinfo);
  if (!mount) return DriveFormat::Other;
  auto format_named = [](std::string_view name) {
    if (name == "vfat" || name == "msdos" || name == "fat" || name == "fusefat") return DriveFormat::Fat;
    if (name == "exfat" || name == "exfat-fuse") return DriveFormat::Exfat;
    if (name == "ntfs" || name == "ntfs-3g" || name == "lowntfs-3g" || name == "ntfs3") return DriveFormat::Ntfs;
    return DriveFormat::Other;
  };
  const std::string_view type = mount->fs_type;
  if (auto dot = type.find('.'); dot != std::string_view::npos) {
    if (auto format = format_named(type.substr(dot + 1)); format != DriveFormat::Other) return format;
  }
  auto source = fuse_source_path(*mount);
  if (!source) return DriveFormat::Other;
  auto facts = superblock_facts(*source);
  return facts.type ? format_named(*facts.type) : DriveFormat::Other;
}

DriveFormat drive_format_of(const fs::path& folder) {
  auto mark = filesystem_mark(folder);
  return mark ? drive_format(*mark) : DriveFormat::Other;
}

namespace {

// The filesystems that keep a folder's inode number for as long as the folder lives, mount after
// mount (statfs f_type).
bool keeps_inode_numbers(std::int64_t type) {
  switch (static_cast<std::uint32_t>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x9123683E:  // btrfs
    case 0x58465342:  // XFS
    case 0x01021994:  // tmpfs
    case 0x7366746e:  // ntfs3
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<FolderIdentity> folder_identity_of(int fd, const IdentityPlaces& places) {
  auto mark = filesystem_mark_of(fd);
  if (!mark) return fail(mark.error());
  FolderIdentity identity;
  identity.inode = mark->folder_inode;
  identity.inode_kept = keeps_inode_numbers(mark->type);
  std::error_code ec;
  const fs::path path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec || mark->mount_id == 0 || !path.is_absolute()) return identity;
  auto mounts = read_mounts(places.mountinfo);
  if (!mounts) return identity;
  for (const MountEntry& m : *mounts) {
    if (m.id != mark->mount_id) continue;
    const fs::path below = path.lexically_normal().lexically_relative(m.mount_point.lexically_normal());
    if (below.empty() || *below.begin() == "..") break;
    identity.mount_top = below == ".";
    identity.place = (fs::path(m.root.empty() ? "/" : m.root) / below).lexically_normal().string();
    // "/a/." normalises to "/a/"; the folder's place has no trailing separator but the root's.
    while (identity.place.size() > 1 && identity.place.back() == '/') identity.place.pop_back();
    break;
  }
  return identity;
}

std::string stored_folder_identity(const FolderIdentity& identity) {
  return fmt::format("inode:{} kept:{} top:{} place:{}", identity.inode, identity.inode_kept ? 1 : 0,
                     identity.mount_top ? 1 : 0, identity.place);
}

std::optional<FolderIdentity> parse_folder_identity(std::string_view stored) {
  FolderIdentity identity;
  auto take = [&](std::string_view key) -> std::optional<std::string_view> {
    if (!stored.starts_with(key)) return std::nullopt;
    stored.remove_prefix(key.size());
    const std::size_t space = stored.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view value = stored.substr(0, space);
    stored.remove_prefix(space + 1);
    return value;
  };
  auto flag = [](std::optional<std::string_view> v) -> std::optional<bool> {
    if (v == "0") return false;
    if (v == "1") return true;
    return std::nullopt;
  };
  auto inode = take("inode:");
  if (!inode || inode->empty() || inode->size() > 20) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : *inode) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  identity.inode = static_cast<ino_t>(number);
  auto kept = flag(take("kept:"));
  auto top = flag(take("top:"));
  if (!kept || !top || !stored.starts_with("place:")) return std::nullopt;
  identity.inode_kept = *kept;
  identity.mount_top = *top;
  identity.place = std::string(stored.substr(6));
  return identity;
}

FolderMatch match_folder(const FolderIdentity& stored, const FolderIdentity& now, bool fold_case) {
  bool same = true;
  if (!stored.place.empty() && !now.place.empty()) {
    same = fold_case ? unicode_lower(stored.place) == unicode_lower(now.place) : stored.place == now.place;
  }
  if (same && stored.inode_kept && now.inode_kept && stored.inode != now.inode) same = false;
  if (same) return FolderMatch::Same;
  return now.mount_top && !stored.mount_top ? FolderMatch::MountedOver : FolderMatch::Replaced;
}

}  // namespace tarnwick::platform
