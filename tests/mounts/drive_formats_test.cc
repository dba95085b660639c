// What FAT32 and exFAT drives cannot hold, met before anything is written: names with characters
// they refuse or that Windows cannot open, files of 4 GiB or more on FAT32, files larger than the
// space left. The drives are images served through FUSE (exfat-fuse, fusefat), as on a desktop
// without the kernel's drivers. fusefat misbehaves in ways of its own, which these tests keep
// clear of: it lists the volume label as a file in the root, reads times a month late, refuses
// names that are not ASCII and answers statfs with no blocks at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/snapshot.h"
#include "mounts/drive_job_fixture.h"
#include "mounts/fuse_drives.h"
#include "pipeline/verified_copy.h"
#include "platform/filesystem_identity.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kFourGiB = std::uintmax_t{4} << 30;

struct Format {
  const char* what;
  ImageFormat image;
  FuseServer server;
};
constexpr Format kFormats[] = {
    {"exFAT through exfat-fuse", ImageFormat::Exfat, FuseServer::ExfatFuse},
    {"FAT32 through fusefat", ImageFormat::Fat32, FuseServer::Fusefat},
};

class DriveFormatsTest : public DriveJobTest {
 protected:
  void SetUp() override {
    DriveJobTest::SetUp();
    if (IsSkipped()) return;
    if (auto problem = fuse_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
  }

  void TearDown() override {
    DriveJobTest::TearDown();
    drive_.reset();
  }

  // The mount point of the next drive plug() makes: a fresh one each time, so that the jobs
  // of earlier cases, still unfinished, hold no names there.
  fs::path next_mount_point() const { return dir_ / "media" / ("BACKUP" + std::to_string(images_ + 1)); }

  // A fresh drive of that format at next_mount_point(), and a fresh card.
  void plug(const Format& format) {
    drive_.reset();
    fs::remove_all(dir_ / "card");
    const fs::path mount_point = next_mount_point();
    const fs::path image = dir_ / (std::string("drive-") + std::to_string(++images_) + ".img");
    ASSERT_EQ(make_image(image, format.image, "BACKUP"), "");
    drive_ = std::make_unique<FuseDrive>(mount_point, format.server);
    ASSERT_EQ(drive_->plug(image), "");
  }

  // What the drive holds, without the label fusefat shows as a file.
  std::vector<std::string> on_drive() {
    auto entries = entries_under(drive_->path());
    std::erase(entries, "BACKUP");
    return entries;
  }

  std::unique_ptr<FuseDrive> drive_;
  int images_ = 0;
};

// Names the drive cannot hold are written under names it can, which the job records, and the
// copies under them are verified; nothing is written under a name a Windows reader cannot open.
TEST_F(DriveFormatsTest, NamesTheDriveCannotHoldAreWrittenUnderFittedNamesTheJobRecords) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"DCIM/a:b.JPG", "DCIM/a-b (2).JPG"},  // "a-b.JPG" is on the card too
      {"DCIM/a-b.JPG", "DCIM/a-b.JPG"},
      {"DCIM/why?.JPG", "DCIM/why-.JPG"},
      {"DCIM/s*t\"a<r>|.JPG", "DCIM/s-t-a-r--.JPG"},
      {"DCIM/back\\slash.JPG", "DCIM/back-slash.JPG"},
      {"DCIM/trail.", "DCIM/trail"},
      {"DCIM/space ", "DCIM/space"},
      {"DCIM/CON.JPG", "DCIM/CON_.JPG"},
      {"DCIM/p:q.CR3", "DCIM/p-q.CR3"},  // a RAW file and its JPEG keep one stem
      {"DCIM/p:q.JPG", "DCIM/p-q.JPG"},
      {"ODD:FOLDER/IMG_0001.JPG", "ODD-FOLDER/IMG_0001.JPG"},
      // One name on a drive that ignores case: the later stem is numbered, its RAW with it.
      {"DCIM/IMG_0001.JPG", "DCIM/IMG_0001.JPG"},
      {"DCIM/img_0001.cr3", "DCIM/img_0001 (2).cr3"},
      {"DCIM/img_0001.jpg", "DCIM/img_0001 (2).jpg"},
  };
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.what);
    plug(format);
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < names.size(); ++i) put_file(dir_ / "card" / names[i].first, random_bytes(2000 + i, i));

    const std::string id = start_job({drive_->path()}, "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wait_run_ended(id), "complete");
    EXPECT_EQ(copies(id), std::vector<std::string>(names.size(), "verified -"));

    auto files = db::list_files(*state_->store, id);
    ASSERT_TRUE(files);
    std::vector<std::string> expected_entries = {"DCIM", "ODD-FOLDER"};
    for (const db::FileRow& row : *files) {
      auto it = std::ranges::find_if(names, [&](const auto& n) { return n.first == row.rel_path; });
      ASSERT_NE(it, names.end()) << row.rel_path;
      const std::string written = row.dest_rel.value_or(row.rel_path);
      EXPECT_EQ(written, it->second) << row.rel_path;
      EXPECT_EQ(read_text(drive_->path() / written),
                random_bytes(2000 + (it - names.begin()), static_cast<std::uint32_t>(it - names.begin())))
          << written;
      expected_entries.push_back(written);
    }
    std::sort(expected_entries.begin(), expected_entries.end());
    EXPECT_EQ(on_drive(), expected_entries);
  }
}

// Card folders whose names differ only in case are two folders on the card and would be one on
// the drive, holding both folders' files under two spellings of its path: the later spelling is
// numbered as a file name is, at whatever depth it is, and its files keep their names in it.
// Every copy is verified where the job records it, and the drive holds each folder under the one
// spelling the job recorded.
TEST_F(DriveFormatsTest, FoldersThatDifferOnlyInCaseAreWrittenUnderNumberedNames) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"DCIM/100CANON/IMG_0001.CR3", "DCIM/100CANON/IMG_0001.CR3"},
      {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0001.JPG"},
      {"DCIM/100CANON/IMG_0002.JPG", "DCIM/100CANON/IMG_0002.JPG"},
      // Two more cameras' folders, in the job's file order (byte order), one with a RAW+JPEG
      // pair of the same names as the first's.
      {"DCIM/100Canon/IMG_0004.JPG", "DCIM/100Canon (2)/IMG_0004.JPG"},
      {"DCIM/100canon/IMG_0001.CR3", "DCIM/100canon (3)/IMG_0001.CR3"},
      {"DCIM/100canon/IMG_0001.JPG", "DCIM/100canon (3)/IMG_0001.JPG"},
      {"DCIM/100canon/IMG_0003.JPG", "DCIM/100canon (3)/IMG_0003.JPG"},
      // The top folder, a folder below it and the file in it: only the top one is numbered.
      {"dcim/100CANON/img_0001.jpg", "dcim (2)/100CANON/img_0001.jpg"},
  };
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.what);
    plug(format);
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < names.size(); ++i) put_file(dir_ / "card" / names[i].first, random_bytes(2000 + i, i));

    const std::string id = start_job({drive_->path()}, "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wait_run_ended(id), "complete");
    EXPECT_EQ(copies(id), std::vector<std::string>(names.size(), "verified -"));

    auto files = db::list_files(*state_->store, id);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), names.size());
    std::vector<std::string> expected_entries = {"DCIM",     "DCIM/100CANON", "DCIM/100Canon (2)", "DCIM/100canon (3)",
                                                 "dcim (2)", "dcim (2)/100CANON"};
    for (const db::FileRow& row : *files) {
      auto it = std::ranges::find_if(names, [&](const auto& n) { return n.first == row.rel_path; });
      ASSERT_NE(it, names.end()) << row.rel_path;
      const std::string written = row.dest_rel.value_or(row.rel_path);
      EXPECT_EQ(written, it->second) << row.rel_path;
      const auto index = static_cast<std::uint32_t>(it - names.begin());
      EXPECT_EQ(xxh128_text(read_text(drive_->path() / written)), xxh128_text(random_bytes(2000 + index, index)))
          << written;
      expected_entries.push_back(written);
    }
    std::sort(expected_entries.begin(), expected_entries.end());
    EXPECT_EQ(on_drive(), expected_entries);
  }
}

// A file FAT32 cannot hold, and one larger than the drive's space, are refused before a byte is
// written, each in one sentence that names the file and the drive; the job's other files go on.
// The large files are sparse on the card: nothing of them is ever read.
TEST_F(DriveFormatsTest, AFileTheDriveCannotTakeIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const Format& format;
    // What the big file's copy fails with (the file alone), or what the drive's one item says
    // (the whole drive: its copies wait), up to the amount, for the drive at `root`.
    std::function<std::string(const fs::path& root)> refusal_start;
    bool whole_drive;
  };
  const Case cases[] = {
      {kFormats[1],
       [](const fs::path& root) {
         return "\"MVI_0001.MP4\" (4.3 GB) can't be copied to the FAT32 drive " + root.string() +
                ": FAT32 holds files smaller than 4.3 GB.";
       },
       false},
      // The drive holds less in all than the video: no amount of freeing makes room for it.
      {kFormats[0],
       [](const fs::path& root) {
         return "Drive " + root.filename().string() +
                " is too small for what this job still has to copy to it: its copies need 4.3 GB, and the whole drive "
                "holds ";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.what);
    const std::string refusal = c.refusal_start(next_mount_point());
    plug(c.format);
    if (HasFatalFailure()) return;
    put_file(dir_ / "card" / "DCIM" / "IMG_0001.JPG", random_bytes(5000, 1));
    put_file(dir_ / "card" / "DCIM" / "MVI_0001.MP4", "");
    fs::resize_file(dir_ / "card" / "DCIM" / "MVI_0001.MP4", kFourGiB);

    const std::string id = start_job({drive_->path()}, "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wait_run_ended(id), "attention");
    auto files = db::list_files(*state_->store, id);
    ASSERT_TRUE(files && files->size() == 2);
    const auto rows = copies(id);
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if ((*files)[i].rel_path == "DCIM/IMG_0001.JPG") {
        EXPECT_EQ(rows[i], "verified -");
      } else if (!c.whole_drive) {
        EXPECT_TRUE(rows[i].starts_with("failed " + refusal)) << rows[i];
      } else {
        EXPECT_EQ(rows[i], "pending -");
        auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
        ASSERT_TRUE(summary) << summary.error().text();
        ASSERT_EQ((*summary)["attention"].size(), 1u) << (*summary)["attention"].dump();
        const std::string reason = (*summary)["attention"][0]["reason"];
        EXPECT_TRUE(reason.starts_with(refusal) && reason.ends_with(", then press Retry to copy what fits.")) << reason;
      }
    }
    // Nothing of the video reached the drive, not even a temporary file.
    EXPECT_EQ(on_drive(), (std::vector<std::string>{"DCIM", "DCIM/IMG_0001.JPG"}));
  }
}

}  // namespace
}  // namespace tarnwick::testing
