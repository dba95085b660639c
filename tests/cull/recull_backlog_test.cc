#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ostream>

#include "cull/cull_model_task.h"
#include "cull/cull_state.h"
#include "db/cull.h"
#include "testing/cull_store_fixture.h"

namespace tarnwick::cull {
namespace {

// The re-cull over the backlog the store gives: which files go to the worker, and what their
// outcome leaves stored.
class BacklogTest : public tarnwick::testing::CullStoreTest {
 protected:
  struct Call {
    std::string job;
    std::int64_t file;
    std::vector<std::string> destinations;
    bool operator==(const Call&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Call& c) {
      return out << c.job << "/" << c.file << " [" << fmt::format("{}", fmt::join(c.destinations, ", ")) << "]";
    }
  };
  std::vector<Call> calls;
  std::vector<db::FileRow> files_seen;
  std::shared_ptr<CullState> cull_ = new_cull_state({}, models::new_models_state("/nowhere"));

  // Waits when the name says "held", fails when it says "boom", and is done otherwise.
  CullWorker worker() {
    return [this](db::Store&, const db::JobRecord& job, const std::vector<std::string>& destinations,
                  const db::FileRow& file) -> Result<CullOutcome> {
      calls.push_back({job.id, file.id, destinations});
      files_seen.push_back(file);
      if (file.rel_path.find("held") != std::string::npos) return CullOutcome::WaitingForModel;
      if (file.rel_path.find("boom") != std::string::npos) return fail(AppError::image("decode failed"));
      return CullOutcome::Done;
    };
  }

  std::string status_of(const std::string& job, std::int64_t id) {
    return text(fmt::format("SELECT cull_status || ':' || coalesce(cull_error, '-') FROM files WHERE job_id = '{}' "
                            "AND id = {}",
                            job, id))
        .value_or("(null)");
  }
};

TEST_F(BacklogTest, RecullsWaitingFilesAndDoneFilesWithoutFacesOfCulledJobs) {
  add_job("a");
  add_destination("a", 1, "/b");
  add_destination("a", 0, "/a");
  add_file("a", 7, "boom.jpg", "cull_status = 'waiting_model', preview_path = '/p/7.jpg', dest_rel = 'X.jpg'");
  add_file("a", 2, "done-no-signals.jpg", "cull_status = 'done'");
  add_file("a", 3, "done-faces-null.jpg", "cull_status = 'done'");
  add_file("a", 4, "done-faces-empty.jpg", "cull_status = 'done'");
  add_file("a", 5, "pending.jpg");
  add_file("a", 6, "failed.jpg", "cull_status = 'failed'");
  add_file("a", 1, "held.jpg", "cull_status = 'waiting_model'");
  db::CullSignals no_faces;
  ASSERT_TRUE(db::save_cull_signals(*store_, "a", 3, no_faces));
  db::CullSignals empty_faces;
  empty_faces.faces = std::vector<db::FaceSignal>{};
  ASSERT_TRUE(db::save_cull_signals(*store_, "a", 4, empty_faces));
  add_job("off", false);
  add_file("off", 1, "waiting.jpg", "cull_status = 'waiting_model'");
  add_job("quiet");
  add_file("quiet", 1, "pending.jpg");

  ASSERT_TRUE(recull_backlog(*store_, *cull_, worker()));

  const std::vector<std::string> dests = {"/a", "/b"};
  EXPECT_EQ(calls, (std::vector<Call>{{"a", 1, dests}, {"a", 2, dests}, {"a", 3, dests}, {"a", 7, dests}}));
  ASSERT_EQ(files_seen.size(), 4u);
  const db::FileRow& f = files_seen[3];
  EXPECT_EQ(f.rel_path, "boom.jpg");
  EXPECT_EQ(f.dest_rel, "X.jpg");
  EXPECT_EQ(f.kind, FileKind::Jpeg);
  EXPECT_EQ(f.preview_status, "pending");
  EXPECT_EQ(f.preview_path, "/p/7.jpg");
  EXPECT_EQ(f.upload_status, "pending");
  EXPECT_EQ(f.cull_status, "waiting_model");
  EXPECT_EQ(f.cull_place, std::nullopt);

  EXPECT_EQ(status_of("a", 1), "waiting_model:-");
  EXPECT_EQ(status_of("a", 2), "done:-");
  EXPECT_EQ(status_of("a", 3), "done:-");
  EXPECT_EQ(status_of("a", 7), "failed:decode failed");
  EXPECT_EQ(status_of("a", 5), "pending:-");
  EXPECT_EQ(status_of("off", 1), "waiting_model:-");

  // Done files without faces are offered again on the next pass; measured ones are not.
  calls.clear();
  ASSERT_TRUE(recull_backlog(*store_, *cull_, worker()));
  EXPECT_EQ(calls, (std::vector<Call>{{"a", 1, dests}, {"a", 2, dests}, {"a", 3, dests}}));
}

// A RAW that spoke for its pair fails when culled again: the JPEG that stood aside for it is
// culled in its place in the same pass, for no pass of the finished job would; one whose cull is
// put off waits with the backlog rather than as a photo still to score that nothing culls.
TEST_F(BacklogTest, AFailingRawsJpegIsCulledInItsPlaceInTheSamePass) {
  add_job("a");
  add_file("a", 1, "DCIM/IMG_0001.CR3", "cull_status = 'waiting_model'", "raw");
  add_file("a", 2, "DCIM/IMG_0001.JPG", "cull_status = 'n/a'");
  add_file("a", 3, "DCIM/IMG_0002.CR3", "cull_status = 'done'", "raw");
  add_file("a", 4, "DCIM/IMG_0002.JPG", "cull_status = 'n/a'");
  std::vector<std::int64_t> culled;
  // Every RAW fails; the second JPEG's cull is put off.
  const CullWorker worker = [&](db::Store&, const db::JobRecord&, const std::vector<std::string>&,
                                const db::FileRow& file) -> Result<CullOutcome> {
    culled.push_back(file.id);
    if (file.kind == FileKind::Raw) return fail(AppError::image("decode failed"));
    return file.id == 4 ? CullOutcome::WaitingForModel : CullOutcome::Done;
  };

  ASSERT_TRUE(recull_backlog(*store_, *cull_, worker));

  EXPECT_EQ(culled, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(status_of("a", 1), "n/a:decode failed");
  EXPECT_EQ(status_of("a", 2), "done:-");
  EXPECT_EQ(status_of("a", 3), "n/a:decode failed");
  EXPECT_EQ(status_of("a", 4), "waiting_model:-");
}

TEST_F(BacklogTest, FirstStoreErrorEndsThePassAndEarlierFilesKeepTheirStatus) {
  add_job("a");
  add_file("a", 1, "one.jpg", "cull_status = 'waiting_model'");
  add_file("a", 2, "two.jpg", "cull_status = 'waiting_model'");
  add_file("a", 3, "three.jpg", "cull_status = 'waiting_model'");
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF cull_status ON files WHEN new.id = 2 "
       "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");

  auto pass = recull_backlog(*store_, *cull_, worker());
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().text(), "disk is full");
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(status_of("a", 1), "done:-");
  EXPECT_EQ(status_of("a", 3), "waiting_model:-");
}

TEST_F(BacklogTest, JobThatCannotBeLoadedEndsThePass) {
  add_job("a");
  add_file("a", 1, "one.jpg", "cull_status = 'waiting_model'");
  exec("UPDATE jobs SET preview_quality = 300");
  EXPECT_FALSE(recull_backlog(*store_, *cull_, worker()));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace tarnwick::cull
