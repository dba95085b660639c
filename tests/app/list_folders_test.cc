/*
 * Drives the page's folder listing through the fixture's command call, and the platform functions
 * directly where the scene needs a dropped privilege or an invented mount table. The first test
 * builds a small tree and compares each answer, listing or error sentence, as text. The others
 * cover the empty path, the root, a folder without read access, and which mount points count as
 * drives.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/folder_browser.h"
#include "testing/app_fixture.h"
#include "testing/unprivileged.h"

namespace tarnwick {
namespace {
namespace fs = std::filesystem;

class ListFoldersTest : public tarnwick::testing::AppFixture {};

// What the page's folder chooser is told for each kind of path: the answer's path, parent and
// folders, or the sentence it shows.
TEST_F(ListFoldersTest, AnswersSubfoldersOrOneSentence) {
  const fs::path shoot = dir_ / "shoot";
  for (const char* name : {"Ceremony", "Portraits", ".thumbnails", "a lower name"}) fs::create_directories(shoot / name);
  std::ofstream(shoot / "IMG_0001.CR3") << "x";
  fs::create_directory_symlink(shoot / "Portraits", shoot / "Linked");
  // The target is never created, so this link dangles: it is absent from the listing and, asked
  // for by its path, is answered as a folder that does not exist.
  fs::create_directory_symlink(shoot / "gone", shoot / "Broken");
  fs::create_directories(shoot / "Ceremony/.hidden");
  // The byte 0xff never occurs in UTF-8, so this name cannot go into a JSON string; it is counted
  // instead, the 1 in the first case's unreadableNames.
  fs::create_directories(shoot / std::string("Bad\xff"));
  const std::string base = shoot.string();

  struct Case {
    std::string path;
    std::string answer;  // the listing as JSON without its drives, or the error sentence
  };
  // The order ignores case: by bytes "a lower name" would come after "Portraits". Names with a
  // leading dot and the plain file are left out, a link to a folder is listed, and a trailing
  // slash or ".." is resolved before the path is echoed.
  const Case cases[] = {
      {base, R"({"path":")" + base + R"(","parent":")" + dir_.path().string() +
                 R"(","folders":["a lower name","Ceremony","Linked","Portraits"],"unreadableNames":1})"},
      {base + "/Ceremony/", R"({"path":")" + base + R"(/Ceremony","parent":")" + base +
                                R"(","folders":[],"unreadableNames":0})"},
      {base + "/Portraits/../Ceremony", R"({"path":")" + base + R"(/Ceremony","parent":")" + base +
                                            R"(","folders":[],"unreadableNames":0})"},
      {base + "/IMG_0001.CR3", base + "/IMG_0001.CR3 is not a folder."},
      {base + "/Missing", "The folder " + base + "/Missing does not exist."},
      {base + "/Broken", "The folder " + base + "/Broken does not exist."},
      {"shoot/Ceremony", R"("shoot/Ceremony" is not a full path; a path starts at /.)"},
  };
  for (const auto& c : cases) {
    auto r = call("list_folders", Json{{"path", c.path}}.dump());
    // An error sentence is still an accepted call; only the answer inside tells the two apart.
    ASSERT_TRUE(r.accepted);
    if (r.answer) {
      Json listing = *r.answer;
      EXPECT_TRUE(listing.at("drives").is_array()) << c.path;
      // The drives depend on the machine running the test, so only their type is checked.
      listing.erase("drives");
      EXPECT_EQ(listing.dump(), c.answer) << c.path;
    } else {
      EXPECT_EQ(r.answer.error(), c.answer) << c.path;
    }
  }
}

TEST_F(ListFoldersTest, AnEmptyPathStartsAtTheHomeFolderAndTheTopHasNoParent) {
  // The environment is read, not changed: other threads of the process read it too.
  const char* home = std::getenv("HOME");
  // An unset or relative HOME falls back to the root: "photos" gives "/".
  const std::string expected_path = home != nullptr && home[0] == '/' ? home : "/";
  auto start = call("list_folders", R"({"path": ""})");
  auto named = call("list_folders", Json{{"path", expected_path}}.dump());
  // The same answer, listing or sentence, whatever the machine's home folder holds.
  EXPECT_EQ(start.answer, named.answer) << expected_path;

  auto top = call("list_folders", R"({"path": "/"})");
  ASSERT_TRUE(top.answer) << top.answer.error();
  EXPECT_EQ((*top.answer)["path"], "/");
  EXPECT_TRUE((*top.answer)["parent"].is_null());
}

TEST_F(ListFoldersTest, AFolderThatCannotBeReadAnswersOneSentence) {
  const fs::path locked = dir_ / "locked";
  fs::create_directories(locked / "inside");
  // Others must be able to pass through the parent, or the unprivileged read would fail there and
  // not at the locked folder.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const testing::NoAccess no_access(locked);
  const std::string answer = testing::run_without_privilege([&] {
    auto listing = platform::list_folder(locked.string());
    return listing ? std::string("listed") : listing.error().text();
  });
  EXPECT_EQ(answer, "Tarnwick can't read the folder " + locked.string() + ".");
}

TEST(DriveMountPoints, OnlyFilesystemsMountedBeneathTheDriveFoldersCount) {
  auto mount = [](std::string point, std::string type) {
    platform::MountEntry entry;
    entry.mount_point = point;
    entry.fs_type = type;
    return entry;
  };
  // "/media" itself is not beneath a drive folder, "/mediabox" shares only its first letters,
  // "proc" is no drive's filesystem, and the last name is not UTF-8. The repeated "/mnt/nas" comes
  // out once, and the result is sorted, so it precedes "/run".
  const std::vector<platform::MountEntry> mounts = {
      mount("/", "ext4"),
      mount("/media", "tmpfs"),
      mount("/media/anna/SSD_2", "exfat"),
      mount("/run/media/anna/EOS_DIGITAL", "vfat"),
      mount("/mnt/nas", "nfs4"),
      mount("/mnt/nas", "nfs4"),
      mount("/home/anna/Pictures", "ext4"),
      mount("/media/anna/proc", "proc"),
      mount("/mediabox/x", "ext4"),
      mount("/media/anna/Bad\xff", "vfat"),
  };
  EXPECT_EQ(platform::drive_mount_points(mounts),
            (std::vector<std::string>{"/media/anna/SSD_2", "/mnt/nas", "/run/media/anna/EOS_DIGITAL"}));
}

}  // namespace
}  // namespace tarnwick
