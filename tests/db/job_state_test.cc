#include "db/job_state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "db/files.h"
#include "db/jobs.h"
#include "db/store.h"
#include "testing/settles.h"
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

// What a snapshot compares of a state: the verdicts, each destination's counts and the file counts.
Json state_json(const JobState& s) {
  Json destinations = Json::array();
  for (const DestinationCounts& d : s.destinations) {
    destinations.push_back(Json{d.verified, d.failed, d.read_back_failed, d.total, d.bytes_left, d.verified_bytes});
  }
  return Json{{"verdicts", verdicts_json(s.verdicts)}, {"destinations", destinations}, {"counts", Json(s.counts)},
              {"bytes", Json{s.total_bytes, s.copied_bytes}}, {"originals", Json(s.originals)},
              {"leftBehind", s.left_behind}, {"cullPending", s.cull_pending}};
}

// A long write (a sort recording every photo's place, a large job's insert) holds the writing
// connection: the state of every job of the table, its files and the count of writes are read
// meanwhile as the last commit left them (the running totals counted from the rows, as the
// writing connection's own can't be reached: never the totals of before a commit, nor the write
// still open); once it commits, what it wrote is read.
TEST_F(JobStateTest, ReadsAnswerBesideALongWriteAsTheLastCommitLeftThem) {
  const Json table = job_states_table();
  std::vector<std::string> ids;
  for (const Json& c : table["cases"]) {
    ids.push_back(fmt::format("state-{}", ids.size()));
    store_case(ids.back(), c);
  }
  // Read once, so the totals are kept; then a change committed and not read again here: a read
  // beside the long write that gave the totals or the states kept from before it would be stale.
  std::map<std::string, Json> earlier;
  for (const std::string& id : ids) {
    auto state = read_job_state(*store_, id);
    ASSERT_TRUE(state) << state.error().text();
    earlier[id] = state_json(*state);
  }
  sql("UPDATE files SET upload_status = 'failed' WHERE id = 0");
  // The states as committed, read by a store of their own on the same file.
  std::map<std::string, Json> committed;
  {
    auto other = open_store(dir_ / "data");
    ASSERT_TRUE(other) << other.error().text();
    for (const std::string& id : ids) {
      auto state = read_job_state(**other, id);
      ASSERT_TRUE(state) << state.error().text();
      committed[id] = state_json(*state);
    }
  }
  ASSERT_NE(committed[ids.front()], earlier[ids.front()]);
  const std::int64_t writes = *store_writes(*store_);

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto writer = std::async(std::launch::async, [&] {
    return store_->transaction([&](Connection& c) -> Result<void> {
      if (auto r = c.exec("UPDATE files SET upload_status = 'pending'; UPDATE copies SET status = 'failed'"); !r) {
        return r;
      }
      entered.set_value();
      released.wait();
      return {};
    });
  });
  entered.get_future().wait();
  auto reads = std::async(std::launch::async, [&] {
    std::map<std::string, Json> states;
    for (const std::string& id : ids) {
      auto state = read_job_state(*store_, id);
      EXPECT_TRUE(state) << state.error().text();
      if (state) states[id] = state_json(*state);
    }
    auto files = list_files(*store_, ids.front());
    EXPECT_TRUE(files) << files.error().text();
    return std::tuple{states, files ? (*files)[0].upload_status : "", *store_writes(*store_)};
  });
  const bool answered = reads.wait_for(testing::kHang) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the reads waited for the write";
  if (answered) {
    const auto [states, upload, writes_seen] = reads.get();
    for (const std::string& id : ids) EXPECT_EQ(states.at(id), committed[id]) << id;
    EXPECT_EQ(upload, "failed") << "the write still open is not read";
    EXPECT_EQ(writes_seen, writes) << "nothing is committed yet";
  }
  release.set_value();
  ASSERT_TRUE(writer.get());
  if (!answered) reads.wait();

  auto after = read_job_state(*store_, ids.front());
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->counts.uploads_failed, 0);
  for (const DestinationCounts& d : after->destinations) EXPECT_EQ(d.failed, d.total) << d.path;
  EXPECT_GT(*store_writes(*store_), writes);
}

}  // namespace
}  // namespace tarnwick::db
