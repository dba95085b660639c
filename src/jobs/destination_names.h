// Names for a new job's files that land straight in the destination roots. The verified copy
// never overwrites, so a card file that meets a different file of the same name left by an
// earlier job would fail its copy; this gives such files, with their RAW or JPEG partners, the
// next free " (n)" name before the job is stored. Files already on the destination unchanged (a
// card copied again) keep their names, so nothing is copied twice.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/records.h"

namespace tarnwick::jobs {

// statfs f_type values of the file systems that keep coarse modification times.
inline constexpr std::int64_t kMsdosMagic = 0x4d44;      // FAT, vfat
inline constexpr std::int64_t kExfatMagic = 0x2011BAB0;  // exFAT (kernel driver)

// The step in which a file system of this statfs type keeps modification times: 2 s for FAT
// and exFAT, 1 ns for every other.
std::chrono::nanoseconds mtime_resolution(std::int64_t fs_type);

// The step in which the filesystem holding `folder` keeps modification times: 2 s on FAT and
// exFAT however they are mounted (the kernel's drivers, or FUSE: exfat-fuse, fusefat, whose
// statfs type is FUSE's), 1 ns elsewhere and where the folder cannot be looked at. Reads the
// mount table for a FUSE mount; call it once per folder, not per file.
std::chrono::nanoseconds mtime_resolution_of(const std::filesystem::path& folder);

// Whether two modification times are the same time as far as the coarser of the two file
// systems can tell: closer than its step (a FAT driver may round either way). With 1 ns steps on
// both sides only equal times match.
bool same_modification_time(const struct timespec& a, std::chrono::nanoseconds step_a, const struct timespec& b,
                            std::chrono::nanoseconds step_b);
bool same_modification_time(const struct timespec& a, std::int64_t fs_type_a, const struct timespec& b,
                            std::int64_t fs_type_b);

// Paths that other jobs, not yet finished, will still write on the new job's destinations: by
// the new job's destination text, the paths below that root ("/" between folders, the RAW or
// JPEG folder included), ASCII lower-cased. Such a path is taken even while nothing is there.
using HeldTargets = std::unordered_map<std::string, std::unordered_set<std::string>>;

// Gives every group of files (same folder and stem, ASCII case ignored: a RAW file and its JPEG)
// that would meet a different file on a local destination, or whose new name another file of
// the job already has, or whose target another unfinished job holds (`held`), new destination
// names "stem (n).ext" with the lowest n from 2 that is free for the whole group on every local
// destination. `files` are in file order; a file's
// current name is its dest_rel, else its rel_path; new names go to dest_rel. Files already on a
// destination with equal size and modification time count as the same file. Cloud destinations
// ("cloud:...") take no part. Looks at the disk path by path, lists no folder, never fails: a
// destination that cannot be examined leaves the group's names as they are (the copy still
// never overwrites).
void assign_destination_names(std::string_view source, const std::vector<std::string>& destinations,
                              const std::optional<db::SplitFolders>& split, std::vector<db::NewJobFile>& files,
                              const HeldTargets& held = {});

// Gives the files whose names a local destination's format cannot hold (FAT, exFAT, and NTFS as
// Windows reads it: windows_name_fit) names that it can, recorded as their dest_rel: every folder
// and file name of the path fitted (fitted_for_windows_drives), and where that gives a name
// another file of the job has, ASCII case ignored, " (n)" with the lowest n from 2 that is free
// for the whole group (a RAW file and its JPEG keep one stem). Runs for every job before
// assign_destination_names, whose folders the names then go into. On FAT and exFAT, which hold one
// name whatever the case of its letters, names are then numbered as number_names_that_differ_in_case
// says. Nothing changes when no local destination has such a format. Looks at each destination's
// format once; never fails.
void fit_names_to_drive_formats(const std::vector<std::string>& destinations, std::vector<db::NewJobFile>& files);

// Names for a drive that holds one name whatever the case of its letters (Unicode case folded),
// recorded as dest_rel. First the folders: at each place, a folder whose name differs only in
// case from one met earlier there, in file order, gets " (n)" with the lowest n from 2 free
// among everything the job puts at that place, at whatever depth it is, and the files below it
// keep their names. Then the files: of two names in one folder that differ only in case, the
// later stem's files (a RAW and its JPEG keep one stem) get " (n)" the same way. Files whose
// folders and names meet no other keep their dest_rel as it was.
void number_names_that_differ_in_case(std::vector<db::NewJobFile>& files);

}  // namespace tarnwick::jobs
