/*
 * Decides for each file whether a job's filters keep it. Files are first grouped by pair key, and
 * each group's captures are merged into one, so time, camera and faces pass or reject the group as
 * a whole. Only then does the file type choice look at single files, so it can keep a RAW file and
 * drop its JPEG twin. Members and flags are indexes into the one file list, which must stay the
 * same throughout.
 */
#include "sources/filters.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "capture/file_kind.h"
#include "sources/walk.h"

namespace tarnwick {

std::vector<CaptureGroup> capture_groups(const std::vector<SourceFile>& files) {
  std::vector<CaptureGroup> groups;
  std::unordered_map<std::string, std::size_t> by_key;
  by_key.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string key = pair_key(files[i].rel);
    // The offered index is used only when the key is new. Files with keys x, y, x give group x
    // with members 0 and 2, then group y with member 1.
    auto [it, added] = by_key.try_emplace(key, groups.size());
    if (added) groups.push_back(CaptureGroup{std::move(key), {}});
    groups[it->second].members.push_back(i);
  }
  return groups;
}

std::optional<CaptureInfo> group_capture(const CaptureGroup& group, const std::vector<SourceFile>& files,
                                         const CaptureMap& captures) {
  const CaptureInfo* best = nullptr;
  const CaptureInfo* with_camera = nullptr;
  for (std::size_t member : group.members) {
    if (member >= files.size()) continue;
    auto it = captures.find(files[member].rel);
    if (it == captures.end()) continue;
    const CaptureInfo& info = it->second;
    // The enum lists the origins from most to least trusted; ties keep the earlier member.
    if (best == nullptr || info.source < best->source || (info.source == best->source && info.at < best->at)) {
      // Origin comes before time: an exif time of 200 beats a modification time of 100. The camera
      // is picked separately and may come from another member.
      best = &info;
    }
    if (with_camera == nullptr && info.camera) with_camera = &info;
  }
  if (best == nullptr) return std::nullopt;
  CaptureInfo out{best->at, best->source, std::nullopt};
  if (with_camera != nullptr) out.camera = with_camera->camera;
  return out;
}

bool filters_match(const Filters& filters, const std::optional<CaptureInfo>& capture) {
  if (!filters.events && !filters.range && !filters.cameras) return true;
  if (!capture) return false;
  // Both ends count, so a range of 100 to 200 includes 200. An events list that is present but
  // empty matches nothing.
  auto within = [at = capture->at](const TimeRange& range) { return range.from <= at && at <= range.to; };
  if (filters.events && std::ranges::none_of(*filters.events, within)) return false;
  if (filters.range && !within(*filters.range)) return false;
  if (filters.cameras) {
    // A capture without a camera is looked up as the empty name, so it passes only if the list
    // holds one.
    const std::string_view camera = capture->camera ? std::string_view(*capture->camera) : std::string_view();
    if (std::ranges::find(*filters.cameras, camera) == filters.cameras->end()) return false;
  }
  return true;
}

std::vector<bool> apply_source_filters(const std::vector<SourceFile>& files, const Filters& filters,
                                       const FilterFacts& facts) {
  std::vector<std::optional<FileKind>> kinds;
  kinds.reserve(files.size());
  for (const SourceFile& file : files) kinds.push_back(file_kind_for_path(file.rel));

  std::vector<bool> keep(files.size(), false);
  // Without any counts the people filter drops nothing.
  const bool by_people = filters.people != PeopleFilter::All && !facts.faces.empty();
  for (const CaptureGroup& group : capture_groups(files)) {
    if (!filters_match(filters, group_capture(group, files, facts.captures))) continue;
    if (by_people) {
      const bool has_photo = std::ranges::any_of(group.members, [&](std::size_t m) {
        return kinds[m] == FileKind::Jpeg || kinds[m] == FileKind::Raw;
      });
      auto counted = has_photo ? facts.faces.find(group.key) : facts.faces.end();
      // A group that was not counted, or whose count is unknown, stays in.
      if (counted != facts.faces.end() && counted->second) {
        const std::uint32_t faces = *counted->second;
        if (filters.people == PeopleFilter::With && faces == 0) continue;
        if (filters.people == PeopleFilter::Without && faces > 0) continue;
      }
    }
    for (std::size_t member : group.members) {
      const auto kind = kinds[member];
      switch (filters.file_types) {
        case FileTypesFilter::All: keep[member] = true; break;
        case FileTypesFilter::Raw: keep[member] = kind == FileKind::Raw; break;
        // A file of unknown kind equals none of these, so it is kept only under All.
        case FileTypesFilter::Jpeg: keep[member] = kind == FileKind::Jpeg || kind == FileKind::Image; break;
      }
    }
  }
  return keep;
}

}  // namespace tarnwick
