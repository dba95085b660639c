#include "jobs/name_claims.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "testing/store_fixture.h"
#include "util/text.h"

namespace tarnwick::jobs {
namespace {

namespace fs = std::filesystem;

class NameClaimsTest : public tarnwick::testing::StoreTest {
 protected:
  // Two destination folders, and a link to the first: another spelling of the same folder.
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(b1_);
    fs::create_directories(b2_);
    fs::create_directory_symlink(b1_, link_);
  }

  const fs::path b1_ = dir_ / "b1";
  const fs::path b2_ = dir_ / "b2";
  const fs::path link_ = dir_ / "link";

  // A job in `status` with the given columns and one destination per text, in order; no job
  // folder unless the columns give one.
  void add_job_on(const std::string& id, const std::string& status, const std::vector<std::string>& destinations,
                  const std::string& columns = ", folder_name", const std::string& values = ", ''") {
    sql("INSERT INTO jobs (id, created_at, source, source_label, gallery_id, gallery_title, status, "
        "preview_long_edge, preview_quality" + columns + ") VALUES ('" + id + "', '2025-06-01T10:00:00Z', '/card', "
        "'EOS', '', '', '" + status + "', 2048, 85" + values + ")");
    for (std::size_t i = 0; i < destinations.size(); ++i) {
      sql("INSERT INTO destinations (job_id, idx, path) VALUES ('" + id + "', " + std::to_string(i) + ", '" +
          destinations[i] + "')");
    }
  }
  // A file with one copy of the given status on destination `idx`.
  void add_copy(const std::string& job, int id, const std::string& rel, const std::string& kind, int idx,
                const std::string& copy_status, const std::string& dest_rel = "NULL") {
    sql("INSERT OR IGNORE INTO files (job_id, id, rel_path, dest_rel, size, kind, preview_status, upload_status) "
        "VALUES ('" + job + "', " + std::to_string(id) + ", '" + rel + "', " + dest_rel + ", 1, '" + kind +
        "', 'n/a', 'n/a');"
        "INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES ('" + job + "', " + std::to_string(id) +
        ", " + std::to_string(idx) + ", '" + copy_status + "')");
  }
};

TEST_F(NameClaimsTest, JobsNotDiscardedHoldTheTargetsOfTheirPendingAndFailedCopiesOnTheSameFolder) {
  const fs::path& b1 = b1_;
  const std::string other = b2_.string();
  // Stored under another spelling of the same folder: a link to it, and a trailing slash.
  const std::vector<std::string> spellings = {link_.string(), b1.string() + "/"};

  std::set<std::string> expected;
  int n = 0;
  for (const std::string status : {"running", "paused", "stopped", "queued", "attention", "complete", "discarded"}) {
    const std::string job = "j-" + status;
    add_job_on(job, status, {spellings[n % 2], other});
    int id = 0;
    for (const std::string copy : {"pending", "failed", "verified"}) {
      const std::string rel = "DCIM/" + status + "-" + copy + ".JPG";
      add_copy(job, ++id, rel, "jpeg", 0, copy);
      if (status != "discarded" && copy != "verified") expected.insert(ascii_lower(rel));
    }
    // Its copies owed only to the other folder hold nothing here.
    add_copy(job, ++id, "DCIM/ELSEWHERE.JPG", "jpeg", 1, "pending");
    ++n;
  }
  // The path below the root is the one the copy writes: job folder, card folder, RAW folder, and
  // the renamed name.
  add_job_on("folders", "stopped", {other, b1.string()}, ", folder_name, card_number, raw_folder, jpeg_folder",
             ", 'Smith', 2, 'RAW', 'JPG'");
  add_copy("folders", 1, "DCIM/IMG_1.CR3", "raw", 1, "failed", "'Smith_0001.CR3'");
  expected.insert("smith/card 2/raw/smith_0001.cr3");

  auto held = targets_held_by_unfinished_jobs(*store_, {b1.string(), "cloud:box?folder=1"});
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_EQ(held->size(), 1u);
  const auto& below = held->at(b1.string());
  EXPECT_EQ(std::set<std::string>(below.begin(), below.end()), expected);
}

TEST_F(NameClaimsTest, StoredSpellingsOfTheSameFolderAreFound) {
  add_job_on("a", "complete", {link_.string(), b2_.string(), "/not/attached"});
  add_job_on("b", "complete", {b1_.string() + "/."});

  auto found = stored_spellings_of(*store_, {b1_.string(), "/not/attached"});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(std::set<std::string>(found->begin(), found->end()),
            (std::set<std::string>{b1_.string(), "/not/attached", link_.string(), b1_.string() + "/."}));
}

}  // namespace
}  // namespace tarnwick::jobs
