#include "sources/events.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "capture/file_kind.h"

namespace tarnwick {
namespace {

// One capture group that has a capture, as the events see it.
struct DatedGroup {
  const CaptureGroup* group;
  std::int64_t at;
  std::string camera;  // empty when no member names one
};

// Whether `later` (never before `earlier`) follows it by more than `gap` seconds. The distance
// between two signed 64-bit times can exceed the signed range, so it is taken unsigned, where
// it is exact because later >= earlier.
bool opens_new_event(std::int64_t earlier, std::int64_t later, std::int64_t gap) {
  if (gap < 0) return true;
  const std::uint64_t distance = static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier);
  return distance > static_cast<std::uint64_t>(gap);
}

}  // namespace

void to_json(Json& j, const SourceEvent& e) {
  j = Json{{"id", e.id},         {"start", e.start},   {"end", e.end},       {"files", e.files},
           {"bytes", e.bytes},   {"photos", e.photos}, {"raw", e.raw},       {"jpeg", e.jpeg},
           {"videos", e.videos}, {"undated", e.undated}, {"thumbs", e.thumbs}, {"cameras", e.cameras}};
}

void to_json(Json& j, const SourceCamera& c) { j = Json{{"name", c.name}, {"files", c.files}}; }

void to_json(Json& j, const SourceEvents& e) {
  j = Json{{"events", e.events},
           {"cameras", e.cameras},
           {"undated", e.undated},
           {"undatedFiles", e.undated_files},
           {"gapSecs", e.gap_secs}};
}

std::int64_t resolve_event_gap(std::optional<std::int64_t> gap_secs) {
  if (!gap_secs) return kDefaultEventGapSecs;
  return *gap_secs < kMinEventGapSecs + 1 ? kMinEventGapSecs : *gap_secs;
}

SourceEvents build_source_events(const std::vector<SourceFile>& files, const CaptureMap& captures,
                                 std::int64_t gap_secs) {
  SourceEvents out;
  out.gap_secs = gap_secs;

  std::vector<std::optional<FileKind>> kinds;
  kinds.reserve(files.size());
  for (const SourceFile& file : files) kinds.push_back(file_kind_for_path(file.rel));

  // A file is dated by its modified time only when that time is what places its group: a RAW
  // whose own capture could not be read, beside a JPEG that has one, stands at the JPEG's
  // capture time, and so does a sidecar beside its photo.
  std::vector<bool> dated_by_modified(files.size(), false);
  const std::vector<CaptureGroup> groups = capture_groups(files);
  std::vector<DatedGroup> dated;
  dated.reserve(groups.size());
  for (const CaptureGroup& group : groups) {
    std::optional<CaptureInfo> capture = group_capture(group, files, captures);
    // A group none of whose files has a capture cannot be placed in time.
    if (!capture) continue;
    if (capture->source == CaptureSource::Modified) {
      for (std::size_t member : group.members) {
        if (member < files.size() && captures.contains(files[member].rel)) dated_by_modified[member] = true;
      }
    }
    dated.push_back(DatedGroup{&group, capture->at, std::move(capture->camera).value_or(std::string())});
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!dated_by_modified[i]) continue;
    ++out.undated;
    if (out.undated_files.size() < kMaxUndatedFiles) out.undated_files.push_back(files[i].rel);
  }
  // Equal times fall back on the pair key, so the same source always gives the same events.
  std::ranges::stable_sort(dated, [](const DatedGroup& a, const DatedGroup& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.group->key < b.group->key;
  });

  std::unordered_map<std::string, std::size_t> camera_index;
  std::int64_t previous = 0;
  for (const DatedGroup& d : dated) {
    if (out.events.empty() || opens_new_event(previous, d.at, gap_secs)) {
      SourceEvent event;
      event.id = out.events.size();
      event.start = d.at;
      out.events.push_back(std::move(event));
    }
    SourceEvent& event = out.events.back();
    event.end = d.at;
    previous = d.at;

    if (!d.camera.empty() && std::ranges::find(event.cameras, d.camera) == event.cameras.end()) {
      event.cameras.push_back(d.camera);
    }
    std::optional<std::size_t> first_jpeg;
    std::optional<std::size_t> first_raw;
    for (std::size_t i : d.group->members) {
      const SourceFile& file = files[i];
      const std::optional<FileKind> kind = kinds[i];
      ++event.files;
      event.bytes += file.size;
      if (kind == FileKind::Jpeg || kind == FileKind::Raw || kind == FileKind::Image) ++event.photos;
      if (kind == FileKind::Raw) {
        ++event.raw;
        if (!first_raw) first_raw = i;
      }
      if (kind == FileKind::Jpeg) {
        ++event.jpeg;
        if (!first_jpeg) first_jpeg = i;
      }
      // Every extension of the video kind is a video by is_video_path, and the photo kinds
      // never are, so only files without a kind need the wider test.
      if (kind == FileKind::Video || (!kind && is_video_path(file.rel))) ++event.videos;
      if (dated_by_modified[i]) ++event.undated;
    }
    // Groups without a camera are counted under the empty name.
    auto [at, added] = camera_index.try_emplace(d.camera, out.cameras.size());
    if (added) out.cameras.push_back(SourceCamera{d.camera, 0});
    out.cameras[at->second].files += d.group->members.size();

    // The event shows its first and its last sample photo; a JPEG is preferred because it
    // decodes without looking for a RAW's embedded preview.
    if (const auto candidate = first_jpeg ? first_jpeg : first_raw) {
      const std::string& rel = files[*candidate].rel;
      if (event.thumbs.size() < 2) {
        event.thumbs.push_back(rel);
      } else {
        event.thumbs.back() = rel;
      }
    }
  }

  std::ranges::stable_sort(out.cameras, [](const SourceCamera& a, const SourceCamera& b) {
    if (a.files != b.files) return a.files > b.files;
    return a.name < b.name;
  });
  return out;
}

Result<SourceEvents> source_events_blocking(const std::string& path, std::int64_t gap_secs, SourceFacts& facts,
                                            const ProgressFn& progress, const CancelFn& cancelled) {
  const std::filesystem::path root(path);
  auto walk = walk_source(root);
  if (!walk) return fail(walk.error());
  auto captures = read_capture_dates(root, walk->files, facts, progress, cancelled);
  if (!captures) return fail(captures.error());
  return build_source_events(walk->files, *captures, gap_secs);
}

}  // namespace tarnwick
