#include <gtest/gtest.h>

#include <string>

#include "testing/app_fixture.h"

namespace tarnwick {
namespace {

class UnknownJobTest : public tarnwick::testing::AppFixture {};

// The page keeps a job's id after the job may have gone (another window, a store from before).
// Every command that takes a job id then answers a sentence the user can read, never the store's
// own "no rows" text.
TEST_F(UnknownJobTest, EveryCommandAnswersAJobThatNoLongerExistsWithASentence) {
  const std::string gone = "This job no longer exists";
  struct Case {
    const char* name;
    const char* args;  // every call names the job "gone-job"
    std::string error;  // empty: the command succeeds with an empty answer
  };
  const Case cases[] = {
      {"get_snapshot", R"({"jobId":"gone-job"})", gone},
      {"resume_job", R"({"jobId":"gone-job"})", gone},
      {"retry_failed", R"({"jobId":"gone-job"})", gone},
      {"cull_view", R"({"jobId":"gone-job"})", gone},
      {"set_cull_state", R"({"jobId":"gone-job","fileId":1,"state":"keeper"})", gone},
      {"set_cull_rotate", R"({"jobId":"gone-job","fileId":1,"rotate":1})", gone},
      {"cull_large_preview", R"({"jobId":"gone-job","fileId":1,"edge":1280})", gone},
      {"cull_handoff", R"({"jobId":"gone-job"})", gone},
      {"sort_cull", R"({"jobId":"gone-job"})", gone},
      {"copy_selects", R"({"jobId":"gone-job"})", gone},
      {"send_to_lightroom", R"({"jobId":"gone-job"})", gone},
      // Commands whose own sentence already covers a job that is not there.
      {"pause_job", R"({"jobId":"gone-job"})", "Job is not running"},
      {"stop_job", R"({"jobId":"gone-job"})", "Job is not running"},
      {"discard_job", R"({"jobId":"gone-job"})", "This job is no longer unfinished"},
      {"hide_job", R"({"jobId":"gone-job"})", "This job is no longer in history"},
      {"search_job_selects", R"({"jobId":"gone-job","query":"first dance"})", ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_TRUE(r.accepted) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r.answer) << c.name << ": " << r.answer.error();
      EXPECT_EQ(r.answer->dump(), "[]") << c.name;
    } else {
      ASSERT_FALSE(r.answer) << c.name << " answered " << r.answer->dump();
      EXPECT_EQ(r.answer.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnwick
