#include "handoff/mirror.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "cull/picks.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "testing/files.h"
#include "rename_faults.h"
#include "testing/store_fixture.h"
#include "testing/unprivileged.h"
#include "xmp/handoff_sidecar.h"

namespace tarnwick::handoff {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::entries_under;
using tarnwick::testing::random_bytes;
using tarnwick::testing::read_text;
using tarnwick::testing::put_file;
using tarnwick::testing::xxh128_text;

// The job's files, in id order.
constexpr int kRaw = 0;    // DCIM/IMG_0001.CR2
constexpr int kJpeg = 1;   // DCIM/IMG_0002.JPG
constexpr int kVideo = 2;  // DCIM/MVI_0003.MP4
constexpr int kOther = 3;  // DCIM/IMG_0004.JPG, never a select

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A culled job whose working drive ("work") holds its sorted copy and whose second destination
// ("sel") is a selects drive; the hand-off says "sorted" unless a test says otherwise.
class MirrorTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(work_);
    fs::create_directories(sel_);
    db::NewJob job;
    job.id = "j";
    job.source = (dir_ / "card").string();
    job.source_label = "EOS R5";
    job.folder_name = "Smith Wedding";
    job.cull = true;
    job.select_first = select_first();
    job.destinations = {work_.string(), sel_.string()};
    job.destination_roles = {db::DestinationRole::Full, db::DestinationRole::Selects};
    ASSERT_TRUE(db::insert_job(*store_, job,
                               {{"DCIM/IMG_0001.CR2", std::nullopt, 0, FileKind::Raw},
                                {"DCIM/IMG_0002.JPG", std::nullopt, 0, FileKind::Jpeg},
                                {"DCIM/MVI_0003.MP4", std::nullopt, 0, FileKind::Video},
                                {"DCIM/IMG_0004.JPG", std::nullopt, 0, FileKind::Jpeg}}));
    sql("UPDATE jobs SET status = 'complete'");
    sql("UPDATE copies SET status = 'verified' WHERE dest_idx = 0");
    auto loaded = db::load_job(*store_, "j");
    ASSERT_TRUE(loaded) << loaded.error().text();
    job_ = *loaded;
    for (int i = 0; i < 4; ++i) bytes_.push_back(random_bytes(3000 + 1000 * i, 40 + i));
    if (select_first()) return;
    // The working copy, sorted: the RAW and JPEG (and the video's place, which the mirror must
    // ignore) in Selects, the last photo in Others, every digest recorded.
    place(kRaw, "selects");
    place(kJpeg, "selects");
    place(kVideo, "selects");
    place(kOther, "others");
    put_file(sidecar_path(working(kRaw)), "<x:xmpmeta>keeper</x:xmpmeta>");
  }

  virtual bool select_first() const { return false; }

  static std::string rel(int i) {
    static const char* kNames[] = {"DCIM/IMG_0001.CR2", "DCIM/IMG_0002.JPG", "DCIM/MVI_0003.MP4", "DCIM/IMG_0004.JPG"};
    return kNames[i];
  }
  static FileKind kind(int i) { return i == kRaw ? FileKind::Raw : i == kVideo ? FileKind::Video : FileKind::Jpeg; }

  fs::path path_on(const fs::path& root, int i, std::optional<std::string_view> where) const {
    auto p = destination_file_path(root, job_, rel(i), kind(i), where);
    EXPECT_TRUE(p) << p.error().text();
    return p.value_or(fs::path());
  }
  fs::path working(int i) const { return path_on(work_, i, "selects"); }
  fs::path selects(int i, const fs::path& drive = {}) const {
    return path_on(drive.empty() ? sel_ : drive, i, "selects");
  }
  fs::path unselected(int i) const { return path_on(sel_, i, "unselected"); }

  // Puts the photo into its place on the working drive and records the place and its digest.
  void place(int i, const std::string& where) {
    put_file(path_on(work_, i, where), bytes_[i]);
    sql("UPDATE files SET cull_place = '" + where + "', source_hash = '" + xxh128_text(bytes_[i]) +
        "' WHERE id = " + std::to_string(i));
  }
  void set_place(int i, const std::string& where) {
    sql("UPDATE files SET cull_place = '" + where + "' WHERE id = " + std::to_string(i));
  }
  void set_copy(int i, const std::string& status, int dest = 1) {
    sql("UPDATE copies SET status = '" + status + "' WHERE file_id = " + std::to_string(i) +
        " AND dest_idx = " + std::to_string(dest));
  }

  // {status, error} of the photo's copy on the selects drive.
  std::string copy_of(int i, int dest = 1) {
    return one("SELECT status, error FROM copies WHERE file_id = " + std::to_string(i) +
               " AND dest_idx = " + std::to_string(dest));
  }

  MirrorInputs inputs() {
    MirrorInputs in{store_, {work_.string(), sel_.string()}, job_, cull_, dir_ / "previews"};
    in.status = [this](const HandoffJob&) -> Result<HandoffStatus> { return status_; };
    in.copy_hooks = hooks_;
    return in;
  }
  void pass() {
    auto done = mirror_selects(inputs());
    ASSERT_TRUE(done) << done.error().text();
  }

  // Every entry on the selects drive, below the job's folder.
  std::set<std::string> on_selects_drive() const {
    auto all = entries_under(sel_ / "Smith Wedding");
    return {all.begin(), all.end()};
  }

  fs::path work_ = dir_ / "work";
  fs::path sel_ = dir_ / "sel";
  db::JobRecord job_;
  std::vector<std::string> bytes_;
  HandoffStatus status_{.state = "sorted"};
  pipeline::CopyHooks hooks_;
  std::shared_ptr<cull::CullState> cull_ = cull::new_cull_state({}, models::new_models_state("/nowhere"));
};

TEST_F(MirrorTest, PendingSelectsAreCopiedVerifiedWithTheRawSidecarAndNothingElseIsTouched) {
  pass();
  EXPECT_EQ(copy_of(kRaw), "verified|-");
  EXPECT_EQ(copy_of(kJpeg), "verified|-");
  EXPECT_EQ(copy_of(kVideo), "pending|-") << "a video is never mirrored";
  EXPECT_EQ(copy_of(kOther), "pending|-");
  EXPECT_EQ(read_text(selects(kRaw)), bytes_[kRaw]);
  EXPECT_EQ(read_text(selects(kJpeg)), bytes_[kJpeg]);
  EXPECT_EQ(read_text(sidecar_path(selects(kRaw))), "<x:xmpmeta>keeper</x:xmpmeta>");
  // Only final names: no temporary copy, no video, no other photo.
  EXPECT_EQ(on_selects_drive(), (std::set<std::string>{"Selects", "Selects/DCIM", "Selects/DCIM/IMG_0001.CR2",
                                                       "Selects/DCIM/IMG_0001.xmp", "Selects/DCIM/IMG_0002.JPG"}));
  // The working drive's copies are not the mirror's business.
  EXPECT_EQ(copy_of(kRaw, 0), "verified|-");

  // A verified select only has its sidecar refreshed.
  put_file(sidecar_path(working(kRaw)), "<x:xmpmeta>keeper, rotated</x:xmpmeta>");
  const ino_t copied = inode_of(selects(kRaw));
  pass();
  EXPECT_EQ(inode_of(selects(kRaw)), copied);
  EXPECT_EQ(read_text(sidecar_path(selects(kRaw))), "<x:xmpmeta>keeper, rotated</x:xmpmeta>");
}

// A pass killed while it writes on the selects drive, after which the photo it was writing stops
// being a select: the next pass never copies into that folder again, and still leaves nothing
// temporary there, a copy's bytes written but never named or a sidecar never named.
TEST_F(MirrorTest, APassKilledWhileWritingLeavesNothingTemporaryOnceThePhotoIsDropped) {
  struct Case {
    std::string what;
    bool kill_after_jpeg_written;  // else: just before the RAW's sidecar takes its name
    std::vector<int> dropped;
  };
  const std::vector<Case> cases{{"a copy written, not named", true, {kJpeg}},
                                {"a sidecar written, not named", false, {kRaw, kJpeg}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied, not made again: a new folder at its path is another folder than the job's drive
    // had, which the mirror rightly refuses (where the inode number came back, it passed by luck).
    for (const auto& entry : fs::directory_iterator(sel_)) fs::remove_all(entry.path());
    sql("UPDATE copies SET status = 'pending', error = NULL WHERE dest_idx = 1");
    set_place(kRaw, "selects");
    set_place(kJpeg, "selects");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = db::open_store(dir_ / "data");
      if (!store) ::_exit(3);
      MirrorInputs in{*store, {work_.string(), sel_.string()}, job_,
                      cull::new_cull_state({}, models::new_models_state("/nowhere")), dir_ / "previews"};
      in.status = [](const HandoffJob&) -> Result<HandoffStatus> { return HandoffStatus{.state = "sorted"}; };
      if (c.kill_after_jpeg_written) {
        in.copy_hooks.after_write = [](const fs::path&, const fs::path& target) {
          if (target.filename() == "IMG_0002.JPG") ::kill(::getpid(), SIGKILL);
        };
      } else {
        // The RAW's copy takes its name with the first rename, its sidecar with the second.
        testing::rename_faults().arm_kill_point(3);
      }
      (void)mirror_selects(in);
      ::_exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;
    auto temporary = [&] {
      std::set<std::string> found;
      for (const auto& entry : on_selects_drive()) {
        const std::string name = fs::path(entry).filename().string();
        if (name.starts_with(".tmp") || name.starts_with(".vorn-")) found.insert(entry);
      }
      return found;
    };
    ASSERT_FALSE(temporary().empty()) << "the kill left nothing to clear: the test shows nothing";

    for (int i : c.dropped) set_place(i, "others");
    pass();
    EXPECT_EQ(temporary(), std::set<std::string>{});
  }
}

// A selects drive that refuses every write (its folder not writable for this user, a drive
// mounted read-only) is one item for the drive: its selects wait, none is failed one by one, and
// a pass that can write again clears the item.
TEST_F(MirrorTest, ASelectsDriveThatRefusesItsWritesIsOneItemAndItsSelectsWait) {
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data")) {
    fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
  }
  fs::permissions(dir_ / "data", fs::perms::all, fs::perm_options::add);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(sel_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  const std::string said = testing::run_without_privilege([&] {
    auto store = db::open_store(dir_ / "data");
    if (!store) return store.error().text();
    MirrorInputs in{*store, {work_.string(), sel_.string()}, job_,
                    cull::new_cull_state({}, models::new_models_state("/nowhere")), dir_ / "previews"};
    in.status = [](const HandoffJob&) -> Result<HandoffStatus> { return HandoffStatus{.state = "sorted"}; };
    auto done = mirror_selects(in);
    return done ? std::string("done") : done.error().text();
  });
  EXPECT_EQ(said, "done");
  EXPECT_EQ(copy_of(kRaw), "pending|-");
  EXPECT_EQ(copy_of(kJpeg), "pending|-");
  EXPECT_EQ(one("SELECT problem FROM destinations WHERE idx = 1"),
            "This computer's disk refused the write (\"Permission denied\"): make sure you may write in " +
                sel_.string() + ", then press Retry.");

  fs::permissions(sel_, fs::perms::owner_all, fs::perm_options::replace);
  pass();
  EXPECT_EQ(copy_of(kRaw), "verified|-");
  EXPECT_EQ(one("SELECT problem FROM destinations WHERE idx = 1"), "-");
}

TEST_F(MirrorTest, ARejectedSelectMovesToUnselectedWithItsSidecarAndBackWithoutACopy) {
  pass();
  const ino_t copied = inode_of(selects(kRaw));
  set_place(kRaw, "others");
  pass();
  EXPECT_EQ(copy_of(kRaw), "unselected|-");
  EXPECT_FALSE(fs::exists(selects(kRaw)));
  EXPECT_EQ(inode_of(unselected(kRaw)), copied);
  EXPECT_EQ(read_text(sidecar_path(unselected(kRaw))), "<x:xmpmeta>keeper</x:xmpmeta>");
  EXPECT_FALSE(fs::exists(sidecar_path(selects(kRaw))));

  // Picked again. The working drive's file is gone, so only a move can bring it back.
  set_place(kRaw, "selects");
  fs::remove(working(kRaw));
  pass();
  EXPECT_EQ(copy_of(kRaw), "verified|-");
  EXPECT_EQ(inode_of(selects(kRaw)), copied);
  EXPECT_TRUE(fs::exists(sidecar_path(selects(kRaw))));
  EXPECT_FALSE(fs::exists(unselected(kRaw)));
}

TEST_F(MirrorTest, ADroppedSelectWhoseSelectsAndUnselectedFilesBothExistFailsAndTouchesNeither) {
  pass();
  put_file(unselected(kJpeg), "an older copy");
  set_place(kJpeg, "others");
  pass();
  EXPECT_EQ(copy_of(kJpeg), "failed|A file is already at Unselected");
  EXPECT_EQ(read_text(selects(kJpeg)), bytes_[kJpeg]);
  EXPECT_EQ(read_text(unselected(kJpeg)), "an older copy");
}

TEST_F(MirrorTest, ASelectWithoutARecordedDigestFailsAndNothingIsCopied) {
  sql("UPDATE files SET source_hash = NULL WHERE id = " + std::to_string(kJpeg));
  pass();
  EXPECT_EQ(copy_of(kJpeg), "failed|No original checksum was recorded for this photo.");
  EXPECT_FALSE(fs::exists(selects(kJpeg)));
  EXPECT_EQ(copy_of(kRaw), "verified|-") << "the other photos go on";
}

// The working drive's sidecar is read whole to be copied: one larger than a sidecar may be is
// not, and the photo's copy says why.
TEST_F(MirrorTest, ASidecarLargerThanASidecarMayBeIsNotCopied) {
  fs::resize_file(sidecar_path(working(kRaw)), 200'000'000);
  pass();
  EXPECT_EQ(copy_of(kRaw),
            "failed|The XMP sidecar of DCIM/IMG_0001.CR2 is 200 MB, more than the 32.0 MB a sidecar may be, so it "
            "wasn't copied.");
  EXPECT_FALSE(fs::exists(sidecar_path(selects(kRaw))));
  EXPECT_EQ(copy_of(kJpeg), "verified|-") << "the other photos go on";
}

TEST_F(MirrorTest, ASelectMissingFromTheWorkingDriveKeepsItsStatus) {
  fs::remove(working(kJpeg));
  set_copy(kJpeg, "failed");
  pass();
  EXPECT_EQ(copy_of(kJpeg), "failed|-");
  EXPECT_FALSE(fs::exists(selects(kJpeg)));
}

// A copy that does not match, whether the working drive's file differs from the card's digest or
// the drive gives back other bytes than were written, never appears under its final name.
TEST_F(MirrorTest, ACopyThatFailsItsChecksumNeverTakesTheFinalName) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* expected;
  };
  const Case cases[] = {
      {"the working drive's file changed since the card was read",
       [&] { put_file(working(kJpeg), bytes_[kJpeg] + "!"); },
       "failed|The copy did not match the original checksum"},
      {"the drive returns other bytes than were written",
       [&] {
         hooks_.after_write = [](const fs::path& temp, const fs::path&) {
           std::string bytes = read_text(temp);
           bytes[7] ^= 0x5A;
           put_file(temp, bytes);
         };
       },
       "failed|Checksum mismatch after writing the Selects copy."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(sel_ / "Smith Wedding");
    set_copy(kRaw, "pending");
    set_copy(kJpeg, "pending");
    place(kJpeg, "selects");
    hooks_ = {};
    c.arrange();
    pass();
    EXPECT_EQ(copy_of(kJpeg), c.expected);
    EXPECT_FALSE(fs::exists(selects(kJpeg)));
    for (const auto& entry : on_selects_drive()) EXPECT_EQ(entry.find("vornpart"), std::string::npos) << entry;
  }
}

// A file already at a select's Selects path counts as its copy only when it has the photo's
// recorded digest; another file there is reported and left as it is.
TEST_F(MirrorTest, AFileAlreadyInSelectsCountsOnlyWhenItsDigestMatches) {
  struct Case {
    const char* status;
    bool same_bytes;
    const char* expected;
  };
  const Case cases[] = {
      {"pending", false, "failed|A different file already exists at the backup destination"},
      {"pending", true, "verified|-"},
      {"unselected", false, "failed|A different file already exists at the backup destination"},
      {"unselected", true, "verified|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << (c.same_bytes ? ", same bytes" : ", other bytes"));
    const std::string there = c.same_bytes ? bytes_[kJpeg] : "someone else's photo";
    put_file(selects(kJpeg), there);
    set_copy(kJpeg, c.status);
    pass();
    EXPECT_EQ(copy_of(kJpeg), c.expected);
    EXPECT_EQ(read_text(selects(kJpeg)), there);
  }
}

TEST_F(MirrorTest, APassWritesNothingUntilItsGatesOpen) {
  struct Case {
    const char* what;
    HandoffStatus status;
    std::function<void(MirrorInputs&)> change;
  };
  const auto no_change = [](MirrorInputs&) {};
  const Case cases[] = {
      {"hand-off waiting", {.state = "waiting"}, no_change},
      {"hand-off off", {.state = "off"}, no_change},
      {"still to sort", {.state = "sorted", .sort_pending = true}, no_change},
      {"no cull", {.state = "sorted"}, [](MirrorInputs& in) { in.job.cull = false; }},
      {"only cloud folders", {.state = "sorted"}, [](MirrorInputs& in) { in.destinations = {"cloud:dropbox:/x"}; }},
      {"select-first, copy not asked for", {.state = "sorted"}, [](MirrorInputs& in) { in.job.select_first = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    status_ = c.status;
    MirrorInputs in = inputs();
    c.change(in);
    ASSERT_TRUE(mirror_selects(in));
    EXPECT_EQ(copy_of(kRaw), "pending|-");
    EXPECT_FALSE(fs::exists(sel_ / "Smith Wedding"));
  }
  status_ = {.state = "sent"};
  pass();
  EXPECT_EQ(copy_of(kRaw), "verified|-") << "a job sent to Lightroom is mirrored";
}

TEST_F(MirrorTest, ADriveUnpluggedDuringAPassIsLeftAndTheOtherDriveGoesOn) {
  // A second selects drive, after the first.
  const fs::path other = dir_ / "sel2";
  fs::create_directories(other);
  sql("INSERT INTO destinations (job_id, idx, path, role) VALUES ('j', 2, '" + other.string() + "', 'selects')");
  sql("INSERT INTO copies (job_id, file_id, dest_idx, status) SELECT job_id, id, 2, 'pending' FROM files");
  // The first drive goes while the first photo's copy is being written to it.
  hooks_.after_write = [this](const fs::path&, const fs::path& target) {
    if (target.string().starts_with(sel_.string() + "/")) fs::remove_all(sel_);
  };
  pass();
  EXPECT_FALSE(fs::exists(sel_));
  EXPECT_EQ(copy_of(kRaw), "pending|-") << "nothing is known of a copy whose drive went";
  EXPECT_EQ(copy_of(kJpeg), "pending|-");
  EXPECT_EQ(copy_of(kRaw, 2), "verified|-");
  EXPECT_EQ(copy_of(kJpeg, 2), "verified|-");
  EXPECT_EQ(read_text(selects(kJpeg, other)), bytes_[kJpeg]);
}

class SelectFirstMirrorTest : public MirrorTest {
 protected:
  bool select_first() const override { return true; }
};

TEST_F(SelectFirstMirrorTest, SelectsComeFromTheCardAndACardThatReadsDifferentlyFails) {
  for (int i : {kJpeg, kOther}) {
    put_file(fs::path(job_.source) / rel(i), bytes_[i]);
    set_place(i, "selects");
  }
  sql("UPDATE jobs SET selects_copy_at = '2026-01-01T10:00:00+01:00'");
  // While the JPEG is copied, another read of the card records other bytes for the last photo.
  hooks_.after_write = [this](const fs::path&, const fs::path& target) {
    if (target.filename() == "IMG_0004.JPG") sql("UPDATE files SET source_hash = 'deadbeef00' WHERE id = 3");
  };
  pass();
  EXPECT_EQ(copy_of(kJpeg), "verified|-");
  EXPECT_EQ(read_text(selects(kJpeg)), bytes_[kJpeg]);
  EXPECT_EQ(one("SELECT source_hash FROM files WHERE id = 1"), xxh128_text(bytes_[kJpeg]));
  EXPECT_EQ(copy_of(kOther), "failed|Card returned different data than an earlier read (deadbeef…), the card may "
                             "be failing");
  EXPECT_FALSE(fs::exists(selects(kOther)));
}

// A select-first job's picks may change many times on the card before the user asks for the
// copy; until then nothing goes to the drive, however often the mirror is asked to run.
TEST_F(SelectFirstMirrorTest, NothingIsCopiedFromTheCardUntilTheSelectsCopyIsAskedFor) {
  put_file(fs::path(job_.source) / rel(kJpeg), bytes_[kJpeg]);
  set_place(kJpeg, "selects");
  pass();
  EXPECT_EQ(copy_of(kJpeg), "pending|-");
  EXPECT_FALSE(fs::exists(sel_ / "Smith Wedding"));

  sql("UPDATE jobs SET selects_copy_at = '2026-01-01T10:00:00+01:00'");
  pass();
  EXPECT_EQ(copy_of(kJpeg), "verified|-");
  EXPECT_EQ(read_text(selects(kJpeg)), bytes_[kJpeg]);
}

// The thread folds requests: however many come during a pass, one more pass follows.
TEST(MirrorThread, RequestsDuringAPassFoldIntoOneFurtherPass) {
  MirrorRegistry registry;
  std::mutex mu;
  std::condition_variable changed;
  int passes = 0;
  bool release = false;
  const auto pass = [&] {
    std::unique_lock lock(mu);
    ++passes;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  run_mirror(registry, "j", pass);
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return passes == 1; });
  }
  for (int i = 0; i < 3; ++i) run_mirror(registry, "j", pass);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  changed.notify_all();
  registry.wait_until_idle("j");
  EXPECT_EQ(passes, 2);

  // Once idle, a new request starts a new thread.
  run_mirror(registry, "j", pass);
  registry.wait_until_idle("j");
  EXPECT_EQ(passes, 3);
}

}  // namespace
}  // namespace tarnwick::handoff
