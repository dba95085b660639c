// Mirrors the selects of one sorted job onto a selects drive with the selects mirror's verified
// copy, with the job stored in a fresh ingest.db; bench/selects_mirror_bench.sh times it against
// cp, sync and xxhsum.
//
//   selects_mirror_job WORKING_DRIVE SELECTS_DRIVE DATA_DIR
//
// The working drive holds the sorted job "Bench": every file under WORKING_DRIVE/Bench/Selects is
// one select. Their digests are recorded before the clock starts, as the job's copy would have
// recorded them. Prints "selects_mirror_job: N selects, B bytes, T ms, peak memory K KiB"; exits 1
// when a select is not verified.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/file_kind.h"
#include "cull/cull_state.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/store.h"
#include "handoff/mirror.h"
#include "pipeline/verified_copy.h"

namespace fs = std::filesystem;
using namespace tarnwick;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: selects_mirror_job WORKING_DRIVE SELECTS_DRIVE DATA_DIR\n");
    return 2;
  }
  const fs::path working = argv[1];
  const fs::path selects_folder = working / "Bench" / "Selects";
  auto store = db::open_store(argv[3]);
  if (!store) {
    std::fprintf(stderr, "selects_mirror_job: %s\n", store.error().text().c_str());
    return 1;
  }
  db::NewJob job;
  job.id = "bench";
  job.source = "/card";
  job.source_label = "bench";
  job.folder_name = "Bench";
  job.cull = true;
  job.destinations = {argv[1], argv[2]};
  job.destination_roles = {db::DestinationRole::Full, db::DestinationRole::Selects};
  std::vector<db::NewJobFile> files;
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(selects_folder)) {
    if (!entry.is_regular_file()) continue;
    db::NewJobFile f;
    f.rel_path = entry.path().lexically_relative(selects_folder).generic_string();
    f.size = entry.file_size();
    f.kind = file_kind_for_path(f.rel_path);
    bytes += f.size;
    files.push_back(std::move(f));
  }
  if (auto stored = db::insert_job(**store, job, files); !stored) {
    std::fprintf(stderr, "selects_mirror_job: %s\n", stored.error().text().c_str());
    return 1;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto digest = pipeline::hash_file(selects_folder / files[i].rel_path);
    if (!digest) return 1;
    auto recorded = (*store)->with_conn([&](db::Connection& c) {
      return c.run("UPDATE files SET cull_place = 'selects', source_hash = ?1 WHERE job_id = 'bench' AND id = ?2",
                   *digest, static_cast<std::int64_t>(i));
    });
    if (!recorded) return 1;
  }
  auto record = db::load_job(**store, job.id);
  if (!record) return 1;
  handoff::MirrorInputs in{*store, job.destinations, *record,
                           cull::new_cull_state({}, models::new_models_state(fs::path(argv[3]) / "models")),
                           fs::path(argv[3]) / "previews"};
  in.status = [](const handoff::HandoffJob&) -> Result<handoff::HandoffStatus> {
    return handoff::HandoffStatus{.state = "sorted"};
  };

  const auto start = std::chrono::steady_clock::now();
  auto pass = handoff::mirror_selects(in);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!pass) {
    std::fprintf(stderr, "selects_mirror_job: %s\n", pass.error().text().c_str());
    return 1;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto status = db::copy_status(**store, "bench", static_cast<std::int64_t>(i), 1);
    if (!status || *status != "verified") {
      std::fprintf(stderr, "selects_mirror_job: %s is not verified\n", files[i].rel_path.c_str());
      return 1;
    }
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("selects_mirror_job: %zu selects, %llu bytes, %lld ms, peak memory %ld KiB\n", files.size(),
              static_cast<unsigned long long>(bytes), static_cast<long long>(ms), usage.ru_maxrss);
  return 0;
}
