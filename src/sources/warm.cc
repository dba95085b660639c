#include "sources/warm.h"

#include "db/filters.h"
#include "sources/walk.h"

namespace tarnwick {

std::uint64_t supersede_warm_ups(WarmState& warm) { return warm.generation.fetch_add(1) + 1; }

Result<void> warm_source_blocking(const std::string& path, std::uint64_t generation, bool people, WarmState& warm,
                                  SourceFacts& facts, const FaceCounter& counter, const ProgressFn& emit) {
  const std::filesystem::path root(path);
  {
    std::lock_guard lock(warm.current_mutex);
    warm.current.emplace(root, generation);
  }
  // However the body ends (an error, an exception from a stage), the slot must not keep naming
  // this warm-up, or every later scan of the source would wait for a reader that is gone. A
  // newer warm-up's entry is left alone.
  struct ReleaseSlot {
    WarmState& warm;
    std::uint64_t generation;
    ~ReleaseSlot() {
      std::lock_guard lock(warm.current_mutex);
      if (warm.current && warm.current->second == generation) warm.current.reset();
    }
  } release{warm, generation};

  auto is_current = [&warm, generation] { return warm.generation.load() == generation; };
  const CancelFn cancelled = [is_current] { return !is_current(); };
  // A superseded warm-up stays silent, so the window's progress belongs to the newest reader.
  const ProgressFn progress = [&emit, is_current](const ScanProgress& p) {
    if (is_current()) emit(p);
  };

  auto body = [&]() -> Result<void> {
    auto walk = walk_source(root);
    if (!walk) return fail(walk.error());
    auto dates = read_capture_dates(root, walk->files, facts, progress, cancelled);
    if (!dates) return fail(dates.error());
    {
      std::lock_guard lock(warm.dates_ready_mutex);
      warm.dates_ready.emplace(root, generation);
    }
    if (!people) return {};
    // With no time or camera filter, every group holding a JPEG or RAW gets its faces counted.
    Filters with_faces;
    with_faces.people = PeopleFilter::With;
    auto faces = count_source_faces(root, walk->files, with_faces, facts, counter, progress, cancelled);
    if (!faces) return fail(faces.error());
    return {};
  };
  Result<void> outcome = body();
  if (!outcome && !is_current()) return {};
  return outcome;
}

}  // namespace tarnwick
