#include "jobs/destination_names.h"


#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <unordered_set>
#include <utility>

#include "db/cloud_destination.h"
#include "platform/filesystem_identity.h"
#include "rename/names.h"
#include "util/text.h"

namespace tarnwick::jobs {
namespace fs = std::filesystem;

namespace {

struct NameParts {
  std::string folder;  // before the last "/", empty when there is none
  std::string stem;
  std::string extension;  // after the last "." of the rest, empty when there is none
};

NameParts split_name(std::string_view name) {
  NameParts parts;
  std::string_view rest = name;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
    parts.folder = name.substr(0, slash);
    rest = name.substr(slash + 1);
  }
  if (auto dot = rest.rfind('.'); dot != std::string_view::npos) {
    parts.stem = rest.substr(0, dot);
    parts.extension = rest.substr(dot + 1);
  } else {
    parts.stem = rest;
  }
  return parts;
}

std::string numbered_name(const NameParts& parts, int n) {
  std::string out;
  if (!parts.folder.empty()) out += parts.folder + "/";
  out += parts.stem + " (" + std::to_string(n) + ")";
  if (!parts.extension.empty()) out += "." + parts.extension;
  return out;
}

// A file's path below a destination root: its RAW or JPEG folder when the job splits them, then
// its name.
std::string below_root(const std::optional<db::SplitFolders>& split, const std::optional<FileKind>& kind,
                       std::string_view name) {
  std::string out;
  if (split && kind == FileKind::Raw) out = split->raw + "/";
  if (split && kind == FileKind::Jpeg) out = split->jpeg + "/";
  return out.append(name);
}

// Whether an unfinished job will still write this path below the root.
bool is_held(const HeldTargets& held, const std::string& root, const std::string& below) {
  auto it = held.find(root);
  return it != held.end() && it->second.contains(ascii_lower(below));
}

// What a look at one path found. Only "no such file" is absence; any other failure means the
// path could not be examined, which is not the same as free.
enum class Found { Nothing, Something, Unknown };

Found look(const fs::path& path, struct stat* info) {
  if (::lstat(path.c_str(), info) == 0) return Found::Something;
  return errno == ENOENT ? Found::Nothing : Found::Unknown;
}

enum class Verdict { Free, Same, Collides, Unknown };

// The file already at `target` compared with the source file, each on a filesystem that keeps
// modification times in the step given.
Verdict compare_with_source(const fs::path& source, std::chrono::nanoseconds source_step, const fs::path& target,
                            std::chrono::nanoseconds target_step) {
  struct stat there {};
  switch (look(target, &there)) {
    case Found::Nothing:
      return Verdict::Free;
    case Found::Unknown:
      return Verdict::Unknown;
    case Found::Something:
      break;
  }
  if (!S_ISREG(there.st_mode)) return Verdict::Collides;
  struct stat card {};
  if (::stat(source.c_str(), &card) != 0) return Verdict::Collides;
  if (card.st_size != there.st_size) return Verdict::Collides;
  return same_modification_time(card.st_mtim, source_step, there.st_mtim, target_step) ? Verdict::Same
                                                                                       : Verdict::Collides;
}

}  // namespace

std::chrono::nanoseconds mtime_resolution(std::int64_t fs_type) {
  if (fs_type == kMsdosMagic || fs_type == kExfatMagic) return std::chrono::seconds(2);
  return std::chrono::nanoseconds(1);
}

std::chrono::nanoseconds mtime_resolution_of(const fs::path& folder) {
  switch (platform::drive_format_of(folder)) {
    case platform::DriveFormat::Fat:
    case platform::DriveFormat::Exfat:
      return std::chrono::seconds(2);
    case platform::DriveFormat::Ntfs:
    case platform::DriveFormat::Other:
      break;
  }
  return std::chrono::nanoseconds(1);
}

bool same_modification_time(const struct timespec& a, std::int64_t fs_type_a, const struct timespec& b,
                            std::int64_t fs_type_b) {
  return same_modification_time(a, mtime_resolution(fs_type_a), b, mtime_resolution(fs_type_b));
}

bool same_modification_time(const struct timespec& a, std::chrono::nanoseconds step_a, const struct timespec& b,
                            std::chrono::nanoseconds step_b) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const nanoseconds step = std::max(step_a, step_b);
  const nanoseconds ta = seconds(a.tv_sec) + nanoseconds(a.tv_nsec);
  const nanoseconds tb = seconds(b.tv_sec) + nanoseconds(b.tv_nsec);
  const nanoseconds apart = ta > tb ? ta - tb : tb - ta;
  return apart < step;
}

void assign_destination_names(std::string_view source, const std::vector<std::string>& destinations,
                              const std::optional<db::SplitFolders>& split, std::vector<db::NewJobFile>& files,
                              const HeldTargets& held) {
  std::vector<const std::string*> locals;
  for (const std::string& d : destinations) {
    if (!has_cloud_prefix(d)) locals.push_back(&d);
  }
  if (locals.empty()) return;

  auto current_name = [&](const db::NewJobFile& f) -> const std::string& { return f.dest_rel ? *f.dest_rel : f.rel_path; };

  // Ordered by key, so groups are visited in byte order of folder, then stem.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
  std::unordered_set<std::string> taken;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& name = current_name(files[i]);
    NameParts parts = split_name(name);
    groups[{ascii_lower(parts.folder), ascii_lower(parts.stem)}].push_back(i);
    taken.insert(ascii_lower(name));
  }

  const fs::path source_root{std::string(source)};
  // Once per filesystem rather than per file: a FUSE mount's format takes a look at the mount
  // table and its source's superblock.
  const std::chrono::nanoseconds source_step = mtime_resolution_of(source_root);
  std::unordered_map<const std::string*, std::chrono::nanoseconds> root_steps;
  for (const std::string* root : locals) root_steps[root] = mtime_resolution_of(fs::path(*root));
  for (const auto& [key, members] : groups) {
    bool collides = false;
    for (std::size_t i : members) {
      const fs::path card_file = source_root / files[i].rel_path;
      for (const std::string* root : locals) {
        const std::string below = below_root(split, files[i].kind, current_name(files[i]));
        // Another job will write there, whatever is there now.
        if (is_held(held, *root, below)) {
          collides = true;
          break;
        }
        const Verdict v = compare_with_source(card_file, source_step, fs::path(*root) / below, root_steps.at(root));
        if (v == Verdict::Collides || v == Verdict::Unknown) {
          collides = true;
          break;
        }
      }
      if (collides) break;
    }
    if (!collides) continue;

    std::vector<NameParts> parts;
    for (std::size_t i : members) parts.push_back(split_name(current_name(files[i])));
    for (int n = 2;; ++n) {
      bool free = true;
      bool unknown = false;
      std::vector<std::string> candidates;
      for (std::size_t m = 0; m < members.size() && free; ++m) {
        std::string candidate = numbered_name(parts[m], n);
        if (taken.contains(ascii_lower(candidate))) {
          free = false;
          break;
        }
        for (const std::string* root : locals) {
          const std::string below = below_root(split, files[members[m]].kind, candidate);
          if (is_held(held, *root, below)) {
            free = false;
            break;
          }
          struct stat info {};
          const Found found = look(fs::path(*root) / below, &info);
          if (found == Found::Nothing) continue;
          free = false;
          unknown = found == Found::Unknown;
          break;
        }
        candidates.push_back(std::move(candidate));
      }
      // A destination that cannot be examined gives no free name; the copy, which never
      // overwrites, decides for those files.
      if (unknown) break;
      if (!free) continue;
      for (std::size_t m = 0; m < members.size(); ++m) {
        taken.insert(ascii_lower(candidates[m]));
        files[members[m]].dest_rel = std::move(candidates[m]);
      }
      break;
    }
  }
}

namespace {

// The folders of a path and its file name, in order.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// FAT and exFAT hold one folder whatever the case of its letters, as they do a file:
// DCIM/100CANON and DCIM/100canon (two cameras, or a card and a folder copied from a computer)
// would be one folder there, holding the files of both under two spellings of its path, so that
// whatever works by one spelling (a clean-up, a check of the final name) meets the other's files.
// The later spelling at each place is numbered as a file name is ("100canon (2)"), at whatever
// depth it is; the files below keep their names. A place is a folder path as the job names it
// before this numbering: each numbered name is free among everything the job puts at that place,
// so no two folders of the job end up as one and a numbered folder holds what its own card
// folder holds, nothing more.
void number_folders_that_differ_in_case(std::vector<db::NewJobFile>& files) {
  auto current_name = [&](const db::NewJobFile& f) -> const std::string& { return f.dest_rel ? *f.dest_rel : f.rel_path; };
  // Everything at each place, folded: the names a numbered folder there must not take.
  std::unordered_map<std::string, std::unordered_set<std::string>> taken;
  for (const auto& f : files) {
    std::string place;
    for (std::string_view part : path_parts(current_name(f))) {
      taken[place].insert(unicode_lower(part));
      if (!place.empty()) place += '/';
      place += part;
    }
  }
  // At each place, the spelling first met of each folded folder name; and the name on the drive
  // of every folder, by its path as the job names it.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> first_spelling;
  std::unordered_map<std::string, std::string> on_drive;
  for (auto& f : files) {
    const std::vector<std::string_view> parts = path_parts(current_name(f));
    std::string place;
    std::string written;
    bool renamed = false;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      const std::string folder = place.empty() ? std::string(parts[k]) : place + "/" + std::string(parts[k]);
      auto known = on_drive.find(folder);
      if (known == on_drive.end()) {
        std::string name(parts[k]);
        auto [owner, first] = first_spelling[place].emplace(unicode_lower(name), name);
        if (!first && owner->second != name) {
          std::unordered_set<std::string>& here = taken[place];
          for (int n = 2;; ++n) {
            std::string candidate = name + " (" + std::to_string(n) + ")";
            if (here.insert(unicode_lower(candidate)).second) {
              name = std::move(candidate);
              break;
            }
          }
        }
        known = on_drive.emplace(folder, std::move(name)).first;
      }
      renamed = renamed || known->second != parts[k];
      written += known->second;
      written += '/';
      place = folder;
    }
    if (renamed) f.dest_rel = written.append(parts.back());
  }
}

// FAT and exFAT hold one name whatever the case of its letters: IMG_0001.JPG and img_0001.jpg
// (two cameras' files, or a card's and a phone's) are one file there. The later of two such
// names, with the other files of its stem (a RAW and its JPEG keep one stem), is numbered as
// other clashes are, and the job records where it went.
void number_files_that_differ_in_case(std::vector<db::NewJobFile>& files) {
  auto current_name = [&](const db::NewJobFile& f) -> const std::string& { return f.dest_rel ? *f.dest_rel : f.rel_path; };
  std::unordered_set<std::string> taken;
  for (const auto& f : files) taken.insert(unicode_lower(current_name(f)));
  // The stem each folded stem belongs to: the first file's, in file order.
  std::map<std::string, std::string> owner;
  std::map<std::string, std::vector<std::size_t>> numbered;  // exact folder/stem -> its files
  std::vector<std::string> order;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const NameParts parts = split_name(current_name(files[i]));
    const std::string exact = parts.folder + "/" + parts.stem;
    const std::string folded = unicode_lower(exact);
    auto [it, first] = owner.emplace(folded, exact);
    if (first || it->second == exact) continue;
    if (numbered.emplace(exact, std::vector<std::size_t>{}).second) order.push_back(exact);
    numbered[exact].push_back(i);
  }
  for (const std::string& exact : order) {
    const std::vector<std::size_t>& members = numbered[exact];
    for (int n = 2;; ++n) {
      std::vector<std::string> candidates;
      bool free = true;
      for (std::size_t i : members) {
        std::string candidate = numbered_name(split_name(current_name(files[i])), n);
        free = free && !taken.contains(unicode_lower(candidate));
        candidates.push_back(std::move(candidate));
      }
      if (!free) continue;
      for (std::size_t m = 0; m < members.size(); ++m) {
        taken.insert(unicode_lower(candidates[m]));
        files[members[m]].dest_rel = std::move(candidates[m]);
      }
      break;
    }
  }
}

}  // namespace

void number_names_that_differ_in_case(std::vector<db::NewJobFile>& files) {
  // Folders first: once no two folders of the job fold to one, names in different folders no
  // longer meet, and only the files that share a folder are numbered.
  number_folders_that_differ_in_case(files);
  number_files_that_differ_in_case(files);
}

void fit_names_to_drive_formats(const std::vector<std::string>& destinations, std::vector<db::NewJobFile>& files) {
  bool windows_drive = false;
  bool ignores_case = false;
  for (const std::string& d : destinations) {
    if (has_cloud_prefix(d)) continue;
    const platform::DriveFormat format = platform::drive_format_of(fs::path(d));
    windows_drive = windows_drive || format != platform::DriveFormat::Other;
    ignores_case = ignores_case || format == platform::DriveFormat::Fat || format == platform::DriveFormat::Exfat;
  }
  if (!windows_drive) return;

  auto current_name = [&](const db::NewJobFile& f) -> const std::string& { return f.dest_rel ? *f.dest_rel : f.rel_path; };
  auto fitted_path = [](std::string_view path) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      out += fitted_for_windows_drives(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) return out;
      out += '/';
      start = slash + 1;
    }
  };

  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
  std::unordered_set<std::string> taken;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& name = current_name(files[i]);
    taken.insert(ascii_lower(name));
    if (fitted_path(name) == name) continue;
    NameParts parts = split_name(name);
    groups[{ascii_lower(parts.folder), ascii_lower(parts.stem)}].push_back(i);
  }
  for (const auto& [key, members] : groups) {
    std::vector<std::string> fitted;
    for (std::size_t i : members) fitted.push_back(fitted_path(current_name(files[i])));
    for (int n = 1;; ++n) {
      std::vector<std::string> candidates;
      bool free = true;
      for (const std::string& name : fitted) {
        std::string candidate = n == 1 ? name : numbered_name(split_name(name), n);
        free = free && !taken.contains(ascii_lower(candidate));
        candidates.push_back(std::move(candidate));
      }
      if (!free) continue;
      for (std::size_t m = 0; m < members.size(); ++m) {
        taken.insert(ascii_lower(candidates[m]));
        files[members[m]].dest_rel = std::move(candidates[m]);
      }
      break;
    }
  }
  // The fitting keeps names apart as they are written; on a drive that ignores case they must
  // differ by more than that.
  if (ignores_case) number_names_that_differ_in_case(files);
}

}  // namespace tarnwick::jobs
