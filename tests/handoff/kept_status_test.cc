#include "handoff/kept_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "culled_job.h"
#include "cull/picks.h"
#include "db/cull.h"
#include "db/files.h"
#include "db/judge_reply.h"
#include "db/jobs.h"
#include "handoff/handoff.h"
#include "models/registry.h"
#include "testing/store_fixture.h"

namespace tarnwick::handoff {
namespace {

namespace fs = std::filesystem;

const std::vector<testing::CulledFile> kJob{
    {"IMG_0001.CR2", FileKind::Raw, "keeper"},
    {"IMG_0001.JPG", FileKind::Jpeg, "reject"},
    {"IMG_0002.CR2", FileKind::Raw, "reject"},
    {"IMG_0003.JPG", FileKind::Jpeg, "look"},
    {"IMG_0004.JPG", FileKind::Jpeg, "keeper"},
    {"CLIP.MP4", FileKind::Video, ""},
};

class KeptStatusTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    testing::add_culled_job(*store_, "j", drive(), kJob);
    models::set_model_state(*cull_->models, models::kJudgeModelId, models::Ready{});
  }

  fs::path drive() const { return dir_ / "work"; }

  // The status computed afresh, as the judge pass and a sort ask for it.
  HandoffStatus fresh() {
    auto job = db::load_job(*store_, "j");
    EXPECT_TRUE(job);
    auto destinations = *db::destination_paths(*store_, "j");
    auto status = handoff_status(HandoffJob{*store_, destinations, *job, *cull_, dir_ / "previews"});
    EXPECT_TRUE(status) << status.error().text();
    return status ? *status : HandoffStatus{};
  }

  // How every status made from now on ends, as a store that fails or code that throws ends it.
  enum class Fault { None, Fails, Throws };
  static constexpr std::string_view kFault = "disk I/O error";

  // The poll's answer, or its error; the refreshes it asks for wait in `refreshes_`.
  Result<HandoffStatus> poll_result() {
    auto job = db::load_job(*store_, "j");
    EXPECT_TRUE(job);
    auto destinations = *db::destination_paths(*store_, "j");
    const auto make = [this](const HandoffJob& in) -> Result<HandoffStatus> {
      ++made_;
      if (fault_ == Fault::Fails) return fail(AppError::db(std::string(kFault)));
      if (fault_ == Fault::Throws) throw std::runtime_error(std::string(kFault));
      if (during_make_) std::exchange(during_make_, nullptr)();
      auto status = handoff_status(in);
      if (after_make_) std::exchange(after_make_, nullptr)();
      return status;
    };
    const StartRefresh later = [this](Refresh refresh) {
      refreshes_.push_back(std::move(refresh));
      return true;
    };
    return poll_status(kept_, HandoffJob{*store_, destinations, *job, *cull_, dir_ / "previews"}, make, clock_,
                       later);
  }

  HandoffStatus poll() {
    auto status = poll_result();
    EXPECT_TRUE(status) << status.error().text();
    return status ? *status : HandoffStatus{};
  }

  void run_refreshes() {
    auto job = *db::load_job(*store_, "j");
    auto destinations = *db::destination_paths(*store_, "j");
    auto waiting = std::move(refreshes_);
    refreshes_.clear();
    for (auto& refresh : waiting) told_.push_back(refresh(HandoffJob{*store_, destinations, job, *cull_, dir_ / "previews"}));
  }

  // Polls until a poll and the refreshes it asked for make no status: the first statuses may
  // stamp the job's cull times, a write of the job's row that the next basis sees.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      const int made = made_;
      (void)poll();
      run_refreshes();
      if (made_ == made) return;
    }
    ADD_FAILURE() << "every poll made a status";
  }

  void verdict(std::int64_t file_id, std::uint8_t keep) {
    ASSERT_TRUE(db::store_judge_verdict(*store_, "j", file_id, Reply{"ceremony", 2, keep, {}, "Nice."}));
    cull::mark_cull_picks_stale(*cull_, "j");
  }

  std::shared_ptr<cull::CullState> cull_ = cull::new_cull_state({}, models::new_models_state("/nowhere"));
  FakeClock clock_;
  KeptStatuses kept_;
  std::vector<Refresh> refreshes_;
  std::vector<bool> told_;  // what each refresh said of the page's need to ask again
  int made_ = 0;
  std::function<void()> during_make_;  // once, inside the next status made
  std::function<void()> after_make_;   // once, after the next status made is made, before it is kept
  Fault fault_ = Fault::None;
};

// After each change the poll's answer is either the status a fresh computation gives or, while
// the job was waiting, the "waiting" status it had; once the refresh it asked for is over, the
// next poll answers what a fresh computation gives. A change the kept path does not see (a
// verdict, a user's decision stored without a mark of the picks, a photo gone from the drive,
// the drive unplugged with nothing stored) leaves the kept status behind and fails the comparison.
TEST_F(KeptStatusTest, EveryPollAfterAChangeSettlesOnTheFreshStatus) {
  const HandoffStatus first = poll();
  EXPECT_EQ(first, fresh());
  ASSERT_EQ(first.state, "waiting");
  ASSERT_EQ(first.waiting_for, "judge");

  struct Step {
    std::string what;
    std::function<void()> change;
    std::string state;  // of the fresh status after the change
  };
  const std::vector<Step> steps{
      {"a verdict", [&] { verdict(0, 8); }, "waiting"},
      {"a user's decision", [&] { sql("UPDATE files SET cull_override = 'keeper' WHERE job_id = 'j' AND id = 3"); },
       "waiting"},
      {"a photo gone from the drive",
       [&] {
         fs::remove(drive() / "Wedding/IMG_0003.JPG");
         clock_.advance(kStatusRecheck);
       },
       "waiting"},
      // The photo gone while the job waited is not sorted: every status after says "short".
      {"the last verdicts",
       [&] {
         for (std::int64_t id : {1, 2, 3, 4}) verdict(id, 2);
       },
       "short"},
      {"a user's decision on the sorted job",
       [&] { sql("UPDATE files SET cull_override = 'reject' WHERE job_id = 'j' AND id = 0"); }, "short"},
      {"a photo gone from the sorted job's drive",
       [&] {
         fs::remove(drive() / "Wedding/IMG_0004.JPG");
         clock_.advance(kStatusRecheck);
       },
       "short"},
      // No clock moves here: what the page reads of a sorted job follows the drive at once.
      {"the sorted job's drive unplugged", [&] { fs::rename(drive(), dir_ / "away"); }, "short"},
      {"the drive back", [&] { fs::rename(dir_ / "away", drive()); }, "short"},
  };
  HandoffStatus before = first;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const HandoffStatus answered = poll();
    const HandoffStatus now = fresh();
    EXPECT_EQ(now.state, step.state);
    if (answered != now) {
      EXPECT_EQ(before.state, "waiting") << "only a waiting status is answered while a new one is made";
      EXPECT_EQ(answered, before) << "the status answered meanwhile is the one kept";
      EXPECT_EQ(refreshes_.size(), 1U) << "a new one is being made";
    }
    const bool refreshed = !refreshes_.empty();
    run_refreshes();
    const HandoffStatus settled = poll();
    EXPECT_EQ(settled, fresh());
    // The page asks again only when told: a refresh that changed what it was answered says so.
    if (refreshed) {
      EXPECT_EQ(told_.back(), settled != answered);
    }
    before = now;
  }
  EXPECT_EQ(before.problems.size(), 2U) << "both photos gone are said";
}

// A refresh that a write overlaps (the judge's last sort records every photo's place while the
// status is made off the poll's thread) makes the status again, so the poll that first reads the
// job sorted answers it as kept instead of making a whole status before it answers.
TEST_F(KeptStatusTest, AStatusMadeBesideAWriteIsMadeAgainBeforeAPollNeedsIt) {
  (void)poll();
  run_refreshes();
  ASSERT_EQ(poll().state, "waiting");
  for (std::int64_t id : {0, 1, 2, 3, 4}) verdict(id, 2);
  ASSERT_EQ(poll().state, "waiting") << "answered as kept while the new status is made";
  ASSERT_EQ(refreshes_.size(), 1U);
  during_make_ = [this] { sql("UPDATE files SET preview_status = 'done' WHERE job_id = 'j'"); };
  run_refreshes();
  const int made = made_;
  const HandoffStatus answered = poll();
  EXPECT_EQ(answered.state, "sorted");
  EXPECT_EQ(answered, fresh());
  EXPECT_EQ(made_, made) << "the poll made a status of its own";
}

// What nothing changed costs nothing: a poll after one that made the status answers the kept one
// without making another.
TEST_F(KeptStatusTest, APollWithNothingChangedMakesNoStatus) {
  (void)poll();
  // The first status may stamp the job's cull times, a write the next basis sees.
  (void)poll();
  run_refreshes();
  const HandoffStatus settled = poll();
  ASSERT_TRUE(refreshes_.empty());
  const int made = made_;
  EXPECT_EQ(poll(), settled);
  EXPECT_EQ(poll(), settled);
  EXPECT_EQ(made_, made);
  EXPECT_TRUE(refreshes_.empty());
}

// A refresh that can't make its status (the store fails, or the making throws) keeps nothing of
// the "waiting" it was to replace: the next poll makes a status of its own and says why, where it
// would otherwise answer the kept "waiting" at every poll for good.
TEST_F(KeptStatusTest, ARefreshThatCannotMakeTheStatusLeavesTheNextPollToSayWhy) {
  const std::pair<Fault, std::string> faults[] = {{Fault::Fails, "the store fails"}, {Fault::Throws, "it throws"}};
  std::int64_t file = 0;
  for (const auto& [fault, what] : faults) {
    SCOPED_TRACE(what);
    fault_ = Fault::None;
    settle();
    ASSERT_EQ(poll().state, "waiting");
    verdict(file++, 8);
    fault_ = fault;
    ASSERT_EQ(poll().state, "waiting") << "answered as kept while the new status is made";
    ASSERT_EQ(refreshes_.size(), 1U);
    run_refreshes();
    EXPECT_TRUE(told_.back()) << "the page is told to ask again";
    std::string said;
    try {
      auto next = poll_result();
      said = next ? "answered \"" + next->state + "\"" : next.error().text();
    } catch (const std::runtime_error& e) {
      said = e.what();
    }
    EXPECT_EQ(said, kFault);
  }
}

// Two statuses made at once, one begun before a change and one after it: whichever is kept last,
// the one begun later stands, and the poll after both answers it as kept.
TEST_F(KeptStatusTest, AStatusBegunEarlierNeverReplacesOneBegunLater) {
  settle();
  ASSERT_EQ(poll().state, "waiting");
  for (std::int64_t id : {0, 1, 2, 3}) verdict(id, 2);
  ASSERT_EQ(poll().state, "waiting") << "answered as kept while the new status is made";
  ASSERT_EQ(refreshes_.size(), 1U);
  // The refresh has made its status from the store before the last verdict; before it keeps it,
  // the last verdict comes and a status of the store after it is made and kept.
  after_make_ = [this] {
    verdict(4, 2);
    auto job = *db::load_job(*store_, "j");
    auto destinations = *db::destination_paths(*store_, "j");
    auto later = make_and_keep(kept_, HandoffJob{*store_, destinations, job, *cull_, dir_ / "previews"},
                               handoff_status, clock_, 3);
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(later->state, "sorted");
  };
  run_refreshes();
  ASSERT_FALSE(after_make_) << "the refresh made no status";
  const int made = made_;
  const HandoffStatus answered = poll();
  EXPECT_EQ(answered.state, "sorted");
  EXPECT_EQ(answered, fresh());
  EXPECT_EQ(made_, made) << "the poll made a status of its own";
  EXPECT_TRUE(refreshes_.empty());
}

// The status reads the job's own rows: another job's writes (a running job stores its run time
// and progress several times a second) leave the kept status of a sorted job answered as it is,
// while a write of any of the job's own rows, or of a row of no job, has it made afresh.
TEST_F(KeptStatusTest, OnlyWritesOfTheJobsOwnRowsMakeItsStatusAfresh) {
  testing::add_culled_job(*store_, "b", dir_ / "work-b", kJob);
  for (std::int64_t id : {0, 1, 2, 3, 4}) verdict(id, 2);
  settle();
  ASSERT_EQ(poll().state, "sorted");

  struct Write {
    std::string what;
    std::string sql;
    bool afresh;
  };
  const std::vector<Write> writes{
      {"another job's run time, as its ticker stores it",
       "UPDATE jobs SET active_ms = active_ms + 400, copy_ms = copy_ms + 400 WHERE id = 'b'", false},
      {"another job's copy verified", "UPDATE copies SET status = 'verified' WHERE job_id = 'b' AND file_id = 1",
       false},
      {"another job's previews made", "UPDATE files SET preview_status = 'done' WHERE job_id = 'b'", false},
      {"another job's signals", "UPDATE cull_signals SET sharp = 0.5 WHERE job_id = 'b'", false},
      {"another job's file left behind", "INSERT INTO left_behind VALUES ('b', 'IMG_0009.JPG', 'unreadable')", false},
      {"another job deleted, and its rows with it", "DELETE FROM jobs WHERE id = 'b'", false},
      {"the job's run time", "UPDATE jobs SET active_ms = active_ms + 400 WHERE id = 'j'", true},
      {"a user's decision stored without a mark of the picks",
       "UPDATE files SET cull_override = 'keeper' WHERE job_id = 'j' AND id = 2", true},
      {"a copy of the job failed",
       "UPDATE copies SET status = 'failed', error = 'EIO' WHERE job_id = 'j' AND file_id = 4", true},
      {"a photo's signals", "UPDATE cull_signals SET sharp = 0.5 WHERE job_id = 'j' AND file_id = 0", true},
      {"the job's destination", "UPDATE destinations SET problem = 'not the job''s folder' WHERE job_id = 'j'", true},
      {"a file the job left behind", "INSERT INTO left_behind VALUES ('j', 'IMG_0009.JPG', 'unreadable')", true},
      {"an original of the job", "INSERT INTO originals (job_id, key, rel_path) VALUES ('j', 'k', 'IMG_0001.CR2')",
       true},
      {"the job's video removed, its copies with it", "DELETE FROM files WHERE job_id = 'j' AND id = 5", true},
      {"a setting", "INSERT OR REPLACE INTO settings VALUES ('cull_default', 'on')", true},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.what);
    const HandoffStatus before = poll();
    const int made = made_;
    sql(write.sql);
    const HandoffStatus answered = poll();
    EXPECT_EQ(made_ > made, write.afresh) << "statuses made: " << made_ - made;
    EXPECT_TRUE(refreshes_.empty()) << "a sorted job's status is made on the poll, or not at all";
    EXPECT_EQ(answered, fresh());
    if (!write.afresh) {
      EXPECT_EQ(answered, before);
    }
    settle();
  }
}

}  // namespace
}  // namespace tarnwick::handoff
