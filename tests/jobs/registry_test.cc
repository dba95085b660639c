/*
 * Checks the rule that a card is read by one job at a time, and the registry of runs that enforces
 * it. Registration in run_job refuses a job whose source overlaps that of a live run, and the
 * control kept for a run carries the running and paused flags. Ending a run clears running but
 * leaves the control in place until another job registers. The last tests cover the stored status
 * at the start and end of a run, and starts that are refused for other reasons.
 */
#include "jobs/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_state.h"
#include "jobs_fixture.h"

namespace tarnwick::testing {
namespace {

TEST(SourcePathsOverlap, ComparesComponentByComponentBothWays) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  // Whole components are compared, so DCIM2 is not inside DCIM. Either slash works on drive paths,
  // and empty or "." components drop out. The drive letter ignores case but folder names don't: E:
  // matches e:, DCIM does not match dcim. In the last row EOS meets CARD at the third component,
  // so the paths differ, though a file system could lead both to one folder.
  const Case cases[] = {
      {"E:\\", "E:\\DCIM\\100CANON", true},
      {"E:\\", "e:\\", true},
      {"E:\\", "E:", true},
      {"E:\\DCIM", "E:\\", true},
      {"E:\\DCIM", "E:/DCIM/", true},
      {"E:\\DCIM", "E:\\DCIM2", false},
      {"E:\\DCIM", "E:\\dcim", false},
      {"E:\\DCIM", "F:\\DCIM", false},
      {"/media/p/EOS", "/media/p/EOS/DCIM/100CANON", true},
      {"/media/p/EOS/DCIM", "/media/p/EOS", true},
      {"/media/p/./EOS//DCIM/", "/media/p/EOS/DCIM", true},
      {"/media/p/EOS", "/media/p/EOS", true},
      {"/media/p/EOS", "/media/p/EOS_2", false},
      {"/media/p/EOS", "/media/p/eos", false},
      {"/media/p/EOS/../CARD", "/media/p/CARD", false},  // the text alone resolves nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jobs::source_paths_overlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
    EXPECT_EQ(jobs::source_paths_overlap(c.b, c.a), c.overlap) << c.b << " | " << c.a;
  }
}

TEST_F(JobsTest, EmptyRegistryHasNothingRunningAndEveryCardFree) {
  EXPECT_FALSE(jobs::any_job_active(*state_));
  EXPECT_TRUE(jobs::active_job_ids(*state_).empty());
  EXPECT_TRUE(jobs::check_source_free(*state_, card("EOS")));
  auto busy = jobs::busy_source(*state_, card("EOS"));
  // No holder is a successful answer that contains JSON null, not an error, so the result is
  // tested before its content.
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->is_null());
}

// The same card named through a link or through "..", and folders inside and around it, are
// all refused while a job reads it; a sibling card is not.
TEST_F(JobsTest, SecondJobOnTheSameCardIsRefusedHoweverTheCardIsNamed) {
  const std::string eos = card("EOS");
  card("EOS/DCIM");
  const std::string other = card("OTHER");
  std::filesystem::create_directory_symlink(dir_ / "EOS", dir_ / "eos-link");
  const std::string first = add_job({.source = eos + "/DCIM"});
  start(first);

  struct Case {
    std::string source;
    bool busy;
  };
  // The link and ".." rows need the file system: as text, OTHER/../EOS would not match EOS, so the
  // source has to be resolved before the overlap test. DCIM2 is free because the first job reads
  // DCIM and not the whole card.
  const Case cases[] = {
      {eos + "/DCIM", true},
      {eos, true},
      {eos + "/DCIM/100CANON", true},
      {(dir_ / "eos-link").string(), true},
      {(dir_ / "eos-link/DCIM").string(), true},
      {other + "/../EOS", true},
      {other + "/../EOS/DCIM/./", true},
      {other, false},
      {eos + "/DCIM2", false},
  };
  for (const auto& c : cases) {
    auto free = jobs::check_source_free(*state_, c.source);
    EXPECT_EQ(!free, c.busy) << c.source;
    if (!free) {
      EXPECT_EQ(free.error().text(), jobs::kSourceBusy) << c.source;
    }
    auto busy = jobs::busy_source(*state_, c.source);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->is_null(), !c.busy) << c.source;

    // Registration applies the same test, and the refused job leaves no trace.
    const std::string second = add_job({.source = c.source});
    auto started = jobs::run_job(*state_, events_, second, std::nullopt);
    EXPECT_EQ(!started, c.busy) << c.source;
    if (c.busy) {
      EXPECT_EQ(started.error().text(), jobs::kSourceBusy);
      EXPECT_EQ(jobs::job_control(*state_, second), nullptr);
    } else {
      ASSERT_TRUE(runner_.wait_started(second));
      // A job that did start is ended and awaited, so that the next row again has just the first
      // job to clash with.
      runner_.finish(second, "complete");
      ASSERT_TRUE(runner_.wait_ended(second));
    }
  }
}

TEST_F(JobsTest, BusySourceNamesTheJobByNameThenGalleryThenLabel) {
  struct Case {
    std::optional<std::string> name;
    bool gallery;
    std::string expected;
  };
  // An empty name counts as no name: row two falls through to the gallery title, rows three and
  // four, with no gallery, to the source label.
  const Case cases[] = {
      {"Smith & Jones", true, "Smith & Jones"},
      {"", true, "Smith Wedding"},
      {std::nullopt, false, "EOS_DIGITAL"},
      {"", false, "EOS_DIGITAL"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string source = card("card" + std::to_string(++n));
    const std::string id = add_job({.source = source, .name = c.name, .gallery = c.gallery});
    start(id);
    // Asked with a folder inside the card, so the lookup must go by overlap and not by equal
    // paths.
    auto busy = jobs::busy_source(*state_, source + "/DCIM");
    ASSERT_TRUE(busy);
    ASSERT_FALSE(busy->is_null());
    EXPECT_EQ((*busy)["id"], id);
    EXPECT_EQ((*busy)["name"], c.expected);
  }
}

TEST_F(JobsTest, PausedRunStillHoldsItsCardAndEndedRunLingersUntilTheNextRegistration) {
  const std::string eos = card("EOS");
  const std::string a = add_job({.source = eos});
  start(a);
  jobs::job_control(*state_, a)->paused.store(true);
  EXPECT_TRUE(jobs::any_job_active(*state_));
  EXPECT_EQ(jobs::active_job_ids(*state_), std::vector<std::string>{a});
  EXPECT_FALSE(jobs::check_source_free(*state_, eos));

  // The job's own run also holds the card, yet the answer is kAlreadyRunning and not kSourceBusy,
  // so the check for the same job has to win.
  auto again = jobs::run_job(*state_, events_, a, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), jobs::kAlreadyRunning);

  runner_.finish(a, "complete");
  ASSERT_TRUE(runner_.wait_ended(a));
  EXPECT_FALSE(jobs::any_job_active(*state_));
  EXPECT_TRUE(jobs::active_job_ids(*state_).empty());
  auto ended = jobs::job_control(*state_, a);
  ASSERT_NE(ended, nullptr);
  EXPECT_FALSE(ended->running.load());

  // The next registration of any job removes the ended run; a new run of the same job gets a
  // fresh control.
  const std::string b = add_job({.source = card("OTHER")});
  start(b);
  EXPECT_EQ(jobs::job_control(*state_, a), nullptr);
  start(a);
  auto fresh = jobs::job_control(*state_, a);
  ASSERT_NE(fresh, nullptr);
  // Reusing the old control would carry over its paused flag, set above, into the new run.
  EXPECT_NE(fresh, ended);
  EXPECT_TRUE(fresh->running.load());
  EXPECT_FALSE(fresh->paused.load());
}

// A discard that lands between a run's registration and its first step: the run does not start
// and its end leaves the status as the user set it.
TEST_F(JobsTest, RunOfADiscardedJobDoesNotStartAndItsEndKeepsTheStatus) {
  const std::string discarded = add_job({.source = card("D")});
  const std::string stopped = add_job({.source = card("S")});
  sql("UPDATE jobs SET status = 'discarded' WHERE id = '" + discarded + "'");
  sql("UPDATE jobs SET status = 'stopped' WHERE id = '" + stopped + "'");
  EXPECT_EQ(jobs::begin_run(*state_->store, discarded), false);
  EXPECT_EQ(status(discarded), "discarded");
  EXPECT_EQ(jobs::begin_run(*state_->store, stopped), true);
  EXPECT_EQ(status(stopped), "running");

  for (const std::string& id : {discarded, stopped}) {
    jobs::JobControl control(1, "", std::nullopt);
    // For the discarded job the end must not write complete over the user's choice, but the
    // control has to be marked ended all the same, or it would go on counting as running.
    ASSERT_TRUE(jobs::end_run(*state_->store, id, control, "complete", 2500));
    EXPECT_FALSE(control.running.load());
    EXPECT_TRUE(control.finishing);
  }
  EXPECT_EQ(status(discarded), "discarded");
  EXPECT_EQ(status(stopped), "complete");
}

TEST_F(JobsTest, WithoutACopyEngineNoJobStarts) {
  state_->pipeline.run = nullptr;
  const std::string id = add_job({.source = card("EOS")});
  auto started = jobs::run_job(*state_, events_, id, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), jobs::kCopyingUnavailable);
  // The refusal leaves no control behind, so the job does not hold its card.
  EXPECT_EQ(jobs::job_control(*state_, id), nullptr);
}

TEST_F(JobsTest, GalleryJobNeedsASignIn) {
  account_->signed_in = false;
  const std::string id = add_job({.source = card("EOS"), .gallery = true});
  auto started = jobs::run_job(*state_, events_, id, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "Sign in to Plumeris first");
  EXPECT_EQ(jobs::job_control(*state_, id), nullptr);
}

}  // namespace
}  // namespace tarnwick::testing
