#include "db/job_state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "db/jobs.h"
#include "testing/store_fixture.h"
#include "util/json.h"

namespace tarnwick::db {
namespace {

class JobStateTest : public tarnwick::testing::StoreTest {
 protected:
  // The case's job, stored as insert_job stores it and then changed with plain SQL to the
  // case's copies, places and statuses.
  void store_case(const std::string& id, const Json& c) {
    NewJob job;
    job.id = id;
    job.source = (dir_ / "card").string();
    job.source_label = "EOS_DIGITAL";
    job.folder_name = id;
    job.gallery = JobGallery{"g", "G"};
    for (std::size_t i = 0; i < c["destinations"].size(); ++i) {
      const Json& d = c["destinations"][i];
      job.destinations.push_back(d.value("cloud", false) ? fmt::format("cloud:box?folder={}&label=Backup", i)
                                                          : (dir_ / fmt::format("drive-{}", i)).string());
      job.destination_roles.push_back(destination_role_from_text(d["role"].get<std::string>()));
    }
    for (int n = 0; n < c.value("leftBehind", 0); ++n) {
      job.left_behind.push_back({fmt::format("DCIM/10{}CANON", n), "Couldn't be read"});
    }
    std::vector<NewJobFile> files;
    for (auto [name, kind] : {std::pair{"a.jpg", FileKind::Jpeg}, {"b.jpg", FileKind::Jpeg}, {"v.mp4", FileKind::Video}}) {
      files.push_back(NewJobFile{.rel_path = name, .size = 100, .kind = kind});
    }
    ASSERT_TRUE(insert_job(*store_, job, files));

    sql(fmt::format("UPDATE copies SET status = 'verified' WHERE job_id = '{}'", id));
    for (std::size_t i = 0; i < c["destinations"].size(); ++i) {
      const Json& copies = c["destinations"][i].value("copies", Json::array());
      for (std::size_t f = 0; f < copies.size(); ++f) {
        sql(fmt::format("UPDATE copies SET status = '{}' WHERE job_id = '{}' AND dest_idx = {} AND file_id = {}",
                        copies[f].get<std::string>(), id, i, f));
      }
    }
    const Json uploads = c.value("uploads", Json{"done", "done"});
    for (std::size_t f = 0; f < uploads.size(); ++f) {
      sql(fmt::format("UPDATE files SET upload_status = '{}' WHERE job_id = '{}' AND id = {}",
                      uploads[f].get<std::string>(), id, f));
    }
    sql(fmt::format("UPDATE files SET video_status = '{}' WHERE job_id = '{}' AND id = 2", c.value("video", "processing"),
                    id));
    for (const Json& f : c.value("selects", Json::array())) {
      sql(fmt::format("UPDATE files SET cull_place = 'selects' WHERE job_id = '{}' AND id = {}", id, f.get<int>()));
    }
    sql(fmt::format("UPDATE jobs SET select_first = {}, selects_copy_at = {} WHERE id = '{}'",
                    c.value("selectFirst", false) ? 1 : 0,
                    c.value("selectsCopyAsked", false) ? "'2026-06-01T12:00:00+02:00'" : "NULL", id));
  }
};

Json job_states_table() {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/tests/db/job_states.json");
  return Json::parse(in);
}

Json verdicts_json(const JobVerdicts& v) {
  return Json{{"fullCopiesVerified", v.full_copies_verified}, {"copiesOutstanding", v.copies_outstanding},
              {"selectsCopyRequested", v.selects_copy_requested}, {"selectsCopyOwed", v.selects_copy_owed},
              {"filesLeftBehind", v.files_left_behind},       {"backupComplete", v.backup_complete},
              {"finishedStatus", std::string(v.finished_status)}};
}

TEST_F(JobStateTest, EveryJobStateOfTheTableGivesItsVerdicts) {
  const Json table = job_states_table();
  ASSERT_FALSE(table["cases"].empty());
  int n = 0;
  for (const Json& c : table["cases"]) {
    const std::string what = c["what"].get<std::string>();
    const std::string id = fmt::format("state-{}", n++);
    store_case(id, c);
    auto state = read_job_state(*store_, id);
    ASSERT_TRUE(state) << what << ": " << state.error().text();

    // Compared as JSON, so a failure names every verdict that differs.
    EXPECT_EQ(verdicts_json(state->verdicts), Json(c["verdicts"])) << what;
    Json shown = Json::array();
    for (const DestinationCounts& d : state->destinations) {
      shown.push_back(Json{d.verified, d.failed, d.total, destination_complete(d)});
    }
    EXPECT_EQ(shown, Json(c["shown"])) << what;
    EXPECT_EQ(state->left_behind, c.value("leftBehind", 0)) << what;
    EXPECT_EQ(state->copied_bytes, c["copiedBytes"].get<std::int64_t>()) << what;

    auto finished = refresh_finished_status(*store_, id);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(*finished, c["verdicts"]["finishedStatus"].get<std::string>()) << what;
  }
}

TEST_F(JobStateTest, AMissingJobIsGoneAndAJobWithoutDestinationsIsSafeUnlessSelectsAreOwed) {
  auto missing = read_job_state(*store_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::db(std::string(kJobGone)));
  EXPECT_FALSE(refresh_finished_status(*store_, "nope"));

  add_job("bare");
  for (bool select_first : {false, true}) {
    sql(fmt::format("UPDATE jobs SET select_first = {} WHERE id = 'bare'", select_first ? 1 : 0));
    auto state = read_job_state(*store_, "bare");
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_TRUE(state->destinations.empty());
    EXPECT_TRUE(state->verdicts.full_copies_verified);
    EXPECT_EQ(state->verdicts.backup_complete, !select_first);
  }
}

}  // namespace
}  // namespace tarnwick::db
