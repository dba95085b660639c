/*
 * Checks what a sort would do before any photo is moved: from file rows, cull decisions and the
 * files on a drive, which moves, records, problem lines and final places come out. Each table case
 * becomes a job row, file rows, view photos and small files in a temporary folder; the fixture
 * hands these to plan_sort, and the returned plan is flattened to text lines and compared whole.
 * Further tests cover the key that groups a photo with its partners, the counts and problem lines
 * of a status, and the choice of the working drive.
 */
#include "handoff/sort_plan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handoff/move.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tarnwick::handoff {
namespace {

namespace fs = std::filesystem;

// One file row of a case. The cases fill it by position, so a new field belongs at the end, and an
// inner {} skips an optional: {}, "No preview could be read" leaves recorded empty to reach
// cull_error.
struct PlanFile {
  std::string rel_path;
  FileKind kind;
  // The place already on record, which also says where the photo is expected: "others" means
  // Others/ below the job folder, none means the job folder itself.
  std::optional<std::string> stored;
  std::optional<CullDecision> view;  // none: not in the cull view
  // Matters when view is none: "failed" and "done" then each give a problem line of their own,
  // while "pending" and "n/a" give none. The place is "-" for all four.
  std::string cull_status = "done";
  std::optional<std::string> recorded;  // what the last sort recorded of it
  // Ends up in brackets in the problem line of a failed photo; without it the line stops after
  // "couldn't score it".
  std::optional<std::string> cull_error;
};

// A job with its drive and the plan it must give. Trailing fields are set by position too, so
// "false, false, true" at the end of a case sets same_photo.
struct PlanCase {
  // Also the name of the case's drive folder, so it must be unique and usable as a file name.
  std::string what;
  std::vector<PlanFile> files;
  // An empty list leaves the drive's folder uncreated, which is how a case stands for a drive that
  // isn't there.
  std::vector<std::string> on_disk;  // below the job folder
  // Lines in the exact order describe() writes them, with {drive} for the case's drive path.
  std::vector<std::string> expected;
  // A sent job gets no moves: a photo with no place becomes a problem, and one already placed
  // keeps its place even when the decision now differs.
  bool sent = false;
  // Places are then recorded from the decisions alone, whether or not the photos are on the drive.
  bool select_first = false;
  bool same_photo = false;  // the answer about a photo found at its target
  // With Ignore a recorded place is believed even if the file is absent; with Check each photo is
  // looked for where its record says.
  Displaced displaced = Displaced::Ignore;
};

// The plan written as lines: moves and records, then problems, then places ("-": none).
std::vector<std::string> describe(const SortPlan& plan, const fs::path& job_folder) {
  std::vector<std::string> out;
  // Works on the spelling of the paths alone, so a target that doesn't exist yet can be shortened
  // as well.
  auto rel = [&](const fs::path& p) { return p.lexically_relative(job_folder).string(); };
  for (const auto& m : plan.moves) {
    out.push_back(fmt::format("move {} {} -> {}{}", m.file_id, rel(m.from), rel(m.to),
                              m.failed_before ? " (failed before)" : ""));
  }
  for (const auto& r : plan.place_records) out.push_back(fmt::format("record {} {}", r.file_id, r.place.value_or("-")));
  // A photo found at its target with its old path empty needs no move: it gives a record line and
  // an arrived line instead.
  for (const auto& a : plan.arrived) out.push_back(fmt::format("arrived {} {}", a.file_id, rel(a.to)));
  for (const auto& p : plan.problems) out.push_back(fmt::format("problem {}", p.text));
  // Problems kept from the last sort. A photo that has a new problem now shows that one in its
  // stead, not both.
  for (const auto& r : plan.recorded) out.push_back(fmt::format("recorded {}", r));
  // Photos whose record and drive disagree, in either direction. In the checked case id 1 is
  // absent from its recorded place, and id 2 was recorded missing but is back. Id 3, recorded
  // missing and still missing, agrees and isn't listed.
  for (const auto id : plan.out_of_step) out.push_back(fmt::format("out of step {}", id));
  // A planned move already counts as the new place, except for one that failed before, which stays
  // "-" while it is planned again.
  for (const auto& [id, place] : plan.places) out.push_back(fmt::format("place {} {}", id, place.value_or("-")));
  return out;
}

class SortPlanTest : public ::testing::Test {
 protected:
  // Builds the case's drive and rows, then plans. If `asked` is given, it collects the path of
  // each photo the planner wants identified.
  SortPlan plan(const PlanCase& c, std::vector<std::string>* asked = nullptr) {
    const fs::path drive = dir_ / c.what;
    db::JobRecord job;
    job.folder_name = "Wedding";
    job.select_first = c.select_first;
    // One fixture serves the whole table, so rows of the previous case must go or they would be
    // planned again with the same ids.
    files_.clear();
    std::vector<cull::CullViewPhoto> photos;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const PlanFile& f = c.files[i];
      // The id is the position in the case, counted from zero: "move 1" in an expected line means
      // the second file listed.
      files_.push_back(db::FileRow{.id = static_cast<std::int64_t>(i), .rel_path = f.rel_path, .kind = f.kind,
                                   .cull_status = f.cull_status, .cull_error = f.cull_error,
                                   .cull_place = f.stored,
                                   .sort_problem = f.recorded});
      // A file without a view decision gets a row but no view photo, so the planner has to take
      // its decision from a partner or report it.
      if (f.view) photos.push_back(cull::CullViewPhoto{.id = static_cast<std::int64_t>(i), .state = *f.view});
    }
    for (const auto& name : c.on_disk) testing::put_file(drive / "Wedding" / name, "photo");
    return plan_sort(
        job, files_, photos, drive, c.sent,
        [&](const db::FileRow& f, const fs::path&) {
          // Noted before answering, so a test can see which photos were asked about whatever the
          // answer is.
          if (asked) asked->push_back(f.rel_path);
          return c.same_photo;
        },
        c.displaced);
  }

  testing::TempDir dir_;
  std::vector<db::FileRow> files_;
};

// In the cases a keeper leads to Selects, while a reject and a look both lead to Others.
constexpr auto K = CullDecision::Keeper;
constexpr auto R = CullDecision::Reject;
constexpr auto L = CullDecision::Look;

TEST_F(SortPlanTest, Cases) {
  // A RAW in the view decides for its group, else the first partner in the view does: IMG_0002.JPG
  // has no decision, so the PNG's look sends both to Others. Names are grouped without regard to
  // case, but only within one folder. The video is not part of it and gets no place line.
  const std::vector<PlanCase> cases{
      {"raw_decides_the_pair",
       {{"IMG_0001.CR2", FileKind::Raw, {}, K}, {"img_0001.jpg", FileKind::Jpeg, {}, R},
        {"IMG_0001.MP4", FileKind::Video, {}, K}},
       {"IMG_0001.CR2", "img_0001.jpg", "IMG_0001.MP4"},
       {"move 0 IMG_0001.CR2 -> Selects/IMG_0001.CR2", "move 1 img_0001.jpg -> Selects/img_0001.jpg",
        "place 0 selects", "place 1 selects"}},
      {"a_raw_the_cull_could_not_score_moves_with_its_scored_jpeg",
       {{"IMG_0001.CR2", FileKind::Raw, {}, {}, "failed"}, {"IMG_0001.JPG", FileKind::Jpeg, "others", K}},
       {"IMG_0001.CR2", "Others/IMG_0001.JPG"},
       {"move 0 IMG_0001.CR2 -> Selects/IMG_0001.CR2", "move 1 Others/IMG_0001.JPG -> Selects/IMG_0001.JPG",
        "place 0 selects", "place 1 selects"}},
      {"a_photo_left_without_a_decision_is_said",
       {{"IMG_1.CR2", FileKind::Raw, {}, {}, "failed", {}, "No preview could be read"},
        {"IMG_2.CR2", FileKind::Raw, "others", {}, "failed"},
        {"IMG_3.JPG", FileKind::Jpeg, {}, {}, "done"},
        {"IMG_4.JPG", FileKind::Jpeg, {}, {}, "pending"},
        {"IMG_5.PNG", FileKind::Image, {}, {}, "n/a"}},
       {"IMG_1.CR2", "Others/IMG_2.CR2", "IMG_3.JPG", "IMG_4.JPG", "IMG_5.PNG"},
       {"problem IMG_1.CR2: the cull couldn't score it (No preview could be read)",
        "problem IMG_2.CR2: the cull couldn't score it", "problem IMG_3.JPG: it has no cull decision yet",
        "place 0 -", "place 1 -", "place 2 -", "place 3 -", "place 4 -"}},
      {"without_raw_the_first_photo_in_view_decides",
       {{"IMG_0002.JPG", FileKind::Jpeg, {}, {}}, {"IMG_0002.PNG", FileKind::Image, {}, L}},
       {"IMG_0002.JPG", "IMG_0002.PNG"},
       {"move 0 IMG_0002.JPG -> Others/IMG_0002.JPG", "move 1 IMG_0002.PNG -> Others/IMG_0002.PNG",
        "place 0 others", "place 1 others"}},
      {"two_folders_two_groups",
       {{"A/IMG_1.CR2", FileKind::Raw, {}, K}, {"B/IMG_1.CR2", FileKind::Raw, {}, R}},
       {"A/IMG_1.CR2", "B/IMG_1.CR2"},
       {"move 0 A/IMG_1.CR2 -> Selects/A/IMG_1.CR2", "move 1 B/IMG_1.CR2 -> Others/B/IMG_1.CR2", "place 0 selects",
        "place 1 others"}},
      {"already_in_place_needs_no_file",
       {{"IMG_1.JPG", FileKind::Jpeg, "selects", K}},
       {},
       {"place 0 selects"}},
      {"a_reject_leaves_selects",
       {{"IMG_1.CR2", FileKind::Raw, "selects", R}},
       {"Selects/IMG_1.CR2"},
       {"move 0 Selects/IMG_1.CR2 -> Others/IMG_1.CR2", "place 0 others"}},
      {"occupied_target",
       {{"IMG_1.JPG", FileKind::Jpeg, {}, K}},
       {"IMG_1.JPG", "Selects/IMG_1.JPG"},
       {"problem IMG_1.JPG: a file is already at {drive}/Wedding/Selects/IMG_1.JPG", "place 0 -"}},
      {"occupied_target_by_something_else_while_the_photo_is_gone",
       {{"IMG_1.JPG", FileKind::Jpeg, {}, K}},
       {"Selects/IMG_1.JPG"},
       {"problem IMG_1.JPG: a file is already at {drive}/Wedding/Selects/IMG_1.JPG", "place 0 -"}},
      {"found_at_its_target_it_is_recorded",
       {{"IMG_1.CR2", FileKind::Raw, "others", K}},
       {"Selects/IMG_1.CR2"},
       {"record 0 selects", "arrived 0 Selects/IMG_1.CR2", "place 0 selects"},
       false, false, true},
      {"missing",
       {{"IMG_1.JPG", FileKind::Jpeg, {}, R}},
       {},
       {"problem IMG_1.JPG: it is missing from the working drive", "place 0 -"}},
      {"sent_job_plans_nothing",
       {{"IMG_1.JPG", FileKind::Jpeg, {}, K}, {"IMG_2.JPG", FileKind::Jpeg, "others", K}},
       {"IMG_1.JPG"},
       {"problem IMG_1.JPG: it wasn't sorted when the hand-off request was written", "place 0 -", "place 1 others"},
       true},
      {"select_first_records_places_without_the_drive",
       {{"IMG_1.JPG", FileKind::Jpeg, {}, K}, {"IMG_2.JPG", FileKind::Jpeg, "others", R}},
       {},
       {"record 0 selects", "place 0 selects", "place 1 others"},
       false, true},
      {"paths_that_would_leave_the_drive_are_never_moved",
       {{"../IMG_1.JPG", FileKind::Jpeg, {}, K}, {"IMG_2.JPG", FileKind::Jpeg, "../..", K}},
       {"IMG_2.JPG"},
       {"problem ../IMG_1.JPG: couldn't move it (The file name \"../IMG_1.JPG\" can't be used on a destination: it "
        "is not a plain relative path.)",
        "problem IMG_2.JPG: couldn't move it (A folder name of this job can't be used on a destination: \"../..\".)",
        "place 0 -", "place 1 -"}},
      {"a_move_that_failed_is_planned_again_and_its_record_said",
       {{"IMG_1.JPG", FileKind::Jpeg, {}, K, "done", "IMG_1.JPG: couldn't move it (Not a directory)"},
        {"IMG_2.JPG", FileKind::Jpeg, {}, K}},
       {"IMG_1.JPG", "IMG_2.JPG"},
       {"move 0 IMG_1.JPG -> Selects/IMG_1.JPG (failed before)", "move 1 IMG_2.JPG -> Selects/IMG_2.JPG",
        "recorded IMG_1.JPG: couldn't move it (Not a directory)", "place 0 -", "place 1 selects"}},
      {"found_missing_by_the_last_sort_it_is_not_sorted",
       {{"IMG_1.JPG", FileKind::Jpeg, "selects", K, "done", "IMG_1.JPG: it is missing from the working drive"}},
       {},
       {"recorded IMG_1.JPG: it is missing from the working drive", "place 0 -"}},
      {"a_problem_found_now_says_more_than_the_record",
       {{"IMG_1.JPG", FileKind::Jpeg, {}, K, "done", "IMG_1.JPG: couldn't move it (Not a directory)"}},
       {},
       {"problem IMG_1.JPG: it is missing from the working drive", "place 0 -"}},
      {"checked_each_photo_is_looked_for_where_its_record_says",
       {{"IMG_1.JPG", FileKind::Jpeg, "selects", K},
        {"IMG_2.JPG", FileKind::Jpeg, "selects", K},
        {"IMG_3.JPG", FileKind::Jpeg, "others", R, "done", "IMG_3.JPG: it is missing from the working drive"},
        {"IMG_4.JPG", FileKind::Jpeg, "others", R, "done", "IMG_4.JPG: it is missing from the working drive"},
        {"IMG_5.JPG", FileKind::Jpeg, "others", {}, "pending"}},
       {"Selects/IMG_1.JPG", "Others/IMG_2.JPG", "Others/IMG_3.JPG"},
       {"problem IMG_2.JPG: it isn't where the job left it on the working drive",
        "problem IMG_5.JPG: it isn't where the job left it on the working drive",
        "recorded IMG_3.JPG: it is missing from the working drive",
        "recorded IMG_4.JPG: it is missing from the working drive", "out of step 1", "out of step 2",
        "out of step 4", "place 0 selects", "place 1 -", "place 2 -", "place 3 -", "place 4 -"},
       false, false, false, Displaced::Check},
      {"checked_without_the_drive_nothing_is_looked_for",
       {{"IMG_1.JPG", FileKind::Jpeg, "selects", K}},
       {},
       {"place 0 selects"},
       false, false, false, Displaced::Check},
      {"checked_a_select_first_job_has_nothing_on_the_drive",
       {{"IMG_1.JPG", FileKind::Jpeg, "selects", K}},
       {"IMG_0.JPG"},
       {"place 0 selects"},
       false, true, false, Displaced::Check},
  };
  for (const PlanCase& c : cases) {
    std::vector<std::string> expected;
    for (std::string line : c.expected) {
      // Problem lines hold the full path of the temporary folder, known only at run time. The 7 is
      // the length of "{drive}", and only its first occurrence in a line is replaced.
      if (auto at = line.find("{drive}"); at != std::string::npos) line.replace(at, 7, (dir_ / c.what).string());
      expected.push_back(line);
    }
    // Comparing the whole list also catches extra lines and a changed order, not just missing
    // ones.
    EXPECT_EQ(describe(plan(c), dir_ / c.what / "Wedding"), expected) << c.what;
  }
}

// IMG_1 is both at its own path and at its target, so the target must be another file and no
// question is needed. IMG_2 is only at the target and could be the photo itself.
TEST_F(SortPlanTest, OnlyAPhotoFoundAtItsTargetWithItsOwnPathEmptyIsAskedAbout) {
  std::vector<std::string> asked;
  plan({"asked",
        {{"IMG_1.JPG", FileKind::Jpeg, {}, K}, {"IMG_2.JPG", FileKind::Jpeg, {}, K}},
        {"IMG_1.JPG", "Selects/IMG_1.JPG", "Selects/IMG_2.JPG"}},
       &asked);
  EXPECT_EQ(asked, std::vector<std::string>{"IMG_2.JPG"});
}

TEST(SortGroupKey, ParentAndStemLowerCased) {
  EXPECT_EQ(sort_group_key("DCIM/100CANON/IMG_0001.CR2"), "dcim/100canon/img_0001");
  EXPECT_EQ(sort_group_key("DCIM/100CANON/img_0001.jpg"), "dcim/100canon/img_0001");
  // Letters outside ASCII are lowered too, and only the last extension is dropped, so ".tar" stays
  // in the key.
  EXPECT_EQ(sort_group_key("ÄRGER/Ölbild.tar.JPG"), "ärger/ölbild.tar");
  // A leading dot starts a name, not an extension. The slash is there even with no parent folder.
  EXPECT_EQ(sort_group_key(".hidden"), "/.hidden");
  EXPECT_EQ(sort_group_key("NOEXT"), "/noext");
}

TEST(FillHandoffStatus, CountsPlacesAndKeepsTheFirstTwentyProblems) {
  testing::TempDir dir;
  db::JobRecord job;
  job.folder_name = "Wedding";
  std::vector<db::FileRow> files;
  // Ids 0 to 3 are culled; id 4 is "n/a" and must not be counted as unsorted.
  for (int i = 0; i < 5; ++i) files.push_back(db::FileRow{.id = i, .cull_status = i == 4 ? "n/a" : "done"});
  const std::map<std::int64_t, std::optional<std::string>> places{
      {0, "selects"}, {1, "others"}, {2, "others"}, {3, std::nullopt}};
  std::vector<std::string> problems;
  // Five more than the status keeps, so "problem 19" as the last one shows that the first twenty
  // stay and the rest are cut.
  for (int i = 0; i < 25; ++i) problems.push_back(fmt::format("problem {}", i));
  HandoffStatus status{.state = "sorted"};
  ASSERT_TRUE(fill_handoff_status(status, dir.path(), job, files, places, problems));
  // The folder's count comes from the places given above; the test puts no photo on the disk.
  EXPECT_EQ(status.selects, (PlaceFolder{(dir.path() / "Wedding/Selects").string(), 1}));
  EXPECT_EQ(status.others, (PlaceFolder{(dir.path() / "Wedding/Others").string(), 2}));
  EXPECT_EQ(status.not_sorted, 1U) << "file 3 has no place; file 4 is not in the cull";
  // Stops the test here on a wrong size, since back() on an empty list would be undefined.
  ASSERT_EQ(status.problems.size(), 20U);
  EXPECT_EQ(status.problems.back(), "problem 19");
}

TEST(WorkingDrive, FirstDestinationThatIsNotACloudFolder) {
  EXPECT_EQ(working_drive({"cloud:box:1", "/media/a", "/media/b"}), fs::path("/media/a"));
  // With only cloud folders, or no destination, there is no working drive, which callers must be
  // ready for.
  EXPECT_EQ(working_drive({"cloud:box:1"}), std::nullopt);
  EXPECT_EQ(working_drive({}), std::nullopt);
  EXPECT_EQ(working_drive({"Cloud:x"}), fs::path("Cloud:x")) << "compared exactly";
}

}  // namespace
}  // namespace tarnwick::handoff
