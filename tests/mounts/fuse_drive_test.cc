// Destinations on drives mounted through FUSE, each the way a user mounts it: exFAT by exfat-fuse,
// FAT32 by fusefat, NTFS by ntfs-3g, and a drive with no device of its own (the sshfs, rclone or
// gocryptfs kind). Such a drive, unplugged and plugged in again, comes back on another device
// number; it must still be the drive the job was created on, and another drive mounted at its
// path must not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/connections.h"
#include "db/settings.h"
#include "gallery/account.h"
#include "jobs/control.h"
#include "jobs/snapshot.h"
#include "media/image_fixtures.h"
#include "media/photo_decode.h"
#include "mounts/drive_job_fixture.h"
#include "mounts/fault_drive.h"
#include "mounts/fuse_drives.h"
#include "pipeline/preview_stage.h"
#include "pipeline/verified_copy.h"
#include "standin.h"
#include "testing/scoped_environment.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kFuseFiles = 8;
// The job is paused once the third file is written; the drive is unplugged and plugged back (or
// another drive plugged in its place) while the job waits.
constexpr int kPauseAt = 3;
// The copy in hand then is given up by the pause (and made again after the resume).
constexpr int kVerifiedAtPause = kPauseAt - 1;

// The drives a test plugs in at one mount point: the job's own ("drive") and another one of the
// same kind and label ("other").
enum class DriveKind { ExfatFuse, Fusefat, Ntfs3g, NoDevice };

std::string kind_name(const ::testing::TestParamInfo<DriveKind>& info) {
  switch (info.param) {
    case DriveKind::ExfatFuse:
      return "ExfatFuse";
    case DriveKind::Fusefat:
      return "Fusefat";
    case DriveKind::Ntfs3g:
      return "Ntfs3g";
    case DriveKind::NoDevice:
      return "NoDevice";
  }
  return "Unknown";
}

class ReplugTest : public DriveJobTest, public ::testing::WithParamInterface<DriveKind> {
 protected:
  void SetUp() override {
    DriveJobTest::SetUp();
    if (IsSkipped()) return;
    const fs::path mount_point = dir_ / "media" / "BACKUP";
    if (GetParam() == DriveKind::NoDevice) {
      if (auto problem = fault_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
      folders_ = std::make_unique<FaultDrive>(mount_point, dir_ / "faults.json");
    } else {
      if (auto problem = fuse_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
      server_ = GetParam() == DriveKind::ExfatFuse ? FuseServer::ExfatFuse
                : GetParam() == DriveKind::Fusefat ? FuseServer::Fusefat
                                                   : FuseServer::Ntfs3g;
      for (const char* image : {"drive", "other", "spacer"}) {
        ASSERT_EQ(make_image(dir_ / (std::string(image) + ".img"), format_of(server_), "BACKUP"), "");
      }
      images_ = std::make_unique<FuseDrive>(mount_point, server_);
    }
    ASSERT_EQ(plug("drive"), "");
    after_write_ = [this](int written) {
      if (written != kPauseAt) return;
      // The job's id is known once start_job has answered.
      std::string id;
      for (int i = 0; i < 5000 && id.empty(); ++i) {
        {
          std::lock_guard lock(mu_);
          id = id_;
        }
        if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      pause_once_verified(id, kVerifiedAtPause);
    };
  }

  void TearDown() override {
    DriveJobTest::TearDown();
    images_.reset();
    folders_.reset();
  }

  // Plugs in the job's own drive or the other one (unplugging what is there first); an image
  // comes back on a new loop device, a folder drive on a new anonymous device number.
  std::string plug(const std::string& which) {
    if (folders_) return folders_->plug(dir_ / "served" / which);
    return images_->plug(dir_ / (which + ".img"));
  }
  fs::path drive() const { return folders_ ? folders_->path() : images_->path(); }
  std::string device() const { return images_ ? images_->device() : std::string(); }

  std::string start(const std::vector<fs::path>& destinations, const std::string& job_name = "Smith Wedding") {
    const std::string id = start_job(destinations, job_name);
    std::lock_guard lock(mu_);
    id_ = id;
    return id;
  }

  // The JPEG files on the drive, by name, with their bytes.
  std::vector<std::string> jpegs_on(const fs::path& root) {
    std::vector<std::string> out;
    for (const std::string& entry : entries_under(root)) {
      const fs::path path = root / entry;
      if (path.extension() == ".JPG") out.push_back(path.filename().string() + " " + std::to_string(fs::file_size(path)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> card_jpegs() { return jpegs_on(dir_ / "card"); }

  FuseServer server_ = FuseServer::ExfatFuse;
  std::unique_ptr<FuseDrive> images_;
  std::unique_ptr<FaultDrive> folders_;
  std::mutex mu_;
  std::string id_;
};

INSTANTIATE_TEST_SUITE_P(EachDriver, ReplugTest,
                         ::testing::Values(DriveKind::ExfatFuse, DriveKind::Fusefat, DriveKind::Ntfs3g, DriveKind::NoDevice),
                         kind_name);

TEST_P(ReplugTest, AJobFinishesOnItsDriveUnpluggedAndPluggedBackMidCopy) {
  put_card_files(kFuseFiles);
  const std::string first_device = device();
  const std::string id = start({drive()});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_verified(id, kVerifiedAtPause)) << ::testing::PrintToString(copies(id));
  ASSERT_TRUE(wait_let_go(id, {drive()}));

  ASSERT_EQ(plug("drive"), "");
  if (images_) {
    ASSERT_NE(device(), first_device) << "the drive must come back on another device";
  }
  auto resumed = command("resume_job", id);
  ASSERT_TRUE(resumed) << resumed.error();

  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(copies(id), std::vector<std::string>(kFuseFiles, "verified -"));
  EXPECT_EQ(jpegs_on(drive()), card_jpegs());
}

TEST_P(ReplugTest, AnotherDriveAtItsPathIsRefusedAndTheDriveItselfTakesTheRetry) {
  put_card_files(kFuseFiles);
  const std::string first_device = device();
  const std::string id = start({drive()});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_verified(id, kVerifiedAtPause));
  ASSERT_TRUE(wait_let_go(id, {drive()}));

  // Same label, same format, same path: another filesystem all the same.
  ASSERT_EQ(plug("other"), "");
  auto resumed = command("resume_job", id);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(wait_run_ended(id), "attention");
  auto rows = copies(id);
  ASSERT_EQ(rows.size(), std::size_t{kFuseFiles});
  for (int i = 0; i < kVerifiedAtPause; ++i) EXPECT_EQ(rows[i], "verified -") << i;
  for (int i = kVerifiedAtPause; i < kFuseFiles; ++i) EXPECT_EQ(rows[i], "pending -") << i;
  EXPECT_EQ(jpegs_on(drive()), std::vector<std::string>{});
  EXPECT_EQ(attention(id), std::vector<std::string>{"backup " + pipeline::destination_gone_message(drive())});

  // A retry meets the other drive still, and writes nothing there.
  auto retried = command("retry_failed", id);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(wait_run_ended(id), "attention");
  rows = copies(id);
  for (int i = kVerifiedAtPause; i < kFuseFiles; ++i) EXPECT_EQ(rows[i], "pending -") << i;
  EXPECT_EQ(jpegs_on(drive()), std::vector<std::string>{});

  // The job's own drive back, on yet another device (the one it had is held by another disk):
  // the retry's pass takes it.
  // The spacer waits for that very device to be free, as the drive's server lets go of it only
  // a moment after its unmount: a spacer that took the first free one then could leave it to
  // the drive. Still busy after the wait, another program on the machine holds it, which keeps
  // it from the drive as well.
  LoopDevice spacer;
  if (images_) {
    const int first_number = std::stoi(first_device.substr(std::string_view("/dev/loop").size()));
    const std::string held = spacer.attach(dir_ / "spacer.img", first_number);
    ASSERT_TRUE(held.empty() || held.ends_with("stayed busy")) << held;
  }
  ASSERT_EQ(plug("drive"), "");
  if (images_) {
    ASSERT_NE(device(), first_device);
  }
  retried = command("retry_failed", id);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(copies(id), std::vector<std::string>(kFuseFiles, "verified -"));
  EXPECT_EQ(jpegs_on(drive()), card_jpegs());
  EXPECT_EQ(attention(id), std::vector<std::string>{});
}

// exFAT through exfat-fuse, for what its format keeps of a file's time.
class FuseDriveTest : public DriveJobTest {
 protected:
  void SetUp() override {
    DriveJobTest::SetUp();
    if (IsSkipped()) return;
    if (auto problem = fuse_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
    ASSERT_EQ(make_image(dir_ / "drive.img", ImageFormat::Exfat, "BACKUP"), "");
    drive_ = std::make_unique<FuseDrive>(dir_ / "media" / "BACKUP", FuseServer::ExfatFuse);
    ASSERT_EQ(drive_->plug(dir_ / "drive.img"), "");
  }

  void TearDown() override {
    DriveJobTest::TearDown();
    drive_.reset();
  }

  std::string start(const std::vector<fs::path>& destinations, const std::string& job_name) {
    return start_job(destinations, job_name);
  }

  std::unique_ptr<FuseDrive> drive_;
};

// A file already on the drive from an earlier copy that kept its time (cp -p, a file manager),
// in the 2-second steps exFAT keeps, is the card's file: it keeps its name and is not copied
// again.
TEST_F(FuseDriveTest, AFileOnAnExfatDriveWithTheCardsTimeInTwoSecondStepsIsTheSameFile) {
  const std::string bytes = random_bytes(5000, 7);
  put_file(dir_ / "card" / "DCIM" / "IMG_0001.JPG", bytes);
  set_mtime(dir_ / "card" / "DCIM" / "IMG_0001.JPG", 1717239613, 123000000);  // 11:00:13.123
  put_file(drive_->path() / "DCIM" / "IMG_0001.JPG", bytes);
  set_mtime(drive_->path() / "DCIM" / "IMG_0001.JPG", 1717239613, 0);

  const std::string id = start({drive_->path()}, "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(copies(id), std::vector<std::string>{"verified -"});
  auto files = db::list_files(*state_->store, id);
  ASSERT_TRUE(files && files->size() == 1);
  EXPECT_EQ(files->front().dest_rel, std::nullopt);
  EXPECT_EQ(entries_under(drive_->path()), (std::vector<std::string>{"DCIM", "DCIM/IMG_0001.JPG"}));
}

// A drive that folds case shows one folder under every spelling of its name, and exfat-fuse
// gives each spelling a node of its own, so a lock taken on a file through one is not seen
// through the other. A sweep working in "100canon" still never removes the live temporary file
// of a copy writing in "100CANON".
TEST_F(FuseDriveTest, ASweepThroughAnotherSpellingOfTheFolderLeavesALiveCopyAlone) {
  put_file(dir_ / "card/A.JPG", random_bytes(40000, 3));
  fs::create_directories(drive_->path() / "DCIM/100CANON");
  auto root = pipeline::destination_root(drive_->path());
  ASSERT_TRUE(root) << root.error().text();
  std::atomic<std::uint64_t> counter{0};
  auto copy = pipeline::copy_to_temp(dir_ / "card/A.JPG", drive_->path() / "DCIM/100CANON/A.JPG", *root, counter);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(pipeline::remove_stale_temporaries(*root, drive_->path() / "DCIM/100canon"), 0u);
  auto digest = pipeline::persist_no_clobber(std::move(*copy));
  EXPECT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(entries_under(drive_->path() / "DCIM/100CANON"), std::vector<std::string>{"A.JPG"});
}

// A card mounted through exfat-fuse, as a desktop without the kernel's exFAT driver mounts it.
class FuseCardTest : public DriveJobTest {
 protected:
  void SetUp() override {
    DriveJobTest::SetUp();
    if (IsSkipped()) return;
    if (auto problem = fuse_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
    ASSERT_EQ(make_image(dir_ / "card.img", ImageFormat::Exfat, "EOS_DIGITAL"), "");
    card_ = std::make_unique<FuseDrive>(dir_ / "card", FuseServer::ExfatFuse);
    ASSERT_EQ(card_->plug(dir_ / "card.img"), "");
  }

  void TearDown() override {
    DriveJobTest::TearDown();
    card_.reset();
  }

  std::unique_ptr<FuseDrive> card_;
};

// Another file of the same size and time renamed over a card's file while it is copied: through
// exfat-fuse the handle being read shows nothing of it (its inode, size and times stay), and only
// the name now leads to another file. The copy holds a file the card no longer has under that
// name, and is not verified as the card's.
TEST_F(FuseCardTest, AFileRenamedOverTheCardsFileWhileItIsCopiedIsNotVerified) {
  put_card_files(3);
  const fs::path card_file = dir_ / "card/DCIM/IMG_0.JPG";
  for (int i = 0; i < 3; ++i) set_mtime(dir_ / "card/DCIM" / ("IMG_" + std::to_string(i) + ".JPG"), 1717239612);
  std::atomic<bool> renamed{false};
  after_chunk_ = [&](const fs::path& source, std::uint64_t) {
    if (fs::file_size(source) != 3000 || renamed.exchange(true)) return;
    const fs::path other = dir_ / "card/DCIM/other.tmp";
    put_file(other, random_bytes(3000, 99));
    set_mtime(other, 1717239612);
    fs::rename(other, card_file);
  };

  fs::create_directories(dir_ / "dest");
  const std::string id = start_job({dir_ / "dest"}, "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_run_ended(id), "attention");
  EXPECT_TRUE(renamed);
  EXPECT_EQ(copies(id), (std::vector<std::string>{"failed The file changed on the card while it was being copied",
                                                  "verified -", "verified -"}));
  EXPECT_EQ(entries_under(dir_ / "dest"), (std::vector<std::string>{"DCIM", "DCIM/IMG_1.JPG", "DCIM/IMG_2.JPG"}));
}

// Selects first: the preview is the first read of a card's photo, and the digest it takes is
// the one every later copy of the photo is held to. Another file of the same size and time
// renamed over the photo while that digest is taken: through exfat-fuse the held handle shows
// nothing of it, and only the name now leads to another file. Neither a preview nor a digest is
// kept of a photo the card no longer holds under that name.
TEST_F(FuseCardTest, AFileRenamedOverTheCardsPhotoWhileItsPreviewReadsItIsNotTakenForIt) {
  const fs::path card_file = dir_ / "card/DCIM/IMG_0.JPG";
  const Bytes photo = jpeg_of(flat(64, 48, 3, 200));
  put_file(card_file, photo);
  set_mtime(card_file, 1717239612);
  db::NewJob job;
  job.id = "j";
  job.source = (dir_ / "card").string();
  job.source_label = "EOS_DIGITAL";
  job.folder_name = "Smith Wedding";
  job.preview_long_edge = 400;
  job.preview_quality = 90;
  job.select_first = true;
  job.cull = true;
  job.destinations = {(dir_ / "selects").string()};
  ASSERT_TRUE(db::insert_job(*state_->store, job,
                             {{.rel_path = "DCIM/IMG_0.JPG",
                               .size = photo.size(),
                               .kind = FileKind::Jpeg,
                               .modified_ns = std::int64_t{1717239612} * 1'000'000'000}}));
  auto stored = db::load_job(*state_->store, "j");
  auto files = db::list_files(*state_->store, "j");
  ASSERT_TRUE(stored && files && files->size() == 1);

  pipeline::GalleryStageContext context{.store = state_->store, .previews_dir = dir_ / "previews"};
  bool renamed = false;
  context.digest_read.after_chunk = [&](const fs::path&, std::uint64_t) {
    if (std::exchange(renamed, true)) return;
    const fs::path other = dir_ / "card/DCIM/other.tmp";
    put_file(other, random_bytes(photo.size(), 99));
    set_mtime(other, 1717239612);
    fs::rename(other, card_file);
  };
  auto made = pipeline::make_preview(context, *stored, job.destinations, files->front());
  EXPECT_TRUE(renamed);
  EXPECT_EQ(made ? "a preview at " + made->string() : made.error().text(), pipeline::kChangedWhileRead);
  EXPECT_FALSE(fs::exists(join_preview_path(dir_ / "previews", "j", files->front().id)));
  EXPECT_EQ(db::file_source_hash(*state_->store, "j", files->front().id).value_or("(no row)"), std::nullopt);
}

// The card of FuseCardTest, with Dropbox at the cloud stand-in connected for the signed-in
// account.
class FuseCardCloudTest : public FuseCardTest {
 protected:
  void before_setup() override {
    const auto& o = standin_.options();
    env_.set("TARNWICK_CLOUD_HOSTS", standin_.address());
    env_.set("TARNWICK_DROPBOX_CLIENT_ID", o.dropbox_client_id);
  }

  void SetUp() override {
    FuseCardTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(gallery::save_account(*state_->store,
                                      {.server = "https://studio.example.com", .workspace = {"ws-9", "Hart Studio"}}));
    const std::string key = gallery::account_key(*state_->store).value_or("");
    ASSERT_FALSE(key.empty());
    ASSERT_TRUE(db::set_setting(*state_->store, connection_settings_key(CloudProvider::Dropbox, key),
                                serialize_record({.account = "photographer@tarnwick.test",
                                                  .connected_at = "2026-12-18T00:00:00+00:00"})));
    auto secrets = credential_secret_store(state_->credentials);
    ASSERT_TRUE(secrets->save_secret(connection_key(CloudProvider::Dropbox, key),
                                     standin_.issue_tokens(cloud_standin::Provider::Dropbox).refresh_token));
  }

  cloud_standin::CloudStandIn standin_;
  ScopedEnvironment env_;
};

// Another file of the same size and time renamed over a card's file after Dropbox stored its
// upload and before the answer is back, while the copy to the local folder still reads the file:
// through exfat-fuse a file that another reader holds open stays reachable through the upload's
// handle with its inode, size and times as they were, and only the name now leads to another
// file. The file the card holds under that name was never sent, so it is not backed up.
TEST_F(FuseCardCloudTest, AFileRenamedOverTheCardsFileWhileItIsUploadedIsNotBackedUp) {
  put_card_files(1);
  const fs::path card_file = dir_ / "card/DCIM/IMG_0.JPG";
  set_mtime(card_file, 1717239612);
  std::promise<void> stored, renamed;
  auto stored_seen = stored.get_future();
  auto renamed_seen = renamed.get_future().share();
  standin_.script("POST", "/content.dropboxapi.com/2/files/upload", {.hold = [&stored, renamed_seen] {
                    stored.set_value();
                    (void)renamed_seen.wait_for(kRunLimit);
                  }});
  std::promise<std::string> started;
  auto started_id = started.get_future().share();
  std::atomic<bool> replaced{false};
  after_chunk_ = [&](const fs::path& source, std::uint64_t) {
    if (fs::file_size(source) != 3000 || replaced.exchange(true)) return;
    ASSERT_EQ(stored_seen.wait_for(kRunLimit), std::future_status::ready) << "the upload was never stored";
    ASSERT_EQ(started_id.wait_for(kRunLimit), std::future_status::ready);
    const std::string id = started_id.get();
    const fs::path other = dir_ / "card/DCIM/other.tmp";
    put_file(other, random_bytes(3000, 99));
    set_mtime(other, 1717239612);
    fs::rename(other, card_file);
    renamed.set_value();
    // The copy goes on only once the upload has settled, so the card's file stays open meanwhile.
    const auto limit = std::chrono::steady_clock::now() + kRunLimit;
    while (copies(id).size() != 2 || copies(id)[1] == "pending -") {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the upload never settled";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  fs::create_directories(dir_ / "dest");
  const std::string id = start_job({dir_ / "dest", "cloud:dropbox?folder=&label=Dropbox"}, "");
  started.set_value(id);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_run_ended(id), "attention");
  EXPECT_TRUE(replaced);
  const std::string changed = "failed " + std::string(pipeline::kSourceChanged);
  EXPECT_EQ(copies(id), (std::vector<std::string>{changed, changed}));
  EXPECT_EQ(db::file_source_hash(*state_->store, id, 0).value_or("(no row)"), std::nullopt);
  // Dropbox holds what the upload read: the file the card no longer has under that name.
  std::vector<std::string> sent;
  for (const auto& item : standin_.items(cloud_standin::Provider::Dropbox)) {
    if (item.folder) continue;
    const bool first = standin_.read(cloud_standin::Provider::Dropbox, item.id) == random_bytes(3000, 0);
    sent.push_back(item.path + (first ? " the card's first file" : " other bytes"));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"/DCIM/IMG_0.JPG the card's first file"}));
}

}  // namespace
}  // namespace tarnwick::testing
