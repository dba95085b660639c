#include "app/source_commands.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/blocking_work.h"
#include "app/settings_commands.h"
#include "capture/file_kind.h"
#include "db/filters.h"
#include "sources/events.h"
#include "sources/scan.h"
#include "sources/source_open.h"
#include "sources/stages.h"
#include "sources/thumbs.h"
#include "sources/warm.h"
#include "util/path_names.h"
#include "util/text.h"

namespace tarnwick {

// The filters of a scan, in the JSON form the job record stores too.
template <>
struct ArgReader<Filters> {
  static std::expected<Filters, std::string> read(const Json& v) { return deserialize_filters(v); }
};

namespace {

Result<SourceScan> scan_source(AppState& state, platform::AppHandle& handle, std::string path,
                               std::optional<Filters> requested) {
  if (auto local = check_local_path(path); !local) return fail(local.error());
  Filters filters = requested.value_or(Filters{});
  // With detection off there are no face counts to judge by, so "with" and "without" would
  // only cost a pass over the card; the user's choice is ignored.
  if (!read_people_settings(*state.store).detection) filters.people = PeopleFilter::All;
  // A refused request must not supersede the scan the window is still waiting for.
  if (auto ordered = check_filter_dates(filters); !ordered) return fail(ordered.error());

  const std::uint64_t number = state.scan_generation.fetch_add(1) + 1;
  return on_blocking_pool<SourceScan>(state, "The scan", [&, facts = state.facts, warm = state.warm_up] {
    const ProgressFn progress = [&handle](const ScanProgress& p) { emit_scan_progress(handle, p); };
    return scan_source_blocking(path, filters, number, *facts, *warm, state.scan_generation, state.face_counter,
                                progress, clock_of(state));
  });
}

Result<void> warm_source(AppState& state, platform::AppHandle& handle, std::optional<std::string> path) {
  // A refused path must not cancel the warm-up the page already has.
  if (path) {
    if (auto local = check_local_path(*path); !local) return fail(local.error());
  }
  const PeopleSettings people = read_people_settings(*state.store);
  const bool count_faces = people.detection && people.auto_scan;
  // Every call supersedes the warm-up before it, a call with no source included.
  const std::uint64_t generation = supersede_warm_ups(*state.warm_up);
  if (!path) return {};

  return on_blocking_pool<void>(state, "The warm-up", [&, facts = state.facts, warm = state.warm_up] {
    const ProgressFn emit = [&handle](const ScanProgress& p) { emit_scan_progress(handle, p); };
    return warm_source_blocking(*path, generation, count_faces, *warm, *facts, state.face_counter, emit);
  });
}

Result<SourceEvents> source_events(AppState& state, platform::AppHandle& handle, std::string path,
                                   std::optional<std::int64_t> gap_secs) {
  if (auto local = check_local_path(path); !local) return fail(local.error());
  const std::int64_t gap = resolve_event_gap(gap_secs);
  const std::uint64_t number = state.events_generation.fetch_add(1) + 1;
  return on_blocking_pool<SourceEvents>(state, "Grouping into events", [&, facts = state.facts] {
    const ProgressFn progress = [&handle](const ScanProgress& p) { emit_scan_progress(handle, p); };
    const CancelFn cancelled = [&state, number] { return state.events_generation.load() != number; };
    return source_events_blocking(path, gap, *facts, progress, cancelled);
  });
}

Result<std::string> source_thumb(AppState& state, std::string source, std::string rel_path) {
  if (auto local = check_local_path(source); !local) return fail(local.error());
  auto file = source_file_path(source, rel_path);
  if (!file) return fail(file.error());
  const std::optional<FileKind> kind = file_kind_for_path(file->native());
  const std::filesystem::path folder = source_thumbs_folder(state.previews_dir);

  auto thumb = on_blocking_pool<std::filesystem::path>(state, "The thumbnail", [&]() -> Result<std::filesystem::path> {
    // Only a file that lies on the source, links followed only inside it, becomes an asset of the page.
    const std::string below = std::filesystem::path(rel_path).is_absolute()
                                  ? file->lexically_relative(std::filesystem::path(source)).string()
                                  : rel_path;
    auto held = open_within_source(source, below);
    if (!held) return fail(held.error());
    return make_source_thumb(*file, kind, folder, held->path());
  });
  if (!thumb) return fail(thumb.error());
  return encode_utf8(decode_utf8_lossy(thumb->native()));
}

constexpr CommandSpec kSourceCommands[] = {
    command<&scan_source>("scan_source", Mode::Async, "path", "filters"),
    command<&warm_source>("warm_source", Mode::Async, "path"),
    command<&source_events>("source_events", Mode::Async, "path", "gapSecs"),
    command<&source_thumb>("source_thumb", Mode::Async, "source", "relPath"),
};

}  // namespace

std::span<const CommandSpec> source_commands() { return kSourceCommands; }

}  // namespace tarnwick
