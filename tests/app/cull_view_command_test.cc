/*
 * Runs the cull_view command against a seeded store and compares its answer, as text, with what
 * build_cull_view and write_cull_view give for the same state. The other cases cover payloads
 * without a usable jobId, an unknown job, and a build that cannot run because the blocking workers
 * are shut down.
 */
#include <gtest/gtest.h>

#include <string>

#include "cull/cull_view.h"
#include "db/cull.h"
#include "db/jobs.h"
#include "testing/app_fixture.h"

namespace tarnwick {
namespace {

class CullViewCommandTest : public tarnwick::testing::AppFixture {
 protected:
  void add_culled_job(const std::string& id) {
    db::NewJob job;
    job.id = id;
    job.source = "/card";
    job.source_label = "EOS R5";
    job.folder_name = id;
    job.cull = true;
    job.destinations = {(dir_ / "backup").string()};
    ASSERT_TRUE(db::insert_job(*state_->store, job, {{"DCIM/IMG_0001.JPG", std::nullopt, 10, FileKind::Jpeg}}));
    ASSERT_TRUE(db::set_cull_status(*state_->store, id, 0, "done", std::nullopt));
    db::CullSignals s;
    s.captured_at = 1700000000;
    s.peak = 1;
    s.faces = std::vector<db::FaceSignal>{};
    ASSERT_TRUE(db::save_cull_signals(*state_->store, id, 0, s));
  }
};

TEST_F(CullViewCommandTest, AnswersTheViewAsTheWriterWritesIt) {
  add_culled_job("j");
  auto answered = call("cull_view", R"({"jobId":"j"})");
  ASSERT_TRUE(answered.accepted);
  ASSERT_TRUE(answered.answer) << answered.answer.error();
  auto view = cull::build_cull_view(*state_->cull, *state_->store, state_->previews_dir, "j");
  ASSERT_TRUE(view);
  // Comparing text rather than parsed values makes key order and number spelling count too.
  EXPECT_EQ(to_json_text(*answered.answer), cull::write_cull_view(*view));
  EXPECT_EQ(answered.value()["photos"][0]["state"], "keeper");
}

// The numbers of the view reach the page in their shortest round-trip form, as the view writer
// writes them, also those that nlohmann's own writer spells with a digit more.
TEST_F(CullViewCommandTest, NumbersReachThePageInTheirShortestForm) {
  add_culled_job("j");
  db::CullSignals s;
  s.captured_at = 1700000000;
  s.peak = 1;
  s.faces = std::vector<db::FaceSignal>{};
  // Both literals have 17 significant digits; the expected text has 15 for the first
  // (16.6014845865681) and 16 for the second (5.346869992388394).
  s.focal_mm = 16.601484586568102;
  s.f_number = 5.3468699923883944;
  // add_culled_job already saved signals for file 0, so this second save has to win for the
  // numbers below to show.
  ASSERT_TRUE(db::save_cull_signals(*state_->store, "j", 0, s));
  auto answered = call("cull_view", R"({"jobId":"j"})");
  ASSERT_TRUE(answered.answer) << answered.answer.error();
  const std::string sent = to_json_text(*answered.answer);
  EXPECT_NE(sent.find(R"("focalMm":16.6014845865681,"fNumber":5.346869992388394,)"), std::string::npos) << sent;
  auto view = cull::build_cull_view(*state_->cull, *state_->store, state_->previews_dir, "j");
  ASSERT_TRUE(view);
  EXPECT_EQ(sent, cull::write_cull_view(*view));
}

TEST_F(CullViewCommandTest, RefusesABadJobIdAndPassesTheStoresErrorOn) {
  // A missing jobId and one of the wrong type are both accepted as calls, then answered with an
  // error that names the field.
  for (const char* payload : {"{}", R"({"jobId":5})"}) {
    auto refused = call("cull_view", payload);
    ASSERT_TRUE(refused.accepted);
    ASSERT_FALSE(refused.answer) << payload;
    EXPECT_NE(refused.answer.error().find("jobId"), std::string::npos) << refused.answer.error();
  }
  auto unknown = call("cull_view", R"({"jobId":"nope"})");
  ASSERT_FALSE(unknown.answer);
  EXPECT_FALSE(unknown.answer.error().empty());
}

TEST_F(CullViewCommandTest, ABuildThatNeverRanSaysTheViewCrashed) {
  add_culled_job("j");
  // The shutdown must come before the call, so that the build finds no worker. The caller still
  // gets an answer, and rfind from position 0 matches the prefix only at its very start.
  blocking_->shutdown();
  auto answered = call("cull_view", R"({"jobId":"j"})");
  ASSERT_FALSE(answered.answer);
  EXPECT_EQ(answered.answer.error().rfind("Cull view crashed: ", 0), 0U) << answered.answer.error();
}

}  // namespace
}  // namespace tarnwick
