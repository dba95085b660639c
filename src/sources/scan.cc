/*
 * Counts what a source holds and how much of it the filters select. A scan walks the source, waits
 * while a warm-up of the same source is still reading facts it needs, gathers those facts, turns
 * them into one keep flag per file and tallies the result. The tally works only on what it is
 * handed, while the wait shares its slots with the warm-up under their mutexes. A generation
 * counter that moves past the scan's own number cancels both the wait and the gathering. Source
 * paths are compared by their text alone, component by component.
 */
#include "sources/scan.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "capture/file_kind.h"
#include "media/photo_decode.h"

namespace tarnwick {
namespace {

// A path's text as the folder it names: whether it is absolute, and its components without the
// empty ones that repeated or trailing separators leave and without "." (which names no step).
struct PathComponents {
  bool absolute = false;
  // Views into the text given to components_of, so that text must outlive this value.
  std::vector<std::string_view> parts;
};

PathComponents components_of(std::string_view path) {
  PathComponents out;
  out.absolute = !path.empty() && path.front() == '/';
  std::size_t at = 0;
  // The bound is inclusive because a path ending in "/" leaves `at` equal to its size, where
  // substr still gives an empty part. "/a//b/./" yields absolute with parts a and b. A ".." is
  // kept as an ordinary component, so "a/../b" does not equal "b".
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    at = end + 1;
  }
  return out;
}

// The photo's format label: the upper-cased text after the last dot of its file name; nothing
// for a name without one or whose only dot is its first character.
std::string format_label(std::string_view rel) {
  // The folders are cut off first, so a dot in a folder name is not taken for the start of an
  // extension.
  const std::size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string label(name.substr(dot + 1));
  for (char& c : label) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return label;
}

Json skipped_json(const std::vector<SkippedEntry>& skipped) {
  Json out = Json::array();
  for (const SkippedEntry& entry : skipped) out.push_back(Json{{"relPath", entry.rel}, {"reason", entry.reason}});
  return out;
}

bool is_photo(FileKind kind) { return kind == FileKind::Jpeg || kind == FileKind::Raw || kind == FileKind::Image; }

bool needs_face_counts(const Filters& filters) { return filters.people != PeopleFilter::All; }
// A camera filter counts as needing dates, so it waits for the same stage as events and ranges.
bool needs_dates(const Filters& filters) { return filters.events || filters.range || filters.cameras; }

}  // namespace

void to_json(Json& j, const SourceScan& s) {
  j = Json{{"path", s.path},
           {"files", s.files},
           {"bytes", s.bytes},
           {"photos", s.photos},
           {"unsupported", s.unsupported},
           {"raw", s.raw},
           {"jpeg", s.jpeg},
           {"images", s.images},
           {"other", s.other},
           {"unreadable", s.unreadable},
           {"pairs", s.pairs},
           {"rawOnly", s.raw_only},
           {"video", s.video},
           {"videoPublishable", s.video_publishable},
           {"formats", s.formats},
           {"sourceFiles", s.source_files},
           {"sourceBytes", s.source_bytes},
           {"undated", s.undated},
           {"facesUnknown", s.faces_unknown},
           {"skipped", skipped_json(s.skipped)}};
}

Result<void> check_filter_dates(const Filters& filters) {
  auto reversed = [](const TimeRange& r) { return r.to < r.from; };
  // An absent list, an empty list and an absent range all pass.
  const bool any_event_reversed = filters.events && std::ranges::any_of(*filters.events, reversed);
  if (any_event_reversed || (filters.range && reversed(*filters.range))) {
    return fail(AppError::msg("The start of a date range must come before its end"));
  }
  return {};
}

SourceScan count_source_scan(std::string path, const SourceWalk& walk, const std::vector<bool>& keep,
                             const FilterFacts& facts) {
  SourceScan scan;
  scan.path = std::move(path);
  scan.unreadable = walk.unreadable;
  scan.skipped = walk.skipped;

  std::vector<std::pair<std::string, std::optional<FileKind>>> selected;
  // Format labels in order of first appearance, so that a stable sort by count keeps that order
  // among equal counts.
  std::vector<std::pair<std::string, std::uint64_t>> labels;
  std::unordered_map<std::string, std::size_t> label_index;

  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    const SourceFile& file = walk.files[i];
    ++scan.source_files;
    scan.source_bytes += file.size;
    // The source totals above take in every file; everything below covers selected files only. A
    // file without a flag counts as not selected.
    if (i >= keep.size() || !keep[i]) continue;

    const std::optional<FileKind> kind = file_kind_for_path(file.rel);
    const bool video = is_video_path(file.rel);
    ++scan.files;
    scan.bytes += file.size;
    // The video test is separate from the kind: a file can count here and as publishable, or here
    // alone when it has no kind, which then keeps it out of `other`.
    if (video) ++scan.video;
    if (!kind) {
      if (!video) ++scan.other;
    } else {
      switch (*kind) {
        case FileKind::Jpeg: ++scan.jpeg; break;
        case FileKind::Raw: ++scan.raw; break;
        case FileKind::Image: ++scan.images; break;
        case FileKind::Unsupported: ++scan.unsupported; break;
        case FileKind::Video: ++scan.video_publishable; break;
      }
      if (is_photo(*kind)) {
        ++scan.photos;
        if (std::string label = format_label(file.rel); !label.empty()) {
          // The index is taken before the append, so it names the entry about to be added. The map
          // copies the label as its key, which leaves the label free to be moved into the list.
          auto [it, added] = label_index.try_emplace(label, labels.size());
          if (added) labels.emplace_back(std::move(label), 0);
          ++labels[it->second].second;
        }
      }
    }

    if (!facts.captures.empty()) {
      auto it = facts.captures.find(file.rel);
      if (it != facts.captures.end() && it->second.source == CaptureSource::Modified) ++scan.undated;
    }
    // Faces are looked up by group key, so each selected JPEG or RAW file of a group without a
    // count adds one. A file with no kind fails both comparisons.
    if (!facts.faces.empty() && (kind == FileKind::Jpeg || kind == FileKind::Raw)) {
      auto it = facts.faces.find(pair_key(file.rel));
      if (it != facts.faces.end() && !it->second) ++scan.faces_unknown;
    }
    selected.emplace_back(file.rel, kind);
  }

  // Only selected files take part: with "raw" alone the JPEG twins are gone and nothing pairs.
  const std::vector<bool> paired = pair_raw_jpeg(selected, PairMode::Jpeg);
  scan.pairs = static_cast<std::uint64_t>(std::ranges::count(paired, true));
  // Relies on the flags marking selected RAW files only, since the subtraction is unsigned: 5 RAW
  // files with 3 paired leave 2.
  scan.raw_only = scan.raw - scan.pairs;

  // With CR3 seen first at 40, JPG next at 40 and HEIC last at 55, the order becomes HEIC, CR3,
  // JPG. The positions in label_index no longer hold after this.
  std::ranges::stable_sort(labels, [](const auto& a, const auto& b) { return a.second > b.second; });
  scan.formats.reserve(labels.size());
  for (auto& [label, count] : labels) scan.formats.push_back(std::move(label));
  return scan;
}

bool same_source_path(std::string_view a, std::string_view b) {
  const PathComponents x = components_of(a);
  const PathComponents y = components_of(b);
  return x.absolute == y.absolute && x.parts == y.parts;
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
  const PathComponents whole = components_of(path);
  const PathComponents start = components_of(prefix);
  // The size check must come first, as std::equal would otherwise read past the end of a shorter
  // path. Whole components are compared, so "/media/card10" does not start with "/media/card1",
  // while "/" begins every absolute path.
  return whole.absolute == start.absolute && whole.parts.size() >= start.parts.size() &&
         std::equal(start.parts.begin(), start.parts.end(), whole.parts.begin());
}

void wait_for_warm_up(const std::filesystem::path& source, const Filters& filters, WarmState& warm,
                      const CancelFn& cancelled, const Clock& clock) {
  // A scan that reads nothing beyond the listing has nothing to wait for.
  if (!needs_dates(filters) && !needs_face_counts(filters)) return;
  using Slot = std::optional<std::pair<std::filesystem::path, std::uint64_t>>;
  // Returns a copy, so the lock is released before any comparison or sleep and the two mutexes are
  // never held together.
  auto read_slot = [](std::mutex& mutex, const Slot& slot) {
    std::lock_guard lock(mutex);
    return slot;
  };
  for (;;) {
    // Read afresh on each turn, so a warm-up that ends or moves to another source releases the
    // scan.
    const Slot current = read_slot(warm.current_mutex, warm.current);
    if (!current || !same_source_path(current->first.native(), source.native())) return;
    if (!needs_face_counts(filters)) {
      // Only dates are needed: the warm-up's own dates being ready is enough, and the scan's
      // stage will find them in the cache.
      const Slot ready = read_slot(warm.dates_ready_mutex, warm.dates_ready);
      // The numbers must match as well as the paths, so dates left ready by another run over the
      // same source do not end the wait.
      if (ready && ready->second == current->second && same_source_path(ready->first.native(), source.native())) {
        return;
      }
    }
    // Returns without an error; the caller hands the same check to the fact gathering.
    if (cancelled()) return;
    // The empty stop token can never request a stop, so a cancellation during the sleep is seen on
    // the next turn.
    clock.sleep_for(kWarmUpPollInterval, std::stop_token());
  }
}

Result<SourceScan> scan_source_blocking(const std::string& path, const Filters& filters, std::uint64_t number,
                                        SourceFacts& facts, WarmState& warm,
                                        const std::atomic<std::uint64_t>& scan_generation,
                                        const FaceCounter& counter, const ProgressFn& progress, const Clock& clock) {
  const std::filesystem::path root(path);
  auto walk = walk_source(root);
  if (!walk) return fail(walk.error());

  // Any value other than this scan's number counts as superseded. The counter is captured by
  // reference and must outlive the scan.
  const CancelFn cancelled = [&scan_generation, number] { return scan_generation.load() != number; };
  wait_for_warm_up(root, filters, warm, cancelled, clock);

  auto gathered = count_source_faces(root, walk->files, filters, facts, counter, progress, cancelled);
  if (!gathered) return fail(gathered.error());

  // The same facts drive both the filters and the counts, so the two cannot disagree about a file.
  const std::vector<bool> keep = apply_source_filters(walk->files, filters, *gathered);
  return count_source_scan(path, *walk, keep, *gathered);
}

}  // namespace tarnwick
