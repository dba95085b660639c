#include "db/progress_totals.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <random>

#include "db/files.h"
#include "db/jobs.h"
#include "db/progress.h"
#include "testing/temp_dir.h"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::TempDir;

// Everything the snapshot reads from the running totals, as text, so two stores compare at once.
std::string snapshot(Store& store, const std::string& job) {
  std::string out;
  auto dests = destination_progress(store, job);
  EXPECT_TRUE(dests) << dests.error().text();
  for (const auto& d : *dests) {
    out += fmt::format("dest {} {} v{} f{} t{} b{}\n", d.idx, to_text(d.role), d.verified, d.failed, d.total, d.bytes_left);
  }
  auto counts = job_file_counts(store, job);
  EXPECT_TRUE(counts);
  out += Json(*counts).dump() + "\n";
  for (auto mode : {OriginalsMode::Full, OriginalsMode::Split, OriginalsMode::Selects}) {
    auto o = originals_summary(store, job, mode);
    EXPECT_TRUE(o);
    out += Json(*o).dump() + "\n";
  }
  auto active = job_active_time(store, job);
  EXPECT_TRUE(active);
  out += fmt::format("bytes {}\n", active->second);
  return out;
}

// A job of 40 files on three destinations, the third a Selects destination; job-b is held for
// review and has RAW+JPEG pairs, so the two start with different statuses.
Result<void> add_job(Store& store, const std::string& id) {
  NewJob job;
  job.id = id;
  job.source = "/card";
  job.source_label = "Card";
  job.folder_name = id;
  job.gallery = JobGallery{"g", "G"};
  job.cull = true;
  job.review = id == "job-b";
  job.destinations = {"/mnt/a", "/mnt/b", "/mnt/selects"};
  job.destination_roles = {DestinationRole::Full, DestinationRole::Full, DestinationRole::Selects};
  std::vector<NewJobFile> files;
  for (int i = 0; i < 40; ++i) {
    NewJobFile f;
    f.rel_path = fmt::format("IMG_{:04}.{}", i, i % 5 == 0 ? "MP4" : i % 7 == 0 ? "TXT" : i % 2 ? "CR3" : "JPG");
    f.size = 1000 + i;
    f.kind = i % 5 == 0 ? FileKind::Video : i % 7 == 0 ? FileKind::Unsupported : i % 2 ? FileKind::Raw : FileKind::Jpeg;
    f.paired = job.review && i % 3 == 0;
    files.push_back(f);
  }
  return insert_job(store, job, files);
}

void add_two_jobs(Store& store) {
  ASSERT_TRUE(add_job(store, "job-a"));
  ASSERT_TRUE(add_job(store, "job-b"));
}

// Whether the job's totals are known to this store's connection, with no count left to merge.
bool totals_known(Store& store, const std::string& job) {
  auto known = store.with_conn([&](Connection& c) {
    return c.first<bool>("SELECT counting IS NULL FROM temp.totals_jobs WHERE job_id = ?1", job);
  });
  return known && *known && **known;
}

// The jobs' snapshots on this store, which keeps running totals, and on a connection that has
// just opened and so counts them from the rows.
void expect_counted_alike(Store& store, const fs::path& dir, std::initializer_list<const char*> jobs,
                          const std::string& when) {
  auto fresh = open_store(dir);
  ASSERT_TRUE(fresh);
  for (const char* job : jobs) ASSERT_EQ(snapshot(store, job), snapshot(**fresh, job)) << job << " " << when;
}

// One random write of a kind the features make, to job-a mostly and to job-b now and then.
void random_write(Store& store, std::mt19937& random) {
  auto pick = [&](std::initializer_list<const char*> words) {
    return std::string(*(words.begin() + random() % words.size()));
  };
  auto sql = [&](const std::string& text) {
    auto r = store.with_conn([&](Connection& c) { return c.exec(text); });
    ASSERT_TRUE(r) << r.error().text() << "\n" << text;
  };
  std::string job = random() % 4 == 0 ? "job-b" : "job-a";
  int file = static_cast<int>(random() % 40);
  int dest = static_cast<int>(random() % 3);
  switch (random() % 9) {
    case 0:
      ASSERT_TRUE(set_copy_status(store, job, file, dest, pick({"verified", "failed", "pending"}), std::nullopt));
      break;
    case 1:
      sql(fmt::format("UPDATE files SET upload_status = '{}', preview_status = '{}' WHERE job_id = '{}' AND id = {}",
                      pick({"pending", "review", "done", "failed", "n/a"}),
                      pick({"pending", "done", "failed", "plan", "paired"}), job, file));
      break;
    case 2:
      sql(fmt::format("UPDATE files SET video_status = '{}', video_sent = {} WHERE job_id = '{}' AND id = {}",
                      pick({"pending", "uploading", "processing", "ready", "failed", "plan", "off"}),
                      random() % 2000, job, file));
      break;
    case 3:
      sql(fmt::format("UPDATE files SET cull_place = {}, cull_status = '{}' WHERE job_id = '{}' AND id = {}",
                      pick({"NULL", "'selects'", "'others'"}), pick({"pending", "done", "failed", "waiting_model"}),
                      job, file));
      break;
    case 4:
      sql(fmt::format("INSERT OR REPLACE INTO originals (job_id, key, file_id, rel_path, status) "
                      "VALUES ('{}', 'k{}', {}, 'x', '{}')",
                      job, file % 12, random() % 3 == 0 ? std::string("NULL") : std::to_string(file),
                      pick({"pending", "uploading", "held", "failed", "complete"})));
      break;
    case 5:
      sql(fmt::format("UPDATE originals SET status = '{}' WHERE job_id = '{}' AND key = 'k{}'",
                      pick({"pending", "held", "failed", "complete"}), job, file % 12));
      break;
    case 6:
      sql(fmt::format("DELETE FROM originals WHERE job_id = '{}' AND key = 'k{}'", job, file % 12));
      break;
    case 7:
      ASSERT_TRUE(reset_failed_items(store, job));
      break;
    case 8: {
      // A change that fails half-way is undone whole, its totals with it.
      auto r = store.transaction([&](Connection& c) -> Result<void> {
        if (auto u = c.run("UPDATE copies SET status = 'verified' WHERE job_id = ?1", job); !u) return u;
        return fail(AppError::msg("give up"));
      });
      ASSERT_FALSE(r);
      break;
    }
  }
}

// Random writes of every kind the features make, checked after each one against a connection
// that has just opened and so counts from the rows.
TEST(ProgressTotals, RunningTotalsAlwaysMatchACountFromTheRows) {
  TempDir dir;
  auto opened = open_store(dir.path());
  ASSERT_TRUE(opened);
  Store& store = **opened;

  // The insert makes a new job's totals known; from there on the triggers keep them.
  ASSERT_NO_FATAL_FAILURE(add_two_jobs(store));
  ASSERT_TRUE(totals_known(store, "job-a") && totals_known(store, "job-b"));
  ASSERT_NO_FATAL_FAILURE(expect_counted_alike(store, dir.path(), {"job-a", "job-b"}, "new"));

  std::mt19937 random(20261216);
  for (int step = 0; step < 300; ++step) {
    ASSERT_NO_FATAL_FAILURE(random_write(store, random));
    ASSERT_NO_FATAL_FAILURE(expect_counted_alike(store, dir.path(), {"job-a"}, fmt::format("after step {}", step)));
  }
  ASSERT_NO_FATAL_FAILURE(expect_counted_alike(store, dir.path(), {"job-b"}, "after every step"));

  // A deleted job takes its totals along; the other job's stay right.
  ASSERT_TRUE(store.with_conn([](Connection& c) { return c.exec("UPDATE jobs SET status = 'running' WHERE id = 'job-b'"); }));
  ASSERT_TRUE(delete_running_job(store, "job-b"));
  EXPECT_EQ(*job_file_counts(store, "job-b"), JobCounts{});
}

// A job asked for before it existed already has (empty) totals, and an insert that fails on a
// taken id writes none of its rows: the totals still count each row once, and a file or copy
// added afterwards to a job whose totals are known is counted by the triggers as before.
TEST(ProgressTotals, AJobInsertLeavesTheTotalsAndTheirTriggersRight) {
  TempDir dir;
  auto opened = open_store(dir.path());
  ASSERT_TRUE(opened);
  Store& store = **opened;
  EXPECT_EQ(*job_file_counts(store, "job-a"), JobCounts{});
  ASSERT_TRUE(totals_known(store, "job-a"));
  ASSERT_TRUE(add_job(store, "job-a"));
  ASSERT_NO_FATAL_FAILURE(expect_counted_alike(store, dir.path(), {"job-a"}, "asked for before it existed"));

  ASSERT_FALSE(add_job(store, "job-a"));
  ASSERT_NO_FATAL_FAILURE(expect_counted_alike(store, dir.path(), {"job-a"}, "after a failed insert"));
  auto added = store.with_conn([](Connection& c) {
    return c.exec(
        "INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, cull_place) "
        "VALUES ('job-a', 40, 'IMG_0040.CR3', 5000, 'raw', 'pending', 'pending', 'selects');"
        "INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES ('job-a', 40, 0, 'verified');"
        "INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES ('job-a', 40, 2, 'failed');");
  });
  ASSERT_TRUE(added) << added.error().text();
  ASSERT_NO_FATAL_FAILURE(expect_counted_alike(store, dir.path(), {"job-a"}, "after rows added by hand"));
}

// A first count read outside the store lock, with random writes before and after the read and
// now and then a snapshot that needs the totals at once: once finished, the totals are known
// and match a count from the rows, and the lock was never held for the read.
TEST(ProgressTotals, ACountReadOutsideTheLockAddsTheChangesMadeMeanwhile) {
  TempDir dir;
  {
    auto opened = open_store(dir.path());
    ASSERT_TRUE(opened);
    ASSERT_NO_FATAL_FAILURE(add_two_jobs(**opened));
  }
  std::mt19937 random(20261217);
  for (int round = 0; round < 40; ++round) {
    auto opened = open_store(dir.path());
    ASSERT_TRUE(opened);
    Store& store = **opened;
    auto count = TotalsCount::begin(store, "job-a");
    ASSERT_TRUE(count) << count.error().text();
    ASSERT_TRUE(*count) << "a fresh connection knows no totals yet";
    for (int i = random() % 6; i > 0; --i) ASSERT_NO_FATAL_FAILURE(random_write(store, random));
    const bool asked_meanwhile = round % 5 == 4;
    if (asked_meanwhile) {
      ASSERT_FALSE(snapshot(store, "job-a").empty());
    }
    ASSERT_TRUE((*count)->read());
    for (int i = random() % 6; i > 0; --i) ASSERT_NO_FATAL_FAILURE(random_write(store, random));
    if (!asked_meanwhile) {
      EXPECT_FALSE(totals_known(store, "job-a"));
    }
    ASSERT_TRUE((*count)->finish(store));
    EXPECT_TRUE(totals_known(store, "job-a"));
    // The triggers keep them from here on.
    for (int i = random() % 3; i > 0; --i) ASSERT_NO_FATAL_FAILURE(random_write(store, random));
    ASSERT_TRUE(totals_known(store, "job-a"));

    auto fresh = open_store(dir.path());
    ASSERT_TRUE(fresh);
    ASSERT_EQ(snapshot(store, "job-a"), snapshot(**fresh, "job-a")) << "round " << round;
    auto again = TotalsCount::begin(store, "job-a");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "known totals are not counted again";
  }
}

// Another program's write while a count is read drops that count; the totals are then counted
// on demand and include the write.
TEST(ProgressTotals, ACountIsDroppedWhenAnotherConnectionWritesMeanwhile) {
  TempDir dir;
  {
    auto opened = open_store(dir.path());
    ASSERT_TRUE(opened);
    ASSERT_NO_FATAL_FAILURE(add_two_jobs(**opened));
  }
  auto first = open_store(dir.path());  // knows no totals yet
  ASSERT_TRUE(first);
  auto count = TotalsCount::begin(**first, "job-a");
  ASSERT_TRUE(count && *count);
  auto second = open_store(dir.path());
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->with_conn(
      [](Connection& c) { return c.exec("UPDATE copies SET status = 'verified' WHERE job_id = 'job-a'"); }));
  ASSERT_TRUE((*count)->read());
  ASSERT_TRUE((*count)->finish(**first));
  EXPECT_FALSE(totals_known(**first, "job-a"));
  auto dests = destination_progress(**first, "job-a");
  ASSERT_TRUE(dests);
  EXPECT_EQ((*dests)[0].verified, 40);
  EXPECT_EQ((*dests)[1].verified, 40);
}

TEST(ProgressTotals, AWriteByAnotherConnectionIsNoticed) {
  TempDir dir;
  auto first = open_store(dir.path());
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->with_conn([](Connection& c) {
    return c.exec(
        "INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
        "preview_long_edge, preview_quality) VALUES ('j', 'now', '/s', 'S', 'F', '', '', 'running', 1, 1);"
        "INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status) "
        "VALUES ('j', 0, 'a.jpg', 10, 'jpeg', 'n/a', 'n/a');");
  }));
  EXPECT_EQ(job_file_counts(**first, "j")->total_files, 1);

  auto second = open_store(dir.path());
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->with_conn([](Connection& c) {
    return c.exec(
        "INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status) "
        "VALUES ('j', 1, 'b.jpg', 10, 'jpeg', 'n/a', 'n/a');");
  }));
  EXPECT_EQ(job_file_counts(**first, "j")->total_files, 2);
}

}  // namespace
}  // namespace tarnwick::db
