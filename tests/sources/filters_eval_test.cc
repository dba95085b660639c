/*
 * Checks source filtering in steps: files are grouped by pair key, a group's captures are merged
 * into one, that capture is matched against the filters, and the whole is then run over file
 * lists. Files are bare names and the facts about them are written by hand, so each expected
 * result can be worked out from the test body alone. The list tests go through a helper that turns
 * the keep mask back into names, which makes both the selection and its order visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/fixtures.h"
#include "sources/filters.h"
#include "sources/walk.h"

namespace tarnwick {
namespace {

constexpr std::int64_t kNoon = 1717243200;  // 2024-06-01 12:00:00 on the capture clock

// Every file gets size 1 and an empty last field, so cases differ only in their names and in the
// facts passed beside them.
std::vector<SourceFile> files_of(std::initializer_list<const char*> rels) {
  std::vector<SourceFile> files;
  for (const char* rel : rels) files.push_back(SourceFile{rel, 1, std::nullopt});
  return files;
}

using testing::exif_info;

// The rels kept, in file order.
std::vector<std::string> kept(const std::vector<SourceFile>& files, const Filters& filters, const FilterFacts& facts) {
  // The mask runs parallel to `files`: entry i decides about file i.
  const std::vector<bool> keep = apply_source_filters(files, filters, facts);
  EXPECT_EQ(keep.size(), files.size());
  std::vector<std::string> out;
  // The size check above records a failure but does not stop, so the loop is bounded by both sizes
  // and a short mask is never read past its end.
  for (std::size_t i = 0; i < files.size() && i < keep.size(); ++i) {
    if (keep[i]) out.push_back(files[i].rel);
  }
  return out;
}

TEST(CaptureGroups, PairKeyGroupsInOrderOfFirstFiles) {
  // IMG_1.CR3 (index 0) and img_1.jpg (index 2) share the key "dcim/img_1": case and extension
  // drop out, the folder stays. Other/IMG_1.JPG therefore gets a group of its own.
  const auto files = files_of({"DCIM/IMG_1.CR3", "DCIM/IMG_2.JPG", "DCIM/img_1.jpg", "Other/IMG_1.JPG", "DCIM/IMG_2.xmp"});
  const auto groups = capture_groups(files);
  // Must be an ASSERT, as the lines below index three groups.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].key, "dcim/img_1");
  EXPECT_EQ(groups[0].members, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(groups[1].key, "dcim/img_2");
  EXPECT_EQ(groups[1].members, (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(groups[2].key, "other/img_1");
  EXPECT_EQ(groups[2].members, (std::vector<std::size_t>{3}));
}

TEST(GroupCapture, BestOriginThenEarliestTimeAndTheFirstCamera) {
  const auto files = files_of({"A.CR3", "A.JPG", "A.MP4"});
  // Members are indices into `files`, and their order matters: it decides whose camera is taken
  // when several members have one.
  const CaptureGroup group{"/a", {0, 1, 2}};
  struct Case {
    const char* name;
    CaptureMap captures;
    std::optional<CaptureInfo> expected;
  };
  // Origin ranks before time, so EXIF at kNoon + 10 beats a video time at kNoon. Time and camera
  // are chosen separately: in the last case the time kNoon comes from the CR3 and the camera from
  // the JPG, which is 30 s later.
  const std::vector<Case> cases = {
      {"none known", {}, std::nullopt},
      {"exif beats an earlier video and modified time",
       {{"A.CR3", CaptureInfo{kNoon + 5, CaptureSource::Modified, std::nullopt}},
        {"A.JPG", exif_info(kNoon + 10)},
        {"A.MP4", CaptureInfo{kNoon, CaptureSource::Video, std::nullopt}}},
       exif_info(kNoon + 10)},
      {"video beats modified",
       {{"A.CR3", CaptureInfo{kNoon, CaptureSource::Modified, std::nullopt}},
        {"A.MP4", CaptureInfo{kNoon + 9, CaptureSource::Video, std::nullopt}}},
       CaptureInfo{kNoon + 9, CaptureSource::Video, std::nullopt}},
      {"same origin: the earlier time; the camera of the first member that has one",
       {{"A.CR3", exif_info(kNoon + 3)}, {"A.JPG", exif_info(kNoon + 1, "Canon EOS R5")}, {"A.MP4", exif_info(kNoon + 2, "Other")}},
       exif_info(kNoon + 1, "Canon EOS R5")},
      {"camera taken from a member other than the best one",
       {{"A.CR3", exif_info(kNoon)}, {"A.JPG", exif_info(kNoon + 30, "Canon EOS R5")}},
       exif_info(kNoon, "Canon EOS R5")},
  };
  for (const Case& c : cases) EXPECT_EQ(group_capture(group, files, c.captures), c.expected) << c.name;
}

TEST(FiltersMatch, TimeAndCameraParts) {
  Filters none;
  // Filters with nothing set accept even a file whose capture is unknown; once a range is set, the
  // same file is refused.
  EXPECT_TRUE(filters_match(none, std::nullopt));

  // Builds default filters with a single part changed, so each case below tests that part alone.
  auto with = [](auto set) {
    Filters f;
    set(f);
    return f;
  };
  const auto range_exact = with([](Filters& f) { f.range = TimeRange{kNoon, kNoon + 59}; });
  // Both ends of a range are inclusive, so this one has to stop at kNoon - 1 to miss a capture at
  // kNoon.
  const auto range_before = with([](Filters& f) { f.range = TimeRange{kNoon - 60, kNoon - 1}; });
  // No time is both at or after kNoon + 1 and at or before kNoon - 1, so a reversed range matches
  // nothing here instead of being swapped.
  const auto reversed = with([](Filters& f) { f.range = TimeRange{kNoon + 1, kNoon - 1}; });
  // `emplace()` makes a list that is present but empty. That is not the same as an unset one: it
  // matches no capture, while unset means no restriction. The camera list behaves alike.
  const auto no_events = with([](Filters& f) { f.events.emplace(); });
  // The first event ends 50 s too early; the second is the single second kNoon, so one fitting
  // event is enough.
  const auto second_event = with([](Filters& f) { f.events = {{kNoon - 100, kNoon - 50}, {kNoon, kNoon}}; });
  const auto no_cameras = with([](Filters& f) { f.cameras.emplace(); });
  const auto blank_camera = with([](Filters& f) { f.cameras = std::vector<std::string>{""}; });
  const auto canon = with([](Filters& f) { f.cameras = std::vector<std::string>{"Canon EOS R5"}; });

  const CaptureInfo plain = exif_info(kNoon);
  const CaptureInfo shot = exif_info(kNoon, "Canon EOS R5");
  struct Case {
    const char* name;
    // A reference, so the filters named above have to outlive `cases`.
    const Filters& filters;
    std::optional<CaptureInfo> capture;
    bool match;
  };
  const std::vector<Case> cases = {
      {"no capture with a range", range_exact, std::nullopt, false},
      {"range from the capture time to 59 s later", range_exact, plain, true},
      {"range ending a second before", range_before, plain, false},
      {"reversed range", reversed, plain, false},
      {"empty events", no_events, plain, false},
      {"any one event", second_event, plain, true},
      {"empty camera list", no_cameras, shot, false},
      {"blank entry takes the capture without a camera", blank_camera, plain, true},
      {"blank entry refuses a named camera", blank_camera, shot, false},
      {"exact camera name", canon, shot, true},
      {"camera names compare with case", canon, exif_info(kNoon, "canon eos r5"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(filters_match(c.filters, c.capture), c.match) << c.name;
}

TEST(ApplyFilters, DefaultKeepsEverythingEvenWithoutFacts) {
  // Includes a name without an extension and files that pair with nothing, none of which the
  // default filters may drop.
  const auto files = files_of({"DCIM/IMG_1.CR3", "notes.txt", "README", "DCIM/C0001.MP4"});
  EXPECT_EQ(kept(files, Filters{}, FilterFacts{}),
            (std::vector<std::string>{"DCIM/IMG_1.CR3", "notes.txt", "README", "DCIM/C0001.MP4"}));
}

TEST(ApplyFilters, PairsStayTogetherAndOnlyFileTypesSplitsThem) {
  const auto files = files_of({"IMG_1.CR3", "IMG_1.JPG", "IMG_2.CR3", "IMG_2.JPG", "IMG_3.JPG", "IMG_4.PNG",
                               "IMG_5.HEIC", "C0001.MP4", "notes.txt"});
  FilterFacts facts;
  // Only the JPEG of pair 1 carries the camera; the RAW's capture is the earlier and wins the time.
  facts.captures = {{"IMG_1.CR3", exif_info(kNoon)},         {"IMG_1.JPG", exif_info(kNoon + 1, "Canon EOS R5")},
                    {"IMG_2.CR3", exif_info(kNoon, "Nikon")}, {"IMG_2.JPG", exif_info(kNoon)},
                    {"IMG_4.PNG", exif_info(kNoon)},          {"IMG_5.HEIC", exif_info(kNoon)},
                    {"C0001.MP4", CaptureInfo{kNoon, CaptureSource::Video, std::nullopt}}};
  Filters canon;
  canon.cameras = std::vector<std::string>{"Canon EOS R5"};
  // IMG_1.CR3 has no camera of its own and stays because the group takes the camera from its JPEG.
  // Pair 2 goes as a whole, since its only camera is "Nikon".
  EXPECT_EQ(kept(files, canon, facts), (std::vector<std::string>{"IMG_1.CR3", "IMG_1.JPG"}));

  Filters day;
  day.range = TimeRange{kNoon, kNoon};  // IMG_3 and notes.txt have no capture and go
  // IMG_1.JPG is dated kNoon + 1, outside this one-second range, yet stays: the group's time is
  // the RAW's kNoon.
  EXPECT_EQ(kept(files, day, facts), (std::vector<std::string>{"IMG_1.CR3", "IMG_1.JPG", "IMG_2.CR3", "IMG_2.JPG",
                                                                "IMG_4.PNG", "IMG_5.HEIC", "C0001.MP4"}));
  // The range stays set, so the file type narrows the list above further, this time file by file.
  day.file_types = FileTypesFilter::Raw;
  EXPECT_EQ(kept(files, day, facts), (std::vector<std::string>{"IMG_1.CR3", "IMG_2.CR3"}));
  day.file_types = FileTypesFilter::Jpeg;
  // The JPEG choice also takes the PNG but not the HEIC. IMG_3.JPG is still missing because of the
  // range.
  EXPECT_EQ(kept(files, day, facts), (std::vector<std::string>{"IMG_1.JPG", "IMG_2.JPG", "IMG_4.PNG"}));
}

TEST(ApplyFilters, PeopleJudgeWholePhotoGroupsAndKeepTheUncounted) {
  const auto files = files_of({"IMG_1.CR3", "IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG", "IMG_4.JPG", "IMG_5.PNG", "C1.MP4"});
  FilterFacts facts;
  // IMG_4 was not counted; IMG_3's count is unknown. The PNG and the video groups carry counts
  // that must not matter: only groups with a JPEG or RAW are judged.
  facts.faces = {{"/img_1", 2}, {"/img_2", 0}, {"/img_3", std::nullopt}, {"/img_5", 0}, {"/c1", 0}};
  Filters with;
  with.people = PeopleFilter::With;
  // Only IMG_2.JPG goes, as its count is a known 0. Unknown and missing counts keep a file here
  // and under `Without` alike.
  EXPECT_EQ(kept(files, with, facts),
            (std::vector<std::string>{"IMG_1.CR3", "IMG_1.JPG", "IMG_3.JPG", "IMG_4.JPG", "IMG_5.PNG", "C1.MP4"}));
  Filters without;
  without.people = PeopleFilter::Without;
  // The count of 2 belongs to the key "/img_1", so the RAW and the JPEG leave together.
  EXPECT_EQ(kept(files, without, facts),
            (std::vector<std::string>{"IMG_2.JPG", "IMG_3.JPG", "IMG_4.JPG", "IMG_5.PNG", "C1.MP4"}));
  // No counts at all (detection off or nothing counted yet): nothing is removed.
  EXPECT_EQ(kept(files, with, FilterFacts{}).size(), files.size());
}

}  // namespace
}  // namespace tarnwick
