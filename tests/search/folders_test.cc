/*
 * Exercises the folders a user adds to photo search: which paths are accepted, how they are
 * stored, and what goes when one is removed. The fixture opens a database in a temporary
 * directory, and its tests push real directories and links through the folder functions, then
 * compare the returned paths, messages, status JSON and row counts. The refusal of whole drives is
 * also tested on its own against a parsed mount table, so it needs no mounted disks.
 */
#include "search/folders.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <fstream>

#include <fmt/format.h>

#include "search/index_store.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class SearchFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    auto opened = open_search_db({}, dir_ / "data", dir_ / "cache");
    ASSERT_TRUE(opened) << opened.error().text();
    search_ = *opened;
    // The temporary directory may itself be reached through a link. Expected paths are built from
    // the resolved root, because the code under test returns and stores canonical ones.
    root_ = fs::canonical(dir_.path());
  }

  void exec(std::string_view sql) {
    auto r = search_->with_conn([&](db::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().text();
  }
  std::int64_t count(std::string_view sql) {
    auto r = search_->with_conn([&](db::Connection& c) { return c.scalar<std::int64_t>(sql); });
    EXPECT_TRUE(r) << r.error().text();
    // -1 matches no row count, so a failed query also fails the caller's comparison.
    return r.value_or(-1);
  }
  std::string folder_list() {
    auto status = search_status_snapshot(*search_);
    EXPECT_TRUE(status);
    return search_status_json(*status)["folders"].dump();
  }

  TempDir dir_;
  fs::path root_;
  std::shared_ptr<SearchState> search_;
};

TEST_F(SearchFolders, PathsThatNameNoSearchableFolderAreRefused) {
  fs::create_directories(root_ / "photos");
  std::ofstream(root_ / "photo.jpg") << "x";
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  // The NUL case passes its length of 7, as the literal would otherwise end at /tmp. The last case
  // climbs past the top: .. at / stays at /, so it resolves to the whole drive.
  const struct {
    std::string path;
    std::string_view message;
  } cases[] = {
      {(root_ / "missing").string(), kFolderNotFound},
      {"", kFolderNotFound},
      {(root_ / "photo.jpg").string(), kFolderNotFound},
      {(root_ / "dangling").string(), kFolderNotFound},
      {std::string("/tmp\0/x", 7), "A path cannot contain a NUL character."},
      // Relative to wherever the program runs is no folder the user chose.
      {"..", "\"..\" is not a full path; a path starts at /."},
      {"photos", "\"photos\" is not a full path; a path starts at /."},
      // A share's address is refused with the share's own sentence; its mount is searched.
      {R"(\\nas\photos\2024)",
       R"(Network share addresses (\\server\share) can't be searched. Map the share to a drive letter, or copy the photos to this computer.)"},
      {R"(\\)",
       R"(Network share addresses (\\server\share) can't be searched. Map the share to a drive letter, or copy the photos to this computer.)"},
      {"/", kWholeDrive},
      {(root_ / "photos" / ".." / "..").string() + "/../../../../../../../../..", kWholeDrive},
  };
  for (const auto& c : cases) {
    auto r = canonical_search_folder(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.message) << c.path;
  }
}

TEST_F(SearchFolders, TheCanonicalPathFollowsLinksAndDropsDotsAndSeparators) {
  fs::create_directories(root_ / "photos" / "2024");
  fs::create_directory_symlink(root_ / "photos", root_ / "pictures");
  // Step by step: pictures leads to photos, the double slash and the dot vanish, .. returns from
  // 2024 to photos, 2024 is entered again and the trailing slash goes.
  auto r = canonical_search_folder((root_ / "pictures").string() + "//2024/./../2024/");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (root_ / "photos" / "2024").string());
}

// The third field of each line is the device and the fifth the mount point, so the NFS line yields
// /mnt/nas on device 0:50. The cases below use the same device numbers.
std::vector<platform::MountEntry> mounts_fixture() {
  // As /proc/self/mountinfo shows a disk, a card, a NAS share over NFS, an SMB share and sshfs.
  return platform::parse_mountinfo(
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "40 22 8:17 / /media/anna/CARD rw,nosuid shared:30 - vfat /dev/sdb1 rw\n"
      "41 22 0:50 / /mnt/nas rw,relatime shared:31 - nfs4 nas:/export/photos rw\n"
      "42 22 0:51 / /home/anna/Share rw,relatime shared:32 - cifs //nas/photos rw\n"
      "43 22 0:52 / /home/anna/remote rw,relatime shared:33 - fuse.sshfs anna@host:/srv rw\n");
}

dev_t dev(unsigned major, unsigned minor) { return makedev(major, minor); }

// A mounted share is what a mapped network drive is elsewhere: its folders are searched, and only
// its mount point, like any drive's, is refused as a whole drive.
TEST(SearchFolderRefusal, WholeDrivesAreRefusedAndFoldersOnMountedSharesAreNot) {
  const auto mounts = mounts_fixture();
  // Each place is a canonical path with its device, and no refusal means it can be searched.
  // /mnt/nas and /mnt/nas/2024 share device 0:50 yet only the first is refused, so being the mount
  // point decides, not the device.
  const struct {
    FolderPlace place;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {{"/home/anna/Pictures", dev(8, 2)}, std::nullopt},
      {{"/", dev(8, 2)}, kWholeDrive},
      {{"/media/anna/CARD", dev(8, 17)}, kWholeDrive},
      {{"/media/anna/CARD/DCIM", dev(8, 17)}, std::nullopt},
      {{"/mnt/nas", dev(0, 50)}, kWholeDrive},
      {{"/home/anna/Share", dev(0, 51)}, kWholeDrive},
      {{"/mnt/nas/2024", dev(0, 50)}, std::nullopt},
      {{"/home/anna/Share/Wedding", dev(0, 51)}, std::nullopt},
      {{"/home/anna/remote/x/y", dev(0, 52)}, std::nullopt},
      // "/mnt/nasa" is not inside "/mnt/nas".
      {{"/mnt/nasa/2024", dev(8, 2)}, std::nullopt},
      // A btrfs subvolume has a device of its own but is no mount point.
      {{"/home/anna/Weddings", dev(0, 40)}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search_folder_refusal(c.place, mounts), c.refusal) << c.place.canonical;
  }
}

TEST_F(SearchFolders, AnAddedFolderIsStoredByItsCanonicalPathAndListedWithNoPhotos) {
  fs::create_directories(root_ / "photos");
  fs::create_directory_symlink(root_ / "photos", root_ / "link");
  // Added through the link and with a trailing slash, yet the row must hold the target's plain
  // path.
  auto status = add_folder_to_search(*search_, (root_ / "link").string() + "/");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(search_status_json(*status)["folders"].dump(),
            fmt::format(R"([{{"id":1,"path":"{}","photos":0,"indexed":0,"failed":0}}])", (root_ / "photos").string()));
}

TEST_F(SearchFolders, FoldersThatNestEitherWayAreRefusedAndNeighboursAreNot) {
  // Photos2 starts with the same letters as Photos without lying inside it, so a bare prefix
  // comparison would refuse it wrongly.
  for (const char* name : {"Photos/2024", "Photos2", "Other"}) fs::create_directories(root_ / name);
  const auto photos = (root_ / "Photos").string();
  const auto inner = (root_ / "Photos" / "2024").string();
  ASSERT_TRUE(add_folder_to_search(*search_, photos));

  // A folder counts as part of itself, so adding it twice gives the same sentence as adding one
  // inside it.
  const struct {
    std::string path;
    std::string message;
  } refused[] = {
      {inner, fmt::format("{} is already searched as part of {}", inner, photos)},
      {photos, fmt::format("{} is already searched as part of {}", photos, photos)},
  };
  for (const auto& c : refused) {
    auto r = add_folder_to_search(*search_, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.message);
  }
  EXPECT_TRUE(add_folder_to_search(*search_, (root_ / "Photos2").string()));

  // The other way round: a folder that holds a searched one names both.
  exec("DELETE FROM folders");
  ASSERT_TRUE(add_folder_to_search(*search_, inner));
  auto outer = add_folder_to_search(*search_, photos);
  ASSERT_FALSE(outer);
  EXPECT_NE(outer.error().text().find(photos), std::string::npos) << outer.error().text();
  EXPECT_NE(outer.error().text().find(inner), std::string::npos) << outer.error().text();
  // Only the inner folder is stored; the refused outer one left no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 1);
}

TEST_F(SearchFolders, RemovingAFolderTakesItsRowsThumbnailsAndTheCachedVectorsAndNothingElse) {
  for (const char* name : {"a", "b"}) fs::create_directories(root_ / name);
  ASSERT_TRUE(add_folder_to_search(*search_, (root_ / "a").string()));
  ASSERT_TRUE(add_folder_to_search(*search_, (root_ / "b").string()));
  // Folder 1 gets photos 1 to 3 and folder 2 gets photo 4, in order of insertion. Thumbnails are
  // named by photo id, so 1.jpg to 3.jpg have to go and 4.jpg has to stay.
  for (int i = 0; i < 3; ++i) {
    exec(fmt::format("INSERT INTO photos (folder_id, path, size, modified) VALUES (1, '/a/{}.jpg', 1, 1)", i));
  }
  exec("INSERT INTO photos (folder_id, path, size, modified) VALUES (2, '/b/x.jpg', 1, 1)");
  // Its number 1 matches a removed photo's, so this row and select-1.jpg show that selects are
  // kept apart.
  exec("INSERT INTO selects (job_id, file_id, job_name, path, size, modified) VALUES ('j', 1, 'J', '/s/1.jpg', 1, 1)");
  fs::create_directories(search_->thumbs_dir);
  for (const char* name : {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "select-1.jpg"}) {
    std::ofstream(search_->thumbs_dir / name) << "x";
  }
  // A cached matrix still holding photo 1 would keep offering it after removal, so the removal has
  // to drop the cache.
  search_->vectors = std::make_shared<const PhotoMatrix>(std::vector<PhotoVector>{{1, {1.0f}}});

  auto status = remove_folder_from_search(*search_, 1);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(search_status_json(*status)["folders"].dump(),
            fmt::format(R"([{{"id":2,"path":"{}","photos":1,"indexed":0,"failed":0}}])", (root_ / "b").string()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM selects"), 1);
  EXPECT_EQ(search_->vectors, nullptr);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(search_->thumbs_dir)) left.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"4.jpg", "select-1.jpg"}));

  // A folder already gone: nothing changes and the status still comes.
  const auto before = folder_list();
  auto again = remove_folder_from_search(*search_, 1);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(search_status_json(*again)["folders"].dump(), before);
}

}  // namespace
}  // namespace tarnwick
