/*
 * Checks how the folders on a destination get their names, from the plain text rules up to a full
 * plan. Job number and name are first joined and cleaned into a folder name. That name is then
 * held against the folders of stored jobs and the entries on the disk, which yields either a free
 * suffix or a card number. The last test runs the whole path, with the stored jobs read from a
 * real store and the answer given as a plan or an error sentence.
 */
#include "jobs/folder_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/job_lists.h"
#include "testing/files.h"
#include "testing/store_fixture.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using db::FolderNamePair;

void touch(const fs::path& path) { testing::put_file(path, "x"); }

TEST(JobFolderName, JoinsCleansCutsAndGuardsDeviceNames) {
  // Ten characters over the limit of 120, with nothing to clean up at the cut.
  const std::string long_name(130, 'n');
  // Cut at 120 characters right after " .": both go with the trailing clean-up.
  const std::string cut_at_dot = std::string(118, 'n') + " .rest";
  // ". .. ." + blanks + "x": cleaned to ".. ." + blanks + "x"; cut before the x, the trailing
  // clean-up leaves "..", which is no folder of its own.
  const std::string climbs = ". .. ." + std::string(116, ' ') + "x";
  struct Case {
    std::string number;
    std::string name;
    std::optional<std::string> folder;
  };
  // Slashes and colons become hyphens, and blanks and dots at the ends go: " 24/11 " and " Garden:
  // Party. " give "24-11 Garden- Party". A number without a usable name gives no folder. Device
  // names are recognised in any case by the part before the first dot, and the underscore goes at
  // the very end. COM without a digit and COM10 are ordinary names.
  const Case cases[] = {
      {"2411", "Garden Party", "2411 Garden Party"},
      {"", "Garden Party", "Garden Party"},
      {" 24/11 ", " Garden: Party. ", "24-11 Garden- Party"},
      {"2411", "", std::nullopt},
      {"2411", " . . ", std::nullopt},
      {"", "con", "con_"},
      {"", "COM7.backup", "COM7.backup_"},
      {"", "Aux. more", "Aux. more_"},
      {"", "lpt0", "lpt0_"},
      {"", "COM", "COM"},
      {"", "COM10", "COM10"},
      {"", long_name, std::string(120, 'n')},
      {"", cut_at_dot, std::string(118, 'n')},
      {"", climbs, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(job_folder_name(c.number, c.name), c.folder) << c.number << "|" << c.name;
}

TEST(DefaultJobFolderName, UsesTheLocalDateTheCleanedTitleAndTheIdPrefix) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv runs, because the pointer from getenv may not stay valid after the
  // environment changes.
  const std::string restore = saved ? saved : "";
  ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  ::tzset();
  // 22:30 UTC on 31 May is 00:30 on 1 June here.
  const auto at = std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2024), std::chrono::May,
                                                                    std::chrono::day(31))) +
                  std::chrono::hours(22) + std::chrono::minutes(30);
  const Clock::WallTime now(at);
  // Only the first six characters of the id are used, and a title that cleans to nothing is
  // replaced by "Ingest".
  EXPECT_EQ(default_job_folder_name("Smith: Wedding", "0123456789abcdef0123456789abcdef", now),
            "2024-06-01 Smith- Wedding (012345)");
  EXPECT_EQ(default_job_folder_name(" . ", "abcdef0123", now), "2024-06-01 Ingest (abcdef)");
  EXPECT_EQ(default_job_folder_name("", "abcdef0123", now), "2024-06-01 Ingest (abcdef)");
  // A variable that was not set must be removed again, since an empty TZ is not the same as none.
  // Other tests in this process would otherwise run in a changed zone.
  if (saved) {
    ::setenv("TZ", restore.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(UniqueJobFolderName, AddsTheFirstFreeSuffixAgainstStoredJobsAndDiskEntries) {
  testing::TempDir dir;
  const std::string a = (dir / "a").string();
  const std::string b = (dir / "b").string();
  fs::create_directories(a);
  fs::create_directories(b);
  touch(dir / "a" / "On Disk");                   // a file counts like a folder
  fs::create_directories(dir / "b" / "Both");
  fs::create_directories(dir / "b" / "Both (2)");
  // The link's target does not exist, so a check that follows links would call the name free. The
  // entry itself has to count.
  fs::create_symlink(dir / "nowhere", dir / "a" / "Dangling");

  struct Case {
    std::string name;
    std::vector<FolderNamePair> used;
    std::vector<std::string> destinations;
    std::string folder;
  };
  // Stored names are compared without regard to case, and a stored job holds its name whether or
  // not it has a card number. For "Both", the disk has the plain name and (2) and a stored job has
  // (3), which leaves (4). An empty name means no job folder, so there is nothing to number.
  const Case cases[] = {
      {"Garden Party", {}, {a, b}, "Garden Party"},
      {"Garden Party", {{"GARDEN PARTY", std::nullopt}}, {a}, "Garden Party (2)"},
      {"Garden Party", {{"Garden Party", std::nullopt}, {"garden party (2)", 4}}, {a}, "Garden Party (3)"},
      {"On Disk", {}, {a, b}, "On Disk (2)"},
      {"on disk", {}, {a}, "on disk"},  // the disk is asked by exact name
      {"Both", {{"Both (3)", std::nullopt}}, {a, b}, "Both (4)"},
      {"Dangling", {}, {a}, "Dangling (2)"},
      // A cloud folder names nothing on this computer; only its stored jobs count.
      {"On Disk", {}, {"cloud:dropbox?folder=1"}, "On Disk"},
      {"", {{"", std::nullopt}}, {a}, ""},
  };
  for (const auto& c : cases) {
    auto plan = unique_job_folder_name(c.name, std::nullopt, c.destinations, c.used);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(*plan, (PlannedFolder{c.folder, std::nullopt, std::nullopt})) << c.name;
  }
}

// With a card subfolder asked for, the job folder keeps its name even if it exists, because
// several cards share it; the card number is what must be new.
TEST(UniqueJobFolderName, PicksTheCardNumberAfterTheUsedOnes) {
  testing::TempDir dir;
  const std::string dest = (dir / "dest").string();
  const fs::path job = dir / "dest" / "Garden Party";
  // Only 1, 3 and 2 count here, so the next number is 4. "card 7x", the 9 after two blanks and the
  // bare "Card" are not card numbers; reading them would give 8 or 10.
  for (const char* entry : {"Card 1", "CARD 03 Ceremony", "card 2", "card 7x", "Card  9", "Card", "Other"}) {
    fs::create_directories(job / entry);
  }
  const std::string empty = (dir / "empty").string();
  fs::create_directories(empty);
  fs::create_directories(dir / "empty" / "Card 4");  // the root counts when there is no job folder
  const std::string top = (dir / "top").string();
  // The largest 32-bit unsigned number: one more would wrap round to 0, so the choice must be
  // refused instead.
  fs::create_directories(dir / "top" / "Job" / "Card 4294967295");
  const std::string high = (dir / "high").string();
  fs::create_directories(dir / "high" / "Job" / "Card 12000");

  const std::string no_number_left =
      "No card number is left in this job folder. Enter a card number, or choose another job name.";
  struct Case {
    std::string name;
    CardSubfolders card;
    std::vector<FolderNamePair> used;
    std::vector<std::string> destinations;
    std::string result;  // "{number}" or "{number} {card name}", or the sentence
  };
  // Without a number, the next one follows the highest used: 3 on the disk and 5 in a stored job
  // give 6, although 4 is free. An entered number is kept if free and otherwise moved up, so 7
  // works even beside the largest number. Card names are cleaned like job names and cut at 60
  // characters, and one that cleans to nothing is dropped.
  const Case cases[] = {
      {"Garden Party", {}, {}, {dest}, "4"},
      {"Garden Party", {}, {{"GARDEN party", 5}, {"Other Job", 40}}, {dest}, "6"},
      {"Garden Party", {2, std::nullopt}, {}, {dest}, "4"},  // 2 and 3 are used: moved up
      {"Garden Party", {6, std::nullopt}, {}, {dest}, "6"},
      {"Fresh", {}, {}, {dest}, "1"},
      {"Fresh", {0, std::nullopt}, {}, {dest}, "1"},
      {"", {}, {{"", 2}}, {empty}, "5"},
      {"Job", {}, {}, {high}, "12001"},
      {"Job", {}, {}, {top}, no_number_left},
      {"Job", {}, {{"job", 4294967295u}}, {"cloud:box?folder=1"}, no_number_left},
      {"Job", {7, std::nullopt}, {}, {top}, "7"},
      {"Fresh", {std::nullopt, "Ceremony."}, {}, {dest}, "1 Ceremony"},
      {"Fresh", {std::nullopt, " . "}, {}, {dest}, "1"},
      {"Fresh", {std::nullopt, ""}, {}, {dest}, "1"},
      {"Fresh", {std::nullopt, std::string(70, 'c')}, {}, {dest}, "1 " + std::string(60, 'c')},
      {"Fresh", {std::nullopt, "Re: ception"}, {}, {dest}, "1 Re- ception"},
  };
  for (const auto& c : cases) {
    auto plan = unique_job_folder_name(c.name, c.card, c.destinations, c.used);
    std::string got = plan ? "" : plan.error().text();
    if (plan) {
      EXPECT_EQ(plan->folder, c.name);
      got = std::to_string(*plan->card_number) + (plan->card_name ? " " + *plan->card_name : "");
    }
    EXPECT_EQ(got, c.result) << c.name << " " << c.card.number.value_or(0) << " " << c.card.name.value_or("-");
  }
}

class PlanJobFolder : public tarnwick::testing::StoreTest {
 protected:
  FolderPlan plan(FolderQuery query) {
    auto r = plan_job_folder_blocking(*store_, query);
    EXPECT_TRUE(r) << r.error().text();
    // An ASSERT cannot be used in a method that returns a value, so an error is recorded above and
    // the test goes on with an empty plan.
    return r.value_or(FolderPlan{});
  }
};

TEST_F(PlanJobFolder, AnswersWhereTheFilesGoAndRefusesAUsedCardFolder) {
  const std::string dest = (dir_ / "dest").string();
  fs::create_directories(dest);
  fs::create_directories(dir_ / "dest" / "Card 2");

  EXPECT_EQ(plan({{}, "7", "", CardSubfolders{}}), FolderPlan{});
  // A job number alone makes no job folder.
  EXPECT_EQ(plan({{dest}, "7", "", std::nullopt}), (FolderPlan{"", std::nullopt, std::nullopt}));
  // No job folder: the card folder sits in the destination root, numbered after its entries.
  EXPECT_EQ(plan({{dest}, "", "", CardSubfolders{}}), (FolderPlan{"", "Card 3", 3u}));
  EXPECT_EQ(plan({{}, "", "Smith", CardSubfolders{}}), (FolderPlan{"Smith", "Card 1", 1u}));
  // A card name replaces "Card 8" as the folder's name, while the number is still reported.
  EXPECT_EQ(plan({{}, "", "Smith", CardSubfolders{8, "Vows"}}), (FolderPlan{"Smith", "Vows", 8u}));

  add_job("j1", ", card_number, card_name, card_folder_name", ", 1, 'Vows', 'Vows'");
  // The stored job has this destination, but no Smith Wedding folder is on the disk. The suffix
  // below can therefore come only from the store.
  sql("INSERT INTO destinations (job_id, idx, path, role) VALUES ('j1', 0, '" + dest + "', 'full')");
  // The stored job's folder is Smith Wedding: the same name gets a suffix, its card numbers
  // count only inside that folder.
  EXPECT_EQ(plan({{dest}, "", "smith wedding", std::nullopt}), (FolderPlan{"smith wedding (2)", std::nullopt, std::nullopt}));
  // The stored job used card 1, so 2 is next. The "Card 2" in the destination root lies outside
  // this job folder; counting it would give 3.
  EXPECT_EQ(plan({{dest}, "", "Smith Wedding", CardSubfolders{}}), (FolderPlan{"Smith Wedding", "Card 2", 2u}));
  // The same folder under another spelling holds the same names.
  EXPECT_EQ(plan({{dest + "/"}, "", "smith wedding", std::nullopt}),
            (FolderPlan{"smith wedding (2)", std::nullopt, std::nullopt}));
  EXPECT_EQ(plan({{dest + "/"}, "", "Smith Wedding", CardSubfolders{}}), (FolderPlan{"Smith Wedding", "Card 2", 2u}));

  // Called directly, since plan() would record the expected error as a failure. The stored card
  // folder is "Vows", and "vows" is the same name; a named card folder gets no suffix but is
  // refused.
  auto used = plan_job_folder_blocking(*store_, {{dest}, "", "Smith Wedding", CardSubfolders{std::nullopt, "vows"}});
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().text(), db::kCardFolderUsed);
}

}  // namespace
}  // namespace tarnwick
