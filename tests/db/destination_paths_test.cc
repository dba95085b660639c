/*
 * Tests how a file's path on a destination is put together: root, job folder, card folder, place
 * folder, RAW or JPEG folder, then the file's own relative name, with unset or empty levels left
 * out. The path tests start from one job that fills these levels and change a single field, so a
 * wrong result points at one level. The same building step refuses names that could lead outside
 * the destination and gives an error in place of a path. Folder paths for a place are built by the
 * same rules but stop at the place.
 */
#include "db/destination_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A job with its folder levels set: with the place "selects" and a RAW photo they give "2024-06-01
// Ceremony/Card 2 B/Selects/RAW". Tests clear or spoil one field of a copy.
db::JobRecord ceremony_job() {
  db::JobRecord job;
  job.folder_name = "2024-06-01 Ceremony";
  job.card_number = 2;
  job.card_name = "B";
  job.split_folders = db::SplitFolders{"RAW", "JPEG"};
  return job;
}

TEST(CardFolderName, FixedNameWinsThenCardNameThenNumber) {
  EXPECT_EQ(card_folder_name(7, std::nullopt, std::nullopt), "Card 7");
  // An empty card name counts as none, so no space is left after the number.
  EXPECT_EQ(card_folder_name(7, std::string(), std::nullopt), "Card 7");
  EXPECT_EQ(card_folder_name(7, std::string("B"), std::nullopt), "Card 7 B");
  EXPECT_EQ(card_folder_name(7, std::string("B"), std::string("Ceremony")), "Ceremony");
  // An empty fixed name is still a fixed name and wins over number and card name. In a path it
  // leaves the card level out, as the "empty fixed card folder" case below shows.
  EXPECT_EQ(card_folder_name(7, std::string("B"), std::string()), "");
  // 4294967295 is the largest 32-bit unsigned value; a signed 32-bit conversion on the way would
  // print -1.
  EXPECT_EQ(card_folder_name(4294967295u, std::nullopt, std::nullopt), "Card 4294967295");
}

TEST(DestinationFilePath, Levels) {
  struct Case {
    const char* what;
    db::JobRecord job;
    const char* name;
    std::optional<FileKind> kind;
    std::optional<std::string_view> place;
    const char* expected;
  };
  const db::JobRecord base = ceremony_job();
  // The card name "B" stays set here; without a number it gives no card folder at all.
  db::JobRecord no_card = base;
  no_card.card_number.reset();
  db::JobRecord fixed_card = base;
  fixed_card.card_folder_name = "Ceremony";
  db::JobRecord empty_fixed_card = base;
  empty_fixed_card.card_folder_name = "";
  db::JobRecord no_split = base;
  no_split.split_folders.reset();
  db::JobRecord no_job_folder = base;
  no_job_folder.folder_name = "";
  // The place words "selects", "others" and "unselected" come out with a capital, while "Selects"
  // and "Archive" pass through as given. The split level goes by the kind passed in and not by the
  // extension: IMG_1.CR2 without a kind gets no RAW folder even though the job has one.
  // Sub-folders in the name stay below the split folder.
  const Case cases[] = {
      {"the full example", base, "IMG_0001.CR2", FileKind::Raw, "selects",
       "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/Selects/RAW/IMG_0001.CR2"},
      {"jpeg folder", base, "IMG_0001.JPG", FileKind::Jpeg, std::nullopt,
       "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/JPEG/IMG_0001.JPG"},
      {"image gets no split level", base, "scan.png", FileKind::Image, "others",
       "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/Others/scan.png"},
      {"video gets no split level", base, "C0001.MP4", FileKind::Video, std::nullopt,
       "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/C0001.MP4"},
      {"no kind gets no split level", base, "notes.txt", std::nullopt, std::nullopt,
       "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/notes.txt"},
      {"unselected", base, "a.mp4", FileKind::Video, "unselected",
       "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/Unselected/a.mp4"},
      {"other place words unchanged", base, "a.mp4", FileKind::Video, "Selects",
       "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/Selects/a.mp4"},
      {"archive", base, "a.mp4", FileKind::Video, "Archive",
       "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/Archive/a.mp4"},
      {"empty place adds nothing", base, "a.mp4", FileKind::Video, "",
       "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/a.mp4"},
      {"card name without number", no_card, "IMG_1.CR2", FileKind::Raw, std::nullopt,
       "/mnt/Weddings/2024-06-01 Ceremony/RAW/IMG_1.CR2"},
      {"fixed card folder", fixed_card, "IMG_1.CR2", std::nullopt, std::nullopt,
       "/mnt/Weddings/2024-06-01 Ceremony/Ceremony/IMG_1.CR2"},
      {"empty fixed card folder", empty_fixed_card, "IMG_1.CR2", std::nullopt, std::nullopt,
       "/mnt/Weddings/2024-06-01 Ceremony/IMG_1.CR2"},
      {"no split", no_split, "IMG_1.CR2", FileKind::Raw, "selects",
       "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/Selects/IMG_1.CR2"},
      {"no job folder", no_job_folder, "IMG_1.CR2", std::nullopt, std::nullopt, "/mnt/Weddings/Card 2 B/IMG_1.CR2"},
      {"sub-folders in the name", base, "DCIM/100CANON/IMG_1.JPG", FileKind::Jpeg, std::nullopt,
       "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/JPEG/DCIM/100CANON/IMG_1.JPG"},
      {"backslash is an ordinary character", base, "a\\..\\b.txt", std::nullopt, std::nullopt,
       "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/a\\..\\b.txt"},
  };
  for (const auto& c : cases) {
    auto path = destination_file_path("/mnt/Weddings", c.job, c.name, c.kind, c.place);
    ASSERT_TRUE(path) << c.what << ": " << path.error().text();
    EXPECT_EQ(path->string(), c.expected) << c.what;
  }
}

TEST(DestinationFilePath, RootForms) {
  const db::JobRecord job = ceremony_job();
  auto with_slash = destination_file_path("/mnt/Weddings/", job, "a.CR2", FileKind::Raw, std::nullopt);
  ASSERT_TRUE(with_slash);
  EXPECT_EQ(with_slash->string(), "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/RAW/a.CR2");
  auto at_root = destination_file_path("/", job, "a.CR2", FileKind::Raw, std::nullopt);
  ASSERT_TRUE(at_root);
  EXPECT_EQ(at_root->string(), "/2024-06-01 Ceremony/Card 2 B/RAW/a.CR2");
  // An empty root gives the path inside a destination, as the cloud backup needs it.
  auto relative = destination_file_path("", job, "a.CR2", FileKind::Raw, "selects");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->string(), "2024-06-01 Ceremony/Card 2 B/Selects/RAW/a.CR2");
  // A default job adds no folder levels, so with an empty root the file name alone is left, even
  // for a RAW file.
  db::JobRecord bare;
  auto bare_relative = destination_file_path("", bare, "a.CR2", FileKind::Raw, std::nullopt);
  ASSERT_TRUE(bare_relative);
  EXPECT_EQ(bare_relative->string(), "a.CR2");
}

// Each case spoils one level and must be refused, whether or not the path would in fact leave the
// destination: "a/../b.jpg" resolves to a file in the same folder and is still refused. Names are
// judged by their parts, not by where they resolve to.
TEST(DestinationFilePath, RefusesNamesThatCouldLeaveTheDestination) {
  struct Case {
    const char* what;
    db::JobRecord job;
    // A std::string, because the NUL case needs its explicit length of 3; as a plain char pointer
    // it would be read as "a".
    std::string name;
    std::optional<std::string_view> place;
  };
  auto job_with = [](auto change) {
    db::JobRecord job = ceremony_job();
    change(job);
    return job;
  };
  const db::JobRecord base = ceremony_job();
  const Case cases[] = {
      {"name ..", base, "..", std::nullopt},
      {"name climbing", base, "a/../..", std::nullopt},
      {"name inner ..", base, "a/../b.jpg", std::nullopt},
      {"absolute name", base, "/abs", std::nullopt},
      {"doubled separator", base, "a//b", std::nullopt},
      {"empty name", base, "", std::nullopt},
      {"name .", base, ".", std::nullopt},
      {"name with NUL", base, std::string("a\0b", 3), std::nullopt},
      {"job folder with separator", job_with([](auto& j) { j.folder_name = "x/y"; }), "a.jpg", std::nullopt},
      {"job folder ..", job_with([](auto& j) { j.folder_name = ".."; }), "a.jpg", std::nullopt},
      {"absolute job folder", job_with([](auto& j) { j.folder_name = "/etc"; }), "a.jpg", std::nullopt},
      {"fixed card folder ..", job_with([](auto& j) { j.card_folder_name = ".."; }), "a.jpg", std::nullopt},
      {"card name with separator", job_with([](auto& j) { j.card_name = "x/../../y"; }), "a.jpg", std::nullopt},
      {"place climbing", base, "a.jpg", "../x"},
      {"place ..", base, "a.jpg", ".."},
      {"place .", base, "a.jpg", "."},
      {"raw folder ..", job_with([](auto& j) { j.split_folders->raw = ".."; }), "a.CR2", std::nullopt},
      {"jpeg folder absolute", job_with([](auto& j) { j.split_folders->jpeg = "/tmp"; }), "a.CR2", std::nullopt},
  };
  for (const auto& c : cases) {
    // The kind follows the name, so the RAW/JPEG folder cases reach their level.
    const std::optional<FileKind> kind =
        c.job.split_folders && c.job.split_folders->jpeg == "/tmp" ? FileKind::Jpeg : FileKind::Raw;
    // The empty root gives the relative form, which must refuse the same names as an absolute one.
    for (const char* root : {"/mnt/Weddings", ""}) {
      auto path = destination_file_path(root, c.job, c.name, kind, c.place);
      ASSERT_FALSE(path) << c.what << " gave " << path->string();
      EXPECT_EQ(path.error().kind(), ErrorKind::Msg) << c.what;
      EXPECT_TRUE(path.error().text().ends_with(".")) << c.what << ": " << path.error().text();
    }
  }
}

TEST(DestinationFilePath, MessageNamesTheFolderAndTheFile) {
  db::JobRecord job = ceremony_job();
  job.folder_name = "x/y";
  auto folder = destination_file_path("/r", job, "a.jpg", FileKind::Jpeg, std::nullopt);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "A folder name of this job can't be used on a destination: \"x/y\".");
  auto file = destination_file_path("/r", ceremony_job(), "a/../../b", FileKind::Jpeg, std::nullopt);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(),
            "The file name \"a/../../b\" can't be used on a destination: it is not a plain relative path.");
  // The name is 503 characters long, so a message under 200 shows that a long name is not quoted
  // whole.
  auto long_name = destination_file_path("/r", ceremony_job(), std::string(500, 'x') + "/..", FileKind::Jpeg, std::nullopt);
  ASSERT_FALSE(long_name);
  EXPECT_LT(long_name.error().text().size(), 200u);
}

TEST(PlaceFolderPath, HasNoSplitLevel) {
  // The job has RAW and JPEG folders, yet the path ends at Selects: no file kind is passed in, and
  // the split level is left off.
  const db::JobRecord job = ceremony_job();
  auto selects = place_folder_path("/mnt/Weddings", job, "Selects");
  ASSERT_TRUE(selects);
  EXPECT_EQ(selects->string(), "/mnt/Weddings/2024-06-01 Ceremony/Card 2 B/Selects");
  db::JobRecord no_card = job;
  no_card.card_number.reset();
  auto others = place_folder_path("/mnt/Weddings", no_card, "Others");
  ASSERT_TRUE(others);
  EXPECT_EQ(others->string(), "/mnt/Weddings/2024-06-01 Ceremony/Others");
  // A place has to be a single folder name, so "a/b" is refused although it would stay inside the
  // destination.
  for (const char* bad : {"..", "../x", "a/b", "/abs"}) EXPECT_FALSE(place_folder_path("/mnt/Weddings", job, bad)) << bad;
  db::JobRecord bad_job = job;
  bad_job.folder_name = "..";
  EXPECT_FALSE(place_folder_path("/mnt/Weddings", bad_job, "Selects"));
}

}  // namespace
}  // namespace tarnwick
