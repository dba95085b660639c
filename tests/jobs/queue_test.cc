/*
 * Follows jobs from the queue to a run: queueing behind a busy card, dispatch when a run ends, and
 * the ways out by discard, resume, retry or a failed start. The in-memory queue and the stored
 * status must agree, so tests look at both. The fixture's runner records starts, and a dispatched
 * start can come later than the call that causes it, so checks wait on the runner or on events.
 * The later tests cover how the gallery plan decides what a job publishes, and how an account
 * answer changes the saved plan.
 */
#include "jobs/queue.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "db/files.h"
#include "gallery/account.h"
#include "jobs/control.h"
#include "jobs_fixture.h"

namespace tarnwick::testing {
namespace {

TEST_F(JobsTest, QueuedJobsOnOneCardStartInQueueOrderAsEachBlockerEnds) {
  const std::string eos = card("EOS");
  card("EOS/DCIM");
  const std::string a = add_job({.source = eos});
  start(a);
  const std::string b = add_job({.source = eos});
  // A folder inside the card overlaps it, so c conflicts with b as well as with a and can't start
  // beside b.
  const std::string c = add_job({.source = eos + "/DCIM"});
  ASSERT_TRUE(jobs::queue_job(*state_, events_, b));
  ASSERT_TRUE(jobs::queue_job(*state_, events_, c));
  EXPECT_EQ(queue(), (std::vector<std::string>{b, c}));
  EXPECT_EQ(status(b), "queued");
  // A queued job is not running: it holds no card.
  EXPECT_EQ(jobs::active_job_ids(*state_), std::vector<std::string>{a});

  // The end of a frees the card and leads to a dispatch. b starts and takes the card again, so c
  // must stay queued.
  finish(a, "complete");
  ASSERT_TRUE(runner_.wait_started(b));
  EXPECT_EQ(queue(), std::vector<std::string>{c});
  EXPECT_EQ(status(c), "queued");

  finish(b, "attention");
  ASSERT_TRUE(runner_.wait_started(c));
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(runner_.start_order(), (std::vector<std::string>{a, b, c}));
}

TEST_F(JobsTest, DiscardedQueuedJobNeverStarts) {
  const std::string eos = card("EOS");
  const std::string a = add_job({.source = eos});
  start(a);
  const std::string b = add_job({.source = eos});
  ASSERT_TRUE(jobs::queue_job(*state_, events_, b));

  ASSERT_TRUE(jobs::discard_job(*state_, events_, b));
  EXPECT_TRUE(queue().empty());
  finish(a, "complete");
  const std::string later = add_job({.source = card("OTHER")});
  start(later);  // the dispatch after a's end has been and gone
  EXPECT_EQ(runner_.started(b), 0);
  EXPECT_EQ(status(b), "discarded");
  // Even a start already on its way is refused.
  auto started = jobs::run_job(*state_, events_, b, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), jobs::kDiscarded);
}

// A queued job whose dispatch has not come yet, resumed or retried by hand: it leaves the queue,
// so a later dispatch neither starts it twice nor marks the running job "stopped".
TEST_F(JobsTest, ResumedOrRetriedQueuedJobLeavesTheQueue) {
  for (bool retry : {false, true}) {
    // A card per round, since the first round's job is still running when the second starts.
    const std::string id = add_job({.source = card(retry ? "R" : "S")});
    // Sets up a queued job by hand, in the store and in the list, with no dispatch under way, so
    // that the resume or retry is what starts it.
    sql("UPDATE jobs SET status = 'queued' WHERE id = '" + id + "'");
    sql("UPDATE copies SET status = 'failed', error = 'Input/output error' WHERE job_id = '" + id + "'");
    {
      // The mutex guards the ids. The block releases it before the resume or retry, which must
      // take the job out of this same list.
      std::lock_guard lock(state_->queued.mutex);
      state_->queued.ids.push_back(id);
    }
    auto r = retry ? jobs::retry_failed(*state_, events_, id) : jobs::resume_job(*state_, events_, id);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(runner_.wait_started(id));
    EXPECT_TRUE(queue().empty());
    // A late dispatch: with the job gone from the queue it finds nothing to start, so the start
    // count stays 1 and no job-error is sent.
    jobs::dispatch_job_queue(*state_, events_);
    EXPECT_EQ(runner_.started(id), 1);
    EXPECT_EQ(status(id), "running");
    EXPECT_TRUE(events_.named("job-error").empty());
    auto copies = db::copy_status(*state_->store, id, 0, 0);
    ASSERT_TRUE(copies);
    // What sets the two apart: a retry puts failed copies back to pending, a resume leaves them
    // failed.
    EXPECT_EQ(*copies, retry ? "pending" : "failed");
  }
}

TEST_F(JobsTest, QueuedJobResumedWhileItsCardIsBusyStaysQueuedOnce) {
  const std::string eos = card("EOS");
  const std::string a = add_job({.source = eos});
  start(a);
  const std::string b = add_job({.source = eos});
  ASSERT_TRUE(jobs::queue_job(*state_, events_, b));
  // The refused resume must leave the queue entry and the status alone. If it dropped b from the
  // queue, the end of a would no longer start b.
  auto resumed = jobs::resume_job(*state_, events_, b);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().text(), jobs::kSourceBusy);
  EXPECT_EQ(queue(), std::vector<std::string>{b});
  EXPECT_EQ(status(b), "queued");
}

// A start that found the card busy comes back to the queue after the run that held the card
// may already have ended and dispatched; it must not wait for a dispatch that never comes.
TEST_F(JobsTest, RequeuedJobIsDispatchedAgain) {
  const std::string id = add_job({.source = card("EOS")});
  sql("UPDATE jobs SET status = 'queued' WHERE id = '" + id + "'");
  // No run is active here, so no end will trigger a dispatch; the start has to come from
  // requeue_job itself.
  jobs::requeue_job(*state_, events_, id);
  ASSERT_TRUE(runner_.wait_started(id));
  EXPECT_TRUE(queue().empty());
}

TEST_F(JobsTest, QueuedStartThatFailsStopsTheJobAndSaysWhy) {
  const std::string eos = card("EOS");
  const std::string a = add_job({.source = eos});
  start(a);
  const std::string b = add_job({.source = eos, .gallery = true});
  ASSERT_TRUE(jobs::queue_job(*state_, events_, b));
  // Signed out after queueing, so that the queueing succeeds and the start from the dispatch is
  // what fails. No caller is waiting for that start, so the reason has to come out as an event.
  account_->signed_in = false;
  finish(a, "complete");
  auto error = events_.wait_for("job-error", [&](const Json& e) { return e["jobId"] == b; });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, Json::parse(R"({"jobId":")" + b + R"(","message":"Sign in to Plumeris first"})"));
  EXPECT_EQ(status(b), "stopped");
  EXPECT_TRUE(events_.wait_for("job-progress", [&](const Json& s) { return s["jobId"] == b && s["status"] == "stopped"; }));
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(runner_.started(b), 0);
}

TEST(PlanSwitches, FollowTheCapabilityAndThePlan) {
  using jobs::GalleryPlan;
  using V = db::VideoMode;
  struct Case {
    bool video_publish;
    std::optional<GalleryPlan> plan;
    bool raw;
    V video;
  };
  // The capability decides first: without it video is Off whatever the plan says. With it, the
  // plan picks Publish or PlanHeld, and having no plan counts as held. RAW follows the plan and
  // not the capability, so row one has RAW on with video off.
  const Case cases[] = {
      {false, GalleryPlan{true, true}, true, V::Off},
      {false, std::nullopt, false, V::Off},
      {true, GalleryPlan{true, true}, true, V::Publish},
      {true, GalleryPlan{false, false}, false, V::PlanHeld},
      {true, std::nullopt, false, V::PlanHeld},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jobs::plan_switches(c.video_publish, c.plan), (jobs::PlanSwitches{c.raw, c.video}))
        << c.video_publish << " " << c.plan.has_value();
  }
}

TEST_F(JobsTest, StartAppliesThePlanToTheVideosOfAGalleryJob) {
  struct Case {
    bool video_publish;
    std::optional<jobs::GalleryPlan> plan;
    std::string video_status;
  };
  const Case cases[] = {
      {false, jobs::GalleryPlan{true, true}, "off"},
      {true, jobs::GalleryPlan{true, true}, "pending"},
      {true, jobs::GalleryPlan{true, false}, "plan"},
      {true, std::nullopt, "plan"},
  };
  int n = 0;
  for (const auto& c : cases) {
    account_->video_publish = c.video_publish;
    const std::string id = add_job({.source = card("card" + std::to_string(++n)),
                                    .gallery = true,
                                    .files = {{"DCIM/MVI_1.MP4", std::nullopt, 5000, FileKind::Video, false, std::nullopt}}});
    // The status is read as soon as run_job returns, with no wait for the runner, so the plan must
    // be applied before the call comes back.
    ASSERT_TRUE(jobs::run_job(*state_, events_, id, c.plan));
    auto rows = state_->store->with_conn([&](db::Connection& conn) {
      return conn.scalar<std::string>("SELECT video_status FROM files WHERE job_id = ?1", id);
    });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, c.video_status) << n;
  }
}

class ProfileAnswerTest : public JobsTest {
 protected:
  gallery::Account saved_account() {
    gallery::Account account;
    account.server = "https://plumeris.example";
    account.workspace = {"w1", "Smith Studio"};
    gallery::Profile profile;
    profile.name = "Ann";
    profile.email = "ann@example.com";
    profile.avatar = "data:image/png;base64,AAAA";
    profile.capabilities = {"video_publish"};
    profile.plan = gallery::Plan{"pro", "Pro", true, true};
    account.profile = profile;
    account.plan = gallery::Plan{"pro", "Pro", true, true};
    return account;
  }
};

TEST_F(ProfileAnswerTest, OnlyADefiniteAnswerChangesTheSavedPlan) {
  using Kind = gallery::ProfileFetch::Kind;
  gallery::Me studio{{"Ann B", "ann@example.com", false}, std::nullopt, {"video_publish", "face_count"},
                     gallery::Plan{"studio", "Studio", true, false}};
  gallery::Me no_plan{{"Ann B", "ann@example.com", false}, std::nullopt, {}, std::nullopt};
  struct Case {
    const char* what;
    gallery::ProfileFetch answer;
    std::string server;
    std::optional<jobs::GalleryPlan> plan;
    std::optional<gallery::Plan> saved_plan;
    bool account_unchanged;
  };
  const std::optional<gallery::Plan> pro = gallery::Plan{"pro", "Pro", true, true};
  // Fetched and NotFound are definite: they replace the saved plan, with none if the answer has
  // none. Transient and Failed keep the saved plan and return its switches. In the last row the
  // answer comes from a server other than the saved account's, so its plan, {true, false}, is
  // returned for use but nothing is saved.
  const Case cases[] = {
      {"fetched with a plan", {Kind::Fetched, studio, ""}, "https://plumeris.example", jobs::GalleryPlan{true, false},
       gallery::Plan{"studio", "Studio", true, false}, false},
      {"fetched without a plan", {Kind::Fetched, no_plan, ""}, "https://plumeris.example", std::nullopt, std::nullopt,
       false},
      {"service without the call", {Kind::NotFound, std::nullopt, ""}, "https://plumeris.example", std::nullopt,
       std::nullopt, false},
      {"no answer", {Kind::Transient, std::nullopt, ""}, "https://plumeris.example", jobs::GalleryPlan{true, true}, pro,
       true},
      {"refused (401)", {Kind::Failed, std::nullopt, "Invalid token"}, "https://plumeris.example",
       jobs::GalleryPlan{true, true}, pro, true},
      {"unreadable answer", {Kind::Failed, std::nullopt, "Unexpected Plumeris response: missing field `user`"},
       "https://plumeris.example", jobs::GalleryPlan{true, true}, pro, true},
      {"another service's account", {Kind::Fetched, studio, ""}, "https://other.example",
       jobs::GalleryPlan{true, false}, pro, true},
  };
  for (const auto& c : cases) {
    // Saved afresh for each row, or the changes of one would leak into the next.
    ASSERT_TRUE(gallery::save_account(*state_->store, saved_account()));
    EXPECT_EQ(jobs::apply_profile_answer(*state_->store, c.server, c.answer), c.plan) << c.what;
    auto after = gallery::load_account(*state_->store);
    ASSERT_TRUE(after) << c.what;
    EXPECT_EQ(after->plan, c.saved_plan) << c.what;
    if (c.account_unchanged) {
      EXPECT_EQ(*after, saved_account()) << c.what;
    } else if (c.answer.kind == Kind::Fetched) {
      EXPECT_EQ(after->profile->name, "Ann B") << c.what;
      EXPECT_EQ(after->profile->capabilities, c.answer.me->capabilities) << c.what;
      // The avatar survives a fetched answer, while name and capabilities are overwritten.
      EXPECT_EQ(after->profile->avatar, saved_account().profile->avatar) << c.what;
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
