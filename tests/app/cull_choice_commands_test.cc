/*
 * Runs the commands that change a photo's cull state or rotation, and the one that makes a large
 * preview, and checks what is stored, what is answered and what follows. The fixture puts
 * recorders in place of the hand-off's functions and the originals uploader, and they note their
 * calls in one Asked. A change is answered first and followed up on the drive afterwards, so tests
 * wait with followed() before they judge what was sorted or mirrored. Stored values are read
 * straight from the files table, past the commands.
 */
#include "app/cull_choice_commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <stdexcept>

#include "cull/picks.h"
#include "db/cull.h"
#include "db/destination_paths.h"
#include "db/jobs.h"
#include "handoff/handoff.h"
#include "handoff/in_step.h"
#include "media/image_fixtures.h"
#include "testing/app_fixture.h"
#include "testing/files.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// What the commands asked of the hand-off and of the originals uploader.
struct Asked {
  // Held by each recorder while it adds to a list, since follow-up work may call them from other
  // threads.
  std::mutex mu;
  std::vector<std::string> statuses;
  std::vector<std::string> sorts;
  std::vector<std::string> mirrors;
  std::vector<std::string> originals;
};

class CullChoiceTest : public tarnwick::testing::AppFixture {
 protected:
  // The base set-up comes first because it creates the state whose uploader is replaced here.
  // Tests that don't call use_handoff run with the hand-off functions the base left.
  void SetUp() override {
    AppFixture::SetUp();
    add_job("j", true);
    state_->pipeline.start_originals = [this](platform::AppHandle&, const db::JobRecord& job) {
      std::lock_guard lock(asked_.mu);
      asked_.originals.push_back(job.id);
    };
  }

  // Gives the job two JPEG photos, which the tests address by the file ids 0 and 1. With `cull`
  // false the rows are the same but the job has no cull.
  void add_job(const std::string& id, bool cull) {
    db::NewJob job;
    job.id = id;
    job.source = (dir_ / "card").string();
    job.source_label = "EOS R5";
    job.folder_name = "Smith Wedding";
    job.cull = cull;
    job.destinations = {(dir_ / "work").string()};
    ASSERT_TRUE(db::insert_job(*state_->store, job,
                               {{"IMG_0001.JPG", std::nullopt, 10, FileKind::Jpeg},
                                {"IMG_0002.JPG", std::nullopt, 10, FileKind::Jpeg}}));
  }

  // A hand-off whose status is `state`; its sorts (of the whole job, or of the changed photos
  // alone) fail with `sort_error` when one is given, and a sort of changed photos throws it
  // instead when `sort_throws`.
  void use_handoff(std::string state, bool mirror_pending = false, std::string sort_error = {},
                   bool sort_throws = false) {
    // The recorders take the settings by copy, since they are called long after use_handoff has
    // returned.
    state_->handoff.status = [this, state](const handoff::HandoffJob& job) -> Result<handoff::HandoffStatus> {
      std::lock_guard lock(asked_.mu);
      asked_.statuses.push_back(job.job.id);
      return handoff::HandoffStatus{.state = state};
    };
    state_->handoff.sort = [this, mirror_pending, sort_error](const handoff::HandoffJob& job)
        -> Result<handoff::HandoffStatus> {
      std::lock_guard lock(asked_.mu);
      // A sort of the whole job is noted by the job's id alone, while sort_changed adds the file
      // ids, as in "j 1". The text in the list therefore tells which of the two ran.
      asked_.sorts.push_back(job.job.id);
      if (!sort_error.empty()) return fail(AppError::msg(sort_error));
      return handoff::HandoffStatus{.state = "sorted", .mirror_pending = mirror_pending};
    };
    state_->handoff.sort_changed = [this, state, mirror_pending, sort_error, sort_throws](
                                       const handoff::HandoffJob& job, const cull::CullView&,
                                       const std::vector<std::int64_t>& files) -> Result<handoff::ChangedSort> {
      std::lock_guard lock(asked_.mu);
      std::string call = job.job.id;
      for (const std::int64_t id : files) call += " " + std::to_string(id);
      // Noted before the failure is raised, so an attempt that throws or fails still counts.
      asked_.sorts.push_back(call);
      if (sort_throws) throw std::runtime_error(sort_error);
      if (!sort_error.empty()) return fail(AppError::msg(sort_error));
      // Only a sorted or sent job has files in place to move, so mirror work is passed on for
      // these two states alone. A "waiting" job set up with mirror_pending true still reports
      // none.
      const bool moves = state == "sorted" || state == "sent";
      return handoff::ChangedSort{.state = state, .problems = {}, .mirror_pending = moves && mirror_pending};
    };
    state_->handoff.start_mirror = [this](std::shared_ptr<db::Store>, std::vector<std::string>, db::JobRecord job,
                                          std::shared_ptr<cull::CullState>, fs::path) {
      std::lock_guard lock(asked_.mu);
      asked_.mirrors.push_back(job.id);
    };
  }

  // What a change left to follow it on the drive has been done (or has failed).
  static void followed(const std::string& job = "j") { handoff::wait_until_in_step(job); }

  // Reads one column of one photo as text. A null value and a missing row both give "-", so that
  // result alone doesn't prove the row exists. The column name is joined into the SQL because a
  // name can't be bound as a parameter; the callers pass fixed names.
  std::string column(const std::string& name, int file = 0, const std::string& job = "j") {
    std::string out = "-";
    auto r = state_->store->with_conn([&](db::Connection& c) {
      return c.each_row("SELECT " + name + " FROM files WHERE job_id = ?1 AND id = ?2",
                        [&](const db::Statement& row) -> Result<void> {
                          if (!row.is_null(0)) {
                            // Tried as an integer first and as text otherwise, so the same helper
                            // reads rotate as "3" and cull_override as "reject".
                            auto n = row.get<std::int64_t>(0);
                            out = n ? std::to_string(*n) : *row.get<std::string>(0);
                          }
                          return {};
                        },
                        job, file);
    });
    EXPECT_TRUE(r);
    return out;
  }

  Asked asked_;
};

// Goes through setting, replacing and clearing, where null and a missing `state` both clear. The
// second photo is the one changed, and the first must stay untouched.
TEST_F(CullChoiceTest, AnOverrideIsStoredAndClearedAndTheViewAnswers) {
  auto r = call("set_cull_state", R"({"jobId":"j","fileId":1,"state":"reject"})");
  ASSERT_TRUE(r.answer) << r.answer.error();
  EXPECT_TRUE(r.value()["counts"].is_object()) << to_json_text(*r.answer);
  EXPECT_EQ(column("cull_override", 1), "reject");
  EXPECT_EQ(column("cull_override", 0), "-");

  ASSERT_TRUE(call("set_cull_state", R"({"jobId":"j","fileId":1,"state":"keeper"})").answer);
  EXPECT_EQ(column("cull_override", 1), "keeper") << "the last override wins";
  ASSERT_TRUE(call("set_cull_state", R"({"jobId":"j","fileId":1,"state":null})").answer);
  EXPECT_EQ(column("cull_override", 1), "-");
  // Set again, so that the clearing by an absent state has something to clear.
  ASSERT_TRUE(call("set_cull_state", R"({"jobId":"j","fileId":1,"state":"look"})").answer);
  ASSERT_TRUE(call("set_cull_state", R"({"jobId":"j","fileId":1})").answer);
  EXPECT_EQ(column("cull_override", 1), "-") << "an absent state clears too";
}

// Covers a wrong capital, an unknown word, a number for a word, a fractional file id, a number for
// the job id and a missing file id.
TEST_F(CullChoiceTest, WordsOutsideTheFourAndArgumentsOfTheWrongTypeAreRefused) {
  // Stored beforehand so that the column shows whether a refused call wrote or cleared anything:
  // it must still read "look" at the end.
  ASSERT_TRUE(call("set_cull_state", R"({"jobId":"j","fileId":0,"state":"look"})").answer);
  for (const std::string payload :
       {R"({"jobId":"j","fileId":0,"state":"Keeper"})", R"({"jobId":"j","fileId":0,"state":"maybe"})",
        R"({"jobId":"j","fileId":0,"state":3})", R"({"jobId":"j","fileId":0.5,"state":"reject"})",
        R"({"jobId":7,"fileId":0,"state":"reject"})", R"({"jobId":"j","state":"reject"})"}) {
    auto r = call("set_cull_state", payload);
    ASSERT_FALSE(r.answer) << payload;
    EXPECT_TRUE(r.answer.error().starts_with("invalid args")) << r.answer.error();
  }
  auto r = call("set_cull_state", R"({"jobId":"j","fileId":0,"state":"Keeper"})");
  EXPECT_NE(r.answer.error().find("`keeper`, `look`, `similar`, `reject`"), std::string::npos) << r.answer.error();
  EXPECT_EQ(column("cull_override", 0), "look") << "a refused call stores nothing";
  followed();
  // The one start belongs to the accepted call at the top; the seven refused calls add none.
  EXPECT_EQ(asked_.originals.size(), 1U) << "and wakes no uploader";
}

// Saves the signals, marks the photo done and saves them once more, as scoring it again would. The
// user's choice lies in its own column and must come through all three writes.
TEST_F(CullChoiceTest, AnOverrideOutlivesReScoring) {
  ASSERT_TRUE(call("set_cull_state", R"({"jobId":"j","fileId":0,"state":"keeper"})").answer);
  db::CullSignals signals;
  signals.captured_at = 1700000000;
  signals.faces = std::vector<db::FaceSignal>{};
  ASSERT_TRUE(db::save_cull_signals(*state_->store, "j", 0, signals));
  ASSERT_TRUE(db::set_cull_status(*state_->store, "j", 0, "done", std::nullopt));
  ASSERT_TRUE(db::save_cull_signals(*state_->store, "j", 0, signals));
  EXPECT_EQ(column("cull_override", 0), "keeper");
}

TEST_F(CullChoiceTest, AnOverrideHasStalePicksDecidedAfreshAndServesFreshOnesAsTheyAre) {
  // Cached picks that the stored rows could not give: the scored photo with a score its signals
  // never give (of the job's photos, they name the scored one, as picks of its rows do). The
  // picks are not decided from the user's overrides, so fresh ones stay; stale ones are decided
  // again.
  db::CullSignals signals;
  // The stored signals and the status "done" make photo 0 a scored one; without them there would
  // be nothing to decide its pick from again.
  signals.captured_at = 1700000000;
  signals.faces = std::vector<db::FaceSignal>{};
  ASSERT_TRUE(db::save_cull_signals(*state_->store, "j", 0, signals));
  ASSERT_TRUE(db::set_cull_status(*state_->store, "j", 0, "done", std::nullopt));
  cull::CullPicks old;
  old.decisions.push_back(cull::PickedPhoto{.reasons = {}, .id = 0, .score = 99, .faces = 0, .stack = 0,
                                            .state = CullDecision::Keeper});
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale" : "fresh");
    // Each round starts without cached picks, and the generation is read after the drop, so the
    // planted picks are stored under the current one.
    cull::drop_cull_picks(*state_->cull, "j");
    cull::store_picks(*state_->cull, "j", old, cull::picks_generation(*state_->cull, "j"), system_clock());
    if (stale) cull::mark_cull_picks_stale(*state_->cull, "j");
    auto r = call("set_cull_state", R"({"jobId":"j","fileId":0,"state":"reject"})");
    ASSERT_TRUE(r.answer) << r.answer.error();
    auto entry = cull::cached_entry(*state_->cull, "j");
    ASSERT_TRUE(entry);
    // The planted score of 99 serves as a mark: the picks are equal while the cache was served as
    // it was, and differ once they were decided again.
    EXPECT_EQ(entry->picks == old, !stale);
    // Waited for inside the loop, so this round's follow-up is over before the next round drops
    // and refills the cache.
    followed();
  }
}

// Both commands go through the same table. "waiting" and "off" start no mirror even with
// mirror_pending set, and "sorted" starts one only when work is pending.
TEST_F(CullChoiceTest, TheChangedPhotoIsSortedAfterTheAnswerAndTheMirrorStartsWhenItHasWork) {
  struct Case {
    std::string state;
    bool mirror_pending;
    std::size_t mirrors;
  };
  for (const Case& c : {Case{"waiting", true, 0}, Case{"off", true, 0}, Case{"sorted", false, 0},
                        Case{"sorted", true, 1}, Case{"sent", true, 1}}) {
    SCOPED_TRACE(c.state);
    for (const std::string payload :
         {R"({"jobId":"j","fileId":1,"state":"keeper"})", R"({"jobId":"j","fileId":1,"rotate":1})"}) {
      // The lists are emptied and the recorders replaced only after the previous round's
      // followed(), so no late call lands in the wrong round.
      asked_.sorts.clear();
      asked_.mirrors.clear();
      asked_.originals.clear();
      use_handoff(c.state, c.mirror_pending);
      const bool rotation = payload.find("rotate") != std::string::npos;
      auto r = call(rotation ? "set_cull_rotate" : "set_cull_state", payload);
      ASSERT_TRUE(r.answer) << r.answer.error();
      followed();
      // Exactly one sort, and only of photo 1: the job's other photo is not gone through for a
      // single change.
      EXPECT_EQ(asked_.sorts, std::vector<std::string>{"j 1"}) << payload;
      EXPECT_EQ(asked_.mirrors.size(), c.mirrors) << payload;
      // Of the two changes, the override wakes the uploader and the rotation does not.
      EXPECT_EQ(asked_.originals.size(), rotation ? 0U : 1U) << payload;
      EXPECT_TRUE(asked_.statuses.empty()) << "the whole job's status is not asked";
    }
  }
}

// The sort fails in two ways, by a returned error and by an exception. Neither may undo the stored
// change, keep the uploader asleep or stop later changes from being followed.
TEST_F(CullChoiceTest, AFailedSortAfterTheAnswerKeepsTheChangeAndTheUploaderIsStillWoken) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "fails");
    asked_.sorts.clear();
    asked_.originals.clear();
    use_handoff("sorted", false, "The working drive is gone.", throws);
    auto r = call("set_cull_state", R"({"jobId":"j","fileId":0,"state":"reject"})");
    ASSERT_TRUE(r.answer) << r.answer.error();
    EXPECT_TRUE(r.value()["counts"].is_object()) << "the view answers before the drive is touched";
    EXPECT_EQ(column("cull_override", 0), "reject");
    // Ends the first follow-up before the rotation is sent, so the two sorts expected below are
    // two separate runs.
    followed();
    EXPECT_EQ(asked_.originals, std::vector<std::string>{"j"});

    r = call("set_cull_rotate", R"({"jobId":"j","fileId":0,"rotate":3})");
    ASSERT_TRUE(r.answer) << r.answer.error();
    EXPECT_EQ(column("rotate", 0), "3");
    followed();
    EXPECT_EQ(asked_.sorts, (std::vector<std::string>{"j 0", "j 0"})) << "the next change is followed again";
  }
}

// The hand-off is set to "sorted" with mirror work pending, so it would have something to do if it
// were asked. The empty lists therefore show that it was not.
TEST_F(CullChoiceTest, AJobWithoutCullStoresTheChangeAndAnswersTheEmptyViewWithoutTheHandoff) {
  add_job("plain", false);
  use_handoff("sorted", true);
  auto r = call("set_cull_state", R"({"jobId":"plain","fileId":0,"state":"keeper"})");
  ASSERT_TRUE(r.answer) << r.answer.error();
  EXPECT_EQ(r.value()["photos"], Json::array());
  EXPECT_EQ(column("cull_override", 0, "plain"), "keeper");
  ASSERT_TRUE(call("set_cull_rotate", R"({"jobId":"plain","fileId":0,"rotate":2})").answer);
  EXPECT_EQ(column("rotate", 0, "plain"), "2");
  followed("plain");
  EXPECT_TRUE(asked_.statuses.empty());
  EXPECT_TRUE(asked_.sorts.empty());
}

// An unknown job is an error and wakes nothing, but an unknown photo in a known job is not: its id
// still goes to the sort, which is why "j 99" is noted twice.
TEST_F(CullChoiceTest, UnknownJobsAndPhotos) {
  use_handoff("sorted");
  auto r = call("set_cull_state", R"({"jobId":"nope","fileId":0,"state":"keeper"})");
  ASSERT_FALSE(r.answer);
  EXPECT_EQ(r.answer.error(), "This job no longer exists");
  EXPECT_TRUE(asked_.originals.empty()) << "no job, no uploader";
  r = call("set_cull_rotate", R"({"jobId":"nope","fileId":0,"rotate":1})");
  ASSERT_FALSE(r.answer);
  EXPECT_EQ(r.answer.error(), "This job no longer exists");

  // A photo the job does not have changes nothing and still answers the job's view.
  EXPECT_TRUE(call("set_cull_state", R"({"jobId":"j","fileId":99,"state":"keeper"})").answer);
  followed();
  EXPECT_TRUE(call("set_cull_rotate", R"({"jobId":"j","fileId":99,"rotate":1})").answer);
  followed();
  // Waiting on a job that never had work must return as well.
  followed("nope");
  EXPECT_EQ(asked_.sorts, (std::vector<std::string>{"j 99", "j 99"})) << "a sorted job is sorted again as usual";
}

// Turns are kept modulo four: 4 becomes 0, 7 becomes 3, and 255, which is 63 full rounds and 3
// turns, becomes 3. The accepted range ends at 255, so 256 is refused, as are a negative number, a
// fraction and a number written as a string.
TEST_F(CullChoiceTest, ARotationIsStoredAsQuarterTurns) {
  struct Case {
    std::string rotate;
    std::string stored;  // empty: refused
  };
  for (const Case& c : {Case{"1", "1"}, Case{"4", "0"}, Case{"7", "3"}, Case{"255", "3"}, Case{"256", ""},
                        Case{"-1", ""}, Case{"1.5", ""}, Case{"\"1\"", ""}}) {
    // Each case starts from 2, which none of the accepted ones stores, so a write and a refusal
    // can't be mistaken for each other.
    ASSERT_TRUE(call("set_cull_rotate", R"({"jobId":"j","fileId":0,"rotate":2})").answer);
    auto r = call("set_cull_rotate", R"({"jobId":"j","fileId":0,"rotate":)" + c.rotate + "}");
    if (c.stored.empty()) {
      ASSERT_FALSE(r.answer) << c.rotate;
      EXPECT_TRUE(r.answer.error().starts_with("invalid args `rotate`")) << r.answer.error();
      EXPECT_EQ(column("rotate", 0), "2") << c.rotate << " stores nothing";
    } else {
      ASSERT_TRUE(r.answer) << c.rotate << ": " << r.answer.error();
      EXPECT_EQ(column("rotate", 0), c.stored) << c.rotate;
    }
  }
}

// A clock that falls over when the work asks it the time: the cull view's picks cache does.
class FallingClock final : public Clock {
 public:
  WallTime now() const override { throw std::runtime_error("the clock fell over"); }
  SteadyTime steady_now() const override { throw std::runtime_error("the clock fell over"); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, SteadyTime deadline,
                  std::stop_token stop, const std::function<bool()>& ready) const override {
    // Waiting still goes to the system clock, so a thread that waits by this clock does not throw
    // as well; only asking for the time does.
    return system_clock().wait_until(lock, cv, deadline, std::move(stop), ready);
  }
};

// An exception thrown inside a command comes back as an ordinary refusal: the name of the work,
// "crashed" and the exception's own text.
TEST_F(CullChoiceTest, AFailureInsideTheWorkIsReportedAsACrash) {
  use_handoff("sorted", true);
  const FallingClock falling;
  // The state keeps a bare pointer to this local clock, so it is taken out again below, before the
  // test returns and the clock is gone.
  state_->clock = &falling;
  auto r = call("set_cull_state", R"({"jobId":"j","fileId":0,"state":"keeper"})");
  ASSERT_FALSE(r.answer);
  EXPECT_EQ(r.answer.error(), "Cull choice crashed: the clock fell over");
  r = call("set_cull_rotate", R"({"jobId":"j","fileId":0,"rotate":1})");
  ASSERT_FALSE(r.answer);
  EXPECT_EQ(r.answer.error(), "Rotation crashed: the clock fell over");
  state_->clock = nullptr;
  followed();
  EXPECT_TRUE(asked_.originals.empty()) << "a crashed override wakes no uploader";
  EXPECT_TRUE(asked_.sorts.empty()) << "and nothing follows what is not known to be stored";
}

// Places a real JPEG where the program looks for the copied photo, then asks for the preview and
// checks both the path and that the file was written.
TEST_F(CullChoiceTest, TheLargePreviewCommandAnswersTheCachedFilesPath) {
  db::JobRecord job = *db::load_job(*state_->store, "j");
  // The path comes from the program's own naming of copies, so the test doesn't depend on how the
  // folders are laid out.
  auto photo = destination_file_path(dir_ / "work", job, "IMG_0001.JPG", FileKind::Jpeg, std::nullopt);
  ASSERT_TRUE(photo);
  testing::put_file(*photo, testing::jpeg_of(testing::quadrants(800, 600)));
  auto r = call("cull_large_preview", R"({"jobId":"j","fileId":0,"edge":1280})");
  ASSERT_TRUE(r.answer) << r.answer.error();
  // The cached name carries the file id and the edge, 0 and 1280, so previews of other photos or
  // sizes get files of their own.
  EXPECT_EQ(*r.answer, (state_->previews_dir / "j" / "large" / "0_1280_r0.jpg").string());
  EXPECT_TRUE(fs::is_regular_file(r.answer->get<std::string>()));

  // Unlike the two change commands, this one refuses a photo the job does not have.
  r = call("cull_large_preview", R"({"jobId":"j","fileId":5,"edge":1280})");
  ASSERT_FALSE(r.answer);
  EXPECT_EQ(r.answer.error(), "Unknown photo");
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can hold; it must
  // be refused and not wrap round to 0.
  for (const std::string edge : {"-1", "4294967296", "1.5"}) {
    r = call("cull_large_preview", R"({"jobId":"j","fileId":0,"edge":)" + edge + "}");
    ASSERT_FALSE(r.answer) << edge;
    EXPECT_TRUE(r.answer.error().starts_with("invalid args `edge`")) << r.answer.error();
  }
}

}  // namespace
}  // namespace tarnwick
