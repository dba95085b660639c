// Trouble of a whole destination, or of the card, is one true item with a next step that works:
// a destination folder renamed away, a drive that turned read-only, a drive without room, and a
// card that cannot be read at one file. The copies it stopped wait instead of failing one by one,
// and none of it counts as a failed verification. The drives and the card are folders served
// through FUSE by fault_fs.py, which fails on command as failing hardware does.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobs/control.h"
#include "jobs/snapshot.h"
#include "mounts/drive_job_fixture.h"
#include "mounts/fault_drive.h"
#include "pipeline/left_temporaries.h"
#include "pipeline/verified_copy.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kProblemFiles = 6;
constexpr int kProblemPauseAt = 2;  // copies written before the trouble comes

// The destinations that owe a sweep, as {job id, destination index}.
using Owed = std::vector<std::pair<std::string, std::int64_t>>;

class DriveProblemsTest : public DriveJobTest {
 protected:
  void SetUp() override {
    DriveJobTest::SetUp();
    if (IsSkipped()) return;
    if (auto problem = fault_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
    drive_ = std::make_unique<FaultDrive>(dir_ / "media" / "BACKUP", dir_ / "drive-faults.json");
    ASSERT_EQ(drive_->plug(dir_ / "served-drive"), "");
    after_write_ = [this](int written) {
      if (written != kProblemPauseAt || !pause_) return;
      std::string id;
      for (int i = 0; i < 5000 && id.empty(); ++i) {
        {
          std::lock_guard lock(mu_);
          id = id_;
        }
        if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      pause_once_verified(id, kProblemPauseAt - 1);
    };
  }

  void TearDown() override {
    DriveJobTest::TearDown();
    drive_.reset();
    card_.reset();
  }

  std::string start(const std::vector<fs::path>& destinations) {
    const std::string id = start_job(destinations, "");
    std::lock_guard lock(mu_);
    id_ = id;
    return id;
  }

  // Waits until the job's run has paused after its first copies (the copy in hand given up).
  void wait_paused(const std::string& id) {
    ASSERT_TRUE(wait_verified(id, kProblemPauseAt - 1));
    ASSERT_TRUE(wait_let_go(id, {drive_->path()}));
  }

  // The temporary copy files anywhere below `root`.
  static std::vector<std::string> temporaries_under(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (pipeline::is_temporary_name(entry.path().filename().string())) found.push_back(entry.path().string());
    }
    return found;
  }

  std::map<std::string, int> statuses(const std::string& id) {
    std::map<std::string, int> out;
    for (const std::string& row : copies(id)) ++out[row.substr(0, row.find(' '))];
    return out;
  }

  // Starts a job of the card's files into `folder` on a drive whose writes hang, and waits until
  // the first one does.
  void start_with_a_hanging_write(const fs::path& folder, std::string& id) {
    pause_ = false;
    fs::create_directories(folder);
    put_card_files(kProblemFiles);
    const fs::path stalled = dir_ / "drive-faults.json.stalled";
    drive_->set_faults(R"({"stall_write": true})");
    id = start({folder});
    ASSERT_FALSE(id.empty());
    for (int i = 0; i < 6000 && !fs::exists(stalled); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(stalled)) << "no write began";
  }

  std::unique_ptr<FaultDrive> drive_;
  std::unique_ptr<FaultDrive> card_;
  bool pause_ = true;
  std::mutex mu_;
  std::string id_;
};

TEST_F(DriveProblemsTest, TroubleOfTheWholeDriveIsOneItemAndTheCopiesWaitForTheNextStep) {
  struct Case {
    const char* what;
    std::function<void()> cause;  // while the job waits
    std::function<std::string()> says;
    std::function<void()> mend;
  };
  const fs::path folder = drive_->path() / "Wedding";
  const Case cases[] = {
      {"the destination folder renamed", [&] { fs::rename(folder, drive_->path() / "Wedding (old)"); },
       [&] {
         return "The folder Wedding on drive BACKUP is gone (renamed or moved?): put it back where it was, then press "
                "Retry.";
       },
       [&] { fs::rename(drive_->path() / "Wedding (old)", folder); }},
      {"the drive turned read-only", [&] { drive_->set_faults(R"({"read_only": true})"); },
       [] {
         return "Drive BACKUP became read-only (the system may have found an error on it): check it, then press "
                "Retry.";
       },
       [&] { drive_->set_faults("{}"); }},
      {"the drive fails at every write", [&] { drive_->set_faults(R"({"write_error": true})"); },
       [] {
         return "Drive BACKUP gave an input/output error: check it (it may be failing, or was pulled out), then "
                "press Retry.";
       },
       [&] { drive_->set_faults("{}"); }},
      // Another folder mounted over the job's own (a bind mount, a user's sshfs): what lands there
      // is elsewhere, and gone from the job's folder with the unmount. A folder of the same drive
      // has the same device number: only the mount tells it.
      {"a folder of the job is another mount",
       [&] {
         fs::create_directories(drive_->path() / "elsewhere");
         ASSERT_EQ(::mount((drive_->path() / "elsewhere").c_str(), (folder / "DCIM").c_str(), nullptr, MS_BIND,
                           nullptr),
                   0)
             << std::strerror(errno);
       },
       [] {
         return "The folder DCIM on drive BACKUP is another drive mounted there, so nothing was written to it: "
                "unmount it, then press Retry.";
       },
       [&] {
         EXPECT_TRUE(fs::is_empty(drive_->path() / "elsewhere")) << "nothing was written through the mount";
         ASSERT_EQ(::umount2((folder / "DCIM").c_str(), 0), 0) << std::strerror(errno);
       }},
      // The free space it reports is the disk's below it, which other programs change: only the
      // sentence's shape is known.
      {"the drive refuses for want of space it says it has", [&] { drive_->set_faults(R"({"full": true})"); },
       [] { return std::string("Drive BACKUP refused the write for want of space though it reports * free."); },
       [&] { drive_->set_faults("{}"); }},
  };
  put_card_files(kProblemFiles);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    written_ = 0;
    drive_->set_faults("{}");
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string id = start({folder});
    ASSERT_FALSE(id.empty());
    wait_paused(id);
    c.cause();
    ASSERT_TRUE(command("resume_job", id));
    EXPECT_EQ(wait_run_ended(id), "attention");
    auto counts = statuses(id);
    EXPECT_EQ(counts.count("failed"), 0u) << ::testing::PrintToString(counts);
    EXPECT_EQ(counts["verified"] + counts["pending"], kProblemFiles);
    EXPECT_GT(counts["pending"], 0);
    const auto items = attention(id);
    ASSERT_EQ(items.size(), 1u) << ::testing::PrintToString(items);
    const std::string says = "backup " + c.says();
    const std::size_t star = says.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(items[0], says);
    } else {
      EXPECT_TRUE(items[0].starts_with(says.substr(0, star)) && items[0].ends_with(says.substr(star + 1))) << items[0];
    }

    // The step the sentence names, and Retry: the job ends with every copy and no item.
    c.mend();
    ASSERT_TRUE(command("retry_failed", id));
    EXPECT_EQ(wait_run_ended(id), "complete");
    EXPECT_EQ(copies(id), std::vector<std::string>(kProblemFiles, "verified -"));
    EXPECT_EQ(attention(id), std::vector<std::string>{});
  }
}

// A drive that fails to make the job's first folder (input/output errors): one item for the
// drive, every copy waiting, none failed; the drive mended, Retry copies them all.
TEST_F(DriveProblemsTest, ADriveThatCannotMakeAFolderIsOneItemAndRetryCopiesEverything) {
  pause_ = false;
  put_card_files(kProblemFiles);
  const fs::path folder = drive_->path() / "Wedding";
  fs::create_directories(folder);
  drive_->set_faults(R"({"mkdir_error": true})");
  const std::string id = start({folder});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_run_ended(id), "attention");
  EXPECT_EQ(statuses(id), (std::map<std::string, int>{{"pending", kProblemFiles}}));
  EXPECT_EQ(attention(id), std::vector<std::string>{"backup Drive BACKUP gave an input/output error: check it (it may "
                                                    "be failing, or was pulled out), then press Retry."});
  drive_->set_faults("{}");
  ASSERT_TRUE(command("retry_failed", id));
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(copies(id), std::vector<std::string>(kProblemFiles, "verified -"));
}

// A drive really without room for what the job still owes says how much to free, a figure the
// drive can give: one smaller in all than what is left says it is too small.
TEST_F(DriveProblemsTest, AFullDriveSaysHowMuchToFree) {
  struct Case {
    const char* what;
    const char* size;
    std::size_t taken;  // bytes another program's file takes on it
    std::string says_start, says_end;
  };
  const Case cases[] = {
      {"room once a file of another is deleted", "size=256k", 200'000, "backup Drive SMALL is full: free ",
       ", then press Retry."},
      {"smaller than what is left", "size=64k", 0,
       "backup Drive SMALL is too small for what this job still has to copy to it: its copies need ",
       ", and the whole drive holds 65.5 KB; free space on it, then press Retry to copy what fits."},
  };
  for (int i = 0; i < 6; ++i) put_file(dir_ / "card" / ("DCIM/IMG_" + std::to_string(i) + ".JPG"), random_bytes(30'000, i));
  pause_ = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TmpfsMount small(dir_ / "media" / "SMALL", c.size);
    ASSERT_EQ(small.error(), "");
    if (c.taken > 0) put_file(small.path() / "other.bin", random_bytes(c.taken, 9));
    const std::string id = start({small.path()});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wait_run_ended(id), "attention");
    auto counts = statuses(id);
    EXPECT_EQ(counts.count("failed"), 0u) << ::testing::PrintToString(counts);
    const auto items = attention(id);
    ASSERT_EQ(items.size(), 1u) << ::testing::PrintToString(items);
    EXPECT_TRUE(items[0].starts_with(c.says_start) && items[0].ends_with(c.says_end)) << items[0];
  }
}

// The card cannot be read at one of its files: one item naming the card's file, once for both
// destinations, the file's copies waiting, and no copy counted as failing its verification. With
// the card reading again, Retry copies it.
TEST_F(DriveProblemsTest, ACardThatCannotBeReadAtAFileIsOneItemForTheCardNotAFailedVerification) {
  card_ = std::make_unique<FaultDrive>(dir_ / "card", dir_ / "card-faults.json");
  for (int i = 0; i < kProblemFiles; ++i) {
    put_file(dir_ / "served-card" / ("DCIM/IMG_" + std::to_string(i) + ".JPG"), random_bytes(3000 + i, i));
  }
  ASSERT_EQ(card_->plug(dir_ / "served-card"), "");
  card_->set_faults(R"({"read_error": {"name": "IMG_3.JPG"}})");
  pause_ = false;
  fs::create_directories(drive_->path() / "A");
  fs::create_directories(drive_->path() / "B");
  const std::string id = start({drive_->path() / "A", drive_->path() / "B"});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_run_ended(id), "attention");
  const auto rows = copies(id);
  ASSERT_EQ(rows.size(), std::size_t{2 * kProblemFiles});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], i / 2 == 3 ? "pending -" : "verified -") << i;
  }
  EXPECT_EQ(attention(id), std::vector<std::string>{"source The card could not be read at IMG_3.JPG: input/output "
                                                    "error; the card or its reader may be failing"});
  auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["backupComplete"], false);

  card_->set_faults("{}");
  ASSERT_TRUE(command("retry_failed", id));
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(copies(id), std::vector<std::string>(2 * kProblemFiles, "verified -"));
  EXPECT_EQ(attention(id), std::vector<std::string>{});
}

// The card served as the kernel serves a card's files: from pages it keeps from one open to the
// next (a vfat or exfat card), from pages dropped at each open, or with none kept. Whichever, the
// card's file is read from the card for each destination: a read the card got wrong is in one
// copy only, and never in the memory another destination's read is served from.
class CardReadsTest : public DriveProblemsTest, public ::testing::WithParamInterface<FaultDrive::Pages> {};

INSTANTIATE_TEST_SUITE_P(CardPages, CardReadsTest,
                         ::testing::Values(FaultDrive::Pages::KernelCache, FaultDrive::Pages::Plain,
                                           FaultDrive::Pages::DirectIo),
                         [](const ::testing::TestParamInfo<FaultDrive::Pages>& info) {
                           switch (info.param) {
                             case FaultDrive::Pages::KernelCache:
                               return "KernelCache";
                             case FaultDrive::Pages::Plain:
                               return "Plain";
                             case FaultDrive::Pages::DirectIo:
                               break;
                           }
                           return "DirectIo";
                         });

// Two destinations each read the card once; a card that gives one wrong byte at one read makes
// two reads disagree. Neither is trusted: the card's file is read a third time from the card,
// and no copy is left verified that the agreeing reads contradict. The step the item names, and
// Retry, finish the job with the card's bytes everywhere.
TEST_P(CardReadsTest, TwoReadsOfACardFileThatDisagreeLeaveNoWrongCopyVerified) {
  card_ = std::make_unique<FaultDrive>(dir_ / "card", dir_ / "card-faults.json", GetParam());
  std::vector<std::string> bytes;
  for (int i = 0; i < kProblemFiles; ++i) {
    bytes.push_back(random_bytes(3000 + i, i));
    put_file(dir_ / "served-card" / ("DCIM/IMG_" + std::to_string(i) + ".JPG"), bytes.back());
  }
  ASSERT_EQ(card_->plug(dir_ / "served-card"), "");
  card_->set_faults(R"({"flip_read": {"name": "IMG_2.JPG", "times": 1}})");
  pause_ = false;
  const std::vector<fs::path> drives = {dir_ / "A", dir_ / "B"};
  for (const auto& d : drives) fs::create_directories(d);
  const std::string id = start({drives[0], drives[1]});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_run_ended(id), "attention");

  // Every copy called verified holds the card's bytes; one of IMG_2's did not get that far.
  auto check_verified = [&] {
    const auto rows = copies(id);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const fs::path copy = drives[i % 2] / ("DCIM/IMG_" + std::to_string(i / 2) + ".JPG");
      if (rows[i] == "verified -") {
        EXPECT_EQ(read_text(copy), bytes[i / 2]) << copy;
      }
    }
    return rows;
  };
  const auto rows = check_verified();
  std::vector<std::string> failed;
  for (const auto& row : rows) {
    if (!row.starts_with("verified")) failed.push_back(row);
  }
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(rows);
  const std::string kept = "failed DCIM/IMG_2.JPG on this computer's disk holds other bytes than the card (a read of "
                           "the card gave wrong data once): it was kept; delete it, then press Retry.";
  const std::string dropped = "failed The card gave different data at one read of IMG_2.JPG, so that copy was not "
                              "kept: press Retry to copy it again.";
  ASSERT_TRUE(failed[0] == kept || failed[0] == dropped) << failed[0];
  if (failed[0] == kept) {
    // Retried before the kept file is deleted, the copy still says what that file is and what to
    // do, not merely that a different file is there.
    ASSERT_TRUE(command("retry_failed", id));
    EXPECT_EQ(wait_run_ended(id), "attention");
    std::vector<std::string> again;
    for (const auto& row : copies(id)) {
      if (!row.starts_with("verified")) again.push_back(row);
    }
    EXPECT_EQ(again, std::vector<std::string>{kept});
    // The drive whose copy holds the wrong read: the one not verified.
    const std::size_t wrong = rows[4] == "verified -" ? 1 : 0;
    EXPECT_NE(read_text(drives[wrong] / "DCIM/IMG_2.JPG"), bytes[2]);
    fs::remove(drives[wrong] / "DCIM/IMG_2.JPG");
  }
  ASSERT_TRUE(command("retry_failed", id));
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(check_verified(), std::vector<std::string>(2 * kProblemFiles, "verified -"));
}

// A card whose reads of a file never agree: no copy of it is verified, and the item says the
// card may be failing.
TEST_P(CardReadsTest, ACardWhoseReadsNeverAgreeVerifiesNoCopyOfTheFile) {
  card_ = std::make_unique<FaultDrive>(dir_ / "card", dir_ / "card-faults.json", GetParam());
  for (int i = 0; i < kProblemFiles; ++i) {
    put_file(dir_ / "served-card" / ("DCIM/IMG_" + std::to_string(i) + ".JPG"), random_bytes(3000 + i, i));
  }
  ASSERT_EQ(card_->plug(dir_ / "served-card"), "");
  card_->set_faults(R"({"flip_read": {"name": "IMG_2.JPG"}})");
  pause_ = false;
  for (const char* d : {"A", "B"}) fs::create_directories(dir_ / d);
  const std::string id = start({dir_ / "A", dir_ / "B"});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_run_ended(id), "attention");
  const auto rows = copies(id);
  ASSERT_EQ(rows.size(), std::size_t{2 * kProblemFiles});
  const std::string each = "failed The card gives different data at each read of IMG_2.JPG: the card or its reader "
                           "may be failing";
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], i / 2 == 2 ? each : "verified -") << i;
}

// A drive that stops answering in the middle of a write: Stop ends the run without waiting for
// the write, which is left to end on its own; once the drive answers again that copy gives up, its
// temporary file goes, and a resumed job copies everything.
TEST_F(DriveProblemsTest, AStopDoesNotWaitForAWriteThatHangsAndTheCopyIsMadeAgain) {
  const fs::path folder = drive_->path() / "Wedding";
  std::string id;
  ASSERT_NO_FATAL_FAILURE(start_with_a_hanging_write(folder, id));

  ASSERT_TRUE(command("stop_job", id));
  // The write still hangs: the run ended without it.
  EXPECT_EQ(wait_run_ended(id), "stopped");
  EXPECT_EQ(statuses(id), (std::map<std::string, int>{{"pending", kProblemFiles}}));

  drive_->set_faults("{}");
  bool temporary_left = true;
  for (int i = 0; i < 6000 && temporary_left; ++i) {
    temporary_left = false;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (pipeline::is_temporary_name(entry.path().filename().string())) temporary_left = true;
    }
    if (temporary_left) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(temporary_left) << "the copy that hung did not clean up after itself";
  EXPECT_EQ(statuses(id), (std::map<std::string, int>{{"pending", kProblemFiles}})) << "the copy that hung was recorded";

  ASSERT_TRUE(command("resume_job", id));
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(statuses(id), (std::map<std::string, int>{{"verified", kProblemFiles}}));
}

// A discarded job never runs again, so nothing of it may stay on its drives: the temporary file
// of the copy that was reading the card when the card stopped answering and the job was stopped
// goes at once, while the card still does not answer.
TEST_F(DriveProblemsTest, ADiscardedJobLeavesNoTemporaryFileOfACopyThatHangs) {
  card_ = std::make_unique<FaultDrive>(dir_ / "card", dir_ / "card-faults.json");
  for (int i = 0; i < kProblemFiles; ++i) {
    put_file(dir_ / "served-card" / ("DCIM/IMG_" + std::to_string(i) + ".JPG"), random_bytes(3000 + i, i));
  }
  put_file(dir_ / "served-card/DCIM/IMG_2.JPG", random_bytes(3 << 20, 2));
  ASSERT_EQ(card_->plug(dir_ / "served-card"), "");
  const fs::path folder = drive_->path() / "Wedding";
  fs::create_directories(folder);
  pause_ = false;
  const fs::path stalled = dir_ / "card-faults.json.stalled";
  card_->set_faults(R"({"stall_read": {"name": "IMG_2.JPG", "from": 2097152}})");
  const std::string id = start({folder});
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 6000 && !fs::exists(stalled); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(stalled)) << "no read began to hang";
  ASSERT_TRUE(command("stop_job", id));
  EXPECT_EQ(wait_run_ended(id), "stopped");
  ASSERT_EQ(temporaries_under(folder).size(), 1u) << "the copy that hangs holds its file";

  ASSERT_TRUE(command("discard_job", id));
  for (int i = 0; i < 2000 && !temporaries_under(folder).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(temporaries_under(folder), std::vector<std::string>{}) << "the card still hangs, and the file is gone";
  card_->set_faults("{}");
}

// A drive that was not plugged in when its job was discarded keeps what a killed run left there
// until the next start, which takes it away, once.
TEST_F(DriveProblemsTest, ADiscardedJobsDriveThatWasAwayIsSweptAtTheNextStart) {
  FaultDrive away(dir_ / "media" / "SECOND", dir_ / "second-faults.json");
  ASSERT_EQ(away.plug(dir_ / "served-second"), "");
  const fs::path folder = drive_->path() / "Wedding";
  const fs::path second = away.path() / "Wedding";
  for (const fs::path& f : {folder, second}) fs::create_directories(f);
  put_card_files(kProblemFiles);
  const std::string id = start({folder, second});
  ASSERT_FALSE(id.empty());
  wait_paused(id);
  ASSERT_TRUE(wait_let_go(id, {away.path()}));
  ASSERT_TRUE(command("stop_job", id));
  EXPECT_EQ(wait_run_ended(id), "stopped");
  put_file(second / "DCIM/.vorn-k1ll3d.vornpart", "left by a killed run");
  ASSERT_EQ(away.unplug(), "");

  ASSERT_TRUE(command("discard_job", id));
  EXPECT_EQ(pipeline::sweep_owed_destinations(*state_->store), 0u) << "the drive is away";
  // What the drive holds, read where its server keeps it while it is away.
  EXPECT_EQ(temporaries_under(dir_ / "served-second" / "Wedding").size(), 1u) << "kept while the drive is away";
  ASSERT_EQ(away.plug(dir_ / "served-second"), "");
  // The sweep the discard set off runs on the blocking pool: on a busy machine it may come only
  // now and be the one that finds the drive back. Whichever comes first takes the file, once; on
  // a quiet one it has long found the drive away, and the start's sweep is the one.
  EXPECT_LE(pipeline::sweep_owed_destinations(*state_->store), 1u);
  for (int i = 0; i < 2000 && !temporaries_under(second).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(temporaries_under(second), std::vector<std::string>{});
  EXPECT_EQ(pipeline::sweep_owed_destinations(*state_->store), 0u) << "swept once";
}

// Another drive in the drive's place when its job is discarded (the same mount point, a folder of
// the same name, another program's temporary file in it): the sweep takes nothing there and stays
// owed, and it is the job's own drive, plugged back, that loses what the killed run left.
TEST_F(DriveProblemsTest, ADiscardSweepsNothingOnAnotherDriveInTheDrivesPlaceAndStaysOwed) {
  const fs::path folder = drive_->path() / "Wedding";
  fs::create_directories(folder);
  put_card_files(kProblemFiles);
  const std::string id = start({folder});
  ASSERT_FALSE(id.empty());
  wait_paused(id);
  ASSERT_TRUE(command("stop_job", id));
  EXPECT_EQ(wait_run_ended(id), "stopped");
  put_file(folder / "DCIM/.vorn-k1ll3d.vornpart", "left by a killed run");
  put_file(dir_ / "served-other/Wedding/DCIM/.vorn-0th3r0.vornpart", "another program's");
  ASSERT_EQ(drive_->plug(dir_ / "served-other"), "");

  ASSERT_TRUE(command("discard_job", id));
  EXPECT_EQ(pipeline::sweep_owed_destinations(*state_->store), 0u);
  EXPECT_EQ(db::destinations_owing_sweep(*state_->store).value_or(Owed{}), (Owed{{id, 0}}));
  EXPECT_EQ(temporaries_under(folder), std::vector<std::string>{(folder / "DCIM/.vorn-0th3r0.vornpart").string()});

  ASSERT_EQ(drive_->plug(dir_ / "served-drive"), "");
  // The discard's own sweep may come only now, and be the one that takes the file.
  EXPECT_LE(pipeline::sweep_owed_destinations(*state_->store), 1u);
  for (int i = 0; i < 2000 && !temporaries_under(folder).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(temporaries_under(folder), std::vector<std::string>{});
  EXPECT_EQ(db::destinations_owing_sweep(*state_->store).value_or((Owed{{id, 0}})), Owed{});
  EXPECT_EQ(read_text(dir_ / "served-other/Wedding/DCIM/.vorn-0th3r0.vornpart"), "another program's");
}

// A sweep mark on a job that is running (set by hand in the store, or left by another version of
// the program): the job sweeps its own folders as it copies, so the mark goes, and the sweep never
// takes the temporary file of the copy it is writing, here one waiting for a card that hangs.
TEST_F(DriveProblemsTest, ASweepOwedByARunningJobTakesNothingOfTheCopyItWrites) {
  card_ = std::make_unique<FaultDrive>(dir_ / "card", dir_ / "card-faults.json");
  for (int i = 0; i < kProblemFiles; ++i) {
    put_file(dir_ / "served-card" / ("DCIM/IMG_" + std::to_string(i) + ".JPG"), random_bytes(3000 + i, i));
  }
  put_file(dir_ / "served-card/DCIM/IMG_2.JPG", random_bytes(3 << 20, 2));
  ASSERT_EQ(card_->plug(dir_ / "served-card"), "");
  const fs::path folder = drive_->path() / "Wedding";
  fs::create_directories(folder);
  pause_ = false;
  const fs::path stalled = dir_ / "card-faults.json.stalled";
  card_->set_faults(R"({"stall_read": {"name": "IMG_2.JPG", "from": 2097152}})");
  const std::string id = start({folder});
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 6000 && !fs::exists(stalled); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(stalled)) << "no read began to hang";
  ASSERT_TRUE(wait_verified(id, 2));  // the files before it
  const std::vector<std::string> live = temporaries_under(folder);
  ASSERT_EQ(live.size(), 1u);
  ASSERT_TRUE(state_->store->with_conn([&](db::Connection& c) {
    return c.run("UPDATE destinations SET sweep_owed = 1 WHERE job_id = ?1", id);
  }));

  EXPECT_EQ(pipeline::sweep_owed_destinations(*state_->store), 0u);
  EXPECT_EQ(temporaries_under(folder), live);
  EXPECT_EQ(db::destinations_owing_sweep(*state_->store).value_or((Owed{{id, 0}})), Owed{});
  card_->set_faults("{}");
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(statuses(id), (std::map<std::string, int>{{"verified", kProblemFiles}}));
}

// A drive pulled while a write is under way, the write failing with an error that tells nothing of
// a drive gone (a network drive's "connection aborted"): the stage looks at the drive, and the
// copy waits under the one item for the drive instead of failing on its own. With the drive back,
// Retry copies everything.
TEST_F(DriveProblemsTest, AWriteCutOffByAPulledDriveWithAnErrorOfItsOwnWaitsUnderTheDrivesItem) {
  const fs::path folder = drive_->path() / "Wedding";
  std::string id;
  ASSERT_NO_FATAL_FAILURE(start_with_a_hanging_write(folder, id));
  // Detached with its server still serving the write in hand, which then fails.
  ASSERT_EQ(::umount2(drive_->path().c_str(), MNT_DETACH), 0) << std::strerror(errno);
  drive_->set_faults(R"({"write_error": {"errno": "ECONNABORTED"}})");
  EXPECT_EQ(wait_run_ended(id), "attention");
  EXPECT_EQ(statuses(id), (std::map<std::string, int>{{"pending", kProblemFiles}}));
  EXPECT_EQ(attention(id), std::vector<std::string>{"backup " + pipeline::destination_gone_message(folder)});

  drive_->set_faults("{}");
  ASSERT_EQ(drive_->plug(dir_ / "served-drive"), "");
  ASSERT_TRUE(command("retry_failed", id));
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(statuses(id), (std::map<std::string, int>{{"verified", kProblemFiles}}));
}

// Quitting while a write hangs: the application's state goes (its job threads stopped and
// joined, its store closed) without waiting for the drive to answer.
TEST_F(DriveProblemsTest, AQuitDoesNotWaitForAWriteThatHangs) {
  const fs::path folder = drive_->path() / "Wedding";
  std::string id;
  ASSERT_NO_FATAL_FAILURE(start_with_a_hanging_write(folder, id));

  auto quit = std::async(std::launch::async, [this] {
    commands_->shutdown();
    blocking_->shutdown();
    state_.reset();
  });
  const bool ended = quit.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  drive_->set_faults("{}");
  EXPECT_TRUE(ended) << "the quit waited for the drive";
  quit.wait();
}

}  // namespace
}  // namespace tarnwick::testing
