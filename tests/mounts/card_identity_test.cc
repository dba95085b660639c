// A card found again at another mount point: the job follows it there only when what is found
// is what the job was made from, the whole card for a job of a whole card, the same folder of it
// for a job of a folder. On FAT and exFAT a folder is known by its card alone (their drivers
// number folders afresh at every mount), so the same card's root and a folder of it read as the
// same card, and only where the source lies on it tells them apart. The cards are exFAT images
// served by exfat-fuse, as a desktop without the kernel's driver mounts them.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mounts/fuse_drives.h"
#include "mounts/private_mounts.h"
#include "sources/card_identity.h"
#include "testing/files.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

class CardElsewhereTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped()) return;
    if (auto problem = fuse_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
    image_ = dir_ / "card.img";
    ASSERT_EQ(make_image(image_, ImageFormat::Exfat, "EOS_DIGITAL"), "");
    FuseDrive card(reader() / "EOS_DIGITAL", FuseServer::ExfatFuse);
    ASSERT_EQ(card.plug(image_), "");
    put_file(card.path() / "DCIM/100CANON/IMG_0001.JPG", "photo");
    fs::create_directories(card.path() / "EOS_DIGITAL1");  // where a folder of it is bound below
  }

  fs::path reader() const { return dir_ / "media"; }

  fs::path image_;
};

// What a case mounts, let go of innermost first.
struct Mounted {
  std::optional<TmpfsMount> other;  // another drive
  std::unique_ptr<FuseDrive> card;
  std::optional<fs::path> bound;  // a folder of the card bound there
  ~Mounted() {
    if (bound) ::umount2(bound->c_str(), 0);
    card.reset();
  }
};

TEST_F(CardElsewhereTest, AWholeCardIsFoundOnlyAsAWholeCardAndAFolderOnlyAsThatFolder) {
  struct Case {
    const char* what;
    std::string source;  // below the reader, where the job was made from
    // Puts the card back somewhere, keeping what it mounts; gives the place the search looks at,
    // where the same card now reads.
    std::function<fs::path(Mounted& mounted)> put_back;
    bool found;
  };
  auto plug = [this](Mounted& mounted, const fs::path& where) {
    mounted.card = std::make_unique<FuseDrive>(where, FuseServer::ExfatFuse);
    EXPECT_EQ(mounted.card->plug(image_), "");
  };
  const Case cases[] = {
      {"a job of the whole card, the card mounted beside its old place", "EOS_DIGITAL",
       [&](Mounted& mounted) {
         plug(mounted, reader() / "EOS_DIGITAL1");
         return reader() / "EOS_DIGITAL1";
       },
       true},
      {"a job of a folder, the card mounted beside its old place", "EOS_DIGITAL/DCIM",
       [&](Mounted& mounted) {
         plug(mounted, reader() / "EOS_DIGITAL1");
         return reader() / "EOS_DIGITAL1/DCIM";
       },
       true},
      // The card mounted over the reader's folder itself, and its DCIM folder bound beside the old
      // mount point: at the place looked at is a folder of the card, not the card.
      {"a job of the whole card, a folder of it beside its old place", "EOS_DIGITAL",
       [&](Mounted& mounted) {
         for (const auto& entry : fs::directory_iterator(reader())) fs::remove(entry.path());  // empty mount points
         plug(mounted, reader());
         mounted.bound = reader() / "EOS_DIGITAL1";
         EXPECT_EQ(::mount((reader() / "DCIM").c_str(), mounted.bound->c_str(), nullptr, MS_BIND, nullptr), 0)
             << std::strerror(errno);
         return *mounted.bound;
       },
       false},
      // Another drive beside the old mount point, and the card mounted on its DCIM folder: at the
      // place looked at is the whole card, not its DCIM folder.
      {"a job of a folder, the whole card where the folder would be", "EOS_DIGITAL/DCIM",
       [&](Mounted& mounted) {
         mounted.other.emplace(reader() / "EOS_DIGITAL1");
         fs::create_directories(reader() / "EOS_DIGITAL1/DCIM");
         plug(mounted, reader() / "EOS_DIGITAL1/DCIM");
         return reader() / "EOS_DIGITAL1/DCIM";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path source = reader() / c.source;
    std::optional<CardIdentity> identity;
    {
      FuseDrive card(reader() / "EOS_DIGITAL", FuseServer::ExfatFuse);
      ASSERT_EQ(card.plug(image_), "");
      auto made_from = card_identity(source);
      ASSERT_TRUE(made_from) << made_from.error().text();
      identity = *made_from;
    }
    ASSERT_EQ(identity->capacity.has_value(), c.source == "EOS_DIGITAL");
    {
      Mounted mounted;
      const fs::path there = c.put_back(mounted);
      // The same card is there in every case: only what of it is there differs.
      auto seen = card_identity(there);
      ASSERT_TRUE(seen) << seen.error().text();
      ASSERT_EQ(seen->text, identity->text);
      const auto found = find_card_elsewhere(source, identity->text, identity->capacity.has_value());
      EXPECT_EQ(found, c.found ? std::optional<fs::path>(there) : std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
