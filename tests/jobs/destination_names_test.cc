/*
 * Puts small files with chosen sizes and times into a temporary card folder and into destination
 * folders, then checks which names a job's files get when something is already there. The time
 * comparison comes first, because size and modification time decide whether a file at the
 * destination is the card's own copy or a collision. The renaming tests then go from the disk
 * alone to split folders and to paths held by other jobs. The last test needs no disk: it numbers
 * names within one file list that differ only in case.
 */
#include "jobs/destination_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/file_kind.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tarnwick::jobs {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kExt4 = 0xEF53;

TEST(SameModificationTime, ComparesAtTheCoarserFileSystemsStep) {
  struct Case {
    const char* what;
    std::int64_t fs_a;
    timespec a;
    std::int64_t fs_b;
    timespec b;
    bool same;
  };
  const Case cases[] = {
      {"ext4, equal", kExt4, {100, 5}, kExt4, {100, 5}, true},
      {"ext4, 1 ns apart", kExt4, {100, 5}, kExt4, {100, 6}, false},
      {"ext4, 1 s apart", kExt4, {100, 0}, kExt4, {101, 0}, false},
      {"ext4 card onto FAT, truncated to the even second", kExt4, {101, 999999999}, kMsdosMagic, {100, 0}, true},
      {"ext4 card onto FAT, rounded up to the next even second", kExt4, {101, 1}, kMsdosMagic, {102, 0}, true},
      {"exFAT card (10 ms) onto FAT", kExfatMagic, {1717243497, 570000000}, kMsdosMagic, {1717243496, 0}, true},
      {"ext4 card onto exFAT", kExt4, {100, 500000000}, kExfatMagic, {100, 0}, true},
      {"FAT destination, 2 s apart", kMsdosMagic, {100, 0}, kMsdosMagic, {102, 0}, false},
      {"ext4 card onto FAT, a day apart", kExt4, {100, 0}, kMsdosMagic, {86500, 0}, false},
      {"FAT card onto ext4 keeps the exact time", kMsdosMagic, {100, 0}, kExt4, {100, 0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_modification_time(c.a, c.fs_a, c.b, c.fs_b), c.same) << c.what;
    // The comparison must not depend on which side is the card, so each row also runs with its
    // times and file systems exchanged together.
    EXPECT_EQ(same_modification_time(c.b, c.fs_b, c.a, c.fs_a), c.same) << c.what << " (swapped)";
  }
  EXPECT_EQ(mtime_resolution(kMsdosMagic), std::chrono::seconds(2));
  // exFAT counts with the two-second step although a row above has an exFAT time in 10 ms units.
  // That is why 100.5 s on ext4 still matches 100 s on exFAT.
  EXPECT_EQ(mtime_resolution(kExfatMagic), std::chrono::seconds(2));
  EXPECT_EQ(mtime_resolution(kExt4), std::chrono::nanoseconds(1));
}

// A file of `size` bytes with the given modification time, in seconds and nanoseconds.
struct OnDisk {
  std::string path;
  // The defaults make two files equal: an OnDisk given by its path alone has the size and time of
  // the card's file. A row that says 99 or 11 therefore differs in size only.
  std::size_t size = 10;
  timespec mtime{1717243496, 500000000};
};

void put(const fs::path& root, const OnDisk& f) {
  tarnwick::testing::put_file(root / f.path, std::string(f.size, 'x'));
  // The time is set after the content is written, since writing would set it to the present.
  // UTIME_OMIT leaves the access time as it is.
  const timespec times[2] = {{0, UTIME_OMIT}, f.mtime};
  ::utimensat(AT_FDCWD, (root / f.path).c_str(), times, 0);
}

struct JobFile {
  std::string rel;
  // The name a rename template gave the file; without one the file is written under its path on
  // the card.
  std::optional<std::string> dest_rel = std::nullopt;
};

// A file of the same size and time at the destination is the same file and keeps its name;
// anything else there is a collision. Files sharing a stem take one number together: a 99-byte
// IMG_0001.CR3 moves the JPEG to (2) as well, though nothing stands in the JPEG's way.
TEST(AssignDestinationNames, RenamesCollidingGroupsToTheFirstFreeNumber) {
  struct Case {
    const char* what;
    std::vector<JobFile> files;   // every one is also on the card, as an OnDisk with defaults
    std::vector<OnDisk> first;    // already on the first destination
    std::vector<OnDisk> second;   // already on the second destination
    std::vector<std::string> names;  // the files' names afterwards
    // Leaves only a cloud address as destination. The row's files are still put on the disk, to
    // show that they are not looked at.
    bool cloud_only = false;
  };
  // 496 seconds before the default time, well beyond the two-second step, so it differs on a
  // coarse file system too.
  const timespec other_time{1717243000, 0};
  // A numbered name is free only if nothing is there at all: the (2) on the destination has the
  // card file's size and time, yet the result is (3). With two destinations, the collision may be
  // on one and the taken number on the other. A leading dot starts the extension, so .hidden has
  // an empty stem and becomes " (2).hidden".
  const Case cases[] = {
      {"nothing there", {{"IMG_0001.JPG"}}, {}, {}, {"IMG_0001.JPG"}},
      {"the same file already there", {{"IMG_0001.JPG"}}, {{"IMG_0001.JPG"}}, {}, {"IMG_0001.JPG"}},
      {"same size, other time", {{"IMG_0001.JPG"}}, {{"IMG_0001.JPG", 10, other_time}}, {}, {"IMG_0001 (2).JPG"}},
      {"same time, other size", {{"IMG_0001.JPG"}}, {{"IMG_0001.JPG", 11}}, {}, {"IMG_0001 (2).JPG"}},
      {"the RAW partner moves along",
       {{"IMG_0001.CR3"}, {"IMG_0001.JPG"}, {"IMG_0002.JPG"}},
       {{"IMG_0001.CR3", 99}},
       {},
       {"IMG_0001 (2).CR3", "IMG_0001 (2).JPG", "IMG_0002.JPG"}},
      {"(2) is taken on the destination",
       {{"IMG_0001.JPG"}},
       {{"IMG_0001.JPG", 99}, {"IMG_0001 (2).JPG"}},
       {},
       {"IMG_0001 (3).JPG"}},
      {"(2) is a name of this job, in any case",
       {{"IMG_0001.JPG"}, {"img_0001 (2).jpg"}},
       {{"IMG_0001.JPG", 99}},
       {},
       {"IMG_0001 (3).JPG", "img_0001 (2).jpg"}},
      {"the template's names are the ones examined and replaced",
       {{"DCIM/100CANON/IMG_0001.JPG", "Smith-0001.JPG"}},
       {{"Smith-0001.JPG", 99}, {"DCIM/100CANON/IMG_0001.JPG", 99}},
       {},
       {"Smith-0001 (2).JPG"}},
      {"names in folders, without extension, hidden",
       {{"DCIM/100CANON/IMG_0001.JPG"}, {"notes"}, {".hidden"}},
       {{"DCIM/100CANON/IMG_0001.JPG", 99}, {"notes", 99}, {".hidden", 99}},
       {},
       {"DCIM/100CANON/IMG_0001 (2).JPG", "notes (2)", " (2).hidden"}},
      {"a collision on the second destination; the number must be free on both",
       {{"IMG_0001.JPG"}},
       {{"IMG_0001.JPG"}, {"IMG_0001 (2).JPG"}},
       {{"IMG_0001.JPG", 99}},
       {"IMG_0001 (3).JPG"}},
      {"a folder where a file should be collides", {{"IMG_0001.JPG"}}, {{"IMG_0001.JPG/x"}}, {}, {"IMG_0001 (2).JPG"}},
      {"only cloud destinations", {{"IMG_0001.JPG"}}, {{"IMG_0001.JPG", 99}}, {}, {"IMG_0001.JPG"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that one row's files cannot collide with the next row's.
    tarnwick::testing::TempDir dir;
    std::vector<db::NewJobFile> files;
    for (const JobFile& f : c.files) {
      // The file has to exist on the card: the job's entry is given no size or time here, so both
      // must be read from the disk.
      put(dir / "card", {f.rel});
      db::NewJobFile file;
      file.rel_path = f.rel;
      file.dest_rel = f.dest_rel;
      file.kind = file_kind_for_path(f.rel);
      files.push_back(file);
    }
    for (const OnDisk& f : c.first) put(dir / "a", f);
    for (const OnDisk& f : c.second) put(dir / "b", f);
    // Destination b exists even when the row puts nothing in it, while a is missing when `first`
    // is empty. The "nothing there" row thus covers a destination folder that has not been made
    // yet.
    fs::create_directories(dir / "b");
    std::vector<std::string> destinations{"cloud:box?folder=0&label=Backups"};
    // The cloud address stands between the two local folders, so the check has to step over it and
    // still reach the second one.
    if (!c.cloud_only) destinations = {(dir / "a").string(), "cloud:box?folder=0", (dir / "b").string()};

    assign_destination_names((dir / "card").string(), destinations, std::nullopt, files);
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.dest_rel.value_or(f.rel_path));
    EXPECT_EQ(names, c.names);
  }
}

// The files put on the card, as a new job lists them: in this order, with their kinds.
std::vector<db::NewJobFile> card_files(const fs::path& card, const std::vector<std::string>& rels) {
  std::vector<db::NewJobFile> files;
  for (const std::string& rel : rels) {
    put(card, {rel});
    db::NewJobFile f;
    f.rel_path = rel;
    // With split folders the kind decides whether a file is looked for under RAW or JPEG.
    f.kind = file_kind_for_path(rel);
    files.push_back(f);
  }
  return files;
}

TEST(AssignDestinationNames, SplitFoldersAreWhereTheFilesAreLookedFor) {
  tarnwick::testing::TempDir dir;
  std::vector<db::NewJobFile> files = card_files(dir / "card", {"IMG_0001.CR3", "IMG_0001.JPG", "IMG_0002.CR3"});
  put(dir / "dest", {"RAW/IMG_0001.CR3", 99});  // collides in the RAW folder
  put(dir / "dest", {"IMG_0002.CR3", 99});      // not where a RAW file goes: no collision
  put(dir / "dest", {"JPEG/IMG_0001 (2).JPG"}); // the JPEG partner's (2) is taken in its folder
  // The CR3 could take (2) in RAW, but the pair shares its number and the JPEG's (2) is taken, so
  // both become (3). The split folder is used for looking only and does not become part of
  // dest_rel.
  assign_destination_names((dir / "card").string(), {(dir / "dest").string()}, db::SplitFolders{"RAW", "JPEG"}, files);
  EXPECT_EQ(files[0].dest_rel, "IMG_0001 (3).CR3");
  EXPECT_EQ(files[1].dest_rel, "IMG_0001 (3).JPG");
  EXPECT_EQ(files[2].dest_rel, std::nullopt);
}

// Another job's planned copies are not on the disk yet; their paths are taken all the same, each
// in the folder it will be written to.
TEST(AssignDestinationNames, PathsHeldByUnfinishedJobsAreTakenWhileNothingIsThere) {
  tarnwick::testing::TempDir dir;
  std::vector<db::NewJobFile> files = card_files(dir / "card", {"IMG_0001.CR3", "IMG_0001.JPG", "IMG_0002.JPG"});
  const std::string dest = (dir / "dest").string();
  // The destination is there but empty, so only the held paths can cause a new name.
  fs::create_directories(dest);
  // Held paths are listed under their destination, with the split folder in front. They are in
  // lower case here and must still block the job's upper-case names.
  const HeldTargets held = {{dest, {"raw/img_0001.cr3", "jpeg/img_0001 (2).jpg", "img_0002.jpg"}}};
  assign_destination_names((dir / "card").string(), {dest}, db::SplitFolders{"RAW", "JPEG"}, files, held);
  EXPECT_EQ(files[0].dest_rel, "IMG_0001 (3).CR3");
  EXPECT_EQ(files[1].dest_rel, "IMG_0001 (3).JPG");
  EXPECT_EQ(files[2].dest_rel, std::nullopt) << "held outside the JPEG folder, where this file does not go";
}

// On a drive that holds one name whatever its case, each folder of the job stays a folder of its
// own there, and files stay apart within one.
TEST(NumberNamesThatDifferInCase, EveryFolderAndFileKeepsANameOfItsOwn) {
  struct Case {
    const char* what;
    std::vector<JobFile> files;      // in file order
    std::vector<std::string> names;  // where each is written afterwards
  };
  // The first spelling in file order keeps its name and later ones are numbered. X and x are one
  // name, while xX, Xx and XX are another, so x becomes x (2), Xx becomes Xx (2) and XX becomes XX
  // (3). Files with the same spelling share the number, as x/2.JPG and x/3.JPG do. Parents are
  // settled before what is in them: 100CANON below dcim (2) no longer meets the one below DCIM.
  const Case cases[] = {
      {"two cameras' folders: the later one is numbered, its RAW+JPEG pair with it, its files keep their names",
       {{"DCIM/100CANON/IMG_0001.CR3"},
        {"DCIM/100CANON/IMG_0001.JPG"},
        {"DCIM/100canon/IMG_0001.CR3"},
        {"DCIM/100canon/IMG_0001.JPG"},
        {"DCIM/100canon/IMG_0002.JPG"}},
       {"DCIM/100CANON/IMG_0001.CR3", "DCIM/100CANON/IMG_0001.JPG", "DCIM/100canon (2)/IMG_0001.CR3",
        "DCIM/100canon (2)/IMG_0001.JPG", "DCIM/100canon (2)/IMG_0002.JPG"}},
      {"a third spelling takes the next number",
       {{"X/1.JPG"}, {"x/2.JPG"}, {"x/3.JPG"}, {"xX/4.JPG"}, {"Xx/5.JPG"}, {"XX/6.JPG"}},
       {"X/1.JPG", "x (2)/2.JPG", "x (2)/3.JPG", "xX/4.JPG", "Xx (2)/5.JPG", "XX (3)/6.JPG"}},
      {"a top folder is numbered, and the folders in it only among themselves",
       {{"DCIM/100CANON/IMG_0001.JPG"}, {"dcim/100CANON/IMG_0002.JPG"}, {"dcim/100canon/IMG_0003.JPG"}},
       {"DCIM/100CANON/IMG_0001.JPG", "dcim (2)/100CANON/IMG_0002.JPG", "dcim (2)/100canon (2)/IMG_0003.JPG"}},
      {"a number another folder of the job has is passed over",
       {{"Card/1.JPG"}, {"card (2)/2.JPG"}, {"card/3.JPG"}},
       {"Card/1.JPG", "card (2)/2.JPG", "card (3)/3.JPG"}},
      {"a number a file of the job has at that place is passed over",
       {{"Card/1.JPG"}, {"CARD (2)"}, {"card/3.JPG"}},
       {"Card/1.JPG", "CARD (2)", "card (3)/3.JPG"}},
      {"a number a folder has elsewhere is free here",
       {{"A/x (2)/1.JPG"}, {"X/2.JPG"}, {"x/3.JPG"}},
       {"A/x (2)/1.JPG", "X/2.JPG", "x (2)/3.JPG"}},
      {"letters beyond ASCII fold too", {{"Été/1.JPG"}, {"été/2.JPG"}}, {"Été/1.JPG", "été (2)/2.JPG"}},
      {"the names a rename template gave are the ones numbered",
       {{"DCIM/100CANON/IMG_0001.JPG", "Smith/Smith-0001.JPG"}, {"DCIM/100CANON/IMG_0002.JPG", "smith/Smith-0002.JPG"}},
       {"Smith/Smith-0001.JPG", "smith (2)/Smith-0002.JPG"}},
      {"files in one folder that differ in case: the later stem is numbered, with its RAW",
       {{"DCIM/IMG_0001.JPG"}, {"DCIM/img_0001.cr3"}, {"DCIM/img_0001.jpg"}},
       {"DCIM/IMG_0001.JPG", "DCIM/img_0001 (2).cr3", "DCIM/img_0001 (2).jpg"}},
      {"folders and files both: once the folders are apart the files no longer meet",
       {{"DCIM/IMG_0001.JPG"}, {"dcim/img_0001.jpg"}},
       {"DCIM/IMG_0001.JPG", "dcim (2)/img_0001.jpg"}},
      {"names in one spelling are left alone",
       {{"DCIM/100CANON/IMG_0001.JPG"}, {"DCIM/101CANON/IMG_0001.JPG"}, {"IMG_0001.JPG"}},
       {"DCIM/100CANON/IMG_0001.JPG", "DCIM/101CANON/IMG_0001.JPG", "IMG_0001.JPG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The loop below uses one index for both lists, so a row of unequal lengths must stop here.
    ASSERT_EQ(c.files.size(), c.names.size());
    std::vector<db::NewJobFile> files;
    for (const JobFile& f : c.files) {
      db::NewJobFile file;
      file.rel_path = f.rel;
      file.dest_rel = f.dest_rel;
      file.kind = file_kind_for_path(f.rel);
      files.push_back(file);
    }
    number_names_that_differ_in_case(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string before = c.files[i].dest_rel.value_or(c.files[i].rel);
      // A file whose name stays keeps what the job had for it: no dest_rel where it had none.
      const std::optional<std::string> expected = c.names[i] == before ? c.files[i].dest_rel : c.names[i];
      EXPECT_EQ(files[i].dest_rel, expected) << c.files[i].rel;
    }
  }
}

}  // namespace
}  // namespace tarnwick::jobs
