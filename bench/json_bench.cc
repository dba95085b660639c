// What refusing duplicate keys costs over nlohmann's own parser, on a request the size of a
// large job request (many destinations and a long rename template).
#include <benchmark/benchmark.h>

#include <string>

#include "util/json.h"

namespace {

std::string job_request() {
  tarnwick::Json destinations = tarnwick::Json::array();
  tarnwick::Json parts = tarnwick::Json::array();
  for (int i = 0; i < 40; ++i) {
    destinations.push_back("/media/photographer/BACKUP_" + std::to_string(i) + "/Weddings/2026");
    parts.push_back({{"kind", "text"}, {"value", "part-" + std::to_string(i)}});
  }
  tarnwick::Json request{{"source", "/media/photographer/EOS_DIGITAL"},
                         {"destinations", destinations},
                         {"previewLongEdge", 2048},
                         {"rename", {{"parts", parts}, {"name", "Smith wedding"}, {"start", 1}}}};
  return tarnwick::Json{{"request", request}}.dump();
}

void BM_ParseStrict(benchmark::State& state) {
  const std::string text = job_request();
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::parse_json_strict(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStrict);

void BM_ParseNlohmann(benchmark::State& state) {
  const std::string text = job_request();
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::Json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNlohmann);

}  // namespace
