/*
 * Checks what can be learned from a path string alone: the file kind, whether it is a video, and
 * the key that pairs files of one shot. Each test is a table or a list run through the functions,
 * and the paths are plain text that need not exist on disk. The kind and the video flag look at
 * the last extension of the last component. The pair key drops that extension and folds case, so
 * IMG_0001.CR3 and img_0001.jpg in one directory get the same key.
 */
#include "capture/file_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick {
namespace {

TEST(FileKind, FromTheLastExtensionOfTheLastComponent) {
  using K = FileKind;
  struct Case {
    const char* path;
    // No value means the extension is not known at all, which differs from K::Unsupported: a .HEIC
    // path is recognised and reported as such.
    std::optional<FileKind> kind;
    bool video;
  };
  const Case cases[] = {
      {"DCIM/100CANON/IMG_0001.CR3", K::Raw, false},
      {"A7S_0042.ARW", K::Raw, false},
      {"DSC0001.JPeG", K::Jpeg, false},
      {"a.jpg", K::Jpeg, false},
      {"a..jpg", K::Jpeg, false},  // the last dot is not the first character
      {"scan.TIFF", K::Image, false},
      {"scan.tif", K::Image, false},
      {"p.webp", K::Image, false},
      {"IMG_1234.HEIC", K::Unsupported, false},
      {"IMG_1234.hif", K::Unsupported, false},
      {"C0001.MP4", K::Video, true},
      {"clip.backup.MOV", K::Video, true},
      {"x.3gp", K::Video, true},
      {"VID_0001.INSV", std::nullopt, true},  // videos without a kind
      {"GL010001.LRV", std::nullopt, true},
      {"IMG_1.JPG.xmp", std::nullopt, false},
      {"IMG_1.jpg ", std::nullopt, false},  // the space belongs to the extension
      {".jpg", std::nullopt, false},
      {"DCIM/.jpg", std::nullopt, false},
      {"photo.", std::nullopt, false},
      {"README", std::nullopt, false},
      {"..", std::nullopt, false},
      {"DCIM/..", std::nullopt, false},
      {"/", std::nullopt, false},
      {"", std::nullopt, false},
      {".", std::nullopt, false},
      {"DCIM/IMG_1.CR2/", K::Raw, false},  // a trailing separator is ignored
      {"DCIM/IMG_1.CR2/.", K::Raw, false},
      {"DCIM.JPG/README", std::nullopt, false},  // only the last component counts
      {"a\\b.cr2", K::Raw, false},               // a backslash is an ordinary character here
      {"a.jpg\\b", std::nullopt, false},
      {"IMG_1.\xC3\x89PG", std::nullopt, false},  // only ASCII letters fold
      {"IMG_1.\xFFjpg", std::nullopt, false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the path printed names the failing
  // row.
  for (const auto& c : cases) {
    EXPECT_EQ(file_kind_for_path(c.path), c.kind) << c.path;
    EXPECT_EQ(is_video_path(c.path), c.video) << c.path;
  }
}

TEST(FileKind, TextRoundTripIsExactAndCaseSensitive) {
  // The kinds are listed by hand, so a new enumerator is not covered until it is added here.
  for (FileKind kind : {FileKind::Jpeg, FileKind::Raw, FileKind::Image, FileKind::Unsupported, FileKind::Video})
    EXPECT_EQ(file_kind_from_str(to_text(kind)), kind) << to_text(kind);
  EXPECT_EQ(to_text(FileKind::Unsupported), "unsupported");
  EXPECT_EQ(file_kind_from_str("raw"), FileKind::Raw);
  // Parsing neither trims nor folds case, and it takes kind names rather than extensions, so "jpg"
  // fails.
  for (const char* text : {"Raw", "JPEG", "other", "", " raw", "jpg"}) EXPECT_EQ(file_kind_from_str(text), std::nullopt) << text;
}

// The key is the directory, a slash and the stem, and the slash stays when there is no directory:
// IMG_1.CR2 gives "/img_1". Folding goes beyond ASCII here, unlike extension matching.
TEST(FileKind, PairKey) {
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"DCIM/100CANON/IMG_0001.CR3", "dcim/100canon/img_0001"},
      {"DCIM/100CANON/img_0001.jpg", "dcim/100canon/img_0001"},
      {"A/B/Photo.Final.JPG", "a/b/photo.final"},  // the last dot alone ends the stem
      {".hidden", "/.hidden"},
      {"IMG_1.CR2", "/img_1"},
      {"README", "/readme"},
      {"photo.", "/photo"},
      {"DCIM\\100CANON\\IMG_0001.CR3", "/dcim\\100canon\\img_0001"},  // one component on Linux
      {"ÄRGER/ΟΔΟΣ.JPG", "ärger/οδος"},
      {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_key(c.path), c.key) << c.path;
}

}  // namespace
}  // namespace tarnwick
