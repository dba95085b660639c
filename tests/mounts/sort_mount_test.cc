// A folder of a sorted job that something is mounted over (a tmpfs, a bind mount of another
// folder) hides its photos for as long as the mount is there: they are not missing. The status of
// the job just opened, the sort and every status after it say what hides them, record none of them
// missing and move nothing; once the mount is gone the job is whole again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cull/cull_state.h"
#include "cull/picks.h"
#include "db/destination_paths.h"
#include "db/jobs.h"
#include "handoff/culled_job.h"
#include "handoff/handoff.h"
#include "handoff/kept_status.h"
#include "models/registry.h"
#include "mounts/fuse_drives.h"
#include "mounts/private_mounts.h"
#include "testing/disk_images.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::Each;

// Every file below `root`, relative, sorted.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(root).string());
  }
  return out;
}

class SortMountTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped()) return;
    auto s = db::open_store(dir_ / "data");
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }

  fs::path drive() const { return fs::canonical(dir_.path()) / "work"; }
  fs::path job_folder() const { return drive() / "Wedding"; }

  handoff::HandoffJob job(bool opened = false) {
    job_ = *db::load_job(*store_, "j");
    destinations_ = *db::destination_paths(*store_, "j");
    cull::drop_cull_picks(*cull_, "j");
    previews_ = dir_ / "previews";
    return handoff::HandoffJob{*store_, destinations_, job_, *cull_, previews_, opened};
  }

  std::vector<std::string> places() {
    std::vector<std::string> out;
    auto r = store_->with_conn([&](db::Connection& c) {
      return c.each_row("SELECT rel_path || ':' || IFNULL(cull_place, '-') FROM files WHERE job_id = 'j' ORDER BY id",
                        [&](const db::Statement& row) -> Result<void> {
                          out.push_back(row.get<std::string>(0).value_or("?"));
                          return {};
                        });
    });
    EXPECT_TRUE(r) << r.error().text();
    return out;
  }

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<cull::CullState> cull_ = cull::new_cull_state({}, models::new_models_state("/nowhere"));
  db::JobRecord job_;
  std::vector<std::string> destinations_;
  fs::path previews_;
};

TEST_F(SortMountTest, APhotoAMountHidesIsNotMissing) {
  const std::vector<CulledFile> files{
      {"IMG_0001.CR2", FileKind::Raw, "keeper"},
      {"IMG_0001.JPG", FileKind::Jpeg, "reject"},  // the RAW decides for it
      {"IMG_0002.CR2", FileKind::Raw, "reject"},
      {"IMG_0003.JPG", FileKind::Jpeg, "look"},
      {"CLIP.MP4", FileKind::Video, ""},
  };
  struct Case {
    const char* what;
    std::string folder;  // below the job's folder
    std::function<std::string(const fs::path& over)> mount;  // what went wrong, or empty
    std::vector<std::string> hidden;
  };
  const Case cases[] = {
      {"a tmpfs over Selects", "Selects",
       [](const fs::path& over) {
         return ::mount("tmpfs", over.c_str(), "tmpfs", 0, "size=1m") == 0 ? "" : std::strerror(errno);
       },
       {"IMG_0001.CR2", "IMG_0001.JPG"}},
      {"an empty folder bound over Others", "Others",
       [&](const fs::path& over) {
         fs::create_directories(dir_ / "empty");
         return ::mount((dir_ / "empty").c_str(), over.c_str(), nullptr, MS_BIND, nullptr) == 0 ? ""
                                                                                                 : std::strerror(errno);
       },
       {"IMG_0002.CR2", "IMG_0003.JPG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store_->with_conn([](db::Connection& conn) { return conn.exec("DELETE FROM jobs"); }));
    fs::remove_all(drive());
    add_culled_job(*store_, "j", drive(), files);
    auto first = handoff::sort_into_places(job());
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->state, "sorted");
    const std::set<std::string> sorted_tree = tree(job_folder());
    const std::vector<std::string> sorted_places = places();

    const fs::path over = job_folder() / c.folder;
    ASSERT_EQ(c.mount(over), "");
    std::vector<std::string> lines;
    for (const std::string& name : c.hidden) {
      lines.push_back(name + ": a folder on the way is another drive mounted there (Wedding/" + c.folder + ")");
    }
    const std::string sentence = "2 of 4 photos couldn't be sorted because a folder on the way is another drive "
                                 "mounted there (Wedding/" + c.folder + ").";

    auto opened = handoff::handoff_status(job(true));
    ASSERT_TRUE(opened) << opened.error().text();
    auto sorted = handoff::sort_into_places(job());
    ASSERT_TRUE(sorted) << sorted.error().text();
    auto polled = handoff::handoff_status(job());
    ASSERT_TRUE(polled) << polled.error().text();
    auto reopened = handoff::handoff_status(job(true));
    ASSERT_TRUE(reopened) << reopened.error().text();
    for (const auto& [which, st] : {std::pair{"opened", *opened}, std::pair{"the sort", *sorted},
                                    std::pair{"polled", *polled}, std::pair{"opened again", *reopened}}) {
      SCOPED_TRACE(which);
      EXPECT_EQ(st.state, "short");
      EXPECT_EQ(st.not_sorted, 2U);
      EXPECT_EQ(st.not_sorted_text, sentence);
      EXPECT_THAT(st.problems, IsSupersetOf(lines));
      EXPECT_THAT(st.problems, Each(Not(HasSubstr("missing"))));
    }
    EXPECT_EQ(places(), sorted_places) << "every photo keeps the place it has under the mount";

    ASSERT_EQ(::umount2(over.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(tree(job_folder()), sorted_tree) << "nothing was moved while the mount hid it";
    auto whole = handoff::sort_into_places(job());
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->state, "sorted");
    EXPECT_EQ(whole->not_sorted, 0U);
    EXPECT_EQ(whole->problems, std::vector<std::string>{});
    EXPECT_EQ(tree(job_folder()), sorted_tree);
  }
}

// The drive of a sorted job pulled while the job stays open: the polls before it answer the kept
// "sorted", and the next one after it looks for every photo and says each one is not where the
// job left it; the sort that follows records them missing, and the polls after say so.
TEST_F(SortMountTest, ADrivePulledUnderASortedJobIsSaidAtTheNextPoll) {
  const std::vector<CulledFile> files{
      {"IMG_0001.JPG", FileKind::Jpeg, "keeper"},
      {"IMG_0002.JPG", FileKind::Jpeg, "reject"},
      {"IMG_0003.JPG", FileKind::Jpeg, "look"},
  };
  TmpfsMount ssd(fs::canonical(dir_.path()) / "ssd");
  ASSERT_EQ(ssd.error(), "");
  add_culled_job(*store_, "j", ssd.path(), files);
  auto first = handoff::sort_into_places(job());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->state, "sorted");

  handoff::KeptStatuses kept;
  const auto poll = [&] {
    auto status = handoff::poll_status(kept, job(), handoff::handoff_status, system_clock(), nullptr);
    EXPECT_TRUE(status) << status.error().text();
    return status ? *status : handoff::HandoffStatus{};
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(poll().state, "sorted");

  ASSERT_EQ(::umount2(ssd.path().c_str(), 0), 0) << std::strerror(errno);
  const handoff::HandoffStatus next = poll();
  EXPECT_EQ(next.state, "short");
  EXPECT_EQ(next.not_sorted, 3U);
  EXPECT_EQ(next.problems, (std::vector<std::string>{
                               "IMG_0001.JPG: it isn't where the job left it on the working drive",
                               "IMG_0002.JPG: it isn't where the job left it on the working drive",
                               "IMG_0003.JPG: it isn't where the job left it on the working drive"}));
  EXPECT_TRUE(next.sort_pending) << "the poll's command sorts again at once";

  auto sorted = handoff::sort_into_places(job());
  ASSERT_TRUE(sorted) << sorted.error().text();
  for (int i = 0; i < 3; ++i) {
    const handoff::HandoffStatus polled = poll();
    EXPECT_EQ(polled.state, "short");
    EXPECT_EQ(polled.not_sorted, 3U);
    EXPECT_EQ(polled.not_sorted_text, "3 of 3 photos couldn't be sorted because they are missing from the working drive.");
    EXPECT_FALSE(polled.sort_pending);
  }
  EXPECT_EQ(places(), (std::vector<std::string>{"IMG_0001.JPG:selects", "IMG_0002.JPG:others", "IMG_0003.JPG:others"}))
      << "the places stay as the sort left them, for the drive to be plugged back";
}

// A drive that keeps its files' times to the second, as an ext4 drive made with small inodes
// (by older tools) does: a job folder swapped by hand for a link to where it now is, within the
// second of the last change there, leaves the times of every folder as they were, and only the
// folder itself, a link now, tells. The next poll of the sorted job does not answer the status
// kept from before the swap: it looks for every photo, and finds each through the link.
TEST_F(SortMountTest, AJobFolderSwappedForALinkToItselfIsLookedAtByTheNextPoll) {
  if (const std::string problem = fuse_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
  if (!fs::exists("/usr/sbin/mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 is not available to make the drive";
  const fs::path image = dir_ / "drive.img";
  { std::ofstream{image}; }
  fs::resize_file(image, std::uintmax_t{16} << 20);
  ASSERT_EQ(run_program({"/usr/sbin/mkfs.ext4", "-q", "-F", "-I", "128", image.string()}), "");
  LoopDevice loop;
  ASSERT_EQ(loop.attach(image), "");
  fs::create_directories(drive());
  ASSERT_EQ(::mount(loop.node().c_str(), drive().c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
  loop.release();
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{drive()};

  add_culled_job(*store_, "j", drive(),
                 {{"IMG_0001.JPG", FileKind::Jpeg, "keeper"}, {"IMG_0002.JPG", FileKind::Jpeg, "reject"}});
  auto first = handoff::sort_into_places(job());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->state, "sorted");

  // The job as the page's polls have it: the picks are kept from one poll to the next.
  const handoff::HandoffJob polled = job();
  handoff::KeptStatuses kept;
  std::vector<bool> made;  // whether each status made looked for every photo
  const auto make = [&](const handoff::HandoffJob& in) {
    made.push_back(in.check_files);
    return handoff::handoff_status(in);
  };
  const auto poll = [&] {
    auto status = handoff::poll_status(kept, polled, make, system_clock(), nullptr);
    EXPECT_TRUE(status) << status.error().text();
    return status ? *status : handoff::HandoffStatus{};
  };
  const fs::path selects = job_folder() / "Selects";
  const fs::path moved = job_folder() / "Selects (moved)";
  struct Times {
    std::int64_t modified_s = -1, changed_s = -1;
    bool operator==(const Times&) const = default;
  };
  const auto times = [](const fs::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 ? Times{st.st_mtim.tv_sec, st.st_ctim.tv_sec} : Times{};
  };
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 5) << "every swap fell on the turn of a second";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(poll().state, "sorted");
    made.clear();
    ASSERT_EQ(poll().state, "sorted");
    ASSERT_EQ(made.size(), 0U) << "the poll before the swap answers the status kept";
    const Times job_times = times(job_folder());
    const Times selects_times = times(selects);
    fs::rename(selects, moved);
    fs::create_directory_symlink(moved.filename(), selects);
    if (times(job_folder()) == job_times && times(moved) == selects_times) break;
    // A second turned between the last change there and the swap, and the times tell: again.
    fs::remove(selects);
    fs::rename(moved, selects);
  }

  const handoff::HandoffStatus next = poll();
  EXPECT_EQ(made, std::vector<bool>{true}) << "the swap went unseen: the poll answered the status kept before it";
  EXPECT_EQ(next.state, "sorted");
  EXPECT_EQ(next.problems, std::vector<std::string>{}) << "each photo is where it was, through the link";
}

}  // namespace
}  // namespace tarnwick::testing
