#include "cull/cull_view.h"

#include <gtest/gtest.h>

#include "db/cull.h"
#include "db/jobs.h"
#include "support/store_fixture.h"

namespace tarnwick::cull {
namespace {

class CullViewTest : public tarnwick::testing::StoreTest {
 protected:
  void add_job(const std::string& id, bool cull, const std::vector<std::string>& statuses) {
    db::NewJob job;
    job.id = id;
    job.source = "/card";
    job.source_label = "EOS R5";
    job.folder_name = id;
    job.cull = cull;
    job.destinations = {(dir_ / "backup").string()};
    std::vector<db::NewJobFile> files;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      files.push_back({"IMG_000" + std::to_string(i) + ".JPG", std::nullopt, 10, FileKind::Jpeg});
    }
    ASSERT_TRUE(db::insert_job(*store_, job, files));
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      sql("UPDATE files SET cull_status = '" + statuses[i] + "' WHERE job_id = '" + id + "' AND id = " +
          std::to_string(i));
      if (statuses[i] == "done") {
        db::CullSignals s;
        s.captured_at = 1700000000;
        s.faces = std::vector<db::FaceSignal>{};
        ASSERT_TRUE(db::save_cull_signals(*store_, id, static_cast<std::int64_t>(i), s));
      }
    }
  }

  Json view(const std::string& id) {
    auto v = build_cull_view(*cull_, *store_, dir_ / "previews", id, clock_);
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : Json();
  }

  std::shared_ptr<CullState> cull_ = new_cull_state({}, models::new_models_state("/nowhere"));
  FakeClock clock_;
};

TEST_F(CullViewTest, AJobThatIsNotCulledGivesTheEmptyView) {
  add_job("plain", false, {});
  const Json v = view("plain");
  EXPECT_EQ(v["counts"]["photos"], 0);
  EXPECT_EQ(v["counts"]["judgeOnGpu"], false);
  EXPECT_EQ(v["photos"], Json::array());
  EXPECT_FALSE(v.contains("picks"));
}

TEST_F(CullViewTest, CountsTheRowsAndSaysThePicksAreNotAvailable) {
  add_job("j", true, {"done", "done", "pending", "waiting_model", "failed"});
  const Json v = view("j");
  EXPECT_EQ(v["counts"]["photos"], 5);
  EXPECT_EQ(v["counts"]["scored"], 2);
  EXPECT_EQ(v["counts"]["pending"], 2);
  EXPECT_EQ(v["counts"]["failed"], 1);
  EXPECT_EQ(v["counts"]["keepers"], 0);
  EXPECT_EQ(v["counts"]["scoredAt"], nullptr) << "photos are still pending";
  EXPECT_EQ(v["photos"], Json::array()) << "no made-up decisions";
  EXPECT_EQ(v["picks"], kPicksUnavailable);
  ASSERT_TRUE(cached_entry(*cull_, "j")) << "the undecided picks are cached like any others";
}

TEST_F(CullViewTest, OnceNothingIsPendingTheScoredTimeIsStampedButNotTheDoneTime) {
  add_job("j", true, {"done", "failed"});
  const Json v = view("j");
  EXPECT_TRUE(v["counts"]["scoredAt"].is_string());
  EXPECT_EQ(v["counts"]["doneAt"], nullptr) << "the cull is not done while no picks can be decided";
}

TEST(JudgeCandidates, AreTheKeepersAndTheBestOfEveryStackWithoutOne) {
  CullPicks picks;
  picks.decided = true;
  picks.photos = {{7, CullDecision::Keeper, {}, 1, 0, 0}, {3, CullDecision::Look, {}, 1, 0, 1},
                  {5, CullDecision::Keeper, {}, 1, 0, 1}};
  picks.stacks = {{{7}, {7}, 7}, {{3, 5}, {}, 3}, {{9}, {}, 5}};
  EXPECT_EQ(judge_candidates(picks), (std::vector<std::int64_t>{3, 5, 7}));
}

}  // namespace
}  // namespace tarnwick::cull
