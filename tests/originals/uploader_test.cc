/*
 * Runs the originals uploader against a scripted HTTP service, a test store and real files on
 * disk, and checks the archive paths it chooses. The fixture stores one job, adds file rows and
 * working copies, and hands out inputs built from the job as it stands at that moment. Some tests
 * call originals_pass for a single pass; others first claim the job in the shared registry and
 * then run originals_uploader_loop, which gives the claim back when it ends. Results are read from
 * the requests received and from the stored rows.
 */
#include "originals/uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "db/destination_paths.h"
#include "db/jobs.h"
#include "db/progress.h"
#include "gallery/scripted_service.h"
#include "originals/addresses.h"
#include "testing/store_fixture.h"

namespace tarnwick::originals {
namespace {

using gallery::testing::Answer;
using gallery::testing::ScriptedService;

const std::string kMe = "/api/publish/me";
using tarnwick::testing::kStart;

std::string me(const std::string& capabilities, const std::string& plan) {
  return R"({"user": {"name": "A", "email": "a@b.c", "hasAvatar": false}, "capabilities": )" + capabilities +
         R"(, "plan": )" + plan + "}";
}
const std::string kRawPlan = R"({"id": "p", "name": "Pro", "raw": true, "video": true})";

TEST(OriginalArchivePath, FilesByLayoutAndPlace) {
  using Mode = db::OriginalsMode;
  struct Case {
    Mode layout;
    std::optional<std::string_view> place;
    std::string path;
  };
  // The place is compared exactly: "Selects" with a capital falls to Others in the split layout,
  // as a missing place does. Full and Off leave the path alone, and the Selects layout names its
  // second folder Unselected instead of Others.
  const Case cases[] = {
      {Mode::Full, "selects", "Card 1/a.NEF"},       {Mode::Off, std::nullopt, "Card 1/a.NEF"},
      {Mode::Split, "selects", "Selects/Card 1/a.NEF"}, {Mode::Split, "others", "Others/Card 1/a.NEF"},
      {Mode::Split, std::nullopt, "Others/Card 1/a.NEF"}, {Mode::Split, "Selects", "Others/Card 1/a.NEF"},
      {Mode::Selects, "selects", "Selects/Card 1/a.NEF"}, {Mode::Selects, "others", "Unselected/Card 1/a.NEF"},
  };
  for (const auto& c : cases) EXPECT_EQ(original_archive_path(c.layout, "Card 1/a.NEF", c.place), c.path);
  // Backslashes become slashes and the last extension alone is replaced. A dot in a folder name or
  // at the start of the file name begins no extension, so .xmp is appended in the next two cases.
  EXPECT_EQ(sidecar_text("DCIM\\100/a.b.NEF"), "DCIM/100/a.b.xmp");
  EXPECT_EQ(sidecar_text("DCIM.1/RAW"), "DCIM.1/RAW.xmp");
  EXPECT_EQ(sidecar_text(".hidden"), ".hidden.xmp");
}

class OriginalsUploader : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_job("j", ", originals", ", 'full'");
    sql("UPDATE jobs SET gallery_id = 'g 1'");
    drive_ = dir_.path() / "drive";
    // The cloud destination takes index 0 and the drive index 1, so the working copy has to be
    // found at the first local destination rather than at the first row.
    sql("INSERT INTO destinations (job_id, idx, path) VALUES ('j', 0, 'cloud:Dropbox/x'), ('j', 1, '" +
        drive_.string() + "')");
    service_.on("GET", kMe, {200, me(R"(["originals_archive"])", kRawPlan)});
    service_.on("POST", kStart, {200, R"({"original": {"id": "o1", "status": "complete"}})"});
    registry_ = std::make_unique<OriginalsUploaders>();
  }

  // A file of the job with its copy on the drive; a verified copy is written where the
  // uploader looks for it.
  void add_file(int id, const std::string& rel, const std::string& kind, const std::string& copy,
                const std::string& place = "") {
    // The values go into the statement unescaped, so they must hold no quote; an empty place is
    // stored as NULL.
    sql("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, cull_place) VALUES "
        "('j', " + std::to_string(id) + ", '" + rel + "', 3, '" + kind + "', 'pending', 'pending', " +
        (place.empty() ? "NULL" : "'" + place + "'") + ")");
    sql("INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES ('j', " + std::to_string(id) + ", 1, '" + copy +
        "')");
  }
  std::filesystem::path working_copy(const std::string& rel, FileKind kind, std::optional<std::string_view> place = {}) {
    return destination_file_path(drive_, job(), rel, kind, place).value();
  }
  void write(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "raw";
  }

  db::JobRecord job() { return db::load_job(*store_, "j").value(); }

  // Takes a snapshot of the job, so tests change the job's row first and call this afterwards. The
  // hooks stay unset, and the clock and registry are borrowed pointers that must outlive a loop
  // using them.
  UploaderInputs inputs() {
    UploaderInputs in;
    in.job = job();
    in.destinations = {"cloud:Dropbox/x", drive_.string()};
    in.store = store_;
    in.link = {{service_.address(), "tok", http::Client::build({}).value()}, http::Client::build({}).value(), &clock_};
    in.registry = registry_.get();
    return in;
  }

  // Lists start requests in arrival order over the whole test: nothing is cleared between passes,
  // so a second pass adds its paths after those of the first.
  std::vector<std::string> started_paths() {
    std::vector<std::string> out;
    for (const auto& r : service_.received()) {
      if (r.path == kStart) out.push_back(parse_json_strict(r.body).value()["path"].get<std::string>());
    }
    return out;
  }

  ScriptedService service_;
  FakeClock clock_;
  std::filesystem::path drive_;
  std::unique_ptr<OriginalsUploaders> registry_;
};

TEST_F(OriginalsUploader, APassArchivesVerifiedRawsAndTheSidecarsBesideThem) {
  add_file(1, "DCIM/a.NEF", "raw", "verified");
  add_file(2, "DCIM/b.NEF", "raw", "pending");  // its copy is not verified yet
  add_file(3, "DCIM/c.JPG", "jpeg", "verified");
  add_file(4, "DCIM/d.NEF", "raw", "verified");
  add_file(5, "DCIM/a.NEF", "raw", "verified");  // the same relative path again
  write(working_copy("DCIM/a.NEF", FileKind::Raw));
  // No files row exists for the sidecar: the pass finds it on disk beside the raw, which is why
  // its originals row has no file_id.
  write(working_copy("DCIM/a.xmp", FileKind::Raw));
  write(working_copy("DCIM/b.NEF", FileKind::Raw));
  write(working_copy("DCIM/c.JPG", FileKind::Jpeg));
  write(working_copy("DCIM/d.NEF", FileKind::Raw));
  std::filesystem::create_directories(working_copy("DCIM/d.xmp", FileKind::Raw));  // a folder, not a sidecar

  auto ended = originals_pass(inputs(), {});
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(*ended, PassEnd::Done);
  // b.NEF is left out although it exists on disk, since its copy is still pending; c.JPG is not a
  // raw; and the second a.NEF row adds nothing, so file 1 keeps the key.
  EXPECT_EQ(started_paths(), (std::vector<std::string>{"DCIM/a.NEF", "DCIM/a.xmp", "DCIM/d.NEF"}));
  EXPECT_EQ(rows("SELECT key, file_id, status FROM originals ORDER BY key"),
            (std::vector<std::string>{"DCIM/a.NEF|1|complete", "DCIM/a.xmp|-|complete", "DCIM/d.NEF|4|complete"}));
}

// Originals go up after the run too, when no ticker tells the job's screen: the uploader says
// when each one has gone, with the count already stored.
TEST_F(OriginalsUploader, EachArchivedRawTellsTheJobsScreen) {
  add_file(1, "DCIM/a.NEF", "raw", "verified");
  add_file(2, "DCIM/b.NEF", "raw", "verified");
  write(working_copy("DCIM/a.NEF", FileKind::Raw));
  write(working_copy("DCIM/a.xmp", FileKind::Raw));
  write(working_copy("DCIM/b.NEF", FileKind::Raw));
  UploaderInputs in = inputs();
  std::vector<std::int64_t> told;  // the uploaded count each time the screen was told
  // Reads the stored count inside the callback: a call made before the row was saved would give 0
  // and 1. Three files go up but two calls are expected, because the sidecar neither tells the
  // screen nor counts; counting it would make the last value 3.
  in.progressed = [&] { told.push_back(db::originals_summary(*store_, "j", db::OriginalsMode::Full).value().uploaded); };
  auto ended = originals_pass(in, {});
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(told, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(OriginalsUploader, APlanThatDoesNotArchiveRawHoldsTheJobWithItsText) {
  const std::string plan_page = service_.address() + "/studio/settings/plan";
  struct Case {
    Answer profile;
    std::string hold;  // job hold text|upgrade address; empty: nothing written
  };
  // A definite answer holds the job, and so do the 404 and the 400, whose message is appended to
  // the fixed text. The 503 may pass, so it writes nothing and asks for a later retry. An upgrade
  // address is stored where the plan lacks raw, a null plan included.
  const Case cases[] = {
      {{200, me(R"(["video_publish"])", kRawPlan)}, std::string(kNoArchiveCapability) + "|-"},
      {{200, me(R"(["originals_archive"])", R"({"id": "p", "name": "Free", "raw": false})")},
       std::string(kPlanWithoutRaw) + "|" + plan_page},
      {{200, me(R"(["originals_archive"])", "null")}, std::string(kPlanWithoutRaw) + "|" + plan_page},
      {{404, ""}, std::string(kPlanNotConfirmed) + "|-"},
      {{400, R"({"message": "Token revoked"})"}, std::string(kPlanCheckFailed) + "Token revoked|-"},
      {{503, ""}, ""},
  };
  for (const auto& c : cases) {
    // A hold left by the previous case would stop this one from asking the service, so it is
    // cleared first.
    sql("UPDATE jobs SET originals_hold_error = NULL, originals_hold_upgrade_url = NULL");
    sql("DELETE FROM originals");
    sql("INSERT INTO originals (job_id, key, rel_path, status) VALUES ('j', 'a', 'a', 'uploading'), "
        "('j', 'b', 'b', 'complete')");
    service_.on("GET", kMe, c.profile);
    auto ended = originals_pass(inputs(), {});
    ASSERT_TRUE(ended) << c.profile.status;
    EXPECT_EQ(*ended, c.hold.empty() ? PassEnd::RetryLater : PassEnd::Done) << c.profile.status;
    if (c.hold.empty()) {
      EXPECT_EQ(one("SELECT originals_hold_error, originals.status FROM jobs, originals WHERE key = 'a'"), "-|uploading");
      continue;
    }
    EXPECT_EQ(one("SELECT originals_hold_error || '|' || COALESCE(originals_hold_upgrade_url, '-') FROM jobs"), c.hold)
        << c.profile.body;
    EXPECT_EQ(rows("SELECT status, error FROM originals ORDER BY key"),
              (std::vector<std::string>{"held|" + c.hold.substr(0, c.hold.find('|')), "complete|-"}));
  }
  // A held job is not asked about again.
  service_.on("GET", kMe, cases[0].profile);
  // The last case left no hold, so this pass asks the service and stores one; the request count is
  // taken after it, and the next pass must not raise it.
  ASSERT_TRUE(originals_pass(inputs(), {}));
  const auto asked = service_.received().size();
  ASSERT_TRUE(originals_pass(inputs(), {}));
  EXPECT_EQ(service_.received().size(), asked);
}

TEST_F(OriginalsUploader, SplitAndSelectsWaitForTheSortWhileFullGoesAhead) {
  add_file(1, "DCIM/a.NEF", "raw", "verified", "selects");
  write(working_copy("DCIM/a.NEF", FileKind::Raw, "selects"));
  sql("UPDATE jobs SET originals = 'split', cull = 1");
  EXPECT_EQ(handoff_state_before_sorting(job()), HandoffState::Waiting);
  ASSERT_EQ(originals_pass(inputs(), {}).value(), PassEnd::Done);
  // Not even the plan is asked for: the hand-off is looked at before the first request.
  EXPECT_TRUE(service_.received().empty());

  UploaderInputs sorted = inputs();
  sorted.handoff = [](const db::JobRecord&) -> Result<HandoffState> { return HandoffState::Sorted; };
  ASSERT_EQ(originals_pass(sorted, {}).value(), PassEnd::Done);
  EXPECT_EQ(started_paths(), (std::vector<std::string>{"Selects/DCIM/a.NEF"}));

  sql("DELETE FROM originals");
  sql("UPDATE jobs SET originals = 'full', cull = 0");
  EXPECT_EQ(handoff_state_before_sorting(job()), HandoffState::Off);
  ASSERT_EQ(originals_pass(inputs(), {}).value(), PassEnd::Done);
  EXPECT_EQ(started_paths().back(), "DCIM/a.NEF");
}

TEST_F(OriginalsUploader, SignOutOrADiscardedJobEndsTheTaskWithoutTouchingTheRows) {
  add_file(1, "DCIM/a.NEF", "raw", "verified");
  write(working_copy("DCIM/a.NEF", FileKind::Raw));
  sql("INSERT INTO originals (job_id, key, rel_path, status) VALUES ('j', 'DCIM/a.NEF', 'DCIM/a.NEF', 'pending')");
  UploaderInputs signed_out = inputs();
  signed_out.still_signed_in = [] { return false; };
  // The loop is run on a job already claimed. The second claim further down succeeds because the
  // first loop released the job.
  ASSERT_TRUE(claim_originals_uploader(*registry_, "j"));
  originals_uploader_loop(signed_out, {});
  EXPECT_TRUE(service_.received().empty());
  EXPECT_TRUE(registry_->rerun.empty());

  sql("UPDATE jobs SET status = 'discarded'");
  ASSERT_TRUE(claim_originals_uploader(*registry_, "j"));
  originals_uploader_loop(inputs(), {});
  EXPECT_TRUE(service_.received().empty());
  EXPECT_TRUE(registry_->rerun.empty());
  EXPECT_EQ(one("SELECT status FROM originals"), "pending");
}

TEST_F(OriginalsUploader, StartRequestsDuringAPassGiveExactlyOneMorePass) {
  sql("UPDATE jobs SET originals = 'split'");
  UploaderInputs in = inputs();
  std::atomic<int> passes = 0;
  in.handoff = [&](const db::JobRecord&) -> Result<HandoffState> {
    if (++passes == 1) {
      // Claims made while the job is held return false but leave a note for the running loop.
      // Three of them fold into a single extra pass, so the count ends at 2, not 4.
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(claim_originals_uploader(*registry_, "j"));
    }
    return HandoffState::Waiting;
  };
  ASSERT_TRUE(claim_originals_uploader(*registry_, "j"));
  originals_uploader_loop(in, {});
  EXPECT_EQ(passes, 2);
  EXPECT_TRUE(registry_->rerun.empty());
  // Ended: the next start claims the job afresh.
  EXPECT_TRUE(claim_originals_uploader(*registry_, "j"));
}

TEST_F(OriginalsUploader, AnErrorThatEndsAPassIsReportedAndThePassesBackOff) {
  sql("UPDATE jobs SET originals = 'split'");
  sql("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, cull_place) "
      "VALUES ('j', 1, 'a.NEF', 3, 'raw', 'pending', 'pending', 'selects')");
  sql("INSERT INTO originals (job_id, key, file_id, rel_path, status) VALUES ('j', 'a.NEF', 1, 'a.NEF', 'pending')");
  UploaderInputs in = inputs();
  // The hook runs on the task's thread, so the counter is atomic and the reported messages sit
  // behind a mutex.
  std::atomic<int> passes = 0;
  in.handoff = [&](const db::JobRecord&) -> Result<HandoffState> {
    ++passes;
    return fail(AppError::msg("The hand-off could not be read"));
  };
  std::mutex mutex;
  std::vector<std::string> reported;
  in.report_error = [&](const std::string& message) {
    std::lock_guard lock(mutex);
    reported.push_back(message);
  };
  ASSERT_TRUE(claim_originals_uploader(*registry_, "j"));
  // Declared after everything the loop uses: if an assertion leaves the test early, the jthread
  // asks for a stop and joins before those objects are destroyed.
  std::jthread task([&](std::stop_token stop) { originals_uploader_loop(in, stop); });

  // Each sleep is measured in steps of 10 s on the fake clock: the task sleeps, is released by
  // exactly the step that reaches its delay, and runs its next pass.
  std::vector<int> sleeps;
  for (int sleep = 0; sleep < 6; ++sleep) {
    // The task must be asleep before the clock is stepped; otherwise the inner loop could see no
    // waiter and record a sleep of 0.
    ASSERT_TRUE(clock_.wait_for_waiters(1, std::chrono::seconds(10)));
    int waited = 0;
    while (clock_.waiters() == 1 && waited < 1000) {
      clock_.advance(std::chrono::seconds(10));
      waited += 10;
    }
    sleeps.push_back(waited);
  }
  // The delay doubles from 30 s to 240 s; the next doubling, 480 s, is cut to 300 s and stays
  // there.
  EXPECT_EQ(sleeps, (std::vector<int>{30, 60, 120, 240, 300, 300}));
  // Six sleeps have ended, so the seventh pass has run once the task sleeps again. The stop must
  // then cut that sleep short, since nothing advances the clock any more.
  ASSERT_TRUE(clock_.wait_for_waiters(1, std::chrono::seconds(10)));
  task.request_stop();
  task.join();
  EXPECT_EQ(passes, 7);
  std::lock_guard lock(mutex);
  EXPECT_EQ(reported, std::vector<std::string>(7, "The hand-off could not be read"));
  EXPECT_TRUE(registry_->rerun.empty());
}

}  // namespace
}  // namespace tarnwick::originals
