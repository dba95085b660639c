// Lists a source with walk_source and prints one line per file, "rel size seconds.fraction",
// as `find SRC -type f -printf '%P %s %T@\n'` does; bench/walk_bench.sh times the two.
//
//   walk_source ROOT
//   walk_source --dates FACTS_DB ROOT
//
// With --dates it runs a scan's "dates" stage after the walk, with the facts store in FACTS_DB,
// and prints instead what the stage read: the bytes passed to read calls (rchar of
// /proc/self/io) and the bytes fetched from storage (read_bytes) while it ran, and how many
// capture dates it gave. A second run over an unchanged source takes its facts from FACTS_DB.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "sources/facts.h"
#include "sources/stages.h"
#include "sources/walk.h"

namespace {

struct IoCounters {
  long long rchar = -1;
  long long read_bytes = -1;
};

IoCounters io_counters() {
  IoCounters counters;
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") counters.rchar = value;
    if (key == "read_bytes:") counters.read_bytes = value;
  }
  return counters;
}

int list(const char* root) {
  auto walk = tarnwick::walk_source(root);
  if (!walk) {
    std::fprintf(stderr, "walk_source: %s\n", walk.error().text().c_str());
    return 1;
  }
  for (const tarnwick::SourceFile& file : walk->files) {
    const auto nanos = file.modified ? std::chrono::duration_cast<std::chrono::nanoseconds>(file.modified->time_since_epoch()).count() : 0;
    std::printf("%s %llu %lld.%09lld0\n", file.rel.c_str(), static_cast<unsigned long long>(file.size),
                static_cast<long long>(nanos / 1000000000), static_cast<long long>(nanos % 1000000000));
  }
  return 0;
}

int dates(const char* db, const char* root) {
  auto walk = tarnwick::walk_source(root);
  if (!walk) {
    std::fprintf(stderr, "walk_source: %s\n", walk.error().text().c_str());
    return 1;
  }
  auto facts = tarnwick::open_source_facts_db(db);
  const IoCounters before = io_counters();
  auto captures = tarnwick::read_capture_dates(root, walk->files, *facts, nullptr, nullptr);
  const IoCounters after = io_counters();
  if (!captures) {
    std::fprintf(stderr, "walk_source: %s\n", captures.error().text().c_str());
    return 1;
  }
  std::printf("%zu files, %zu dates, rchar %lld, read_bytes %lld\n", walk->files.size(), captures->size(),
              after.rchar - before.rchar, after.read_bytes - before.read_bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return list(argv[1]);
  if (argc == 4 && std::strcmp(argv[1], "--dates") == 0) return dates(argv[2], argv[3]);
  std::fprintf(stderr, "usage: walk_source ROOT | walk_source --dates FACTS_DB ROOT\n");
  return 2;
}
