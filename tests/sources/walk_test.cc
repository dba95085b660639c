/*
 * Builds small folder trees in a temporary directory, runs walk_source over them and checks the
 * SourceWalk that comes back: its files, its unreadable folders and its skipped links. Tests that
 * expect a good walk in this process go through walked() and compare paths through rels(), while
 * those that expect a failure call walk_source directly and read the error. The permission test
 * runs the walk in a child process and compares a text form of the result. The trees must be
 * complete, with times and permissions set, before the walk starts.
 */
#include "sources/walk.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is closed at the end of the statement and a test may set
// its time or permissions straight afterwards.
void write_file(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Keeps the walk's own order, so comparing with a literal vector checks the sorting as well as the
// contents.
std::vector<std::string> rels(const SourceWalk& walk) {
  std::vector<std::string> out;
  for (const SourceFile& f : walk.files) out.push_back(f.rel);
  return out;
}

// The streamed error text is evaluated only when the expectation fails, so error() is not asked of
// a good walk. After a failure the empty SourceWalk lets the caller's checks run without
// dereferencing a missing value.
SourceWalk walked(const fs::path& root) {
  auto walk = walk_source(root);
  EXPECT_TRUE(walk) << walk.error().text();
  return walk ? *walk : SourceWalk{};
}

TEST(Walk, EmptyFolderGivesNothing) {
  const testing::TempDir dir;
  const SourceWalk walk = walked(dir.path());
  EXPECT_TRUE(walk.files.empty());
  EXPECT_TRUE(walk.unreadable.empty());
}

// The expected words come from strerror at run time, so the test does not fix their wording.
// ASSERT_FALSE has to come first because the lines after it read error().
TEST(Walk, RootThatIsMissingOrAFileFailsWithTheSystemsWords) {
  const testing::TempDir dir;
  auto missing = walk_source(dir / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_NE(missing.error().text().find(std::strerror(ENOENT)), std::string::npos) << missing.error().text();

  write_file(dir / "IMG_0001.JPG");
  auto file = walk_source(dir / "IMG_0001.JPG");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::Io);
  EXPECT_NE(file.error().text().find(std::strerror(ENOTDIR)), std::string::npos) << file.error().text();
}

// Of the 19 files 13 remain. Names with a leading dot go, whether file or folder, and so do the
// exact spellings "System Volume Information" and "$RECYCLE.BIN"; the same words in other letter
// case are kept as ordinary folders.
TEST(Walk, HousekeepingIsSkippedByExactNameAndTheRestIsSortedByBytes) {
  const testing::TempDir dir;
  const fs::path root = dir / ".card";  // the root's own leading dot does not matter
  for (const char* name :
       {"System Volume Information/IndexerVolumeGuid", "$RECYCLE.BIN/S-1-5/$R1.JPG", ".Spotlight-V100/Store/0.db",
        ".Trashes/501/IMG_9.JPG", "DCIM/._IMG_0001.JPG", "DCIM/.hidden/IMG_8.JPG", "DCIM/IMG_0001.JPG",
        "DCIM/IMG_10.JPG", "DCIM/IMG_2.JPG", "Thumbs.db", "desktop.ini", "$Recycle.Bin/IMG_5.JPG",
        "system volume information/IMG_6.JPG", "Day 1/a.jpg", "Day1/a.jpg", "B.JPG", "a.jpg",
        "x/y/z/deep.CR3", "Über.JPG"}) {
    write_file(root / name);
  }
  // Byte order, not natural or locale order: '$' (0x24) comes before 'B' (0x42), capitals before
  // small letters, "IMG_10" before "IMG_2" because '1' is less than '2', and "Day 1" before "Day1"
  // because a space is less than '1'. "Über" starts with byte 0xC3 in UTF-8 and so comes last.
  EXPECT_EQ(rels(walked(root)),
            (std::vector<std::string>{"$Recycle.Bin/IMG_5.JPG", "B.JPG", "DCIM/IMG_0001.JPG", "DCIM/IMG_10.JPG",
                                      "DCIM/IMG_2.JPG", "Day 1/a.jpg", "Day1/a.jpg", "Thumbs.db", "a.jpg",
                                      "desktop.ini", "system volume information/IMG_6.JPG", "x/y/z/deep.CR3",
                                      "Über.JPG"}));
}

TEST(Walk, SizeAndModificationTimeToTheNanosecond) {
  const testing::TempDir dir;
  write_file(dir / "DCIM/IMG_0001.JPG", std::string(1234, 'j'));
  // The first entry is the access time, the second the modification time. They are set after the
  // write, which would otherwise replace them with the current time.
  const timespec times[2] = {{1717250602, 123456789}, {1717250602, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "DCIM/IMG_0001.JPG").c_str(), times, 0), 0);
  const SourceWalk walk = walked(dir.path());
  ASSERT_EQ(walk.files.size(), 1u);
  EXPECT_EQ(walk.files[0].size, 1234u);
  // Compared exactly, so a walk that cut the time to microseconds would give 123456000 nanoseconds
  // and fail.
  const auto expected = FileTime(std::chrono::seconds(1717250602) + std::chrono::nanoseconds(123456789));
  EXPECT_EQ(walk.files[0].modified, expected);
}

// A link to a file is listed under its own path, so alias.JPG appears beside its target. A link to
// nothing is dropped without a word in either unreadable or skipped.
TEST(Walk, LinksInsideTheSourceAreFollowedOnceAndNeverInLoops) {
  const testing::TempDir dir;
  const fs::path card = dir / "card";
  write_file(card / "DCIM/IMG_0001.JPG");
  write_file(card / "MISC/IMG_7.JPG", std::string(7, 's'));
  const timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (card / "MISC/IMG_7.JPG").c_str(), times, 0), 0);
  // Followed without a check, this link would lead to DCIM/back_to_root/DCIM/back_to_root and so
  // on without end.
  fs::create_directory_symlink(card, card / "DCIM/back_to_root");
  fs::create_directory_symlink("../MISC", card / "DCIM/sideways");
  fs::create_symlink(card / "MISC/IMG_7.JPG", card / "alias.JPG");
  fs::create_symlink(card / "nowhere.JPG", card / "broken.JPG");

  const SourceWalk walk = walked(card);
  // The root's listing took MISC before DCIM was listed, so DCIM/sideways (the same folder) and
  // DCIM/back_to_root are not entered again.
  EXPECT_EQ(rels(walk), (std::vector<std::string>{"DCIM/IMG_0001.JPG", "MISC/IMG_7.JPG", "alias.JPG"}));
  EXPECT_TRUE(walk.unreadable.empty());
  EXPECT_TRUE(walk.skipped.empty());
  for (const SourceFile& f : walk.files) {
    // This photo has the default single byte and its time of writing; only the target and its
    // alias share the 7 bytes and the fixed time.
    if (f.rel == "DCIM/IMG_0001.JPG") continue;
    EXPECT_EQ(f.size, 7u) << f.rel;  // the target's size and time
    EXPECT_EQ(f.modified, FileTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5))) << f.rel;
  }
}

// Covers absolute and relative links, to files and to folders, that leave the card. The relative
// link inside.JPG stays within it and is listed as usual, so being a link is not itself the reason
// for skipping.
TEST(Walk, LinksLeadingOutsideTheSourceAreReportedNotFollowed) {
  const testing::TempDir dir;
  const fs::path card = dir / "card";
  write_file(card / "DCIM/IMG_0001.JPG");
  write_file(dir / "private/id_ed25519", "secret");
  write_file(dir / "private/docs/tax.pdf", "secret");
  fs::create_symlink(dir / "private/id_ed25519", card / "DCIM/IMG_0002.JPG");
  // Resolved from card/DCIM: the first ".." gives card, the second the temporary folder that holds
  // private.
  fs::create_symlink("../../private/docs/tax.pdf", card / "DCIM/IMG_0003.JPG");
  fs::create_directory_symlink(dir / "private", card / "DCIM/100LINK");
  // The ancestor contains the card itself, so following this link would list the card's photos
  // again under a longer path.
  fs::create_directory_symlink(dir.path(), card / "up_to_ancestor");
  fs::create_symlink("DCIM/IMG_0001.JPG", card / "inside.JPG");

  const SourceWalk walk = walked(card);
  EXPECT_EQ(rels(walk), (std::vector<std::string>{"DCIM/IMG_0001.JPG", "inside.JPG"}));
  // Skipped entries come sorted by path too, each with a reason that tells a folder from a file.
  EXPECT_EQ(walk.skipped, (std::vector<SkippedEntry>{
                              {"DCIM/100LINK", std::string(kLinkToFolderOutside)},
                              {"DCIM/IMG_0002.JPG", std::string(kLinkToFileOutside)},
                              {"DCIM/IMG_0003.JPG", std::string(kLinkToFileOutside)},
                              {"up_to_ancestor", std::string(kLinkToFolderOutside)},
                          }));
  EXPECT_TRUE(walk.unreadable.empty());
}

TEST(Walk, PipesSocketsAndDevicesAreNeverOpened) {
  const testing::TempDir dir;
  write_file(dir / "DCIM/IMG_0001.JPG");
  // Opening the pipe for reading would block the walk for good.
  ASSERT_EQ(::mkfifo((dir / "DCIM/IMG_0002.JPG").c_str(), 0644), 0);
  // A link to the pipe must be judged by its target, since opening the link would block just the
  // same.
  fs::create_symlink(dir / "DCIM/IMG_0002.JPG", dir / "DCIM/IMG_0003.JPG");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "DCIM/IMG_0004.JPG").string();
  // sun_path is a fixed array, and strcpy also writes the terminating zero, so the path must be
  // strictly shorter than the array.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  // bind creates the socket's entry in the folder, which is what the walk meets.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // A device node can be made only with the right privilege; the link to /dev/zero always.
  (void)::mknod((dir / "DCIM/IMG_0005.JPG").c_str(), S_IFCHR | 0644, makedev(1, 5));
  // Reading /dev/zero never reaches an end, so a walk that read this as a photo would not finish.
  fs::create_symlink("/dev/zero", dir / "DCIM/IMG_0006.JPG");

  const SourceWalk walk = walked(dir.path());
  ::close(sock);
  EXPECT_EQ(rels(walk), (std::vector<std::string>{"DCIM/IMG_0001.JPG"}));
  EXPECT_TRUE(walk.unreadable.empty());
}

TEST(Walk, SystemFileSystemsAreNotEntered) {
  const testing::TempDir dir;
  write_file(dir / "DCIM/IMG_0001.JPG");
  fs::create_directory_symlink("/proc", dir / "proc");
  fs::create_directory_symlink("/sys", dir / "sys");
  fs::create_symlink("/proc/self/status", dir / "status.JPG");  // a regular file of /proc
  EXPECT_EQ(rels(walked(dir.path())), (std::vector<std::string>{"DCIM/IMG_0001.JPG"}));

  // Given as the root itself, /proc makes the whole walk fail, whereas a link to it only leaves it
  // out of the listing.
  auto proc = walk_source("/proc");
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().kind(), ErrorKind::Io);
}

// Byte 0xFF never occurs in UTF-8, and 0xC3 must be followed by a continuation byte, which '(' is
// not. In these literals the character after the escape must not be a hex digit, or the compiler
// would take it as part of the escape.
TEST(Walk, NamesThatAreNotUtf8AreListedByteForByte) {
  const testing::TempDir dir;
  write_file(dir / "DCIM/IMG_0001.JPG");
  write_file(dir / "DCIM/IMG_\xFF.JPG");
  write_file(dir / "Bad\xC3(folder/IMG_0002.JPG");
  write_file(dir / "Good/IMG_0003.JPG");
  const SourceWalk walk = walked(dir.path());
  EXPECT_EQ(rels(walk), (std::vector<std::string>{"Bad\xC3(folder/IMG_0002.JPG", "DCIM/IMG_0001.JPG",
                                                  "DCIM/IMG_\xFF.JPG", "Good/IMG_0003.JPG"}));
  EXPECT_TRUE(walk.unreadable.empty());
}

// The walk in a child process without root's right to read every folder, as text: the files,
// a line "--", the unreadable folders.
std::string walk_without_privilege(const fs::path& root) {
  // A failed walk comes back as text starting with "failed: ", which matches no expected listing,
  // so the comparison in the test shows the reason.
  return testing::run_without_privilege([&] {
    auto walk = walk_source(root);
    if (!walk) return "failed: " + walk.error().text();
    std::string out;
    for (const SourceFile& f : walk->files) out += f.rel + "\n";
    out += "--\n";
    for (const std::string& u : walk->unreadable) out += u + "\n";
    return out;
  });
}

TEST(Walk, FolderThatCannotBeListedIsReportedAndItsSiblingsAreWalked) {
  const testing::TempDir dir;
  const fs::path root = dir / "card";
  write_file(root / "DCIM/100MSDCF/IMG_0001.JPG");
  write_file(root / "DCIM/101MSDCF/IMG_0002.JPG");
  write_file(root / "DCIM/102MSDCF/IMG_0003.JPG");
  // Without root's rights the child needs execute permission on each folder to pass through it and
  // read permission to list it, so both are given to others from the temporary folder downwards.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The empty name stands for the root itself. 101MSDCF is left out because it is the folder to be
  // locked.
  for (const char* folder : {"", "DCIM", "DCIM/100MSDCF", "DCIM/102MSDCF"}) {
    fs::permissions(root / folder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  // Held in a named variable so that it lives until the walk has ended; a temporary would be
  // destroyed at the end of this line.
  const testing::NoAccess locked(root / "DCIM/101MSDCF");
  for (const char* file : {"DCIM/100MSDCF/IMG_0001.JPG", "DCIM/102MSDCF/IMG_0003.JPG"}) {
    fs::permissions(root / file, fs::perms::owner_read | fs::perms::others_read);
  }
  // The photo inside the locked folder appears in neither part; only the folder is named, and
  // 102MSDCF after it is still walked.
  EXPECT_EQ(walk_without_privilege(root), "DCIM/100MSDCF/IMG_0001.JPG\nDCIM/102MSDCF/IMG_0003.JPG\n--\nDCIM/101MSDCF\n");
}

}  // namespace
}  // namespace tarnwick
