#include "handoff/kept_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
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

  // The poll's answer; the refreshes it asks for wait in `refreshes_`.
  HandoffStatus poll() {
    auto job = db::load_job(*store_, "j");
    EXPECT_TRUE(job);
    auto destinations = *db::destination_paths(*store_, "j");
    const auto make = [this](const HandoffJob& in) {
      ++made_;
      if (during_make_) std::exchange(during_make_, nullptr)();
      return handoff_status(in);
    };
    const StartRefresh later = [this](Refresh refresh) {
      refreshes_.push_back(std::move(refresh));
      return true;
    };
    auto status = poll_status(kept_, HandoffJob{*store_, destinations, *job, *cull_, dir_ / "previews"}, make,
                              clock_, later);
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

}  // namespace
}  // namespace tarnwick::handoff
