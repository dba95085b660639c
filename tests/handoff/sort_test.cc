#include "handoff/sort.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "culled_job.h"
#include "cull/cull_view.h"
#include "cull/cull_worker.h"
#include "cull/picks.h"
#include "db/cull.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "handoff/catch_up.h"
#include "handoff/handoff.h"
#include "handoff/mirror.h"
#include "handoff/move.h"
#include "handoff/status.h"
#include "models/registry.h"
#include "rename_faults.h"
#include "testing/files.h"
#include "testing/flush_watch.h"
#include "testing/store_fixture.h"
#include "util/digest.h"
#include "util/json.h"

namespace tarnwick::handoff {
namespace {

namespace fs = std::filesystem;

// The jobs the selects-changed hook was called for, in this test program, each with the files it
// named as moved ("j [0,1]") or alone after a whole sort ("j"); installed once.
std::vector<std::string>& hook_calls() {
  static std::vector<std::string> calls;
  static std::mutex mu;
  static const bool installed = [] {
    install_selects_changed_hook([](db::Store&, const db::JobRecord& job, MovedFiles moved) {
      std::lock_guard lock(mu);
      calls.push_back(moved ? job.id + " " + db::id_array(*moved) : job.id);
    });
    return true;
  }();
  (void)installed;
  return calls;
}

using testing::read_text;

// Every file below `root`, relative, sorted.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(root).string());
  }
  return out;
}

const std::vector<testing::CulledFile> kPair{
    {"IMG_0001.CR2", FileKind::Raw, "keeper"},
    {"IMG_0001.JPG", FileKind::Jpeg, "reject"},  // the RAW decides for it
    {"IMG_0002.CR2", FileKind::Raw, "reject"},
    {"IMG_0003.JPG", FileKind::Jpeg, "look"},
    {"CLIP.MP4", FileKind::Video, ""},
};

class SortTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    hook_calls().clear();
  }

  Result<HandoffStatus> sort(const std::string& id, std::vector<std::string> destinations = {}) {
    auto job = db::load_job(*store_, id);
    EXPECT_TRUE(job);
    if (destinations.empty()) destinations = *db::destination_paths(*store_, id);
    cull::drop_cull_picks(*cull_, id);
    return sort_into_places(HandoffJob{*store_, destinations, *job, *cull_, dir_ / "previews"});
  }

  Result<HandoffStatus> status(const std::string& id) {
    auto job = db::load_job(*store_, id);
    EXPECT_TRUE(job);
    auto destinations = *db::destination_paths(*store_, id);
    cull::drop_cull_picks(*cull_, id);
    return handoff_status(HandoffJob{*store_, destinations, *job, *cull_, dir_ / "previews"});
  }

  std::vector<std::string> places(const std::string& id) {
    return rows("SELECT rel_path || ':' || IFNULL(cull_place, '-') FROM files WHERE job_id = '" + id +
                "' ORDER BY id");
  }

  fs::path drive() const { return dir_ / "work"; }
  fs::path job_folder() const { return drive() / "Wedding"; }

  // Sorts job `id` on `drive` in a child process, after `arm` has armed the rename faults there,
  // and says whether the child was killed; one that was not must have sorted without an error.
  bool sort_in_child(const std::string& id, const fs::path& drive, const std::function<void()>& arm) {
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
      // Its own connection and cull object: nothing of the parent's is used across the fork.
      auto store = db::open_store(dir_ / "data");
      if (!store) ::_exit(3);
      auto cull = cull::new_cull_state({}, models::new_models_state("/nowhere"));
      auto job = db::load_job(**store, id);
      if (!job) ::_exit(4);
      const std::vector<std::string> destinations{drive.string()};
      arm();
      auto sorted = sort_into_places(HandoffJob{**store, destinations, *job, *cull, dir_ / "previews"});
      ::_exit(sorted ? 0 : 5);
    }
    int wstatus = 0;
    EXPECT_EQ(::waitpid(child, &wstatus, 0), child);
    const bool was_killed = WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL;
    if (!was_killed) {
      EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    }
    return was_killed;
  }

  std::shared_ptr<cull::CullState> cull_ = cull::new_cull_state({}, models::new_models_state("/nowhere"));
};

TEST_F(SortTest, KeepersGoToSelectsTheRestToOthersAndAChangedMindMovesTheRawWithItsSidecar) {
  testing::add_culled_job(*store_, "j", drive(), kPair);
  auto sorted = sort("j");
  ASSERT_TRUE(sorted) << sorted.error().text();
  EXPECT_EQ(sorted->state, "sorted");
  EXPECT_EQ(sorted->problems, std::vector<std::string>{});
  EXPECT_EQ(sorted->selects, (PlaceFolder{(job_folder() / "Selects").string(), 2}));
  EXPECT_EQ(sorted->others, (PlaceFolder{(job_folder() / "Others").string(), 2}));
  EXPECT_EQ(sorted->not_sorted, 0U);
  EXPECT_FALSE(sorted->sort_pending);
  EXPECT_EQ(tree(job_folder()),
            (std::set<std::string>{"CLIP.MP4", "Selects/IMG_0001.CR2", "Selects/IMG_0001.JPG", "Selects/IMG_0001.xmp",
                                   "Others/IMG_0002.CR2", "Others/IMG_0002.xmp", "Others/IMG_0003.JPG"}));
  EXPECT_EQ(places("j"), (std::vector<std::string>{"IMG_0001.CR2:selects", "IMG_0001.JPG:selects",
                                                   "IMG_0002.CR2:others", "IMG_0003.JPG:others", "CLIP.MP4:-"}));
  EXPECT_EQ(hook_calls(), std::vector<std::string>{"j"});

  // The user turns the keeper down: the RAW, its JPEG and the sidecar the sort wrote all move.
  const std::string sidecar = read_text(job_folder() / "Selects/IMG_0001.xmp");
  sql("UPDATE files SET cull_override = 'reject' WHERE job_id = 'j' AND id = 0");
  auto again = sort("j");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->problems, std::vector<std::string>{});
  EXPECT_EQ(again->selects->photos, 0U);
  EXPECT_EQ(again->others->photos, 4U);
  EXPECT_EQ(tree(job_folder()),
            (std::set<std::string>{"CLIP.MP4", "Others/IMG_0001.CR2", "Others/IMG_0001.JPG", "Others/IMG_0001.xmp",
                                   "Others/IMG_0002.CR2", "Others/IMG_0002.xmp", "Others/IMG_0003.JPG"}));
  EXPECT_NE(read_text(job_folder() / "Others/IMG_0001.xmp"), sidecar) << "the moved sidecar is refreshed";
  EXPECT_EQ(places("j")[0], "IMG_0001.CR2:others");

  // What the sidecar says, read by exiftool.
  const std::string command = "exiftool -j -XMP:all '" + (job_folder() / "Others/IMG_0001.xmp").string() + "'";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  auto parsed = Json::parse(out, nullptr, false);
  ASSERT_TRUE(parsed.is_array() && parsed.size() == 1) << out;
  EXPECT_EQ(parsed[0].value("State", ""), "reject") << out;
  EXPECT_EQ(parsed[0].value("Pick", 0), -1) << out;
}

// Whether the path is `folder` or below it.
bool is_below(const fs::path& path, const fs::path& folder) {
  const fs::path rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// A sort answers only once a power cut could take back none of what it did: each folder a photo
// left or entered is flushed after the photo's rename, each sidecar's bytes while they are under
// their temporary name, and its folder once the sidecar has its name.
TEST_F(SortTest, ASortAnswersOnlyOnceEveryMoveAndSidecarIsFlushedToTheDrive) {
  testing::add_culled_job(*store_, "j", drive(), kPair);
  std::mutex mu;
  std::map<fs::path, std::set<std::string>> last_flush;  // each folder's names at its last flush
  std::set<ino_t> flushed_files;
  std::vector<std::string> named_early;
  Result<HandoffStatus> sorted = fail(AppError::msg("not sorted"));
  {
    testing::WatchFlushes watch([&](int fd, testing::Flush) {
      const fs::path path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd));
      struct stat info {};
      if (!is_below(path, drive()) || ::fstat(fd, &info) != 0) return;
      std::lock_guard lock(mu);
      if (S_ISREG(info.st_mode)) {
        flushed_files.insert(info.st_ino);
        if (path.extension() == ".xmp") named_early.push_back(path.string());
        return;
      }
      std::set<std::string>& names = last_flush[path];
      names.clear();
      for (const auto& e : fs::directory_iterator(path)) names.insert(e.path().filename().string());
    });
    sorted = sort("j");
  }
  ASSERT_TRUE(sorted) << sorted.error().text();
  EXPECT_EQ(sorted->problems, std::vector<std::string>{});
  EXPECT_EQ(named_early, std::vector<std::string>{}) << "a sidecar's bytes flushed under its own name";
  const std::set<std::string> moved{"Selects/IMG_0001.CR2", "Selects/IMG_0001.JPG", "Selects/IMG_0001.xmp",
                                    "Others/IMG_0002.CR2",  "Others/IMG_0002.xmp",  "Others/IMG_0003.JPG"};
  for (const std::string& rel : moved) {
    SCOPED_TRACE(rel);
    const fs::path file = job_folder() / rel;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(last_flush[file.parent_path()].contains(file.filename().string())) << "its folder, once it came";
    EXPECT_FALSE(last_flush[job_folder()].contains(file.filename().string())) << "the folder it left, once it went";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    if (file.extension() == ".xmp") {
      EXPECT_TRUE(flushed_files.contains(info.st_ino)) << "the sidecar's bytes";
    }
  }
}

// A drive that fails to flush the folders the moves changed has not kept them: no photo is
// recorded in its new place, and the sort says each photo could not be moved and asks to be tried
// again; the next sort finds the photos where they went and records them.
TEST_F(SortTest, MovesTheDriveFailsToFlushAreNotRecordedAndTheSortIsTriedAgain) {
  testing::add_culled_job(*store_, "j", drive(), kPair);
  ASSERT_TRUE(sort("j"));
  sql("UPDATE files SET cull_override = CASE cull_override WHEN 'keeper' THEN 'reject' ELSE cull_override END "
      "WHERE job_id = 'j'");
  const std::vector<std::string> before = places("j");
  Result<HandoffStatus> sorted = fail(AppError::msg("not sorted"));
  {
    testing::FailFlushes fault([&](int fd) {
      struct stat info {};
      const fs::path path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd));
      return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && is_below(path, drive()) ? EIO : 0;
    });
    sorted = sort("j");
  }
  ASSERT_TRUE(sorted) << sorted.error().text();
  EXPECT_TRUE(sorted->sort_retry);
  EXPECT_EQ(places("j"), before);
  const std::string why = "couldn't move it (its folder couldn't be flushed to the drive: Input/output error)";
  EXPECT_EQ(sorted->problems, (std::vector<std::string>{"IMG_0001.CR2: " + why, "IMG_0001.JPG: " + why}));
  EXPECT_EQ(sorted->not_sorted, 2U);

  auto again = sort("j");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->sort_retry);
  EXPECT_EQ(again->problems, std::vector<std::string>{});
  EXPECT_EQ(places("j"), (std::vector<std::string>{"IMG_0001.CR2:others", "IMG_0001.JPG:others",
                                                   "IMG_0002.CR2:others", "IMG_0003.JPG:others", "CLIP.MP4:-"}));
  EXPECT_EQ(tree(job_folder()),
            (std::set<std::string>{"CLIP.MP4", "Others/IMG_0001.CR2", "Others/IMG_0001.JPG", "Others/IMG_0001.xmp",
                                   "Others/IMG_0002.CR2", "Others/IMG_0002.xmp", "Others/IMG_0003.JPG"}));
}

// A sidecar write that did not happen (the drive's folder could not be held, or the store would
// not take the mark that has a cut-off write swept) is not kept: the sort says why, writes no
// sidecar, and asks to be tried again; every status after says the sidecars are owed and asks for
// a sort; the first sort once the fault is gone writes them, and nothing more is asked. Whether the
// sort was of the whole job or of the photos a user changed.
TEST_F(SortTest, SidecarsASortCouldNotWriteAreOwedUntilASortWritesThem) {
  struct Case {
    const char* what;
    std::function<void()> fault, mend;
    std::string why;  // in the sort's problem line, after the sidecars
  };
  const Case cases[] = {
      {"the working drive's folder gone", [&] { fs::rename(drive(), dir_ / "away"); },
       [&] { fs::rename(dir_ / "away", drive()); }, ""},
      {"the store refusing the mark of the write",
       [&] {
         sql("CREATE TRIGGER refuse_mark BEFORE UPDATE OF sidecars_writing ON jobs WHEN NEW.sidecars_writing = 1 "
             "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
       },
       [&] { sql("DROP TRIGGER refuse_mark"); }, "refused by test"},
  };
  const std::vector<fs::path> sidecars{job_folder() / "Selects/IMG_0001.xmp", job_folder() / "Others/IMG_0002.xmp"};
  for (const Case& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (whole ? ", a whole sort" : ", a sort of changed photos"));
      sql("DELETE FROM jobs");
      fs::remove_all(drive());
      testing::add_culled_job(*store_, "j", drive(), kPair);
      ASSERT_TRUE(sort("j"));
      for (const fs::path& sidecar : sidecars) ASSERT_TRUE(fs::remove(sidecar));

      c.fault();
      std::vector<std::string> problems;
      if (whole) {
        auto sorted = sort("j");
        ASSERT_TRUE(sorted) << sorted.error().text();
        EXPECT_TRUE(sorted->sort_retry);
        problems = sorted->problems;
      } else {
        auto job = *db::load_job(*store_, "j");
        const std::vector<std::string> destinations = *db::destination_paths(*store_, "j");
        auto view = cull::build_cull_view(*cull_, *store_, dir_ / "previews", "j");
        ASSERT_TRUE(view) << view.error().text();
        auto changed =
            sort_changed_photos(HandoffJob{*store_, destinations, job, *cull_, dir_ / "previews"}, *view, {0, 2});
        ASSERT_TRUE(changed) << changed.error().text();
        EXPECT_TRUE(changed->sidecars_owed);
        problems = changed->problems;
      }
      ASSERT_EQ(problems.size(), 1U) << ::testing::PrintToString(problems);
      EXPECT_TRUE(problems[0].starts_with("The XMP sidecars couldn't be written (")) << problems[0];
      EXPECT_NE(problems[0].find(c.why), std::string::npos) << problems[0];
      c.mend();
      for (const fs::path& sidecar : sidecars) EXPECT_FALSE(fs::exists(sidecar)) << sidecar;

      auto owed = status("j");
      ASSERT_TRUE(owed) << owed.error().text();
      EXPECT_EQ(owed->state, "sorted") << "every photo is in its place";
      EXPECT_TRUE(owed->sort_retry) << "the poll sorts again";
      EXPECT_EQ(owed->problems, std::vector<std::string>{std::string(kSidecarsOwed)});

      auto again = sort("j");
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_FALSE(again->sort_retry);
      EXPECT_EQ(again->problems, std::vector<std::string>{});
      for (const fs::path& sidecar : sidecars) EXPECT_TRUE(fs::exists(sidecar)) << sidecar;
      auto settled = status("j");
      ASSERT_TRUE(settled) << settled.error().text();
      EXPECT_FALSE(settled->sort_retry);
      EXPECT_EQ(settled->problems, std::vector<std::string>{});
    }
  }
}

TEST_F(SortTest, ABusyJobMovesNothingAndWritesNoSidecar) {
  testing::add_culled_job(*store_, "j", drive(), kPair);
  // Each with what the page is told the sort waits for.
  const std::pair<const char*, const char*> cases[] = {
      {"UPDATE jobs SET status = 'running' WHERE id = 'j'", "run"},
      // A paused or queued job has a run still to come, which may copy and cull more.
      {"UPDATE jobs SET status = 'paused' WHERE id = 'j'", "run"},
      {"UPDATE jobs SET status = 'queued' WHERE id = 'j'", "run"},
      {"UPDATE copies SET status = 'pending' WHERE job_id = 'j' AND file_id = 3", "copies"},
      // Left pending by a run that is over: only another run culls it.
      {"UPDATE files SET cull_status = 'pending' WHERE job_id = 'j' AND id = 2", "stalled"},
      {"UPDATE files SET cull_status = 'waiting_model' WHERE job_id = 'j' AND id = 2", "cull"}};
  for (const auto& [busy, waits_for] : cases) {
    SCOPED_TRACE(busy);
    sql("UPDATE jobs SET status = 'complete'");
    sql("UPDATE copies SET status = 'verified'");
    sql("UPDATE files SET cull_status = 'done' WHERE kind != 'video'");
    sql(busy);
    hook_calls().clear();
    auto sorted = sort("j");
    ASSERT_TRUE(sorted) << sorted.error().text();
    EXPECT_EQ(sorted->state, "waiting");
    EXPECT_EQ(sorted->not_sorted, 4U);
    EXPECT_EQ(tree(job_folder()),
              (std::set<std::string>{"CLIP.MP4", "IMG_0001.CR2", "IMG_0001.JPG", "IMG_0002.CR2", "IMG_0003.JPG"}));
    EXPECT_EQ(hook_calls(), std::vector<std::string>{"j"}) << "a waiting sort still tells the search";
    EXPECT_EQ(sorted->waiting_for, waits_for);
    auto st = status("j");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, "waiting");
    EXPECT_EQ(st->waiting_for, waits_for);
    EXPECT_FALSE(st->sort_pending);
    // The counts beside the word are those it was decided from: the page's counters say the
    // same as the status next to them.
    ASSERT_TRUE(st->counts);
    const std::string_view w = waits_for;
    EXPECT_EQ(st->counts->pending, w == "stalled" || w == "cull" ? 1U : 0U);
    EXPECT_EQ(handoff_status_json(*st)["counts"]["pending"], st->counts->pending);
  }
}

// A discarded job never runs again: a copy it still owes and a photo it never culled will not
// come, so it has nothing to wait for. While it would wait its hand-off is "off" and nothing
// moves, whichever way it is asked; with all its work done it sorts as any finished job does.
TEST_F(SortTest, ADiscardedJobWaitsForNothing) {
  testing::add_culled_job(*store_, "j", drive(), kPair);
  const std::set<std::string> unsorted{"CLIP.MP4", "IMG_0001.CR2", "IMG_0001.JPG", "IMG_0002.CR2", "IMG_0003.JPG"};
  auto sort_changed = [&](const std::vector<std::int64_t>& files) {
    auto job = db::load_job(*store_, "j");
    EXPECT_TRUE(job);
    const std::vector<std::string> destinations = *db::destination_paths(*store_, "j");
    auto view = cull::build_cull_view(*cull_, *store_, dir_ / "previews", "j");
    EXPECT_TRUE(view);
    return sort_changed_photos(HandoffJob{*store_, destinations, *job, *cull_, dir_ / "previews"}, *view, files);
  };
  sql("UPDATE jobs SET status = 'discarded' WHERE id = 'j'");
  for (const char* unfinished : {"UPDATE copies SET status = 'pending' WHERE job_id = 'j' AND file_id = 3",
                                 "UPDATE files SET cull_status = 'pending' WHERE job_id = 'j' AND id = 2"}) {
    SCOPED_TRACE(unfinished);
    sql("UPDATE copies SET status = 'verified'");
    sql("UPDATE files SET cull_status = 'done' WHERE kind != 'video'");
    sql(unfinished);
    auto st = status("j");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(*st == off_status()) << handoff_status_json(*st).dump();
    auto sorted = sort("j");
    ASSERT_TRUE(sorted) << sorted.error().text();
    EXPECT_TRUE(*sorted == off_status()) << handoff_status_json(*sorted).dump();
    auto changed = sort_changed({0, 3});
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(changed->state, "off");
    EXPECT_EQ(tree(job_folder()), unsorted);
  }
  sql("UPDATE copies SET status = 'verified'");
  sql("UPDATE files SET cull_status = 'done' WHERE kind != 'video'");
  auto sorted = sort("j");
  ASSERT_TRUE(sorted) << sorted.error().text();
  EXPECT_EQ(sorted->state, "sorted");
  EXPECT_TRUE(fs::exists(job_folder() / "Selects/IMG_0001.CR2"));
}

TEST_F(SortTest, PhotosWaitingForTheJudgeHoldTheSortOnlyWhileTheJudgeModelIsReady) {
  testing::add_culled_job(*store_, "j", drive(), kPair);
  models::set_model_state(*cull_->models, models::kJudgeModelId, models::Ready{});
  auto held = sort("j");
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(held->state, "waiting");
  EXPECT_EQ(held->waiting_for, "judge");
  EXPECT_EQ(held->judged, 0U);
  EXPECT_GT(held->judging, 0U);
  EXPECT_TRUE(fs::exists(job_folder() / "IMG_0001.CR2"));

  models::set_model_state(*cull_->models, models::kJudgeModelId, models::NotDownloaded{});
  auto sorted = sort("j");
  ASSERT_TRUE(sorted) << sorted.error().text();
  EXPECT_EQ(sorted->state, "sorted");
  EXPECT_EQ(sorted->waiting_for, "");
  EXPECT_TRUE(fs::exists(job_folder() / "Selects/IMG_0001.CR2"));
}

TEST_F(SortTest, StatusTable) {
  testing::add_culled_job(*store_, "j", drive(), kPair);
  auto before = status("j");
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->state, "sorted");
  EXPECT_TRUE(before->sort_pending);
  EXPECT_EQ(before->selects->photos, 2U) << "the counts are the plan's outcome";
  EXPECT_EQ(before->not_sorted, 0U);
  EXPECT_EQ(before->copy, std::nullopt) << "no selects drive";
  EXPECT_TRUE(before->copy_requested);
  EXPECT_EQ(tree(job_folder()).count("IMG_0001.CR2"), 1U) << "the status moves nothing";
  EXPECT_TRUE(hook_calls().empty()) << "nor does it call the hook";

  ASSERT_TRUE(sort("j"));
  auto after = status("j");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "sorted");
  EXPECT_FALSE(after->sort_pending);

  sql("UPDATE jobs SET handoff_at = '2025-06-01T12:00:00+02:00' WHERE id = 'j'");
  sql("UPDATE files SET cull_override = 'reject' WHERE job_id = 'j' AND id = 0");
  auto sent = sort("j");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->state, "sent");
  EXPECT_EQ(sent->sent_at, "2025-06-01T12:00:00+02:00");
  EXPECT_EQ(places("j")[0], "IMG_0001.CR2:selects") << "a sent job is never rearranged";
  EXPECT_TRUE(fs::exists(job_folder() / "Selects/IMG_0001.CR2"));
  auto sent_status = status("j");
  ASSERT_TRUE(sent_status);
  EXPECT_EQ(sent_status->state, "sent");
  EXPECT_FALSE(sent_status->sort_pending);

  // Off: no cull, or only cloud folders.
  auto job = *db::load_job(*store_, "j");
  job.cull = false;
  EXPECT_EQ(handoff_status(HandoffJob{*store_, {drive().string()}, job, *cull_, dir_.path()})->state, "off");
  job.cull = true;
  const std::vector<std::string> cloud{"cloud:box:1"};
  auto off = handoff_status(HandoffJob{*store_, cloud, job, *cull_, dir_.path()});
  ASSERT_TRUE(off);
  hook_calls().clear();
  auto off_sort = sort_into_places(HandoffJob{*store_, cloud, job, *cull_, dir_.path()});
  ASSERT_TRUE(off_sort);
  EXPECT_EQ(*off_sort, *off);
  EXPECT_EQ(hook_calls(), std::vector<std::string>{"j"}) << "an off job's sort still tells the search";
  EXPECT_EQ(*off, HandoffStatus{.state = "off"});
  EXPECT_EQ(handoff_status_json(*off).dump(),
            R"({"state":"off","selects":null,"others":null,"notSorted":0,"notSortedText":"","problems":[],)"
            R"("sentAt":null,"selectFirst":false,"copyRequested":true,"copy":null,"waitingFor":"","judged":0,)"
            R"("judging":0,"counts":null})");
}

TEST_F(SortTest, CopyProgressOfTwoSelectsDrivesIsTheSlowestWithEveryFailure) {
  std::vector<testing::CulledFile> files;
  for (int i = 0; i < 14; ++i) files.push_back({"IMG_" + std::to_string(100 + i) + ".JPG", FileKind::Jpeg, "keeper"});
  testing::add_culled_job(*store_, "j", drive(), files, {(dir_ / "s1").string(), (dir_ / "s2").string()},
                          {db::DestinationRole::Full, db::DestinationRole::Selects, db::DestinationRole::Selects});
  sql("UPDATE files SET cull_place = CASE WHEN id < 12 THEN 'selects' ELSE 'others' END WHERE job_id = 'j'");
  sql("UPDATE copies SET status = 'pending' WHERE dest_idx > 0");
  // Drive 1: 10 verified, 1 failed of 12; drive 2: 7 verified, 1 failed. Others don't count.
  sql("UPDATE copies SET status = 'verified' WHERE dest_idx = 1 AND file_id < 10");
  sql("UPDATE copies SET status = 'failed' WHERE dest_idx = 1 AND file_id = 10");
  sql("UPDATE copies SET status = 'verified' WHERE dest_idx = 2 AND (file_id < 7 OR file_id = 13)");
  sql("UPDATE copies SET status = 'failed' WHERE dest_idx = 2 AND file_id IN (7, 12)");
  HandoffStatus status{.state = "sorted"};
  add_selects_copy(*db::read_job_state(*store_, "j"), status);
  EXPECT_EQ(status.copy, (CopyProgress{7, 2, 12}));

  sql("UPDATE jobs SET select_first = 1 WHERE id = 'j'");
  add_selects_copy(*db::read_job_state(*store_, "j"), status);
  EXPECT_TRUE(status.select_first);
  EXPECT_FALSE(status.copy_requested) << "a select-first job copies once the user asks";
  sql("UPDATE jobs SET selects_copy_at = '2025-06-01T12:00:00+02:00' WHERE id = 'j'");
  add_selects_copy(*db::read_job_state(*store_, "j"), status);
  EXPECT_TRUE(status.copy_requested);
}

TEST_F(SortTest, APhotoWhoseSidecarStayedBehindIsRecordedWhereItIsAndTheSidecarIsReported) {
  testing::add_culled_job(*store_, "j", drive(), {{"IMG_0001.CR2", FileKind::Raw, "reject"}});
  ASSERT_TRUE(sort("j"));  // Others/, with a sidecar
  sql("UPDATE files SET cull_override = 'keeper' WHERE job_id = 'j'");
  testing::rename_faults().arm(2, 0);  // the photo moves, its sidecar's rename fails
  auto sorted = sort("j");
  testing::rename_faults().arm(0, 0);
  ASSERT_TRUE(sorted) << sorted.error().text();
  EXPECT_EQ(places("j"), std::vector<std::string>{"IMG_0001.CR2:selects"}) << "the place follows the photo";
  EXPECT_TRUE(fs::exists(job_folder() / "Selects/IMG_0001.CR2"));
  ASSERT_EQ(sorted->problems.size(), 1U);
  EXPECT_EQ(sorted->problems[0], "IMG_0001.CR2: couldn't move its XMP sidecar (Input/output error)");
  EXPECT_TRUE(fs::exists(job_folder() / "Selects/IMG_0001.xmp")) << "a fresh sidecar is written beside the photo";
}

TEST_F(SortTest, AMoveThatFailsIsAProblemLineAndThePhotoKeepsItsPlace) {
  testing::add_culled_job(*store_, "j", drive(), {{"DCIM/IMG_0001.JPG", FileKind::Jpeg, "keeper"}});
  testing::rename_faults().arm(1, 0);
  auto sorted = sort("j");
  testing::rename_faults().arm(0, 0);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->problems, std::vector<std::string>{"IMG_0001.JPG: couldn't move it (Input/output error)"});
  EXPECT_EQ(places("j"), std::vector<std::string>{"DCIM/IMG_0001.JPG:-"});
  EXPECT_EQ(sorted->not_sorted, 1U);
  auto again = sort("j");
  ASSERT_TRUE(again);
  EXPECT_EQ(places("j"), std::vector<std::string>{"DCIM/IMG_0001.JPG:selects"}) << "planned again next time";
}

TEST_F(SortTest, APhotoFoundAtItsTargetIsRecordedOnlyWhenItIsThatPhoto) {
  testing::add_culled_job(*store_, "j", drive(),
                          {{"IMG_0001.CR2", FileKind::Raw, "keeper"}, {"IMG_0002.JPG", FileKind::Jpeg, "keeper"},
                           {"IMG_0003.JPG", FileKind::Jpeg, "keeper"}});
  // As a sort stopped between renames and records leaves it: photo 0 in Selects with its
  // sidecar still beside the old path; photo 1's name in Selects taken by another file of the
  // same size whose digest differs from the recorded one; photo 2 there, its digest matching.
  fs::create_directories(job_folder() / "Selects");
  fs::rename(job_folder() / "IMG_0001.CR2", job_folder() / "Selects/IMG_0001.CR2");
  testing::put_file(job_folder() / "IMG_0001.xmp",
                    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                    R"(<rdf:Description rdf:about=""/></rdf:RDF></x:xmpmeta>)");
  std::string other = read_text(job_folder() / "IMG_0002.JPG");
  other.back() ^= 1;
  fs::remove(job_folder() / "IMG_0002.JPG");
  testing::put_file(job_folder() / "Selects/IMG_0002.JPG", other);
  fs::rename(job_folder() / "IMG_0003.JPG", job_folder() / "Selects/IMG_0003.JPG");
  ASSERT_TRUE(db::record_source_hash(*store_, "j", 1, "00000000000000000000000000000000"));
  Xxh3Digest digest;
  const std::string bytes = read_text(job_folder() / "Selects/IMG_0003.JPG");
  digest.update(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
  ASSERT_TRUE(db::record_source_hash(*store_, "j", 2, digest.text()));

  auto st = status("j");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->sort_pending) << "the record is still to be made";
  auto sorted = sort("j");
  ASSERT_TRUE(sorted) << sorted.error().text();
  EXPECT_EQ(places("j"), (std::vector<std::string>{"IMG_0001.CR2:selects", "IMG_0002.JPG:-", "IMG_0003.JPG:selects"}));
  EXPECT_EQ(sorted->problems,
            std::vector<std::string>{"IMG_0002.JPG: a file is already at " + (job_folder() / "Selects/IMG_0002.JPG").string()});
  EXPECT_FALSE(fs::exists(job_folder() / "IMG_0001.xmp")) << "the sidecar caught up with its photo";
  EXPECT_TRUE(fs::exists(job_folder() / "Selects/IMG_0001.xmp"));
  auto after = status("j");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->sort_pending);
}

TEST_F(SortTest, SortsOfOneJobAtOnceNeverTripOverEachOther) {
  std::vector<testing::CulledFile> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back({"IMG_" + std::to_string(1000 + i) + ".CR2", FileKind::Raw, i % 3 == 0 ? "keeper" : "look"});
  }
  testing::add_culled_job(*store_, "j", drive(), files);
  auto job = *db::load_job(*store_, "j");
  const std::vector<std::string> destinations{drive().string()};
  std::vector<Result<HandoffStatus>> results(4, fail(AppError::msg("not run")));
  {
    std::vector<std::jthread> sorters;
    for (auto& r : results) {
      sorters.emplace_back([&] { r = sort_into_places(HandoffJob{*store_, destinations, job, *cull_, dir_.path()}); });
    }
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->problems, std::vector<std::string>{});
    EXPECT_EQ(r->selects->photos, 14U);
  }
  EXPECT_EQ(tree(job_folder()).size(), 80U) << "every photo and its sidecar, once";
}

TEST_F(SortTest, ASortKilledAfterAnyRenameConvergesWhenRunAgain) {
  const std::vector<testing::CulledFile> files{
      {"IMG_0001.CR2", FileKind::Raw, "keeper"}, {"IMG_0001.JPG", FileKind::Jpeg, "look"},
      {"IMG_0002.CR2", FileKind::Raw, "reject"}, {"IMG_0003.JPG", FileKind::Jpeg, "keeper"},
      {"IMG_0004.CR2", FileKind::Raw, "keeper"}, {"CLIP.MP4", FileKind::Video, ""}};
  const std::set<std::string> expected{"CLIP.MP4",
                                       "Others/IMG_0001.CR2", "Others/IMG_0001.JPG", "Others/IMG_0001.xmp",
                                       "Selects/IMG_0002.CR2", "Selects/IMG_0002.xmp", "Others/IMG_0003.JPG",
                                       "Others/IMG_0004.CR2", "Others/IMG_0004.xmp"};
  int killed = 0;
  for (int after = 1; after <= 20; ++after) {
    SCOPED_TRACE(after);
    const std::string id = "k" + std::to_string(after);
    const fs::path drive = dir_ / id;
    testing::add_culled_job(*store_, id, drive, files);
    ASSERT_TRUE(sort(id));
    // Every mind changed: each RAW moves with the sidecar the first sort wrote.
    sql("UPDATE files SET cull_override = CASE cull_override WHEN 'keeper' THEN 'reject' ELSE 'keeper' END "
        "WHERE job_id = '" + id + "' AND cull_status = 'done'");

    const bool was_killed = sort_in_child(id, drive, [after] { testing::rename_faults().arm(0, after); });
    killed += was_killed ? 1 : 0;

    auto again = sort(id);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->state, "sorted");
    EXPECT_EQ(again->problems, std::vector<std::string>{});
    EXPECT_EQ(tree(drive / "Wedding"), expected);
    for (const auto& f : files) {
      const std::string place = f.kind == FileKind::Video ? "" : f.rel_path == "IMG_0002.CR2" ? "Selects/" : "Others/";
      EXPECT_EQ(read_text(drive / "Wedding" / (place + f.rel_path)), "bytes of " + f.rel_path) << f.rel_path;
    }
    EXPECT_EQ(places(id), (std::vector<std::string>{"IMG_0001.CR2:others", "IMG_0001.JPG:others",
                                                    "IMG_0002.CR2:selects", "IMG_0003.JPG:others",
                                                    "IMG_0004.CR2:others", "CLIP.MP4:-"}));
    if (!was_killed) break;  // the sort made fewer renames than that: every point was tried
  }
  EXPECT_EQ(killed, 8) << "three RAW photos with sidecars and two JPEGs: eight renames";
}

// What exiftool reads in every sidecar below `root`: its path relative to `root`, then its
// "State".
std::map<std::string, std::string> sidecar_states(const fs::path& root) {
  const std::string command = "exiftool -q -j -r -ext xmp -XMP:State '" + root.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  std::map<std::string, std::string> states;
  auto parsed = Json::parse(out, nullptr, false);
  if (!parsed.is_array()) return states;
  for (const auto& entry : parsed) {
    states[fs::path(entry.value("SourceFile", "")).lexically_relative(root).string()] = entry.value("State", "");
  }
  return states;
}

// A sort killed after every step it takes (each move noted, each rename of a photo or sidecar,
// each place recorded, each sidecar written), then, with the user's minds kept or turned back,
// sorted again: every photo of a group ends in the place its decision names, whole, with exactly
// one sidecar per RAW photo that says that decision, nothing temporary left, and the hand-off
// saying "sorted" with nothing left to do.
TEST_F(SortTest, ASortKilledAtAnyStepEndsWithEachPhotoWholeBesideItsPartnerAndOneSidecar) {
  const std::vector<testing::CulledFile> files{
      {"IMG_0001.CR2", FileKind::Raw, "keeper"}, {"IMG_0001.JPG", FileKind::Jpeg, "look"},
      {"IMG_0002.CR2", FileKind::Raw, "reject"}, {"IMG_0003.JPG", FileKind::Jpeg, "keeper"},
      {"IMG_0004.CR2", FileKind::Raw, "keeper"}, {"IMG_0004.JPG", FileKind::Jpeg, "keeper"},
      {"CLIP.MP4", FileKind::Video, ""}};
  const std::string flip =
      "UPDATE files SET cull_override = CASE cull_override WHEN 'keeper' THEN 'reject' WHEN 'reject' THEN 'keeper' "
      "ELSE cull_override END WHERE job_id = '{}' AND cull_status = 'done'";
  // Where each file belongs: its group's RAW decides; after one flip, or after two.
  auto expected_place = [&](const testing::CulledFile& f, bool flipped) -> std::string {
    if (f.kind == FileKind::Video) return "";
    std::string decision = f.decision;
    for (const auto& other : files) {
      if (other.kind == FileKind::Raw && sort_group_key(other.rel_path) == sort_group_key(f.rel_path)) {
        decision = other.decision;
      }
    }
    const bool keeper = decision == "keeper";
    return keeper != flipped ? "selects" : "others";
  };
  auto decision_of = [](const std::string& d, bool flipped) {
    if (!flipped) return d;
    return d == "keeper" ? std::string("reject") : d == "reject" ? std::string("keeper") : d;
  };

  // Every sidecar the runs leave, drive by drive, read by one exiftool at the end.
  std::map<std::string, std::map<std::string, std::string>> expected_sidecars;
  for (const bool turned_back : {false, true}) {
    int killed = 0;
    for (int point = 1; point <= 60; ++point) {
      SCOPED_TRACE(::testing::Message() << (turned_back ? "minds turned back" : "minds kept") << ", point " << point);
      const std::string id = fmt::format("k{}{}", turned_back ? "b" : "a", point);
      const fs::path drive = dir_ / id;
      testing::add_culled_job(*store_, id, drive, files);
      ASSERT_TRUE(sort(id));  // sorted once, with sidecars
      sql(fmt::format(fmt::runtime(flip), id));

      const bool was_killed = sort_in_child(id, drive, [point] { testing::rename_faults().arm_kill_point(point); });
      killed += was_killed ? 1 : 0;

      if (turned_back) sql(fmt::format(fmt::runtime(flip), id));
      const bool flipped = !turned_back;
      auto again = sort(id);
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(again->state, "sorted");
      EXPECT_EQ(again->problems, std::vector<std::string>{});
      auto after = status(id);
      ASSERT_TRUE(after) << after.error().text();
      EXPECT_EQ(after->state, "sorted");
      EXPECT_FALSE(after->sort_pending);
      EXPECT_EQ(after->problems, std::vector<std::string>{});

      std::set<std::string> expected_tree;
      std::vector<std::string> expected_places;
      std::map<std::string, std::string> expected_states;
      for (const auto& f : files) {
        const std::string place = expected_place(f, flipped);
        const std::string folder = place.empty() ? "" : place == "selects" ? "Selects/" : "Others/";
        expected_tree.insert(folder + f.rel_path);
        expected_places.push_back(f.rel_path + ":" + (place.empty() ? "-" : place));
        if (f.kind == FileKind::Raw) {
          const std::string sidecar = folder + fs::path(f.rel_path).replace_extension("xmp").string();
          expected_tree.insert(sidecar);
          expected_states[sidecar] = decision_of(f.decision, flipped);
        }
        EXPECT_EQ(read_text(drive / "Wedding" / (folder + f.rel_path)), "bytes of " + f.rel_path) << f.rel_path;
      }
      EXPECT_EQ(tree(drive / "Wedding"), expected_tree) << "each photo beside its partner, one sidecar, no leftovers";
      EXPECT_EQ(places(id), expected_places);
      expected_sidecars[id] = expected_states;
      if (!was_killed) break;  // the sort took fewer steps than that: every point was tried
    }
    // Six photos and three sidecars move, and three sidecars are written again: twelve renames.
    EXPECT_EQ(killed, 24) << (turned_back ? "minds turned back" : "minds kept");
  }
  std::map<std::string, std::map<std::string, std::string>> read_back;
  for (const auto& [sidecar, state] : sidecar_states(dir_.path())) {
    const fs::path p(sidecar);
    const std::string drive = p.begin()->string();
    // Only the runs' drives: "k", the variant, the point.
    if (!expected_sidecars.contains(drive)) continue;
    read_back[drive][p.lexically_relative(fs::path(drive) / "Wedding").string()] = state;
  }
  EXPECT_EQ(read_back, expected_sidecars);
}

// A sort killed at any step after the user's minds turned back (their decisions were stored, the
// sort for them never ran): the start-up pass finds the photos the kill left away from where their
// records say and sorts the job again by itself, and what is still to do after it the status
// says, so the poll's sort finishes it. Every photo ends where its decision names, and the status
// has nothing left to do.
TEST_F(SortTest, APhotoAKilledSortLeftOutOfPlaceIsPutBackByTheStartUpPass) {
  const std::vector<testing::CulledFile> files{
      {"IMG_0001.CR2", FileKind::Raw, "keeper"}, {"IMG_0001.JPG", FileKind::Jpeg, "look"},
      {"IMG_0002.CR2", FileKind::Raw, "reject"}, {"IMG_0003.JPG", FileKind::Jpeg, "keeper"},
      {"IMG_0004.CR2", FileKind::Raw, "keeper"}, {"IMG_0004.JPG", FileKind::Jpeg, "keeper"}};
  const std::string flip =
      "UPDATE files SET cull_override = CASE cull_override WHEN 'keeper' THEN 'reject' WHEN 'reject' THEN 'keeper' "
      "ELSE cull_override END WHERE job_id = '{}'";
  auto blocking = std::make_shared<ThreadPool>("test-catch-up", 1);
  Handoff handoff = this_version_handoff();
  handoff.start_mirror = [](auto&&...) {};
  int killed = 0;
  for (int point = 1; point <= 60; ++point) {
    SCOPED_TRACE(point);
    const std::string id = fmt::format("t{}", point);
    const fs::path drive = dir_ / id;
    testing::add_culled_job(*store_, id, drive, files);
    ASSERT_TRUE(sort(id));
    const std::set<std::string> sorted = tree(drive / "Wedding");
    sql(fmt::format(fmt::runtime(flip), id));
    const bool was_killed = sort_in_child(id, drive, [point] { testing::rename_faults().arm_kill_point(point); });
    killed += was_killed ? 1 : 0;
    sql(fmt::format(fmt::runtime(flip), id));

    cull::drop_cull_picks(*cull_, id);
    selects_catch_up_pass(CatchUpInputs{store_, cull_, handoff, dir_ / "previews", blocking});
    auto polled = status(id);
    ASSERT_TRUE(polled) << polled.error().text();
    EXPECT_EQ(polled->problems, std::vector<std::string>{});
    if (polled->sort_pending) {
      ASSERT_TRUE(sort(id));
    }

    // A sidecar's temporary file that the kill left is gone too: the start-up pass sorts a job
    // whose sidecar writes were cut off, and its sort sweeps them.
    EXPECT_EQ(tree(drive / "Wedding"), sorted) << "every photo where its decision names, its sidecar beside it, "
                                                   "and nothing temporary";
    auto after = status(id);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->state, "sorted");
    EXPECT_FALSE(after->sort_pending);
    EXPECT_EQ(after->problems, std::vector<std::string>{});
    if (!was_killed) break;  // the sort took fewer steps than that: every point was tried
  }
  EXPECT_EQ(killed, 24);
}

// A first sort killed while it writes a RAW photo's sidecar, its moves all done and recorded:
// nothing is out of place, yet the start-up pass sorts the job again, and that sort takes the
// sidecar's temporary file away.
TEST_F(SortTest, ASidecarWriteCutOffByAKillLeavesNothingAfterTheNextStart) {
  const std::vector<testing::CulledFile> files{{"IMG_0001.CR2", FileKind::Raw, "keeper"},
                                               {"IMG_0002.CR2", FileKind::Raw, "reject"},
                                               {"IMG_0003.JPG", FileKind::Jpeg, "keeper"}};
  auto blocking = std::make_shared<ThreadPool>("test-catch-up", 1);
  Handoff handoff = this_version_handoff();
  handoff.start_mirror = [](auto&&...) {};
  int cut_off = 0;
  for (int point = 1; point <= 20; ++point) {
    SCOPED_TRACE(point);
    const std::string id = fmt::format("k{}", point);
    const fs::path drive = dir_ / id;
    testing::add_culled_job(*store_, id, drive, files);
    const bool was_killed = sort_in_child(id, drive, [point] { testing::rename_faults().arm_kill_point(point); });
    if (!was_killed) break;
    auto temporary = [&] {
      std::vector<std::string> found;
      for (const auto& path : tree(drive / "Wedding")) {
        if (fs::path(path).filename().string().starts_with(".tmp")) found.push_back(path);
      }
      return found;
    };
    if (temporary().empty()) continue;
    ++cut_off;
    cull::drop_cull_picks(*cull_, id);
    selects_catch_up_pass(CatchUpInputs{store_, cull_, handoff, dir_ / "previews", blocking});
    EXPECT_EQ(temporary(), std::vector<std::string>{});
  }
  EXPECT_GT(cut_off, 0) << "no kill cut a sidecar write off: the test shows nothing";
}

// A RAW+JPEG pair whose RAW has no preview the cull can read: the JPEG was scored a keeper, and
// the pair goes to "Selects" together. A RAW without a partner that could not be scored stays
// where it is, and the status counts it and says why in the cull's own words.
TEST_F(SortTest, APairWhoseRawCouldNotBeScoredMovesByItsJpegAndAPhotoLeftUnsortedIsSaid) {
  testing::add_culled_job(*store_, "j", drive(),
                          {{"DCIM/IMG_0001.CR2", FileKind::Raw, "look"},
                           {"DCIM/IMG_0001.JPG", FileKind::Jpeg, "keeper"},
                           {"DCIM/IMG_0002.CR2", FileKind::Raw, "look"},
                           {"DCIM/IMG_0003.JPG", FileKind::Jpeg, "reject"}});
  // What the cull stage records of a RAW whose bytes hold no preview.
  auto unreadable = cull::load_cull_image(job_folder() / "DCIM/IMG_0001.CR2", FileKind::Raw);
  ASSERT_FALSE(unreadable);
  const std::string why = unreadable.error().text();
  for (const int raw : {0, 2}) {
    ASSERT_TRUE(db::set_cull_status(*store_, "j", raw, "failed", why));
    sql("UPDATE files SET cull_override = NULL WHERE job_id = 'j' AND id = " + std::to_string(raw));
  }
  auto view = cull::build_cull_view(*cull_, *store_, dir_ / "previews", "j");
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->counts.keepers, 1U) << "the cull shows the JPEG as the keeper";

  auto sorted = sort("j");
  ASSERT_TRUE(sorted) << sorted.error().text();
  EXPECT_EQ(tree(job_folder()), (std::set<std::string>{"Selects/DCIM/IMG_0001.CR2", "Selects/DCIM/IMG_0001.JPG",
                                                       "DCIM/IMG_0002.CR2", "Others/DCIM/IMG_0003.JPG"}));
  const std::vector<std::string> said{"DCIM/IMG_0002.CR2: the cull couldn't score it (" + why + ")"};
  for (const auto& st : {*sorted, *status("j")}) {
    EXPECT_EQ(st.state, "short") << "a photo is left where it was";
    EXPECT_EQ(st.selects->photos, 2U);
    EXPECT_EQ(st.others->photos, 1U);
    EXPECT_EQ(st.not_sorted, 1U);
    EXPECT_EQ(st.problems, said);
    EXPECT_FALSE(st.sort_pending);
  }
}

// A card's own sidecar beside its RAW photo goes with the photo, merged with the cull's decision,
// and its record follows it: the job's verified copy of it is where the store says, through every
// change of mind. A selects drive owes no copy of a sidecar, so its select being there is all it
// takes to be in step.
TEST_F(SortTest, ACardsOwnSidecarMovedWithItsRawIsRecordedWhereItNowIs) {
  const fs::path selects_drive = dir_ / "selects-drive";
  fs::create_directories(selects_drive);
  testing::add_culled_job(*store_, "j", drive(),
                          {{"IMG_0001.CR2", FileKind::Raw, "keeper"}, {"IMG_0001.xmp", std::nullopt, ""}},
                          {selects_drive.string()}, {db::DestinationRole::Full, db::DestinationRole::Selects});
  sql("UPDATE copies SET status = 'pending' WHERE job_id = 'j' AND dest_idx = 1");
  testing::put_file(job_folder() / "IMG_0001.xmp",
                    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                    R"(<rdf:Description rdf:about="" xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/" )"
                    R"(photoshop:City="Bath"/></rdf:RDF></x:xmpmeta>)");
  Xxh3Digest digest;
  const std::string raw = read_text(job_folder() / "IMG_0001.CR2");
  digest.update(reinterpret_cast<const std::byte*>(raw.data()), raw.size());
  ASSERT_TRUE(db::record_source_hash(*store_, "j", 0, digest.text()));
  auto job = *db::load_job(*store_, "j");
  // Where the store's record of the card's sidecar says its copy on the working drive is.
  auto recorded = [&] {
    const db::FileRow row = (*db::list_files(*store_, "j"))[1];
    return *destination_file_path(drive(), job, row.rel_path, row.kind,
                                  row.cull_place ? std::optional<std::string_view>(*row.cull_place) : std::nullopt);
  };

  for (const std::string folder : {"Selects", "Others", "Selects"}) {
    SCOPED_TRACE(folder);
    sql(std::string("UPDATE files SET cull_override = '") + (folder == "Selects" ? "keeper" : "reject") +
        "' WHERE job_id = 'j' AND id = 0");
    auto sorted = sort("j");
    ASSERT_TRUE(sorted) << sorted.error().text();
    EXPECT_EQ(sorted->problems, std::vector<std::string>{});
    EXPECT_EQ(tree(job_folder()), (std::set<std::string>{folder + "/IMG_0001.CR2", folder + "/IMG_0001.xmp"}));
    EXPECT_EQ(recorded(), job_folder() / folder / "IMG_0001.xmp") << "the record follows the file";
    EXPECT_NE(read_text(recorded()).find("Bath"), std::string::npos) << "the card's own sidecar, merged";
  }

  // The select on the selects drive: the drive is in step, and its copy counts the photo alone.
  const std::vector<std::string> destinations = *db::destination_paths(*store_, "j");
  ASSERT_TRUE(mirror_selects(MirrorInputs{store_, destinations, job, cull_, dir_ / "previews"}));
  EXPECT_EQ(tree(selects_drive / "Wedding"), (std::set<std::string>{"Selects/IMG_0001.CR2", "Selects/IMG_0001.xmp"}));
  auto st = status("j");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(st->mirror_pending);
  EXPECT_EQ(st->copy, (CopyProgress{1, 0, 1}));
}

TEST_F(SortTest, ASelectFirstJobRecordsPlacesAndMovesNothing) {
  testing::add_culled_job(*store_, "j", drive(), kPair);
  sql("UPDATE jobs SET select_first = 1 WHERE id = 'j'");
  auto sorted = sort("j");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(places("j"), (std::vector<std::string>{"IMG_0001.CR2:selects", "IMG_0001.JPG:selects",
                                                   "IMG_0002.CR2:others", "IMG_0003.JPG:others", "CLIP.MP4:-"}));
  EXPECT_EQ(tree(job_folder()),
            (std::set<std::string>{"CLIP.MP4", "IMG_0001.CR2", "IMG_0001.JPG", "IMG_0002.CR2", "IMG_0003.JPG"}));
}

TEST_F(SortTest, ChangedPhotosAloneAreSortedWithTheirPartnersAsAWholeSortWouldSortThem) {
  testing::add_culled_job(*store_, "j", drive(), kPair);
  ASSERT_TRUE(sort("j"));
  const std::string sidecar = read_text(job_folder() / "Selects/IMG_0001.xmp");
  auto sort_changed = [&](const std::vector<std::int64_t>& files, const cull::CullView& view) {
    auto job = db::load_job(*store_, "j");
    EXPECT_TRUE(job);
    const std::vector<std::string> destinations = *db::destination_paths(*store_, "j");
    return sort_changed_photos(HandoffJob{*store_, destinations, *job, *cull_, dir_ / "previews"}, view, files);
  };
  auto view_now = [&] { return *cull::build_cull_view(*cull_, *store_, dir_ / "previews", "j"); };

  // The RAW of the pair turned down and the lone JPEG kept; the view given was built before the
  // JPEG's decision, which is read again.
  sql("UPDATE files SET cull_override = 'reject' WHERE job_id = 'j' AND id = 0");
  const cull::CullView before_keep = view_now();
  sql("UPDATE files SET cull_override = 'keeper' WHERE job_id = 'j' AND id = 3");
  hook_calls().clear();
  auto changed = sort_changed({0, 3}, before_keep);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(*changed, (ChangedSort{.state = "sorted", .problems = {}, .mirror_pending = false}));
  const std::set<std::string> sorted_tree{"CLIP.MP4",           "Others/IMG_0001.CR2", "Others/IMG_0001.JPG",
                                          "Others/IMG_0001.xmp", "Others/IMG_0002.CR2", "Others/IMG_0002.xmp",
                                          "Selects/IMG_0003.JPG"};
  EXPECT_EQ(tree(job_folder()), sorted_tree);
  EXPECT_NE(read_text(job_folder() / "Others/IMG_0001.xmp"), sidecar) << "the moved sidecar is refreshed";
  EXPECT_EQ(places("j"), (std::vector<std::string>{"IMG_0001.CR2:others", "IMG_0001.JPG:others",
                                                   "IMG_0002.CR2:others", "IMG_0003.JPG:selects", "CLIP.MP4:-"}));
  EXPECT_EQ(hook_calls(), std::vector<std::string>{"j [0,1,3]"}) << "the search follows the moved files alone";

  // A whole sort finds nothing more to do.
  auto st = status("j");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(st->sort_pending);
  EXPECT_EQ(st->problems, std::vector<std::string>{});
  EXPECT_EQ(st->not_sorted, 0U);
  ASSERT_TRUE(sort("j"));
  EXPECT_EQ(tree(job_folder()), sorted_tree);

  // A busy job moves nothing, and neither does a photo whose decision names its place already.
  sql("UPDATE files SET cull_override = 'keeper' WHERE job_id = 'j' AND id = 0");
  sql("UPDATE jobs SET status = 'running' WHERE id = 'j'");
  changed = sort_changed({0}, view_now());
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->state, "waiting");
  EXPECT_EQ(tree(job_folder()), sorted_tree);
  sql("UPDATE jobs SET status = 'complete' WHERE id = 'j'");
  sql("UPDATE files SET cull_override = 'reject' WHERE job_id = 'j' AND id = 0");
  changed = sort_changed({0, 2}, view_now());
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->state, "sorted");
  EXPECT_EQ(tree(job_folder()), sorted_tree);
}

// A sort that leaves photos out says how many and why, in one sentence, and so does every status
// after it, the one of a job just opened (which looks for each photo on the drive) among them.
// Every photo it counts as not sorted has a problem line.
TEST_F(SortTest, PhotosASortCouldNotSortAreCountedWithTheirReasonInOneSentence) {
  // Eight photos: the odd ones keepers, the even ones not.
  std::vector<testing::CulledFile> eight;
  for (int i = 0; i < 8; ++i) {
    eight.push_back({"IMG_" + std::to_string(100 + i) + ".JPG", FileKind::Jpeg, i % 2 == 1 ? "keeper" : "reject"});
  }
  auto where_it_goes = [&](int i) {
    return job_folder() / (i % 2 == 1 ? "Selects" : "Others") / eight[static_cast<std::size_t>(i)].rel_path;
  };
  struct Case {
    const char* what;
    std::function<void()> before;  // what happens to the drive before the sort
    std::function<void()> after;   // and after it, before the statuses are asked
    std::string sentence;          // with {drive} for the drive's path
    // Only the status of a job just opened, which looks for every photo on the drive, finds
    // what moved after the sort; the sort's answer was given before.
    bool found_on_opening = false;
  };
  const Case cases[] = {
      {"every photo in place", [] {}, [] {}, ""},
      {"working copies moved away before the sort",
       [&] {
         for (int i = 0; i < 4; ++i) fs::remove(job_folder() / eight[static_cast<std::size_t>(i)].rel_path);
       },
       [] {}, "4 of 8 photos couldn't be sorted because they are missing from the working drive."},
      {"sorted photos moved away from Selects after the sort", [] {},
       [&] { fs::remove_all(job_folder() / "Selects"); },
       "4 of 8 photos couldn't be sorted because they aren't where the job left them on the working drive.", true},
      {"other files at every name in Selects and Others",
       [&] {
         for (int i = 0; i < 8; ++i) testing::put_file(where_it_goes(i), "another photo");
       },
       [] {}, "8 of 8 photos couldn't be sorted because other files already have their names in Selects or Others."},
      {"Selects is a link to another folder",
       [&] {
         fs::create_directories(dir_ / "elsewhere");
         fs::create_directory_symlink(dir_ / "elsewhere", job_folder() / "Selects");
       },
       [] {},
       "4 of 8 photos couldn't be sorted because a folder on the way is a link to another place (Wedding/Selects)."},
      {"Selects swapped for a link to an empty folder after the sort", [] {},
       [&] {
         fs::create_directories(dir_ / "empty");
         fs::rename(job_folder() / "Selects", dir_ / "moved");
         fs::create_directory_symlink(dir_ / "empty", job_folder() / "Selects");
       },
       "4 of 8 photos couldn't be sorted because a folder on the way is a link to another place (Wedding/Selects).",
       true},
      {"the working drive gone", [&] { fs::remove_all(drive()); }, [] {},
       "8 of 8 photos couldn't be sorted because the working drive {drive} can't be found."},
      {"one photo missing and another's name taken",
       [&] {
         fs::remove(job_folder() / eight[2].rel_path);
         testing::put_file(where_it_goes(5), "another photo");
       },
       [] {},
       "2 of 8 photos couldn't be sorted: 1 because it is missing from the working drive, and 1 because another file "
       "already has its name in Selects or Others."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM jobs");
    fs::remove_all(drive());
    for (const char* aside : {"elsewhere", "empty", "moved"}) fs::remove_all(dir_ / aside);
    testing::add_culled_job(*store_, "j", drive(), eight);
    c.before();
    auto sorted = sort("j");
    ASSERT_TRUE(sorted) << sorted.error().text();
    c.after();
    auto job = db::load_job(*store_, "j");
    ASSERT_TRUE(job);
    const std::vector<std::string> destinations = *db::destination_paths(*store_, "j");
    auto opened = handoff_status(HandoffJob{*store_, destinations, *job, *cull_, dir_ / "previews", true});
    ASSERT_TRUE(opened) << opened.error().text();
    auto polled = status("j");
    ASSERT_TRUE(polled) << polled.error().text();

    std::string sentence = c.sentence;
    if (auto at = sentence.find("{drive}"); at != std::string::npos) sentence.replace(at, 7, drive().string());
    std::vector<std::pair<const char*, HandoffStatus>> statuses{{"opened", *opened}};
    if (!c.found_on_opening) {
      statuses.push_back({"the sort", *sorted});
      statuses.push_back({"polled", *polled});
    }
    for (const auto& [which, st] : statuses) {
      SCOPED_TRACE(which);
      // "sorted" only while every photo is in its place; a sort that left some says "short".
      EXPECT_EQ(st.state, sentence.empty() ? "sorted" : "short");
      EXPECT_EQ(handoff_status_json(st)["state"], st.state);
      EXPECT_EQ(st.not_sorted_text, sentence);
      EXPECT_EQ(st.not_sorted, sentence.empty() ? 0U : std::stoul(sentence));
      EXPECT_GE(st.problems.size(), st.not_sorted) << "every photo not sorted has a problem line";
      EXPECT_EQ(handoff_status_json(st)["notSortedText"], sentence);
    }
  }
}

}  // namespace
}  // namespace tarnwick::handoff
