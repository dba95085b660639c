// Recording a large job: 20,000 files on 3 destinations is 1 + 3 + 20,000 + 60,000 rows in one
// transaction, while the photographer waits for the copy to start. Run at 10,000, 50,000 and
// 200,000 files, so a cost that grows faster than the job shows.
//
// Its peer, BM_InsertJobRawSqlite, writes the same rows into the same schema with SQLite's own
// calls on a plain connection (the same pragmas, no totals): the price of everything the store
// adds around the rows. Compare the two at the same size in one run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>

#include "db/jobs.h"
#include "db/store.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() { return fs::temp_directory_path() / "tarnwick-insert-bench"; }

std::vector<tarnwick::db::NewJobFile> job_files(int files) {
  std::vector<tarnwick::db::NewJobFile> list;
  for (int i = 0; i < files; ++i) {
    tarnwick::db::NewJobFile f;
    f.rel_path = "DCIM/" + std::to_string(100 + i / 1000) + "CANON/IMG_" + std::to_string(i) + (i % 2 ? ".CR3" : ".JPG");
    f.size = 25'000'000;
    f.kind = i % 2 ? tarnwick::FileKind::Raw : tarnwick::FileKind::Jpeg;
    f.paired = i % 2 == 1;
    list.push_back(std::move(f));
  }
  return list;
}

std::vector<std::string> destinations() {
  return {(bench_dir() / "a").string(), (bench_dir() / "b").string(), "cloud:box?folder=1&label=Backup"};
}

void BM_InsertJob(benchmark::State& state) {
  const auto list = job_files(static_cast<int>(state.range(0)));
  int n = 0;
  // Closed outside the timing, as its peer's connection is: the close is no part of recording.
  std::shared_ptr<tarnwick::db::Store> store;
  for (auto _ : state) {
    state.PauseTiming();
    store.reset();
    fs::remove_all(bench_dir());
    store = tarnwick::db::open_store(bench_dir()).value();
    tarnwick::db::NewJob job;
    job.id = "job-" + std::to_string(n++);
    job.source = "/media/EOS_DIGITAL";
    job.source_label = "EOS_DIGITAL";
    job.folder_name = "Smith Wedding";
    job.gallery = tarnwick::db::JobGallery{"g", "Smith"};
    job.card_number = 1;
    job.destinations = destinations();
    state.ResumeTiming();
    auto r = tarnwick::db::insert_job(*store, job, list);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  store.reset();
  fs::remove_all(bench_dir());
}
BENCHMARK(BM_InsertJob)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);

bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void BM_InsertJobRawSqlite(benchmark::State& state) {
  const auto list = job_files(static_cast<int>(state.range(0)));
  const auto dests = destinations();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(bench_dir());
    (void)tarnwick::db::open_store(bench_dir());  // the schema, made by the store itself
    sqlite3* db = nullptr;
    sqlite3_open((bench_dir() / "ingest.db").c_str(), &db);
    bool ok = run(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;"
                      "PRAGMA cache_size = -32768");
    state.ResumeTiming();
    ok = ok && run(db, "BEGIN");
    ok = ok && run(db,
                   "INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title,"
                   " status, preview_long_edge, preview_quality, card_number) VALUES ('job', '2026-06-20T14:00:00Z',"
                   " '/media/EOS_DIGITAL', 'EOS_DIGITAL', 'Smith Wedding', 'g', 'Smith', 'running', 2048, 85, 1)");
    sqlite3_stmt* dest = nullptr;
    sqlite3_stmt* file = nullptr;
    sqlite3_stmt* copy = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO destinations (job_id, idx, path, role) VALUES ('job', ?1, ?2, 'full')", -1,
                       &dest, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO files (job_id, id, rel_path, dest_rel, size, kind, preview_status, upload_status,"
                       " video_status, face_count, cull_status) VALUES ('job', ?1, ?2, NULL, ?3, ?4, 'pending',"
                       " 'pending', 'n/a', NULL, 'pending')",
                       -1, &file, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES ('job', ?1, ?2, 'pending')",
                       -1, &copy, nullptr);
    for (std::size_t d = 0; ok && d < dests.size(); ++d) {
      sqlite3_bind_int64(dest, 1, static_cast<sqlite3_int64>(d));
      sqlite3_bind_text(dest, 2, dests[d].c_str(), -1, SQLITE_STATIC);
      ok = sqlite3_step(dest) == SQLITE_DONE && sqlite3_reset(dest) == SQLITE_OK;
    }
    for (std::size_t id = 0; ok && id < list.size(); ++id) {
      sqlite3_bind_int64(file, 1, static_cast<sqlite3_int64>(id));
      sqlite3_bind_text(file, 2, list[id].rel_path.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(file, 3, static_cast<sqlite3_int64>(list[id].size));
      sqlite3_bind_text(file, 4, list[id].kind == tarnwick::FileKind::Raw ? "raw" : "jpeg", -1, SQLITE_STATIC);
      ok = sqlite3_step(file) == SQLITE_DONE && sqlite3_reset(file) == SQLITE_OK;
      for (std::size_t d = 0; ok && d < dests.size(); ++d) {
        sqlite3_bind_int64(copy, 1, static_cast<sqlite3_int64>(id));
        sqlite3_bind_int64(copy, 2, static_cast<sqlite3_int64>(d));
        ok = sqlite3_step(copy) == SQLITE_DONE && sqlite3_reset(copy) == SQLITE_OK;
      }
    }
    ok = ok && run(db, "COMMIT");
    state.PauseTiming();
    if (!ok) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_finalize(dest);
    sqlite3_finalize(file);
    sqlite3_finalize(copy);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  fs::remove_all(bench_dir());
}
BENCHMARK(BM_InsertJobRawSqlite)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
