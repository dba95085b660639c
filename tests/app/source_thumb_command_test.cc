/*
 * Asks the source_thumb command for three photos on a card folder: a plain file, a link out of the
 * card and a link to a neighbour on it. Links are judged by where they lead, so the first and last
 * get a thumbnail and the other is refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "media/image_fixtures.h"
#include "sources/source_open.h"
#include "testing/app_fixture.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

using SourceThumbCommandTest = testing::AppFixture;

// A thumbnail becomes an asset the page may load, so a link on the card must not turn a
// picture of the computer into one.
TEST_F(SourceThumbCommandTest, APhotoLinkedFromOutsideTheCardGetsNoThumbnail) {
  const fs::path card = dir_ / "card";
  fs::create_directories(card / "DCIM");
  fs::create_directories(dir_ / "home/Pictures");
  testing::write_bytes(card / "DCIM/IMG_0001.JPG", testing::jpeg_of(testing::quadrants(64, 48)));
  // A real JPEG, so the refusal cannot come from a picture that fails to decode.
  testing::write_bytes(dir_ / "home/Pictures/private.jpg", testing::jpeg_of(testing::quadrants(80, 60)));
  fs::create_symlink(dir_ / "home/Pictures/private.jpg", card / "DCIM/IMG_0002.JPG");
  // A relative target is resolved from the link's own folder, so this one stays inside DCIM.
  fs::create_symlink("IMG_0001.JPG", card / "DCIM/IMG_0003.JPG");

  auto thumb = [&](const std::string& rel) {
    return call("source_thumb", Json{{"source", card.string()}, {"relPath", rel}}.dump());
  };
  for (const char* rel : {"DCIM/IMG_0001.JPG", "DCIM/IMG_0003.JPG"}) {
    auto made = thumb(rel);
    ASSERT_TRUE(made.accepted);
    ASSERT_TRUE(made.answer) << rel << ": " << made.answer.error();
    EXPECT_TRUE(fs::is_regular_file(made.answer->get<std::string>())) << rel;
  }
  auto refused = thumb("DCIM/IMG_0002.JPG");
  ASSERT_TRUE(refused.accepted);
  ASSERT_FALSE(refused.answer);
  EXPECT_EQ(refused.answer.error(), kLeadsOutsideSource);
}

}  // namespace
}  // namespace tarnwick
