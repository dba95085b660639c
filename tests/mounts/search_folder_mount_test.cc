// A searched folder must be a folder of photos: the top of a mounted filesystem is a whole drive,
// while a folder on it is fine.
#include <gtest/gtest.h>

#include <filesystem>

#include "mounts/private_mounts.h"
#include "search/folders.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

using SearchFolderMountTest = MountTest;

TEST_F(SearchFolderMountTest, TheTopOfAMountedFilesystemIsAWholeDriveAndAFolderOnItIsNot) {
  TmpfsMount card(fs::canonical(dir_.path()) / "card");
  ASSERT_TRUE(card.error().empty()) << card.error();
  fs::create_directories(card.path() / "DCIM");

  auto top = canonical_search_folder(card.path().string());
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().text(), kWholeDrive);

  auto inside = canonical_search_folder((card.path() / "DCIM").string());
  ASSERT_TRUE(inside) << inside.error().text();
  EXPECT_EQ(*inside, (card.path() / "DCIM").string());
}

}  // namespace
}  // namespace tarnwick::testing
