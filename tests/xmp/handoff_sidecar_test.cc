/*
 * Drives the sidecar writer from database rows to files on disk and checks what other programs
 * then read. A test adds file rows to job j1, builds the destination under root_, and calls
 * write(), which loads the job and its files afresh and hands them to write_handoff_sidecar with
 * the picks. Results are judged three ways: tags read back by exiftool, the list of problems
 * returned, and inode and time stamps that show whether a file was touched. The destination has to
 * exist before write() is called, since the writer works through an opened folder.
 */
#include "xmp/handoff_sidecar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/files.h"
#include "db/jobs.h"
#include "platform/held_folder.h"
#include "testing/store_fixture.h"
#include "xmp/exiftool.h"
#include "testing/files.h"

namespace tarnwick {
namespace {

using tarnwick::testing::put_file;
using tarnwick::testing::read_text;

namespace fs = std::filesystem;

// The smallest JPEG a camera could start with: SOI, an APP1 EXIF block whose first IFD holds
// only the orientation, EOI. Enough for any EXIF reader, and renamed .CR3 it is a RAW by name.
std::string exif_jpeg(std::uint16_t orientation) {
  // Little-endian TIFF header whose last four bytes give the first IFD's offset, 8, just past the
  // header. The explicit length matters: without it the string would end at the first zero byte.
  std::string tiff("II*\0\x08\0\0\0", 8);
  tiff += std::string("\x01\0", 2);                                     // one entry
  tiff += std::string("\x12\x01\x03\0\x01\0\0\0", 8);                   // Orientation, SHORT, 1 value
  // A SHORT lies in the first two of the four value bytes, low byte first. Orientations run from 1
  // to 8, so the second byte is zero.
  tiff += std::string{static_cast<char>(orientation), '\0', '\0', '\0'};  // the value, padded
  tiff += std::string(4, '\0');                                         // no next IFD
  const std::string app1 = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment's length counts its own two bytes but not the marker, and is stored high byte
  // first. Here the TIFF part is 26 bytes, the Exif prefix 6, so the length is 34, written 00 22.
  const std::size_t length = app1.size() + 2;
  return std::string("\xFF\xD8\xFF\xE1", 4) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) +
         app1 + std::string("\xFF\xD9", 2);
}

// Tells whether a file was touched even when its text came out the same. A file replaced through a
// rename gets another inode, while one written in place keeps the inode but gets a later time.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// If stat fails, the expectation is recorded as failed and the stamp is all zeros, because st
// starts zeroed.
FileStamp stamp(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The seconds are widened to 64 bits before the multiplication, so the nanosecond count fits.
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Directory order is unspecified, so the names are sorted to compare with a fixed list. The
// listing takes in everything in the folder, so a temporary file left behind by the writer would
// fail the comparison too.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a pick with values that can be recognised in the sidecar afterwards.
PhotoPick pick(std::uint64_t file_id, CullDecision state, std::vector<PickReason> reasons = {},
               std::optional<std::string> moment = std::nullopt, std::uint32_t people = 0) {
  PhotoPick p;
  p.file_id = file_id;
  p.state = state;
  p.reasons = std::move(reasons);
  p.moment = std::move(moment);
  p.people = people;
  // The stack follows from the file id, so a sidecar's StackId says which pick wrote it: file 5
  // gives 105.
  p.stack = static_cast<std::uint32_t>(file_id) + 100;
  // Shows rounding to two decimals: 0.8349 must come out as 0.83.
  p.score = 0.8349;
  return p;
}

// ---- Sidecar path ----------------------------------------------------------------------------

TEST(SidecarPath, ReplacesTheExtensionOrAppendsOne) {
  // Just the last extension of the last path component is replaced: a.b.NEF gives a.b.xmp, and the
  // dot in the folder d.x is left alone. A leading dot is part of the name, so .hidden gains an
  // extension, while a bare trailing dot counts as an empty one and is replaced.
  const std::pair<const char*, const char*> cases[] = {
      {"/d/Selects/IMG_0001.CR3", "/d/Selects/IMG_0001.xmp"},
      {"/d/IMG_0001.CR2", "/d/IMG_0001.xmp"},
      {"/d/a.b.NEF", "/d/a.b.xmp"},
      {"/d/name.", "/d/name.xmp"},
      {"/d/noext", "/d/noext.xmp"},
      {"/d/.hidden", "/d/.hidden.xmp"},
      {"/d.x/raw", "/d.x/raw.xmp"},
      {"IMG_1.ARW", "IMG_1.xmp"},
  };
  for (const auto& [photo, sidecar] : cases) EXPECT_EQ(sidecar_path(photo), fs::path(sidecar)) << photo;
}

// ---- Writer ------------------------------------------------------------------------------------

class HandoffSidecarTest : public tarnwick::testing::StoreTest {
 protected:
  // The base fixture is set up before the job row goes in. The helpers below name j1 directly.
  void SetUp() override {
    StoreTest::SetUp();
    add_job("j1");
  }

  // Adds one row to the job. A missing place or destination name becomes a bare NULL, which
  // differs from empty text: a file with a NULL place has not been sorted anywhere.
  void add_file(std::int64_t id, const std::string& rel_path, const std::string& kind,
                const std::optional<std::string>& place, int rotate = 0,
                const std::optional<std::string>& dest_rel = std::nullopt) {
    auto text = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
    sql(fmt::format("INSERT INTO files (job_id, id, rel_path, dest_rel, size, kind, preview_status, upload_status, "
                    "cull_place, rotate) VALUES ('j1', {}, '{}', {}, 1, '{}', 'n/a', 'n/a', {}, {})",
                    id, rel_path, text(dest_rel), kind, text(place), rotate));
  }

  // Runs the writer over every file of the job, as the hand-off sort does.
  std::vector<std::string> write(const std::vector<PhotoPick>& picks) {
    // Job and files are loaded on every call, so an sql() update made between two writes takes
    // effect in the second.
    auto job = db::load_job(*store_, "j1");
    auto files = db::list_files(*store_, "j1");
    EXPECT_TRUE(job && files);
    std::vector<std::string> problems;
    auto held = platform::HeldFolder::open_root(root_);
    EXPECT_TRUE(held) << (held ? "" : held.error().text());
    // If loading or opening failed, the writer is skipped and the returned list is empty; the
    // expectations above have already marked the test as failed.
    if (job && files && held) write_handoff_sidecar(*store_, *job, *files, picks, root_, *held, problems);
    return problems;
  }

  // Where the job's placed RAW files lie on the destination (no card, no split folders).
  fs::path placed(const std::string& name, const std::string& place = "Selects") const {
    // The middle part is the job's folder name, so a test that changes folder_name has to build
    // its paths itself. An empty name gives the place folder.
    return root_ / "Smith Wedding" / place / name;
  }

  // This is just a path. Each test makes the folder, through put_file or create_directories,
  // before it writes.
  fs::path root_ = dir_.path() / "dest";
};

// The orientation table is the composition of two plane transforms; worked out here from the
// EXIF definitions as matrices on (x, y) with y pointing down, independently of the writer's
// table.
int turned_orientation(int own, int turns) {
  using M = std::array<int, 4>;  // row-major 2x2
  // The position in the array is the EXIF value less one, which is why the lookups below subtract
  // or add 1.
  const std::array<M, 8> exif{{
      {1, 0, 0, 1},    // 1 as stored
      {-1, 0, 0, 1},   // 2 mirrored left to right
      {-1, 0, 0, -1},  // 3 turned 180 degrees
      {1, 0, 0, -1},   // 4 mirrored top to bottom
      {0, 1, 1, 0},    // 5 transposed
      {0, -1, 1, 0},   // 6 turned 90 degrees clockwise
      {0, -1, -1, 0},  // 7 transversed
      {0, 1, -1, 0},   // 8 turned 90 degrees counter-clockwise
  }};
  // The product a times b applies b first and then a.
  auto times = [](const M& a, const M& b) {
    return M{a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
             a[2] * b[1] + a[3] * b[3]};
  };
  // The turn is multiplied from the left because it comes after the photo's own orientation. For
  // mirrored photos the order matters: value 2 turned once gives {0, -1, -1, 0}, which is 7, while
  // the other order would give {0, 1, 1, 0}, which is 5.
  M m = exif[own - 1];
  for (int i = 0; i < turns; ++i) m = times(exif[5], m);
  // The eight matrices are closed under multiplication, so the search finds a match and the result
  // stays within 1 to 8.
  return static_cast<int>(std::find(exif.begin(), exif.end(), m) - exif.begin()) + 1;
}

// Eight orientations by four turns make 32 photos, and three edge cases follow. The vectors picks,
// sidecars and expected grow in step, so one index means the same photo in each.
TEST_F(HandoffSidecarTest, OrientationIsThePhotosOwnTurnedAsTheUserTurnedIt) {
  std::vector<PhotoPick> picks;
  std::vector<fs::path> sidecars;
  std::vector<int> expected;
  std::int64_t id = 0;
  for (int own = 1; own <= 8; ++own) {
    // The O files have no row of their own and so get no sidecar. They serve as sources for the
    // copies and as samples for exiftool.
    put_file(placed(fmt::format("O{}.CR3", own)), exif_jpeg(own));
    for (int turns = 0; turns < 4; ++turns) {
      // Each photo of one orientation shares the bytes; its turns are the file row's.
      const std::string name = fmt::format("O{}T{}", own, turns);
      fs::copy_file(placed(fmt::format("O{}.CR3", own)), placed(name + ".CR3"));
      add_file(id, name + ".CR3", "raw", "selects", turns);
      // The id is advanced here, after the row above has used it, so row and pick carry the same
      // number.
      picks.push_back(pick(id++, CullDecision::Keeper));
      sidecars.push_back(placed(name + ".xmp"));
      expected.push_back(turned_orientation(own, turns));
    }
  }
  // No EXIF orientation at all; a photo that isn't there; turns beyond a full circle.
  put_file(placed("PLAIN.CR3"), "not an image");
  add_file(id, "PLAIN.CR3", "raw", "selects", 0);
  picks.push_back(pick(id++, CullDecision::Keeper));
  sidecars.push_back(placed("PLAIN.xmp"));
  // A file without readable EXIF counts as orientation 1.
  expected.push_back(1);
  add_file(id, "GONE.CR3", "raw", "selects", 1);
  picks.push_back(pick(id++, CullDecision::Keeper));
  sidecars.push_back(placed("GONE.xmp"));
  // The photo is missing, so its own orientation is taken as 1, and the single clockwise turn
  // makes that 6. The sidecar is written all the same.
  expected.push_back(6);
  fs::copy_file(placed("O6.CR3"), placed("WRAP.CR3"));
  // Five turns are one full circle and one more, so 6 becomes 3.
  add_file(id, "WRAP.CR3", "raw", "selects", 5);
  picks.push_back(pick(id++, CullDecision::Keeper));
  sidecars.push_back(placed("WRAP.xmp"));
  expected.push_back(3);

  // Values worked out by hand that check the helper before its results are relied on: a quarter
  // turn and another make a half turn, three quarter turns equal one the other way, and two
  // mirrored cases depend on the order of the product.
  EXPECT_EQ(turned_orientation(6, 1), 3);
  EXPECT_EQ(turned_orientation(1, 3), 8);
  EXPECT_EQ(turned_orientation(2, 1), 7);
  EXPECT_EQ(turned_orientation(5, 1), 2);

  // The fixtures are what a camera writes, as exiftool reads them.
  std::vector<fs::path> photos;
  for (int own = 1; own <= 8; ++own) photos.push_back(placed(fmt::format("O{}.CR3", own)));
  const Json photo_tags = testing::exiftool_read(photos);
  ASSERT_EQ(photo_tags.size(), 8u);
  // The default 0 is no EXIF orientation, so a missing tag fails instead of matching.
  for (int own = 1; own <= 8; ++own) EXPECT_EQ(photo_tags[own - 1].value("IFD0:Orientation", 0), own);

  // Neither the unreadable photo nor the missing one is reported as a problem.
  EXPECT_EQ(write(picks), std::vector<std::string>{});
  const Json tags = testing::exiftool_read(sidecars);
  // Stops the test here if a sidecar is absent, since the loop below indexes the result by
  // position.
  ASSERT_EQ(tags.size(), sidecars.size());
  for (std::size_t i = 0; i < sidecars.size(); ++i) {
    EXPECT_EQ(tags[i].value("XMP-tiff:Orientation", 0), expected[i]) << sidecars[i];
  }
}

TEST_F(HandoffSidecarTest, FactsComeFromThePickAndTheJob) {
  // The job name now differs from the folder name, so the shoot keyword shows which one was used,
  // while the files still lie under the folder's name.
  sql("UPDATE jobs SET job_name = 'Harbour Wedding' WHERE id = 'j1'");
  using R = PickReason;
  struct Case {
    PhotoPick pick;
    const char* reason;
    std::vector<std::string> keywords;  // after Vorn|Cull|{state}, before the shoot
  };
  // A similar frame gets its fixed reason whatever the pick lists, and a keeper gets none, not
  // even the duplicate keyword. For the other two states the first reason is the one written. Soft
  // focus and closed eyes become checks in the pick's order; Not chosen yields no keyword. Moments
  // match by exact case, so "First Dance" falls to Other, and zero people give no people keyword.
  const Case cases[] = {
      {pick(0, CullDecision::Similar, {R::SoftFocus, R::EyesClosed}), "Similar frame",
       {"Vorn|Cull|Similar", "Vorn|Check|Soft focus", "Vorn|Check|Eyes closed"}},
      {pick(1, CullDecision::Keeper, {R::Duplicate}), "", {"Vorn|Cull|Keeper"}},
      {pick(2, CullDecision::Reject, {R::EyesClosed, R::SoftFocus}), "Eyes closed",
       {"Vorn|Cull|Reject", "Vorn|Check|Eyes closed", "Vorn|Check|Soft focus"}},
      {pick(3, CullDecision::Reject, {R::Duplicate}), "Duplicate", {"Vorn|Cull|Reject", "Vorn|Cull|Duplicate"}},
      {pick(4, CullDecision::Look), "", {"Vorn|Cull|Needs a look"}},
      {pick(5, CullDecision::Look, {R::NotChosen, R::Duplicate}), "Not chosen",
       {"Vorn|Cull|Needs a look", "Vorn|Cull|Duplicate"}},
      {pick(6, CullDecision::Keeper, {}, "first dance", 1), "",
       {"Vorn|Cull|Keeper", "Vorn|Moment|First dance", "Vorn|People|Solo"}},
      {pick(7, CullDecision::Keeper, {}, "family group", 2), "",
       {"Vorn|Cull|Keeper", "Vorn|Moment|Family", "Vorn|People|Couple"}},
      {pick(8, CullDecision::Keeper, {}, "other", 7), "",
       {"Vorn|Cull|Keeper", "Vorn|Moment|Other", "Vorn|People|Group"}},
      {pick(9, CullDecision::Keeper, {}, "First Dance"), "", {"Vorn|Cull|Keeper", "Vorn|Moment|Other"}},
  };
  std::vector<PhotoPick> picks;
  std::vector<fs::path> sidecars;
  for (const Case& c : cases) {
    const std::string name = fmt::format("IMG_{}", c.pick.file_id);
    add_file(static_cast<std::int64_t>(c.pick.file_id), name + ".CR3", "raw", "selects");
    picks.push_back(c.pick);
    sidecars.push_back(placed(name + ".xmp"));
  }
  // The folder is made but no photos are, which is why the orientation expected below is 1
  // throughout.
  fs::create_directories(placed(""));
  EXPECT_EQ(write(picks), std::vector<std::string>{});

  const Json tags = testing::exiftool_read(sidecars);
  ASSERT_EQ(tags.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::vector<std::string> keywords = c.keywords;
    keywords.push_back("Vorn|Shoot|Harbour Wedding");
    EXPECT_EQ(testing::tag_list(tags[i], "XMP-lr:HierarchicalSubject"), keywords) << i;
    // The default "?" tells a missing Reason from one written empty.
    EXPECT_EQ(tags[i].value("XMP-vorn:Reason", "?"), c.reason) << i;
    EXPECT_EQ(tags[i].value("XMP-vorn:StackId", 0u), c.pick.stack) << i;
    EXPECT_EQ(tags[i].value("XMP-vorn:Score", 0.0), 0.83) << i;
    EXPECT_EQ(tags[i].value("XMP-tiff:Orientation", 0), 1) << i;
  }
}

TEST_F(HandoffSidecarTest, TheShootIsTheJobNameElseItsFolderName) {
  struct Case {
    const char* job_name;  // SQL value
    const char* folder_name;
    fs::path folder;
    std::optional<std::string> shoot_keyword;
  };
  // Job names are SQL text, hence the inner quotes. NULL and the empty string both fall back to
  // the folder name; when that is empty too, the shoot keyword is left out and the place folder
  // lies directly under the destination.
  const Case cases[] = {
      {"'Harbour Wedding'", "Smith Wedding", root_ / "Smith Wedding" / "Others", "Vorn|Shoot|Harbour Wedding"},
      {"''", "Smith Wedding", root_ / "Smith Wedding" / "Others", "Vorn|Shoot|Smith Wedding"},
      {"NULL", "Smith Wedding", root_ / "Smith Wedding" / "Others", "Vorn|Shoot|Smith Wedding"},
      {"NULL", "", root_ / "Others", std::nullopt},
  };
  add_file(0, "IMG_0001.CR3", "raw", "others");
  for (const Case& c : cases) {
    sql(fmt::format("UPDATE jobs SET job_name = {}, folder_name = '{}' WHERE id = 'j1'", c.job_name, c.folder_name));
    // Starts from an empty destination, as a sidecar from the previous case would otherwise be
    // merged into.
    fs::remove_all(root_);
    fs::create_directories(c.folder);
    EXPECT_EQ(write({pick(0, CullDecision::Reject)}), std::vector<std::string>{});
    const Json tags = testing::exiftool_read(c.folder / "IMG_0001.xmp");
    const auto keywords = testing::tag_list(tags, "XMP-lr:HierarchicalSubject");
    std::vector<std::string> expected{"Vorn|Cull|Reject"};
    if (c.shoot_keyword) expected.push_back(*c.shoot_keyword);
    EXPECT_EQ(keywords, expected) << c.job_name << " " << c.folder_name;
  }
}

TEST_F(HandoffSidecarTest, OnlyPlacedRawPhotosWithAPickGetSidecars) {
  // Rows 0 and 3 have a pick and a place but are not RAW, row 1 has no place, and row 2 gets no
  // pick. Rows 4 and 5 share a stem, row 6 gets two picks, and row 7 is placed under its
  // destination name, without the DCIM folder.
  add_file(0, "A.JPG", "jpeg", "selects");
  add_file(1, "B.CR3", "raw", std::nullopt);
  add_file(2, "C.CR3", "raw", "selects");
  add_file(3, "scan.tif", "image", "selects");
  add_file(4, "IMG_0001.CR3", "raw", "selects");
  add_file(5, "IMG_0001.CR2", "raw", "selects");
  add_file(6, "D.NEF", "raw", "selects");
  add_file(7, "DCIM/E.CR3", "raw", "selects", 0, "Renamed.CR3");
  fs::create_directories(placed(""));

  EXPECT_EQ(write({}), std::vector<std::string>{});
  EXPECT_EQ(names_in(placed("")), std::vector<std::string>{});

  // A later pick for a file replaces an earlier one; RAW files of one stem share a sidecar,
  // which the later file in the list writes last.
  const std::vector<PhotoPick> picks{pick(0, CullDecision::Keeper), pick(1, CullDecision::Keeper),
                                     pick(3, CullDecision::Keeper), pick(4, CullDecision::Keeper),
                                     pick(5, CullDecision::Reject), pick(6, CullDecision::Keeper),
                                     pick(6, CullDecision::Similar), pick(7, CullDecision::Look)};
  EXPECT_EQ(write(picks), std::vector<std::string>{});
  EXPECT_EQ(names_in(placed("")), (std::vector<std::string>{"D.xmp", "IMG_0001.xmp", "Renamed.xmp"}));
  const Json tags = testing::exiftool_read({placed("D.xmp"), placed("IMG_0001.xmp"), placed("Renamed.xmp")});
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].value("XMP-vorn:State", ""), "similar");
  EXPECT_EQ(tags[1].value("XMP-vorn:State", ""), "reject");
  // 105 is the stack of file 5, the CR2, so its facts replaced those of the CR3.
  EXPECT_EQ(tags[1].value("XMP-vorn:StackId", 0), 105);
  EXPECT_EQ(tags[2].value("XMP-vorn:State", ""), "look");
}

TEST_F(HandoffSidecarTest, EachPhotosFailureIsItsOwnAndLeavesItsSidecarAlone) {
  add_file(0, "LATIN1.CR3", "raw", "selects");
  add_file(1, "NODESC.CR3", "raw", "selects");
  add_file(2, "FOLDER.CR3", "raw", "selects");
  add_file(3, "../Escape.CR3", "raw", "selects");
  add_file(4, "Card2/LOST.CR3", "raw", "selects");
  add_file(5, "PIPE.CR3", "raw", "selects");
  add_file(6, "GOOD.CR3", "raw", "selects");
  // The byte E9 opens a three-byte UTF-8 sequence, but a quote follows, so the text is not UTF-8.
  const std::string latin1 = "<x:xmpmeta><rdf:Description dc:title=\"Caf\xE9\"/></x:xmpmeta>";
  const std::string no_description = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  put_file(placed("LATIN1.xmp"), latin1);
  put_file(placed("NODESC.xmp"), no_description);
  fs::create_directories(placed("FOLDER.xmp"));
  // Opening a pipe for reading normally waits for a writer. The message expected for this row also
  // shows that the run does not hang on it.
  ASSERT_EQ(::mkfifo(placed("PIPE.xmp").c_str(), 0644), 0);
  const FileStamp latin1_before = stamp(placed("LATIN1.xmp"));
  const FileStamp no_description_before = stamp(placed("NODESC.xmp"));

  std::vector<PhotoPick> picks;
  for (std::uint64_t id = 0; id <= 6; ++id) picks.push_back(pick(id, CullDecision::Keeper));
  const std::vector<std::string> problems = write(picks);

  // Problems come in the order of the files. GOOD.CR3 is last in the list, so its sidecar proves
  // that six failures before it did not end the run.
  ASSERT_EQ(problems.size(), 6u) << fmt::format("{}", fmt::join(problems, "\n"));
  EXPECT_EQ(problems[0], "LATIN1.CR3: couldn't write its XMP sidecar (This sidecar isn't valid XMP: it isn't UTF-8)");
  EXPECT_EQ(problems[1],
            "NODESC.CR3: couldn't write its XMP sidecar (This sidecar isn't XMP: it has no rdf:Description)");
  EXPECT_EQ(problems[2], fmt::format("FOLDER.CR3: couldn't write its XMP sidecar (Couldn't read {}: Is a directory)",
                                     placed("FOLDER.xmp").string()));
  EXPECT_TRUE(problems[3].starts_with("../Escape.CR3: couldn't write its XMP sidecar (")) << problems[3];
  // The folder Card2 was not created, so there is nowhere to put the temporary file. The rest of
  // the message is left unpinned.
  EXPECT_TRUE(problems[4].starts_with("Card2/LOST.CR3: couldn't write its XMP sidecar (Couldn't create a temporary "
                                      "file in "))
      << problems[4];
  EXPECT_EQ(problems[5],
            "PIPE.CR3: couldn't write its XMP sidecar (This sidecar isn't XMP: it has no rdf:Description)");

  EXPECT_EQ(read_text(placed("LATIN1.xmp")), latin1);
  EXPECT_EQ(stamp(placed("LATIN1.xmp")), latin1_before);
  EXPECT_EQ(read_text(placed("NODESC.xmp")), no_description);
  EXPECT_EQ(stamp(placed("NODESC.xmp")), no_description_before);
  EXPECT_TRUE(fs::is_directory(placed("FOLDER.xmp")));
  EXPECT_TRUE(fs::is_fifo(placed("PIPE.xmp")));
  // The name climbs out of the place folder, so the target would have been one level up.
  EXPECT_FALSE(fs::exists(root_ / "Smith Wedding" / "Escape.xmp"));
  EXPECT_EQ(names_in(placed("")),
            (std::vector<std::string>{"FOLDER.xmp", "GOOD.xmp", "LATIN1.xmp", "NODESC.xmp", "PIPE.xmp"}));
  EXPECT_EQ(testing::exiftool_read(placed("GOOD.xmp")).value("XMP-xmp:Rating", 0), 3);
}

TEST_F(HandoffSidecarTest, ASidecarThatWouldNotChangeIsNotWrittenAgain) {
  add_file(0, "IMG_0001.CR3", "raw", "selects");
  put_file(placed("IMG_0001.CR3"), exif_jpeg(6));
  ASSERT_EQ(write({pick(0, CullDecision::Keeper)}), std::vector<std::string>{});
  const fs::path sidecar = placed("IMG_0001.xmp");
  const std::string first_text = read_text(sidecar);
  const FileStamp first = stamp(sidecar);

  EXPECT_EQ(write({pick(0, CullDecision::Keeper)}), std::vector<std::string>{});
  // An equal stamp means that the second run wrote nothing, not merely that it wrote the same
  // text.
  EXPECT_EQ(stamp(sidecar), first);
  EXPECT_EQ(read_text(sidecar), first_text);

  sql("UPDATE files SET rotate = 1 WHERE job_id = 'j1' AND id = 0");
  EXPECT_EQ(write({pick(0, CullDecision::Keeper)}), std::vector<std::string>{});
  // A changed sidecar is a new file put in the old one's place, so the inode differs. The photo's
  // own 6 and one turn give 3.
  EXPECT_NE(stamp(sidecar).inode, first.inode);
  EXPECT_EQ(testing::exiftool_read(sidecar).value("XMP-tiff:Orientation", 0), 3);
  EXPECT_EQ(names_in(placed("")), (std::vector<std::string>{"IMG_0001.CR3", "IMG_0001.xmp"}));
}

// Merging holds several copies of a sidecar's text at once: one past the size a sidecar may be
// is refused, unread, and left as it is, while the photo's others still get theirs.
TEST_F(HandoffSidecarTest, ASidecarLargerThanASidecarMayBeIsLeftAsItIs) {
  // The head holds an empty description, so a sidecar of an allowed size can be merged.
  const std::string head =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\"/></rdf:RDF>";
  const std::string tail = "</x:xmpmeta>\n";
  // A packet's padding makes the size: whitespace, as writers pad sidecars for edits in place.
  auto padded_to = [&](std::uint64_t size) { return head + std::string(size - head.size() - tail.size(), ' ') + tail; };
  struct Case {
    const char* photo;
    std::function<void(const fs::path&)> make;
    std::string problem;  // "" : merged
  };
  // The first is one million bytes over the limit. The second is stretched to its size from an
  // empty file, so no 200 MB have to be written. The third has the same layout as the first at
  // 4096 bytes, which shows that size alone decides.
  const Case cases[] = {
      {"BIG.CR3", [&](const fs::path& p) { put_file(p, padded_to(kSidecarLimit + 1'000'000)); },
       "BIG.CR3: couldn't write its XMP sidecar (This sidecar is 33.0 MB, more than the 32.0 MB a sidecar may be)"},
      {"HUGE.CR3", [](const fs::path& p) { put_file(p, ""), fs::resize_file(p, 200'000'000); },
       "HUGE.CR3: couldn't write its XMP sidecar (This sidecar is 200 MB, more than the 32.0 MB a sidecar may be)"},
      {"SMALL.CR3", [&](const fs::path& p) { put_file(p, padded_to(4096)); }, ""},
  };
  std::vector<PhotoPick> picks;
  std::vector<std::string> expected;
  for (std::uint64_t id = 0; id < std::size(cases); ++id) {
    add_file(static_cast<std::int64_t>(id), cases[id].photo, "raw", "selects");
    cases[id].make(sidecar_path(placed(cases[id].photo)));
    picks.push_back(pick(id, CullDecision::Keeper));
    if (!cases[id].problem.empty()) expected.push_back(cases[id].problem);
  }
  // The stamps are taken once every sidecar exists and before the writer runs.
  std::vector<FileStamp> before;
  for (const auto& c : cases) before.push_back(stamp(sidecar_path(placed(c.photo))));

  EXPECT_EQ(write(picks), expected);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path sidecar = sidecar_path(placed(cases[i].photo));
    if (cases[i].problem.empty()) {
      EXPECT_NE(stamp(sidecar), before[i]) << sidecar;
      EXPECT_NE(read_text(sidecar).find("xmp:Rating=\"3\""), std::string::npos) << sidecar;
    } else {
      EXPECT_EQ(stamp(sidecar), before[i]) << sidecar;
    }
  }
}

TEST_F(HandoffSidecarTest, MergesIntoASidecarExiftoolWrote) {
  add_file(0, "IMG_0001.CR3", "raw", "selects");
  fs::create_directories(placed(""));
  const fs::path sidecar = placed("IMG_0001.xmp");
  // Exiftool creates the sidecar itself, with a keyword, rating and label for the merge to deal
  // with and a city that is none of the writer's business.
  ASSERT_EQ(testing::run_exiftool({"-o", sidecar.string(), "-XMP:Subject=Wedding", "-XMP:Rating=5",
                                   "-XMP:Label=Blue", "-XMP-photoshop:City=Bath"}),
            0);

  EXPECT_EQ(write({pick(0, CullDecision::Reject, {PickReason::SoftFocus}, "kiss", 2)}), std::vector<std::string>{});
  const Json tags = testing::exiftool_read(sidecar);
  // The expected rating is 0, so the default has to be something else for a missing tag to fail.
  EXPECT_EQ(tags.value("XMP-xmp:Rating", -1), 0) << tags.dump();
  EXPECT_EQ(tags.value("XMP-xmp:Label", ""), "Red");
  EXPECT_EQ(tags.value("XMP-xmpDM:Pick", 0), -1);
  EXPECT_EQ(tags.value("XMP-tiff:Orientation", 0), 1);
  EXPECT_EQ(tags.value("XMP-photoshop:City", ""), "Bath");
  // The foreign keyword stays first and the program's follow. The shoot is the folder name, as no
  // job name is set here.
  EXPECT_EQ(testing::tag_list(tags, "XMP-dc:Subject"),
            (std::vector<std::string>{"Wedding", "Vorn", "Reject", "Kiss", "Couple", "Soft focus", "Smith Wedding"}));
  EXPECT_EQ(testing::tag_list(tags, "XMP-lr:HierarchicalSubject"),
            (std::vector<std::string>{"Vorn|Cull|Reject", "Vorn|Moment|Kiss", "Vorn|People|Couple",
                                      "Vorn|Check|Soft focus", "Vorn|Shoot|Smith Wedding"}));

  // The second run starts from the merged file, so an equal stamp shows that merging is stable on
  // exiftool's layout too.
  const FileStamp merged = stamp(sidecar);
  EXPECT_EQ(write({pick(0, CullDecision::Reject, {PickReason::SoftFocus}, "kiss", 2)}), std::vector<std::string>{});
  EXPECT_EQ(stamp(sidecar), merged);
}

}  // namespace
}  // namespace tarnwick
