// Grouping a large card into events once its capture dates are known: the part of source_events
// that runs after the dates stage, which the events chooser waits for on every change of gap.
// The card: 10,000, 50,000 or 200,000 files in folders of 1,000, RAW+JPEG pairs shot in bursts
// through a weekend of weddings, with videos, sidecars and a few files dated only by their
// modification time.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sources/events.h"
#include "sources/filters.h"
#include "sources/walk.h"

namespace {

using tarnwick::CaptureInfo;
using tarnwick::CaptureMap;
using tarnwick::CaptureSource;
using tarnwick::SourceFile;

struct Card {
  std::vector<SourceFile> files;
  CaptureMap captures;
};

Card make_card(std::size_t files) {
  Card card;
  card.files.reserve(files);
  card.captures.reserve(files);
  const std::int64_t saturday = 1717243200;  // 2024-06-01 12:00 on the capture-time clock
  for (int i = 0; card.files.size() < files; ++i) {
    const std::string folder = fmt::format("DCIM/{}CANON", 100 + i / 500);
    // A shot every few seconds, a break of hours every 2,000 shots.
    const std::int64_t at = saturday + i * 4 + (i / 2000) * 6 * 3600;
    const std::string camera = i % 3 == 0 ? "Canon EOS R6" : "Canon EOS R5";
    auto add = [&](std::string rel, CaptureInfo capture) {
      if (card.files.size() >= files) return;
      card.captures.emplace(rel, std::move(capture));
      card.files.push_back(SourceFile{std::move(rel), 25'000'000, std::nullopt});
    };
    if (i % 40 == 39) {
      add(fmt::format("{}/MVI_{:04}.MP4", folder, i % 10000), CaptureInfo{at, CaptureSource::Video, std::nullopt});
      continue;
    }
    add(fmt::format("{}/IMG_{:04}.CR3", folder, i % 10000), CaptureInfo{at, CaptureSource::Exif, camera});
    add(fmt::format("{}/IMG_{:04}.JPG", folder, i % 10000), CaptureInfo{at, CaptureSource::Exif, camera});
    if (i % 25 == 0) {
      add(fmt::format("{}/IMG_{:04}.xmp", folder, i % 10000), CaptureInfo{at + 86400, CaptureSource::Modified, {}});
    }
  }
  // The walk gives files in byte order of their paths.
  std::ranges::sort(card.files, {}, &SourceFile::rel);
  return card;
}

void BM_GroupIntoEvents(benchmark::State& state) {
  const Card card = make_card(static_cast<std::size_t>(state.range(0)));
  std::size_t events = 0;
  for (auto _ : state) {
    auto built = tarnwick::build_source_events(card.files, card.captures, tarnwick::kDefaultEventGapSecs);
    events = built.events.size();
    benchmark::DoNotOptimize(built);
  }
  state.counters["files"] = static_cast<double>(card.files.size());
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_GroupIntoEvents)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
