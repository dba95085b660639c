#include "sources/source_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

using testing::put_file;

// The content read through the held file's path, as the copy reads it; or "error: sentence".
std::string read_through(const fs::path& root, std::string_view rel) {
  auto held = open_within_source(root, rel);
  if (!held) return "error: " + held.error().text();
  std::ifstream in(held->path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SourceOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put_file(card_ / "DCIM/IMG_0001.JPG", "card photo");
    put_file(card_ / "DCIM/IMG_\xFF.JPG", "odd name");
    put_file(dir_ / "private/id_ed25519", "secret");
  }
  testing::TempDir dir_;
  fs::path card_ = dir_ / "card";
};

TEST_F(SourceOpenTest, OpensFilesAndLinksThatStayInsideTheSource) {
  fs::create_symlink("IMG_0001.JPG", card_ / "DCIM/relative.JPG");
  fs::create_symlink(card_ / "DCIM/IMG_0001.JPG", card_ / "DCIM/absolute.JPG");  // openat2 refuses, the check allows
  fs::create_directory_symlink("DCIM", card_ / "again");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"DCIM/IMG_0001.JPG", "card photo"}, {"DCIM/IMG_\xFF.JPG", "odd name"},   {"DCIM/relative.JPG", "card photo"},
      {"DCIM/absolute.JPG", "card photo"}, {"again/IMG_0001.JPG", "card photo"},
  };
  for (auto [rel, want] : cases) EXPECT_EQ(read_through(card_, rel), want) << rel;
}

TEST_F(SourceOpenTest, RefusesEveryWayOutOfTheSource) {
  fs::create_symlink(dir_ / "private/id_ed25519", card_ / "DCIM/IMG_0002.JPG");
  fs::create_symlink("../../private/id_ed25519", card_ / "DCIM/IMG_0003.JPG");
  fs::create_directory_symlink(dir_ / "private", card_ / "DCIM/100LINK");
  fs::create_directory_symlink("../private", card_ / "101LINK");
  const std::string outside = "error: " + std::string(kLeadsOutsideSource);
  for (std::string_view rel : {"DCIM/IMG_0002.JPG", "DCIM/IMG_0003.JPG", "DCIM/100LINK/id_ed25519",
                               "101LINK/id_ed25519", "../private/id_ed25519", "/etc/passwd"}) {
    EXPECT_EQ(read_through(card_, rel), outside) << rel;
  }
}

TEST_F(SourceOpenTest, ALinkSwappedInAfterTheWalkIsRefusedAndAHeldFileStaysTheSame) {
  // Held before the swap: the path keeps naming the file that was opened.
  auto held = open_within_source(card_, "DCIM/IMG_0001.JPG");
  ASSERT_TRUE(held) << held.error().text();
  fs::rename(card_ / "DCIM/IMG_0001.JPG", card_ / "DCIM/moved.JPG");
  fs::create_symlink(dir_ / "private/id_ed25519", card_ / "DCIM/IMG_0001.JPG");
  std::ifstream in(held->path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "card photo");

  // Opened after the swap: refused.
  EXPECT_EQ(read_through(card_, "DCIM/IMG_0001.JPG"), "error: " + std::string(kLeadsOutsideSource));
  // A folder on the way replaced by a link to a folder outside.
  fs::rename(card_ / "DCIM", card_ / "DCIM.old");
  fs::create_directory_symlink(dir_ / "private", card_ / "DCIM");
  put_file(dir_ / "private/IMG_0001.JPG", "not the card's");
  EXPECT_EQ(read_through(card_, "DCIM/IMG_0001.JPG"), "error: " + std::string(kLeadsOutsideSource));
}

TEST_F(SourceOpenTest, AnythingButARegularFileOrAMissingFileFailsWithItsSentence) {
  ASSERT_EQ(::mkfifo((card_ / "DCIM/pipe.JPG").c_str(), 0644), 0);
  const std::string not_regular = "error: " + std::string(kNotARegularFile);
  EXPECT_EQ(read_through(card_, "DCIM"), not_regular);
  EXPECT_EQ(read_through(card_, "DCIM/pipe.JPG"), not_regular);
  EXPECT_EQ(read_through(card_, "DCIM/GONE.JPG"), "error: " + std::string(std::strerror(ENOENT)));
  EXPECT_EQ(read_through(dir_ / "no-card", "DCIM/IMG_0001.JPG"), "error: " + std::string(std::strerror(ENOENT)));
}

}  // namespace
}  // namespace tarnwick
