// Which filesystem a folder is on: a cheap mark to tell, between two files, whether the folder is
// still on the filesystem it was on a moment ago, and a stored identity to tell, at a later run
// of the program, whether it is still on the filesystem it was on when a job was created.
//
// A removed drive leaves its mount point either gone or as an empty folder on the disk below it,
// and another drive may be mounted in its place. Both read differently here, so nothing meant for
// the drive is written to whatever is found at its path now.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::platform {

// What statx and statfs say about a folder's filesystem. Two marks of the same folder are equal
// while the same mount stays there; a remount gives another mount id, and may give another
// device number.
//
// Device and inode alone cannot tell a drive from another one plugged in at the same device
// node (a card reader's /dev/sdc1 serves every card put in it, and a FAT root folder is always
// inode 1); the mount id can, for as long as the mount it names lives: the kernel gives the id
// of an unmounted mount to a later one. Whoever compares marks over time holds the folder open
// (a handle pins its mount, so that no other mount takes its id) and compares the mark of the
// path with the mark of the handle.
struct FilesystemMark {
  dev_t device = 0;             // st_dev of the folder
  ino_t folder_inode = 0;       // the folder itself, on that filesystem
  std::int64_t type = 0;        // statfs f_type
  std::uint64_t fsid = 0;       // statfs f_fsid, both halves
  std::uint64_t mount_id = 0;   // the mount the folder was reached through (statx); 0 where not told
  bool operator==(const FilesystemMark&) const = default;
};

// The mark of the folder at `folder` (links followed). Fails with the system's text when it
// cannot be looked at, and with "Not a directory" when it is something else. Costs one statx and
// one statfs; safe from several threads.
Result<FilesystemMark> filesystem_mark(const std::filesystem::path& folder);
// The same for a folder held open as `fd` (O_PATH will do).
Result<FilesystemMark> filesystem_mark_of(int fd);

// Where an identity is looked up: udev's folder of filesystem UUIDs and this process's mount
// table. Tests give their own.
struct IdentityPlaces {
  std::filesystem::path by_uuid = "/dev/disk/by-uuid";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
};

// statfs f_type of every FUSE mount, whatever it serves.
inline constexpr std::int64_t kFuseMagic = 0x65735546;

// The stored form of a mark's filesystem, stable across restarts of the program and, for the
// drives a photographer plugs in, across reboots, replugs and remounts:
//  - "type:<f_type> uuid:<UUID>" when the filesystem sits on a block device that udev lists in
//    `by_uuid` (FAT, exFAT, NTFS, ext4 ... all carry one): the device number of a removable drive
//    changes with the port and the order of plugging, its filesystem UUID does not. For a FUSE
//    mount (exFAT through exfat-fuse, NTFS through ntfs-3g, FAT through fusefat) the device is
//    the block device or disk image the FUSE server serves: the source the mount table names
//    when it is one, else the one the server holds open (fusefat names itself "fusefat" there),
//    and its UUID is udev's, else the one its superblock holds (read with libblkid): where no
//    udev runs, and for FUSE mounts whose st_dev is an anonymous number that changes at every
//    mount;
//  - for a FUSE mount that serves no device of its own (sshfs, rclone, gocryptfs, a
//    passthrough) and for a network share (NFS, SMB): "type:<f_type> mount:<type> <source>",
//    with " root:<folder>" when a folder of it is mounted: what the mount table says it serves,
//    which a remount of the same share keeps and another share does not; only when the source
//    names a place (it holds a "/" or a ":"), since a bare program name ("fusefat") would be the
//    same for every drive the program serves;
//  - else "type:<f_type> fsid:<f_fsid>" when statfs gives one (ext4 and btrfs derive it from
//    their UUID, tmpfs from a fresh random one per mount);
//  - else "type:<f_type> dev:<major>:<minor>", with " mount-id:<id>" for a FUSE mount on an
//    anonymous device number, which the kernel gives to a later mount once this one is gone:
//    what cannot be told apart any other way is this mount alone, never the next.
// Never fails: what cannot be looked at falls to the next form. Reads a small folder, and for a
// FUSE mount the mount table, the source's superblock and, when the mount table names no source
// device, the open files of the processes that serve FUSE mounts; call it at the start of a pass,
// not per file.
std::string filesystem_identity(const FilesystemMark& mark, const IdentityPlaces& places = {});

// Whether a stored identity names the filesystem of `mark`: it equals filesystem_identity, or
// the form that versions before the FUSE source lookup stored for the same mark (a FUSE mount's
// "fsid:" or "dev:" form) on a block device, so a job created then is matched as it was; an
// anonymous device number of theirs is not. Costs what filesystem_identity costs.
bool is_same_filesystem(std::string_view stored, const FilesystemMark& mark, const IdentityPlaces& places = {});

// What a chosen folder is, beside the filesystem it is on: another folder put at its path (the
// folder renamed and a new one made in its place, another folder of the same drive mounted over
// it) is on the same filesystem, and must not be taken for it.
struct FolderIdentity {
  ino_t inode = 0;
  // Whether the filesystem keeps a folder's inode number for as long as the folder lives, across
  // mounts: ext4, btrfs, XFS, the kernel's NTFS, tmpfs (for its one mount). Not FAT and exFAT,
  // whose numbers are made up at each mount, nor FUSE, whose numbers are its server's.
  bool inode_kept = false;
  // The folder's path within its filesystem: the root of the mount it was reached through (a
  // bind mount's is the folder it shows), joined with the folder's path below that mount's
  // mount point. A replugged drive keeps it; a folder mounted over it shows another. Empty
  // where it cannot be told.
  std::string place;
  // Whether the folder is the top of the mount it was reached through: a drive's root folder,
  // or a folder something was mounted on.
  bool mount_top = false;
  bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder held open as `fd` (O_PATH will do), from statx, statfs, the link
// /proc/self/fd gives and the mount table of `places`. Fails with the system's words when the
// folder cannot be looked at. Reads the mount table: call it when a pass or a job first holds
// the folder, not per file.
Result<FolderIdentity> folder_identity_of(int fd, const IdentityPlaces& places = {});

// The stored form of an identity, "inode:<n> kept:<0|1> top:<0|1> place:<path>" (the path last,
// whatever it holds), and its reading; nothing for a text of another form.
std::string stored_folder_identity(const FolderIdentity& identity);
std::optional<FolderIdentity> parse_folder_identity(std::string_view stored);

// How a folder found now at a job's path stands to the folder the job was writing to, both on
// the same filesystem: the same folder; another one in its place (its place within the drive,
// or where the filesystem keeps inode numbers its inode, differs); or another folder or drive
// mounted over it (it is the top of a mount and was not). `fold_case` for drives that do not
// tell names apart by case (FAT, exFAT), where a place may be spelled either way.
enum class FolderMatch { Same, Replaced, MountedOver };
FolderMatch match_folder(const FolderIdentity& stored, const FolderIdentity& now, bool fold_case);

// The format of a drive as far as what it can hold goes: FAT (FAT12, FAT16 and FAT32) and exFAT
// keep modification times in 2-second steps (exFAT's finer part is not kept by every driver)
// and refuse some characters in names; FAT holds no file of 4 GiB or more; NTFS holds those
// names, which Windows then cannot open.
enum class DriveFormat { Other, Fat, Exfat, Ntfs };

// The format of the filesystem of `mark`: from its statfs type for the kernel's drivers (vfat and
// msdos, exfat, ntfs3 and ntfs), and for a FUSE mount from the mount table's subtype
// ("fuse.exfat", "fuseblk.ntfs-3g", "fuse.fusefat" ...), else from the superblock of the source it
// names (exfat-fuse mounts as plain "fuseblk"). Other where none of them says. Never fails; costs
// what filesystem_identity costs.
DriveFormat drive_format(const FilesystemMark& mark, const IdentityPlaces& places = {});

// drive_format of the folder's mark; Other when the folder cannot be looked at.
DriveFormat drive_format_of(const std::filesystem::path& folder);

}  // namespace tarnwick::platform
