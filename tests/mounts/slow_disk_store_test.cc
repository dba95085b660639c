// The job history on a disk that takes seconds to flush a write to its surface, as one busy with
// other writers does. The start that makes a new profile holds its file through that flush;
// starts beside it at the same instant must wait for it and open the file whole, not give up with
// "database is locked" once SQLite's busy time-out is out. The disk is a folder served through
// FUSE by fault_fs.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "db/store.h"
#include "mounts/fault_drive.h"
#include "mounts/private_mounts.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(MountTest, StartsAtTheSameInstantOnANewProfileOnASlowDiskAllOpenIt) {
  if (auto problem = fault_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
  FaultDrive disk(dir_ / "home", dir_ / "disk-faults.json");
  // Its first flush is the switch to WAL's, made while the file is locked: longer than the busy
  // time-out.
  disk.set_faults(R"({"slow_fsync": {"name": "ingest.db", "seconds": 6, "times": 1}})");
  ASSERT_EQ(disk.plug(dir_ / "served-home"), "");
  const fs::path data = disk.path() / "tarnwick";

  constexpr int kStarts = 4;
  std::latch ready(kStarts);
  std::vector<std::string> failures(kStarts);
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      ready.arrive_and_wait();
      auto store = db::open_store(data);
      if (!store) failures[i] = store.error().text();
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(failures, std::vector<std::string>(kStarts, ""));
  auto store = db::open_store(data);
  ASSERT_TRUE(store) << store.error().text();
  // With the columns the latest version added.
  auto jobs = (*store)->with_conn(
      [](db::Connection& c) { return c.scalar<std::int64_t>("SELECT count(*) FROM jobs WHERE sidecars_writing = 0"); });
  ASSERT_TRUE(jobs) << jobs.error().text();
  EXPECT_EQ(*jobs, 0);
}

}  // namespace
}  // namespace tarnwick::testing
