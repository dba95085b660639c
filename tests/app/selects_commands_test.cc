/*
 * Tests the commands that hand a culled job on: copying its selects to another drive and sending
 * it to Lightroom. Most tests replace the hand-off's sort, status and mirror functions with fakes
 * that record their calls, and fix the clock and time zone so that time stamps can be compared as
 * text. A test sets what the next sort answers, calls a command, then checks the answer, the job's
 * stamps, the recorded mirrors and the request file. The last fixture leaves the real hand-off in
 * place and follows jobs through sorting, mirroring and sending on disk.
 */
#include "app/selects_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "cull/picks.h"
#include "handoff/culled_job.h"
#include "handoff/mirror.h"
#include "db/jobs.h"
#include "testing/files.h"
#include "testing/app_fixture.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::entries_under;
using tarnwick::testing::read_text;
using tarnwick::testing::put_file;

// Sets an environment variable (or unsets it) for the life of the object.
class EnvForTest {
 public:
  // Keeps the pointer to the name, not a copy, so the name must outlive the object; the tests pass
  // literals.
  EnvForTest(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
    // The C library keeps its own reading of TZ, so it is told to read the variable again here and
    // after the restore.
    if (std::string_view(name) == "TZ") ::tzset();
  }
  // Puts back what the constructor found. Objects for the same variable may nest: the inner one
  // goes first and restores the outer one's value.
  ~EnvForTest() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    if (std::string_view(name_) == "TZ") ::tzset();
  }

 private:
  const char* name_;
  // Empty means the variable was not set before, and the destructor then unsets it instead of
  // leaving an empty string.
  std::optional<std::string> old_;
};

// Runs the commands on a real store with a fake hand-off. The job "j" is added for every test;
// jobs that copy their selects first are added by the tests that need them.
class SelectsCommandsTest : public tarnwick::testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    state_->clock = &clock_;
    add_job("j", false);
    // What the hand-off answers: the status after a sort, and (told apart by a problem line) the
    // status computed afresh.
    state_->handoff.sort = [this](const handoff::HandoffJob& job) -> Result<handoff::HandoffStatus> {
      std::lock_guard lock(mu_);
      sorts_.push_back(job.job.id);
      // Noted at the moment of the sort, since a test that looks after the command cannot tell
      // whether the picks were dropped before or after it.
      picks_cached_at_sort_ = cull::cached_entry(*state_->cull, job.job.id).has_value();
      // The throw is tried before the ordinary failure, so sort_throws_ wins whatever sorted_
      // holds.
      if (sort_throws_) throw std::runtime_error("the sort fell over");
      if (!sorted_) return fail(AppError::msg("The working drive is gone."));
      return *sorted_;
    };
    state_->handoff.status = [](const handoff::HandoffJob&) -> Result<handoff::HandoffStatus> {
      return handoff::HandoffStatus{.state = "sorted", .selects = handoff::PlaceFolder{"/w/Selects", 2},
                                    .problems = {"computed afresh"}};
    };
    // Only records the job and its destinations. Nothing is copied and no thread starts, so tests
    // can check the lists as soon as the command returns.
    state_->handoff.start_mirror = [this](std::shared_ptr<db::Store>, std::vector<std::string> destinations,
                                          db::JobRecord job, std::shared_ptr<cull::CullState>, fs::path) {
      std::lock_guard lock(mu_);
      mirrors_.push_back(job);
      mirror_destinations_ = destinations;
    };
  }

  // Adds a job with one JPEG. Roles match destinations by position: "work" takes the full card and
  // "sel" only the selects. Without a name, the folder name, such as "Smith Wedding j", stands as
  // the job's name in the Lightroom request.
  void add_job(const std::string& id, bool select_first, std::optional<std::string> name = std::nullopt) {
    db::NewJob job;
    job.id = id;
    job.source = (dir_ / "card").string();
    job.source_label = "EOS R5";
    job.folder_name = "Smith Wedding " + id;
    job.job_name = name;
    job.cull = true;
    job.select_first = select_first;
    job.destinations = {(dir_ / "work").string(), (dir_ / "sel").string()};
    job.destination_roles = {db::DestinationRole::Full, db::DestinationRole::Selects};
    ASSERT_TRUE(db::insert_job(*state_->store, job, {{"IMG_0001.JPG", std::nullopt, 10, FileKind::Jpeg}}));
  }

  // Empty picks are enough, since the tests ask only whether an entry exists, not what it holds.
  void cache_picks(const std::string& job_id) {
    cull::store_picks(*state_->cull, job_id, cull::CullPicks{}, cull::picks_generation(*state_->cull, job_id), clock_);
  }

  // Empty when the job has no stamp. A failed read also comes back empty, but the EXPECT has
  // marked the test as failed by then.
  std::optional<std::string> selects_copy_at(const std::string& job_id = "j") {
    auto at = db::job_selects_copy_at(*state_->store, job_id);
    EXPECT_TRUE(at);
    return at.value_or(std::nullopt);
  }

  static handoff::HandoffStatus sorted_with(std::uint64_t selects) {
    return {.state = "sorted", .selects = handoff::PlaceFolder{"/w/Selects", selects},
            .others = handoff::PlaceFolder{"/w/Others", 1}};
  }

  // 2024-06-01 12:00:00.250 UTC.
  FakeClock clock_{Clock::WallTime(std::chrono::sys_days(std::chrono::year(2024) / 6 / 1) + std::chrono::hours(12) +
                                   std::chrono::milliseconds(250))};
  // The rule is spelled out, so no time zone database is needed: one hour ahead of UTC, two in
  // summer. The clock's 12:00:00.250 UTC in June is therefore stamped 14:00:00.250+02:00.
  EnvForTest zone_{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
  std::mutex mu_;
  // What the fake sort answers; empty makes the sort fail with the sentence about the working
  // drive.
  std::optional<handoff::HandoffStatus> sorted_ = sorted_with(2);
  bool sort_throws_ = false;
  // Starts as true, so the check for false can pass only if a sort ran and found no cached picks.
  bool picks_cached_at_sort_ = true;
  std::vector<std::string> sorts_;
  std::vector<db::JobRecord> mirrors_;
  std::vector<std::string> mirror_destinations_;
};

TEST_F(SelectsCommandsTest, CopySelectsRefusesInOrderWithoutStampingOrMirroring) {
  add_job("first", true);
  struct Case {
    const char* job;
    std::optional<handoff::HandoffStatus> sorted;
    const char* error;
    bool sorted_first;
  };
  // Each row meets one refusal. The whole-card job is turned away before any sort; the others are
  // judged by what the sort answered. The waiting row also has zero selects, which shows that
  // "still being scored" comes ahead of "pick at least one". A missing Selects folder and an empty
  // one get the same sentence.
  const Case cases[] = {
      {"j", sorted_with(2), "This job already copied the whole card.", false},
      {"first", std::nullopt, "The working drive is gone.", true},
      {"first", handoff::HandoffStatus{.state = "off"}, "This job has no drive for the selects.", true},
      {"first", handoff::HandoffStatus{.state = "waiting", .selects = handoff::PlaceFolder{"/w/Selects", 0}},
       "The photos are still being scored. Copy your selects once they are sorted.", true},
      {"first", handoff::HandoffStatus{.state = "sorted"}, "Pick at least one photo to copy.", true},
      {"first", sorted_with(0), "Pick at least one photo to copy.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    sorted_ = c.sorted;
    sorts_.clear();
    // Cached again for each case, because the command before it dropped the entry, even when it
    // refused.
    cache_picks(c.job);
    auto r = call("copy_selects", fmt::format(R"({{"jobId":"{}"}})", c.job));
    ASSERT_FALSE(r.answer);
    EXPECT_EQ(r.answer.error(), c.error);
    EXPECT_FALSE(cull::cached_entry(*state_->cull, c.job)) << "the cached picks are dropped first";
    EXPECT_EQ(sorts_.size(), c.sorted_first ? 1u : 0u);
    // Without a sort the flag says nothing about this case.
    if (c.sorted_first) {
      EXPECT_FALSE(picks_cached_at_sort_);
    }
    EXPECT_EQ(selects_copy_at(c.job), std::nullopt);
  }
  // Checked once after the loop, as the list gathers the mirrors of all the cases.
  EXPECT_TRUE(mirrors_.empty());
  EXPECT_EQ(call("copy_selects", R"({"jobId":"nope"})").answer.error(), "This job no longer exists");
}

TEST_F(SelectsCommandsTest, CopySelectsStampsTheFirstRequestOnceAndStartsTheMirrorEachTime) {
  add_job("first", true);
  auto r = call("copy_selects", R"({"jobId":"first"})");
  ASSERT_TRUE(r.answer) << r.answer.error();
  // Only the fake status function adds this line, so the answer was computed after the stamp and
  // is not the sort's own result.
  EXPECT_EQ((*r.answer)["problems"], Json::array({"computed afresh"})) << "the status after stamping";
  EXPECT_EQ(selects_copy_at("first"), "2024-06-01T14:00:00.250+02:00");
  ASSERT_EQ(mirrors_.size(), 1u);
  EXPECT_EQ(mirrors_[0].id, "first");
  EXPECT_TRUE(mirrors_[0].select_first);
  EXPECT_EQ(mirror_destinations_, (std::vector<std::string>{(dir_ / "work").string(), (dir_ / "sel").string()}));

  // With the clock five minutes on, a second stamp would read 14:05. The unchanged 14:00 shows
  // that the first request's time is kept, while the mirror starts again.
  clock_.advance(std::chrono::minutes(5));
  sorted_ = handoff::HandoffStatus{.state = "sent", .selects = handoff::PlaceFolder{"/w/Selects", 2}};
  ASSERT_TRUE(call("copy_selects", R"({"jobId":"first"})").answer) << "a job already sent is accepted";
  EXPECT_EQ(selects_copy_at("first"), "2024-06-01T14:00:00.250+02:00");
  EXPECT_EQ(mirrors_.size(), 2u);
}

TEST_F(SelectsCommandsTest, ABodyThatCrashesSaysWhichCommandCrashed) {
  add_job("first", true);
  sort_throws_ = true;
  auto copy = call("copy_selects", R"({"jobId":"first"})");
  ASSERT_FALSE(copy.answer);
  EXPECT_EQ(copy.answer.error(), "Copying the selects crashed: the sort fell over");
  // Sending looks for the data folder before it sorts, so one is set here for the command to get
  // as far as the sort that throws.
  EnvForTest data("XDG_DATA_HOME", (dir_ / "xdg").string());
  auto send = call("send_to_lightroom", R"({"jobId":"j"})");
  ASSERT_FALSE(send.answer);
  EXPECT_EQ(send.answer.error(), "Lightroom hand-off crashed: the sort fell over");
}

// Adds a data folder inside the test's directory and a sort answer with real paths. Only "Others"
// is created on disk, because the request names that folder only if it exists.
class LightroomTest : public SelectsCommandsTest {
 protected:
  void SetUp() override {
    SelectsCommandsTest::SetUp();
    fs::create_directories(others_);
    sorted_ = handoff::HandoffStatus{.state = "sorted", .selects = handoff::PlaceFolder{selects_.string(), 2},
                                     .others = handoff::PlaceFolder{others_.string(), 1}};
  }

  // Where requests are placed, under the data folder that XDG_DATA_HOME names.
  fs::path pending() const { return dir_ / "xdg" / "Tarnwick" / "lightroom" / "pending"; }
  std::optional<std::string> handoff_at(const std::string& job_id = "j") {
    auto at = db::job_handoff_at(*state_->store, job_id);
    EXPECT_TRUE(at);
    return at.value_or(std::nullopt);
  }

  fs::path selects_ = dir_ / "work" / "Smith Wedding j" / "Selects";
  fs::path others_ = dir_ / "work" / "Smith Wedding j" / "Others";
  // Set when the fixture is constructed, so it is in place before any SetUp runs and no request
  // lands in the user's own data folder.
  EnvForTest data_{"XDG_DATA_HOME", (dir_ / "xdg").string()};
};

TEST_F(LightroomTest, TheRequestIsPlacedWholeOverAnEarlierOneAndTheJobIsSent) {
  put_file(pending() / "j.json", "an earlier request");
  // This flag is what starts the mirror counted at the end; the next test leaves it unset and
  // expects none.
  sorted_->mirror_pending = true;
  auto r = call("send_to_lightroom", R"({"jobId":"j"})");
  ASSERT_TRUE(r.answer) << r.answer.error();
  // Compared as whole text, so nothing of the longer or shorter earlier request may remain. The
  // keys come in alphabetical order.
  EXPECT_EQ(read_text(pending() / "j.json"),
            R"({"createdAt":"2024-06-01T14:00:00.250+02:00","jobId":"j","jobName":"Smith Wedding j","others":")" +
                others_.string() + R"(","selects":")" + selects_.string() + R"(","smartPreviews":true,"version":1})");
  EXPECT_EQ(entries_under(pending()), std::vector<std::string>{"j.json"}) << "no temporary file is left";
  EXPECT_EQ(handoff_at(), "2024-06-01T14:00:00.250+02:00");
  // Both fakes answer "sorted" here, so "sent" and its time come from the command itself.
  EXPECT_EQ((*r.answer)["state"], "sent");
  EXPECT_EQ((*r.answer)["sentAt"], "2024-06-01T14:00:00.250+02:00");
  EXPECT_EQ(mirrors_.size(), 1u) << "a selects drive out of step is mirrored again";
}

TEST_F(LightroomTest, ANamedJobWithoutAnOthersFolderOnTheDriveSendsNullOthers) {
  add_job("named", false, "Smith & Jones");
  // The sort's answer still names this folder. The null in the request shows that the disk
  // decides, not the status.
  fs::remove(others_);
  auto r = call("send_to_lightroom", R"({"jobId":"named"})");
  ASSERT_TRUE(r.answer) << r.answer.error();
  EXPECT_EQ(read_text(pending() / "named.json"),
            R"({"createdAt":"2024-06-01T14:00:00.250+02:00","jobId":"named","jobName":"Smith & Jones","others":null,)"
            R"("selects":")" + selects_.string() + R"(","smartPreviews":true,"version":1})");
  EXPECT_TRUE(mirrors_.empty());
}

TEST_F(LightroomTest, RefusalsComeInOrderAndWriteNothing) {
  add_job("first", true);
  // The dot makes this id unfit for a file name, though it is fine as a job id in the store.
  add_job("bad.id", false);
  const handoff::PlaceFolder folder{"/w/Selects", 2};
  struct Case {
    const char* job;
    std::optional<handoff::HandoffStatus> sorted;
    const char* error;
  };
  // Each row fails one check. The two "first" rows are a copy never asked for and one at 40 of 41
  // photos; the same job passes below at 41 of 41. The "bad.id" row has everything else in order,
  // so only its id can stop it.
  const Case cases[] = {
      {"j", handoff::HandoffStatus{.state = "waiting", .selects = folder},
       "Photos are still being copied or scored. Send them to Lightroom once they are sorted."},
      {"j", handoff::HandoffStatus{.state = "sent", .selects = folder}, "These photos were already sent to Lightroom."},
      {"j", handoff::HandoffStatus{.state = "off"}, "This job has no AI cull or no working drive to sort."},
      {"first", handoff::HandoffStatus{.state = "sorted", .selects = folder, .copy_requested = false},
       "Copy your selects first. Lightroom opens them from the drive."},
      {"first", handoff::HandoffStatus{.state = "sorted", .selects = folder, .copy = handoff::CopyProgress{40, 0, 41}},
       "Copy your selects first. Lightroom opens them from the drive."},
      {"j", handoff::HandoffStatus{.state = "sorted"}, "This job has no Selects folder yet."},
      {"j", handoff::HandoffStatus{.state = "sorted", .selects = handoff::PlaceFolder{"/w/Selects", 0}},
       "Pick at least one photo to send to Lightroom."},
      {"bad.id", handoff::HandoffStatus{.state = "sorted", .selects = folder},
       "This job's id can't be used as a file name."},
      {"j", std::nullopt, "The working drive is gone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    sorted_ = c.sorted;
    auto r = call("send_to_lightroom", fmt::format(R"({{"jobId":"{}"}})", c.job));
    ASSERT_FALSE(r.answer);
    EXPECT_EQ(r.answer.error(), c.error);
    // The folder itself must not appear, so the refusals come before anything is created on disk.
    // It is shared by the cases, and a write by one would also fail the later ones.
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_EQ(handoff_at(c.job), std::nullopt);
  }
  // Finished copying: accepted.
  sorted_ = handoff::HandoffStatus{.state = "sorted", .selects = folder, .copy = handoff::CopyProgress{41, 0, 41}};
  ASSERT_TRUE(call("send_to_lightroom", R"({"jobId":"first"})").answer);
  EXPECT_TRUE(fs::exists(pending() / "first.json"));
}

TEST_F(LightroomTest, WithoutADataFolderNothingIsSorted) {
  // Both variables have to go, since HOME is the usual fallback for the data folder. They hide the
  // fixture's setting until the test ends, then restore it.
  EnvForTest data("XDG_DATA_HOME", std::nullopt);
  EnvForTest home("HOME", std::nullopt);
  auto r = call("send_to_lightroom", R"({"jobId":"j"})");
  ASSERT_FALSE(r.answer);
  EXPECT_NE(r.answer.error().find("XDG_DATA_HOME"), std::string::npos) << r.answer.error();
  // The data folder is looked up before the sort, so a request that could never be placed does not
  // move photos around.
  EXPECT_TRUE(sorts_.empty());
}

TEST_F(LightroomTest, ARequestThatCannotBePlacedLeavesNoTemporaryFileAndTheJobUnsent) {
  // A folder holding a file where the request goes: the rename cannot replace it.
  put_file(pending() / "j.json" / "keep", "x");
  auto r = call("send_to_lightroom", R"({"jobId":"j"})");
  ASSERT_FALSE(r.answer);
  // Only the start is compared; the rest is the system's own wording.
  EXPECT_TRUE(r.answer.error().starts_with("Couldn't place the Lightroom request: ")) << r.answer.error();
  EXPECT_FALSE(fs::exists(pending() / "j.json.tmp"));
  // The stamp may follow only a request that is in place. Otherwise the job would count as sent
  // with nothing for Lightroom to find.
  EXPECT_EQ(handoff_at(), std::nullopt);
}

// The whole road through the real hand-off: a culled job whose copies are verified is sorted by
// the command, its keepers are mirrored onto the selects drive with verified copies and the RAW
// sidecar, and sending it to Lightroom places the request and ends the job "sent".
class HandoffRoadTest : public tarnwick::testing::AppFixture {
 protected:
  EnvForTest data_{"XDG_DATA_HOME", (dir_ / "xdg").string()};
};

TEST_F(HandoffRoadTest, ACulledJobIsSortedMirroredToItsSelectsDriveAndSentToLightroom) {
  // Two keepers and one reject. One keeper is a RAW file, which gets an .xmp sidecar beside it;
  // the JPEG keeper gets none.
  const std::vector<testing::CulledFile> files{
      {"IMG_0001.CR2", FileKind::Raw, "keeper"},
      {"IMG_0002.JPG", FileKind::Jpeg, "reject"},
      {"IMG_0003.JPG", FileKind::Jpeg, "keeper"},
  };
  const fs::path sel = dir_ / "sel";
  fs::create_directories(sel);
  testing::add_culled_job(*state_->store, "j", dir_ / "work", files, {sel.string()},
                          {db::DestinationRole::Full, db::DestinationRole::Selects});
  auto sql = [&](const std::string& text) {
    auto r = state_->store->with_conn([&](db::Connection& c) { return c.exec(text); });
    ASSERT_TRUE(r) << r.error().text();
  };
  // Gives each file row the hash of its real content, such as "bytes of IMG_0001.CR2" for id 0, so
  // that the mirror's copies can be verified. The ids are the positions in the list, from 0.
  for (std::size_t i = 0; i < files.size(); ++i) {
    sql(fmt::format("UPDATE files SET source_hash = '{}' WHERE id = {}",
                    tarnwick::testing::xxh128_text("bytes of " + files[i].rel_path), i));
  }
  // The selects drive's copies wait for the mirror, as job creation leaves them.
  sql("UPDATE copies SET status = 'pending' WHERE dest_idx = 1");

  auto sorted = call("sort_cull", R"({"jobId":"j"})");
  ASSERT_TRUE(sorted.answer) << sorted.answer.error();
  EXPECT_EQ((*sorted.answer)["state"], "sorted") << sorted.answer->dump();
  // The sidecar is not counted: "Selects" holds three files but two photos.
  EXPECT_EQ((*sorted.answer)["selects"]["photos"], 2);
  EXPECT_EQ((*sorted.answer)["others"]["photos"], 1);
  const fs::path work = dir_ / "work" / "Wedding";
  EXPECT_TRUE(fs::exists(work / "Selects" / "IMG_0001.CR2"));
  EXPECT_TRUE(fs::exists(work / "Selects" / "IMG_0001.xmp"));
  EXPECT_TRUE(fs::exists(work / "Others" / "IMG_0002.JPG"));

  // The sort also started the mirror, which works in the background. The drive and the copy rows
  // are settled only after this wait.
  handoff::selects_mirror_registry().wait_until_idle("j");
  // The selects drive gets no "Others" folder and no trace of the reject.
  EXPECT_EQ(entries_under(sel / "Wedding"),
            (std::vector<std::string>{"Selects", "Selects/IMG_0001.CR2", "Selects/IMG_0001.xmp", "Selects/IMG_0003.JPG"}));
  EXPECT_EQ(read_text(sel / "Wedding" / "Selects" / "IMG_0003.JPG"), "bytes of IMG_0003.JPG");
  auto copies = state_->store->with_conn([](db::Connection& c) {
    return c.column<std::string>(
        "SELECT file_id || ' ' || status FROM copies WHERE job_id = 'j' AND dest_idx = 1 ORDER BY file_id");
  });
  ASSERT_TRUE(copies);
  // File 1 is the reject. Its row stays pending for good, as nothing mirrors it.
  EXPECT_EQ(*copies, (std::vector<std::string>{"0 verified", "1 pending", "2 verified"}));

  auto sent = call("send_to_lightroom", R"({"jobId":"j"})");
  ASSERT_TRUE(sent.answer) << sent.answer.error();
  EXPECT_EQ((*sent.answer)["state"], "sent");
  // The total counts the two keepers, so the reject's pending row does not hold the job back from
  // being sent.
  EXPECT_EQ((*sent.answer)["copy"], Json({{"done", 2}, {"failed", 0}, {"total", 2}})) << sent.answer->dump();
  EXPECT_TRUE(fs::exists(dir_ / "xdg" / "Tarnwick" / "lightroom" / "pending" / "j.json"));
}

// A job whose every photo was turned down has nothing in "Selects": no request is written and the
// job is not marked sent, so the page never says it went to Lightroom.
TEST_F(HandoffRoadTest, AJobWithNoSelectIsNotSentToLightroom) {
  // "look" is not a keeper either, so both photos end up in "Others".
  testing::add_culled_job(*state_->store, "j", dir_ / "work",
                          {{"IMG_0001.CR2", FileKind::Raw, "reject"}, {"IMG_0002.JPG", FileKind::Jpeg, "look"}});
  // No sort_cull comes first: sending sorts the job itself, then refuses because "Selects" is
  // empty.
  auto sent = call("send_to_lightroom", R"({"jobId":"j"})");
  ASSERT_FALSE(sent.answer) << sent.answer->dump();
  EXPECT_EQ(sent.answer.error(), "Pick at least one photo to send to Lightroom.");
  EXPECT_FALSE(fs::exists(dir_ / "xdg" / "Tarnwick" / "lightroom" / "pending" / "j.json"));
  auto status = call("cull_handoff", R"({"jobId":"j"})");
  ASSERT_TRUE(status.answer) << status.answer.error();
  // The refused send leaves its sort in place, and the job stays at "sorted", with no sent time.
  EXPECT_EQ((*status.answer)["state"], "sorted") << status.answer->dump();
  EXPECT_EQ((*status.answer)["sentAt"], nullptr);
  EXPECT_EQ((*status.answer)["selects"]["photos"], 0);
  EXPECT_EQ((*status.answer)["others"]["photos"], 2);
}

}  // namespace
}  // namespace tarnwick
