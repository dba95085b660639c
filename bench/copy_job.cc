// Copies every file of a source folder to two destination folders through the local copy stage,
// one stage per destination on threads of their own as a pass runs them, with a job stored in a
// fresh ingest.db; bench/copy_bench.sh times it against cp and xxhsum.
//
//   copy_job SOURCE DEST1 DEST2 DATA_DIR
//
// Prints "copy_job: N files, B bytes, T ms, peak memory K KiB"; the time covers the stages only
// (the job is stored before), the memory is the process's peak resident size. Exits 1 when a
// copy is not verified.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture/file_kind.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/progress.h"
#include "db/store.h"
#include "pipeline/copy_stage.h"

namespace fs = std::filesystem;
using namespace tarnwick;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: copy_job SOURCE DEST1 DEST2 DATA_DIR\n");
    return 2;
  }
  const fs::path source = argv[1];
  auto store = db::open_store(argv[4]);
  if (!store) {
    std::fprintf(stderr, "copy_job: %s\n", store.error().text().c_str());
    return 1;
  }

  db::NewJob job;
  job.id = "bench";
  job.source = source.string();
  job.source_label = "bench";
  job.destinations = {argv[2], argv[3]};
  std::vector<db::NewJobFile> files;
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    db::NewJobFile f;
    f.rel_path = entry.path().lexically_relative(source).generic_string();
    f.size = entry.file_size();
    f.kind = file_kind_for_path(f.rel_path);
    bytes += f.size;
    files.push_back(std::move(f));
  }
  if (auto stored = db::insert_job(**store, job, files); !stored) {
    std::fprintf(stderr, "copy_job: %s\n", stored.error().text().c_str());
    return 1;
  }
  auto record = db::load_job(**store, job.id);
  auto destinations = db::destination_paths(**store, job.id);
  auto rows = db::list_files(**store, job.id);
  if (!record || !destinations || !rows) return 1;
  pipeline::FilesById by_id;
  for (auto& row : *rows) by_id[row.id] = row;
  jobs::JobControl control(destinations->size(), job.source, std::nullopt);

  const auto start = std::chrono::steady_clock::now();
  std::vector<Result<void>> results(destinations->size());
  std::vector<std::thread> stages;
  for (std::size_t idx = 0; idx < destinations->size(); ++idx) {
    stages.emplace_back([&, idx] {
      results[idx] = pipeline::copy_destination_stage(
          pipeline::DestinationTask{**store, *record, *destinations, by_id, control, idx}, {});
    });
  }
  for (auto& t : stages) t.join();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  for (const auto& r : results) {
    if (!r) {
      std::fprintf(stderr, "copy_job: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  auto progress = db::destination_progress(**store, job.id);
  if (!progress) return 1;
  for (const auto& d : *progress) {
    if (d.verified != d.total) {
      std::fprintf(stderr, "copy_job: %lld of %lld copies verified at %s\n", static_cast<long long>(d.verified),
                   static_cast<long long>(d.total), d.path.c_str());
      return 1;
    }
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("copy_job: %zu files, %llu bytes, %lld ms, peak memory %ld KiB\n", files.size(),
              static_cast<unsigned long long>(bytes), static_cast<long long>(ms), usage.ru_maxrss);
  return 0;
}
