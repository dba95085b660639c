/*
 * Checks which files a job takes from a source and which it records as left behind, for a folder
 * that can't be listed and a link that leads out of the card. The test lays out a small card, sets
 * permissions for a reader that doesn't own the files, and compares one text with the whole
 * result, so order counts too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "jobs/create.h"
#include "sources/facts.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "x";
}

// Reads the source for a job in a child process without root's right to read every folder, and
// gives what the job would take and leave as text: "file rel" and "left rel|reason" lines.
std::string read_without_privilege(const fs::path& root) {
  return testing::run_without_privilege([&] {
    SourceFacts facts;
    auto reading = read_job_source(root.string(), Filters{}, false, facts, {});
    if (!reading) return "failed: " + reading.error().text();
    std::string out;
    for (const SourceFile& f : reading->files) out += "file " + f.rel + "\n";
    for (const db::LeftBehind& l : reading->left_behind) out += "left " + l.rel_path + "|" + l.reason + "\n";
    return out;
  });
}

TEST(JobSourceReading, FoldersThatCannotBeListedAndLinksOutsideAreLeftBehindWhateverTheFilters) {
  const testing::TempDir dir;
  const fs::path root = dir / "card";
  write_file(root / "DCIM/100MSDCF/IMG_0001.JPG");
  write_file(root / "DCIM/101MSDCF/IMG_0002.JPG");
  write_file(dir / "elsewhere/IMG_0003.JPG");
  fs::create_symlink(dir / "elsewhere/IMG_0003.JPG", root / "DCIM/IMG_0003.JPG");
  const auto readable = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  // Each folder on the way down needs read and search rights for others, or the child would stop
  // above the locked one. The folder behind the link is opened as well, so that the link is left
  // behind for where it points.
  for (const fs::path& folder : {dir.path(), root, root / "DCIM", root / "DCIM/100MSDCF", dir / "elsewhere"}) {
    fs::permissions(folder, readable);
  }
  const testing::NoAccess locked(root / "DCIM/101MSDCF");
  fs::permissions(root / "DCIM/100MSDCF/IMG_0001.JPG", fs::perms::owner_read | fs::perms::others_read);

  EXPECT_EQ(read_without_privilege(root), "file DCIM/100MSDCF/IMG_0001.JPG\n"
                                          "left DCIM/101MSDCF|" + std::string(kFolderUnreadable) + "\n"
                                          "left DCIM/IMG_0003.JPG|" + std::string(kLinkToFileOutside) + "\n");
}

}  // namespace
}  // namespace tarnwick
