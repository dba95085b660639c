/*
 * Runs the checks on folder names, card numbers, destinations and destination roles against tables
 * of inputs and compares the full sentence of a refusal, so rewording a message breaks a row here.
 * Most tables go through outcome, which flattens a Result to "ok" or its error text. The
 * check_destinations test builds real folders and a link in a temporary directory, because its
 * answers depend on what exists and where paths lead. The role and ordering tests use bare paths
 * such as /B that they never create. Some rows break two rules at once, which fixes the rule that
 * is reported first.
 */
#include "jobs/destination_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using db::DestinationRole;

// The sentence of a failed check, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  // The value of a success is dropped, so a test that cares about it has to compare the value
  // itself, as the folder name test does.
  return r ? "ok" : r.error().text();
}

TEST(CheckFolderName, AcceptsPlainNamesTrimmedAndRefusesTheRestShowingTheTrimmedName) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string euros21, euros22;
  // The length limit counts bytes, not characters: 21 euro signs take 63 bytes and fit in 64,
  // while 22 take 66 and are refused although they are only 22 characters.
  for (int i = 0; i < 21; ++i) euros21 += euro;
  euros22 = euros21 + euro;
  struct Case {
    std::string name;
    std::string result;  // the trimmed name, or the sentence
  };
  const Case cases[] = {
      {"  Raw \t", "Raw"},
      {"CON", "CON"},
      {".hidden", ".hidden"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {euros21, euros21},
      {"", "\"\" can't be used as a folder name"},
      {"   ", "\"\" can't be used as a folder name"},
      {".", "\".\" can't be used as a folder name"},
      {" .. ", "\"..\" can't be used as a folder name"},
      {"Raw.", "\"Raw.\" can't be used as a folder name"},
      {" a:b ", "\"a:b\" can't be used as a folder name"},
      {"a\tb", "\"a\tb\" can't be used as a folder name"},
      {"a/b", "\"a/b\" can't be used as a folder name"},
      {"a\\b", "\"a\\b\" can't be used as a folder name"},
      {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\" can't be used as a folder name"},
      {euros22, "\"" + euros22 + "\" can't be used as a folder name"},
  };
  for (const auto& c : cases) {
    auto r = check_folder_name(c.name);
    // An accepted name is compared in its trimmed form, so "  Raw \t" must come back as "Raw"; a
    // bare success is not enough.
    EXPECT_EQ(r ? *r : r.error().text(), c.result) << c.name;
  }
}

TEST(CheckCardNumber, AllowsOneToNineNineNineNine) {
  struct Case {
    std::optional<CardSubfolders> card;
    std::string result;
  };
  const std::string refused = "Card number must be 1\u20139999";
  // No card at all and a card with only a label both pass, since the range applies only to a
  // number that is given. 0 and 10000 sit just outside the two ends.
  const Case cases[] = {
      {std::nullopt, "ok"},
      {CardSubfolders{std::nullopt, "Ceremony"}, "ok"},
      {CardSubfolders{1, std::nullopt}, "ok"},
      {CardSubfolders{9999, std::nullopt}, "ok"},
      {CardSubfolders{0, std::nullopt}, refused},
      {CardSubfolders{10000, std::nullopt}, refused},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_card_number(c.card)), c.result);
}

TEST(CheckDestinations, RefusesMissingRelativeInsideSourceAndRepeatedDestinations) {
  testing::TempDir dir;
  const fs::path card = dir / "card";
  fs::create_directories(card / "DCIM");
  // Shares the leading text of the source path without being inside it, so comparing plain string
  // prefixes would wrongly refuse it.
  fs::create_directories(dir / "card2");
  fs::create_directories(dir / "backup");
  fs::create_directories(dir / "other");
  // The link lies outside the card but leads into it, so the check has to resolve links before it
  // compares paths.
  fs::create_symlink(card / "DCIM", dir / "link-to-dcim");
  const std::string src = card.string();
  const std::string backup = (dir / "backup").string();
  const std::string dropbox = "cloud:dropbox?folder=id1&label=Weddings";

  struct Case {
    std::vector<std::string> destinations;
    std::string result;
  };
  // Local repeats are found by resolved path but reported as typed: "other/../backup" equals
  // "backup" and is still quoted in full. Cloud entries with the same folder id and different
  // labels both pass. With a missing folder listed ahead of the source, the missing one is
  // reported. Percent escapes are decoded before the step check, so %2F and %5C count as
  // separators, while the dots inside "June..July" are part of a name.
  const Case cases[] = {
      {{}, "ok"},
      {{backup, (dir / "card2").string(), dropbox, "cloud:dropbox?folder=id1&label=Other"}, "ok"},
      {{src}, src + " is on the source card. Originals are never written back to the card."},
      {{backup, src + "/DCIM"}, src + "/DCIM is on the source card. Originals are never written back to the card."},
      {{(dir / "link-to-dcim").string()},
       (dir / "link-to-dcim").string() + " is on the source card. Originals are never written back to the card."},
      {{backup, backup + "/"}, backup + "/ is listed twice"},
      {{backup, (dir / "other/../backup").string()}, (dir / "other/../backup").string() + " is listed twice"},
      {{(dir / "missing").string(), src}, "Destination not found: " + (dir / "missing").string()},
      // Relative to wherever the program runs is no folder the user chose.
      {{"backup"}, "Destination not found: backup"},
      {{"cloud:dropbox"}, "Unknown cloud destination"},
      {{"cloud:dropbox?label=Weddings"}, "Unknown cloud destination"},
      {{"cloud:onedrive?folder=1"}, "Unknown cloud destination"},
      // A step up in the folder id would land the backup outside the folder chosen.
      {{"cloud:dropbox?folder=%2FWeddings%2F..%2FPrivate&label=Weddings"}, "Unknown cloud destination"},
      {{"cloud:box?folder=..&label=Box"}, "Unknown cloud destination"},
      {{"cloud:gdrive?folder=root%5C.&label=Drive"}, "Unknown cloud destination"},
      {{"cloud:dropbox?folder=%2FJune..July&label=June"}, "ok"},
      {{dropbox, backup, dropbox}, "Dropbox \u00b7 Weddings is listed twice"},
      {{"Cloud:dropbox?folder=id1"}, "Destination not found: Cloud:dropbox?folder=id1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_destinations(src, c.destinations)), c.result) << ::testing::PrintToString(c.destinations);
  }

  // The destination exists here, so the failure can only come from the source, and it is told
  // apart by its kind instead of its sentence.
  auto missing_source = check_destinations((dir / "gone").string(), {backup});
  ASSERT_FALSE(missing_source);
  EXPECT_EQ(missing_source.error().kind(), ErrorKind::Io);
}

TEST(OrderDestinations, PutsLocalFirstAndKeepsEachRole) {
  // Three roles for four paths: /D has none and comes out as Full. /B must carry its Selects from
  // second place to first, and the order within the local and the cloud group stays as given.
  auto ordered = order_destinations({"cloud:dropbox?folder=A", "/B", "cloud:box?folder=C", "/D"},
                                    {DestinationRole::Full, DestinationRole::Selects, DestinationRole::Full});
  EXPECT_EQ(ordered.paths,
            (std::vector<std::string>{"/B", "/D", "cloud:dropbox?folder=A", "cloud:box?folder=C"}));
  EXPECT_EQ(ordered.roles, (std::vector<DestinationRole>{DestinationRole::Selects, DestinationRole::Full,
                                                         DestinationRole::Full, DestinationRole::Full}));
}

TEST(DestinationRoles, SelectsOnlyNeedsTheCullALocalDriveAndNotTheWorkingCopy) {
  const std::string cloud = "cloud:dropbox?folder=A";
  const auto F = DestinationRole::Full;
  const auto S = DestinationRole::Selects;
  const std::string first_local =
      "The first local destination holds the working copy. Choose another drive for Selects only.";
  const std::string cloud_full = "Cloud folders always take the full backup. Selects only is for a local drive or folder.";
  struct Case {
    std::vector<std::string> destinations;
    std::vector<DestinationRole> roles;
    bool cull;
    std::string result;
  };
  // The rows with the cull off show the precedence: a misplaced Selects is reported for its place
  // first, and the cull is mentioned only when the place is fine. Without any Selects the cull
  // doesn't matter, and a missing role, as for /D in the last row, counts as Full.
  const Case cases[] = {
      {{"/B", "/D"}, {F, S}, true, "ok"},
      {{"/B", "/D", "/E"}, {F, S, S}, true, "ok"},
      {{"/B", "/D"}, {S, F}, true, first_local},
      {{"/B", cloud}, {F, S}, true, cloud_full},
      {{"/B", "/D"}, {F, S}, false, "Turn on the AI cull to add a Selects only destination."},
      {{"/B", "/D"}, {S, F}, false, first_local},
      {{"/B", cloud}, {F, S}, false, cloud_full},
      {{"/B", "/D"}, {F, F}, false, "ok"},
      {{"/B", "/D"}, {F}, false, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_destination_roles(c.destinations, c.roles, c.cull)), c.result)
        << ::testing::PrintToString(c.destinations) << " cull " << c.cull;
  }
}

TEST(SelectFirst, NeedsTheCullThenADriveThenNoCloud) {
  struct Case {
    std::vector<std::string> destinations;
    bool cull;
    std::string result;
  };
  // The first row lacks both the cull and a drive and must name the cull. One cloud folder is
  // enough for a refusal even beside a local drive.
  const Case cases[] = {
      {{}, false, "Select first needs the AI cull: it is how you pick."},
      {{}, true, "Add a drive for your selects."},
      {{"/B", "cloud:box?folder=1"}, true,
       "Cloud folders take a full backup. Select first copies your selects to a local drive or folder."},
      {{"/B", "/D"}, true, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_select_first(c.destinations, c.cull)), c.result);
}

}  // namespace
}  // namespace tarnwick
