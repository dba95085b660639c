/*
 * Checks how a photo on a source becomes a cached thumbnail: the requested path is confined to the
 * source, a file name is derived from path, size and modification time, and a small upright JPEG
 * is stored under that name. The first tests call the path and name functions directly. The
 * fixture tests then make thumbnails from generated pictures and inspect the folder, covering
 * reuse, replaced entries and files that yield nothing. The last test sends the same request
 * through the source_thumb command, where path check and thumbnail making run together.
 */
#include "sources/thumbs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "media/image_codecs.h"
#include "media/image_fixtures.h"
#include "sources/reader_fixtures.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lists names only, in no particular order. A folder that does not exist gives an empty list,
// since the error code overload does not throw when opening fails.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename());
  return out;
}

TEST(SourceThumbPath, RefusesAnythingThatLeavesTheSource) {
  const std::string source = "/media/card";
  // Parent steps are refused with either slash, even where the path would end inside the source.
  // "/media/cards/x.jpg" shares its leading characters with "/media/card" but is another folder,
  // so comparing plain text prefixes would not be enough.
  const std::string refused[] = {
      "..",       "../x.jpg",       "DCIM/../../x.jpg", "DCIM\\..\\x.jpg", "DCIM/..",        "a\\..",
      "/etc/passwd", "/media/cards/x.jpg", "/media", "/media/card/../x.jpg",
  };
  for (const std::string& rel : refused) {
    auto r = source_file_path(source, rel);
    ASSERT_FALSE(r) << rel << " gave " << r->string();
    EXPECT_EQ(r.error().text(), "Not a file on this source") << rel;
  }
  // Dots are refused only as a whole ".." component, so names that merely begin with dots pass. An
  // absolute path is accepted when it already lies inside the source, and is returned unchanged.
  const std::pair<std::string, std::string> accepted[] = {
      {"DCIM/IMG_1.JPG", "/media/card/DCIM/IMG_1.JPG"},
      {"..hidden.jpg", "/media/card/..hidden.jpg"},
      {"DCIM/...jpg", "/media/card/DCIM/...jpg"},
      {"/media/card/DCIM/IMG_2.JPG", "/media/card/DCIM/IMG_2.JPG"},
  };
  for (const auto& [rel, want] : accepted) {
    auto r = source_file_path(source, rel);
    ASSERT_TRUE(r) << rel << ": " << r.error().text();
    EXPECT_EQ(r->string(), want);
  }
  // A trailing slash on the source must not upset the comparison.
  EXPECT_TRUE(source_file_path("/media/card/", "DCIM/IMG_1.JPG"));
}

TEST(SourceThumbName, KeyChangesWithSizeAndTime) {
  const auto june = std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + 12h + 500ms;
  const fs::path file = "/media/card/DCIM/IMG_1.JPG";
  // The key is path, size and whole seconds since 1970, joined by bars. The half second in `june`
  // is dropped, giving 1717243200.
  EXPECT_EQ(source_thumb_key(file, 1234, june), "/media/card/DCIM/IMG_1.JPG|1234|1717243200");
  // A day before 1970 would be -86400 seconds; the key holds 0 instead.
  EXPECT_EQ(source_thumb_key(file, 0, std::chrono::sys_days{std::chrono::year{1969} / 12 / 31}),
            "/media/card/DCIM/IMG_1.JPG|0|0");

  // The published XXH3-64 digest of no bytes, written with its leading zeros kept.
  EXPECT_EQ(source_thumb_name(""), "2d06800538d394c2.jpg");
  const std::string name = source_thumb_name(source_thumb_key(file, 1234, june));
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{16}\\.jpg"))) << name;
  // Each of these three lines changes one part of the key, first size, then time, then path, and
  // each must lead to another name.
  EXPECT_NE(source_thumb_name(source_thumb_key(file, 1235, june)), name);
  EXPECT_NE(source_thumb_name(source_thumb_key(file, 1234, june + 1s)), name);
  EXPECT_NE(source_thumb_name(source_thumb_key("/media/card/DCIM/IMG_2.JPG", 1234, june)), name);
}

class SourceThumbTest : public ::testing::Test {
 protected:
  // Writes a JPEG below the card, creating its folder first. Orientation 0 means no tag is
  // written; other values are added to the finished file with exiftool, so the stored pixels stay
  // unturned.
  fs::path photo(const std::string& name, const Image& picture, int orientation = 0) {
    const fs::path path = card_ / name;
    fs::create_directories(path.parent_path());
    testing::write_bytes(path, testing::jpeg_of(picture));
    if (orientation != 0) testing::set_orientation_with_exiftool(path, orientation);
    return path;
  }

  Image decoded(const fs::path& thumb) {
    auto image = decode_image(testing::read_bytes(thumb), ImageFormat::Jpeg);
    EXPECT_TRUE(image) << thumb << ": " << (image ? "" : image.error().text());
    // A failed decode is recorded above and an empty image returned, so the caller's checks go on
    // without reading a missing value.
    return image ? *image : Image{};
  }

  // Must be declared before the two paths below, which are initialised from it.
  testing::TempDir dir_;
  fs::path card_ = dir_ / "card";
  fs::path folder_ = source_thumbs_folder(dir_ / "previews");
};

TEST_F(SourceThumbTest, FitsThePhotoUprightIntoThreeHundredTwentyPixels) {
  using testing::kBlue, testing::kGreen, testing::kRed, testing::kWhite;
  struct Case {
    std::string name;
    std::uint32_t width, height;
    int orientation;
    std::uint32_t want_width, want_height;
    std::array<std::optional<testing::Rgb>, 4> corners;
  };
  // The longer side is brought down to 320: 960x640 gives 640 * 320 / 960 = 213. A smaller photo
  // is not enlarged. Orientations 6 and 8 swap the sides, so 480x320 becomes 213x320. Corners are
  // listed clockwise from the top left, so a quarter turn shifts the colours by one place, in
  // opposite directions for 6 and 8.
  const Case cases[] = {
      {"small.jpg", 200, 150, 0, 200, 150, {kRed, kGreen, kWhite, kBlue}},
      {"wide.jpg", 960, 640, 0, 320, 213, {kRed, kGreen, kWhite, kBlue}},
      {"turned-6.jpg", 480, 320, 6, 213, 320, {kBlue, kRed, kGreen, kWhite}},
      {"turned-8.jpg", 480, 320, 8, 213, 320, {kGreen, kWhite, kBlue, kRed}},
  };
  for (const Case& c : cases) {
    const fs::path file = photo(c.name, testing::quadrants(c.width, c.height), c.orientation);
    auto thumb = make_source_thumb(file, FileKind::Jpeg, folder_);
    ASSERT_TRUE(thumb) << c.name << ": " << thumb.error().text();
    EXPECT_EQ(thumb->parent_path(), folder_);
    const Image image = decoded(*thumb);
    EXPECT_EQ(image.width, c.want_width) << c.name;
    EXPECT_EQ(image.height, c.want_height) << c.name;
    EXPECT_EQ(testing::corners(image), c.corners) << c.name;
  }
}

TEST_F(SourceThumbTest, SameVersionIsServedFromTheFolderAndAChangedOneGetsANewName) {
  const fs::path file = photo("IMG_1.JPG", testing::quadrants(64, 48));
  auto first = make_source_thumb(file, FileKind::Jpeg, folder_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(files_in(folder_), std::vector<fs::path>{first->filename()}) << "a temporary file was left behind";

  // The second answer does not decode again: what lies under the name is served as it is.
  testing::write_bytes(*first, testing::Bytes{'k', 'e', 'p', 't'});
  auto second = make_source_thumb(file, FileKind::Jpeg, folder_);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, *first);
  // These bytes are no JPEG, so finding them unchanged proves that the thumbnail was not made
  // again.
  EXPECT_EQ(testing::read_bytes(*second), (testing::Bytes{'k', 'e', 'p', 't'}));

  // A new modification time or size is a new version; the old thumbnail stays.
  fs::last_write_time(file, fs::last_write_time(file) + 5s);
  auto touched = make_source_thumb(file, FileKind::Jpeg, folder_);
  ASSERT_TRUE(touched) << touched.error().text();
  EXPECT_NE(*touched, *first);
  EXPECT_TRUE(fs::exists(*first));
  // The extra byte follows the end of the picture, so the photo still decodes. Resizing also
  // updates the modification time, so the effect of size alone is checked in the key test above.
  fs::resize_file(file, fs::file_size(file) + 1);
  auto grown = make_source_thumb(file, FileKind::Jpeg, folder_);
  ASSERT_TRUE(grown) << grown.error().text();
  EXPECT_NE(*grown, *touched);
  // One thumbnail for each version: the first, the touched and the grown one.
  EXPECT_EQ(files_in(folder_).size(), 3u);
}

TEST_F(SourceThumbTest, DeletedFolderIsMadeAgain) {
  const fs::path file = photo("IMG_1.JPG", testing::quadrants(64, 48));
  ASSERT_TRUE(make_source_thumb(file, FileKind::Jpeg, folder_));
  // Removes the previews folder as well, so both levels have to be created again.
  fs::remove_all(folder_.parent_path());
  auto again = make_source_thumb(file, FileKind::Jpeg, folder_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(fs::is_regular_file(*again));
}

TEST_F(SourceThumbTest, OnlyAFileUnderTheNameIsServed) {
  const fs::path file = photo("IMG_1.JPG", testing::quadrants(64, 48));
  auto made = make_source_thumb(file, FileKind::Jpeg, folder_);
  ASSERT_TRUE(made);
  // A folder where the thumbnail belongs is neither served nor overwritten.
  fs::remove(*made);
  fs::create_directory(*made);
  auto blocked = make_source_thumb(file, FileKind::Jpeg, folder_);
  EXPECT_FALSE(blocked) << blocked->string();
  EXPECT_TRUE(fs::is_directory(*made));
  // Nor is a link, which could point anywhere.
  fs::remove(*made);
  // The link leads to the photo itself, which is also 64 pixels wide. The width alone could not
  // tell a served link from a rebuilt thumbnail, so the symlink check is what decides.
  fs::create_symlink(file, *made);
  auto rebuilt = make_source_thumb(file, FileKind::Jpeg, folder_);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  EXPECT_FALSE(fs::is_symlink(*rebuilt));
  EXPECT_EQ(decoded(*rebuilt).width, 64u);
}

TEST_F(SourceThumbTest, FilesThatMakeNoThumbnailWriteNothing) {
  fs::create_directories(card_);
  testing::write_bytes(card_ / "clip.mp4", testing::Bytes(100, 'm'));
  testing::write_bytes(card_ / "IMG_2.HEIC", testing::Bytes(100, 'h'));
  testing::write_bytes(card_ / "notes.txt", testing::Bytes(100, 't'));
  testing::write_bytes(card_ / "IMG_3.CR3", testing::raw_like({}, std::nullopt));
  struct Case {
    std::string name;
    std::optional<FileKind> kind;
    std::string error;
  };
  // The first three are turned down for the kind passed in, with one shared sentence. The CR3 is
  // of a supported kind but carries no preview, which has a sentence of its own.
  const Case cases[] = {
      {"clip.mp4", FileKind::Video, "Unsupported format"},
      {"IMG_2.HEIC", FileKind::Unsupported, "Unsupported format"},
      {"notes.txt", std::nullopt, "Unsupported format"},
      {"IMG_3.CR3", FileKind::Raw, "No embedded preview found in this RAW file"},
  };
  for (const Case& c : cases) {
    auto r = make_source_thumb(card_ / c.name, c.kind, folder_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  auto missing = make_source_thumb(card_ / "gone.jpg", FileKind::Jpeg, folder_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  // The folder is created only once there is a thumbnail to store, so five failed requests leave
  // no trace of it.
  EXPECT_FALSE(fs::exists(folder_));
}

class SourceThumbCommandTest : public tarnwick::testing::SourceCommandsTest {
 protected:
  std::string payload(const std::string& source, const std::string& rel) {
    // Dumping through Json adds the quotes and escapes whatever the path contains. The doubled
    // braces are fmt's way of writing literal ones.
    return fmt::format(R"({{"source": {}, "relPath": {}}})", Json(source).dump(), Json(rel).dump());
  }
};

TEST_F(SourceThumbCommandTest, AnswersThePathInsideThePreviewsFolder) {
  testing::put_file(source_ / "DCIM/IMG_1.JPG", testing::jpeg_of(testing::quadrants(64, 48)));
  // The command receives no file kind, unlike make_source_thumb, so it has to work that out from
  // the path.
  const Json path = ok("source_thumb", payload(source_.string(), "DCIM/IMG_1.JPG"));
  ASSERT_TRUE(path.is_string());
  const fs::path thumb = path.get<std::string>();
  EXPECT_EQ(thumb.parent_path(), state_->previews_dir / "source-thumbs");
  EXPECT_TRUE(fs::is_regular_file(thumb));

  // This test creates neither of the two outside files; the answer is the path check's sentence,
  // not a read error.
  EXPECT_EQ(error("source_thumb", payload(source_.string(), "DCIM/../../secret.jpg")), "Not a file on this source");
  EXPECT_EQ(error("source_thumb", payload(source_.string(), (dir_ / "data/x.jpg").string())),
            "Not a file on this source");
  testing::put_file(source_ / "notes.txt", "hello");
  EXPECT_EQ(error("source_thumb", payload(source_.string(), "notes.txt")), "Unsupported format");
}

}  // namespace
}  // namespace tarnwick
