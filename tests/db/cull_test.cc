/*
 * Checks how culling results are stored and read back, from the text and blob encodings of single
 * columns up to the rules that tie the rows of a job together. The first tests call the faces and
 * embedding converters directly. The rest use a store fixture: they add jobs and files, write
 * through the db functions or with raw SQL, then read back through the list functions or a
 * one-value query. Raw SQL serves to plant values that the writers would not produce, so that the
 * reading rules can be tested apart from the writing ones.
 */
#include "db/cull.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "testing/scoped_environment.h"
#include "testing/cull_store_fixture.h"
#include "testing/temp_dir.h"

namespace tarnwick::db {
namespace {

using tarnwick::testing::TempDir;
namespace fs = std::filesystem;

// The arguments follow the order of the positional array form that the reader also accepts: box,
// area, blink, smile, sharp. Blink and smile are 32-bit and the others 64-bit, which decides how
// many digits the writer needs.
FaceSignal face(std::array<double, 4> box, double area, float blink, float smile, double sharp) {
  return FaceSignal{box, area, blink, smile, sharp};
}

// ---- Faces text and embedding, no store ----------------------------------------------------------

TEST(FacesText, WriterIsCompactWithShortestNumbersOfEachWidth) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<FaceSignal> faces;
    std::string text;
  };
  // Shortest means the fewest digits that still name the same value at its own width, so 0.3f is
  // written 0.3 and not as the longer decimal of its 64-bit conversion. Whole values keep a ".0"
  // and negative zero keeps its sign. At the small end the widths differ too: a 64-bit 1e-5 is
  // still plain and 1e-6 takes an exponent, while a 32-bit 1e-6 is plain and 1e-7 takes one.
  const Case cases[] = {
      {{}, "[]"},
      {{face({0.1, 0.2, 0.3, 0.4}, 1.0, 0.3f, 1e-7f, 1e-7)},
       R"([{"box":[0.1,0.2,0.3,0.4],"area":1.0,"blink":0.3,"smile":1e-7,"sharp":1e-7}])"},
      // Plain decimals up to 10^16 for 64-bit values and 10^13 for 32-bit ones, then exponents.
      {{face({1e15, 1e16, 1.2345678901234568e17, -2.5}, 0.00001, 1e12f, 1e13f, 1e-6)},
       R"([{"box":[1000000000000000.0,1e16,1.2345678901234568e17,-2.5],"area":0.00001,)"
       R"("blink":1000000000000.0,"smile":1e13,"sharp":1e-6}])"},
      {{face({0, -0.0, 12.5, 3}, 1e-5, 1e-6f, 1e-7f, 1e300)},
       R"([{"box":[0.0,-0.0,12.5,3.0],"area":0.00001,"blink":0.000001,"smile":1e-7,"sharp":1e300}])"},
      {{face({kNan, kInf, -kInf, 1}, 2, std::numeric_limits<float>::quiet_NaN(), 0.5f, kNan), face({}, 0, 0, 0, 0)},
       R"([{"box":[null,null,null,1.0],"area":2.0,"blink":null,"smile":0.5,"sharp":null},)"
       R"({"box":[0.0,0.0,0.0,0.0],"area":0.0,"blink":0.0,"smile":0.0,"sharp":0.0}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(faces_to_json(c.faces), c.text);
}

TEST(FacesText, FiniteValuesReadBackExactly) {
  // These are values that a fixed, small number of digits would damage: 0.1 + 0.2 is
  // 0.30000000000000004 and not 0.3, and a third has no finite binary or decimal form. The
  // comparison is exact equality, not nearness, so one lost digit fails the test.
  const std::vector<FaceSignal> faces = {
      face({0.1, 1.0 / 3.0, 1e-300, 9.87654321e21}, 0.1 + 0.2, 0.3f, 1.0f / 3.0f, -123.456),
      face({1, 2, 3, 4}, 5, 1e-7f, 3.4e38f, 6),
  };
  EXPECT_EQ(faces_from_json(faces_to_json(faces)), faces);
}

TEST(FacesText, ReaderAcceptsOnlyWholeWellFormedLists) {
  const std::string good = R"({"box":[1,2,3,4],"area":0.5,"blink":0.3,"smile":0.25,"sharp":7})";
  const FaceSignal parsed = face({1, 2, 3, 4}, 0.5, 0.3f, 0.25f, 7);
  struct Case {
    std::string text;
    std::optional<std::vector<FaceSignal>> faces;
  };
  // A face may be an object or a bare array in the fixed order. In an object the keys may come in
  // any order and unknown ones are skipped, but each of the five must appear exactly once with a
  // finite number: 1e999 is rejected because it overflows a double. One bad face, or anything but
  // white space after the list, loses the whole list and not just that face.
  const Case cases[] = {
      {"[]", std::vector<FaceSignal>{}},
      {" \n[ ]\t ", std::vector<FaceSignal>{}},
      {"[" + good + "]", std::vector{parsed}},
      {"[" + good + "," + good + "]", std::vector{parsed, parsed}},
      {R"([{"sharp":7,"smile":0.25,"blink":0.3,"area":0.5,"box":[1,2,3,4]}])", std::vector{parsed}},
      {R"([{"box":[1,2,3,4],"extra":{"a":[1,null]},"area":0.5,"blink":0.3,"smile":0.25,"sharp":7}])",
       std::vector{parsed}},
      {"[[[1,2,3,4],0.5,0.3,0.25,7]]", std::vector{parsed}},
      {"[[[1.0,2.0,3.0,4.0],5e-1,3e-1,0.25,7.0]]", std::vector{parsed}},
      // Everything below makes the whole list unreadable.
      {R"([{"box":[1,2,3],"area":0.5,"blink":0.3,"smile":0.25,"sharp":7}])", std::nullopt},
      {R"([{"box":[1,2,3,4,5],"area":0.5,"blink":0.3,"smile":0.25,"sharp":7}])", std::nullopt},
      {R"([{"box":[1,2,3,4],"blink":0.3,"smile":0.25,"sharp":7}])", std::nullopt},
      {R"([{"box":[1,2,3,4],"area":0.5,"area":0.5,"blink":0.3,"smile":0.25,"sharp":7}])", std::nullopt},
      {R"([{"box":[1,2,3,4],"area":null,"blink":0.3,"smile":0.25,"sharp":7}])", std::nullopt},
      {R"([{"box":[1,2,3,4],"area":0.5,"blink":"0.3","smile":0.25,"sharp":7}])", std::nullopt},
      {R"([{"box":[1,2,"3",4],"area":0.5,"blink":0.3,"smile":0.25,"sharp":7}])", std::nullopt},
      {R"([{"box":[1,2,3,4],"area":1e999,"blink":0.3,"smile":0.25,"sharp":7}])", std::nullopt},
      {"[" + good + ",7]", std::nullopt},
      {"[[[1,2,3,4],0.5,0.3,0.25]]", std::nullopt},
      {"[[[1,2,3,4],0.5,0.3,0.25,7,8]]", std::nullopt},
      {"[" + good + "] x", std::nullopt},
      {"[" + good + "][]", std::nullopt},
      {good, std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"[", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(faces_from_json(c.text), c.faces) << c.text;
}

TEST(FacesText, NonFiniteValueWritesNullAndReadsBackAsUnmeasured) {
  // The writer turns NaN into null, and the reader refuses null where it needs a number. One
  // non-finite value therefore makes the whole list read back as absent, which is different from
  // an empty list of faces.
  auto text = faces_to_json({face({1, 2, 3, 4}, 1, std::numeric_limits<float>::quiet_NaN(), 0, 0)});
  EXPECT_EQ(faces_from_json(text), std::nullopt);
}

TEST(Embedding, LittleEndianFloatsWithTrailingBytesIgnored) {
  // 1.0f has the bits 0x3f800000 and -2.5f the bits 0xc0200000, stored here lowest byte first.
  // Spelling out the bytes fixes the stored format, which a round trip alone would not do.
  const std::vector<std::uint8_t> two = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0};
  EXPECT_EQ(embedding_to_blob({1.0f, -2.5f}), two);
  EXPECT_EQ(embedding_from_blob(two), (std::vector<float>{1.0f, -2.5f}));

  // Ten bytes hold two whole floats and a remainder of two, which is dropped. By the same rule
  // three bytes give an empty vector and not an error.
  auto ten = two;
  ten.insert(ten.end(), {0xff, 0xff});
  EXPECT_EQ(embedding_from_blob(ten), (std::vector<float>{1.0f, -2.5f}));
  EXPECT_EQ(embedding_from_blob({1, 2, 3}), std::vector<float>{});
  EXPECT_EQ(embedding_to_blob({}), std::vector<std::uint8_t>{});
}

// ---- Store fixture --------------------------------------------------------------------------------

using CullTest = tarnwick::testing::CullStoreTest;

// Fills the optional signals with values that differ from one another, so that two columns swapped
// in the write or the read would break the equality checks that use this.
CullSignals full_signals() {
  CullSignals s;
  s.captured_at = 1715522591;
  s.sharp = 12.5;
  s.peak = 40.25;
  s.face_sharp = 3.5;
  s.embedding = std::vector<float>{0.25f, -1.0f, 3.0e-8f};
  s.model = "clip-b32";
  s.faces = std::vector{face({0.1, 0.2, 0.3, 0.4}, 0.02, 0.3f, 0.9f, 8.5)};
  s.camera = "Canon EOS R5";
  s.width = 8192;
  s.height = 5464;
  s.lens = "RF 50mm";
  s.focal_mm = 50;
  s.f_number = 1.2;
  s.exposure = "1/200";
  s.iso = 400;
  return s;
}

// ---- Signals and cull rows --------------------------------------------------------------------------

TEST_F(CullTest, SavedSignalsReadBackWholeAndASecondSaveReplacesEveryColumn) {
  add_job("j");
  add_file("j", 1, "a.jpg");
  ASSERT_TRUE(save_cull_signals(*store_, "j", 1, full_signals()));
  auto rows = list_cull_rows(*store_, "j");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].signals, full_signals());
  auto stamp = text("SELECT updated_at FROM cull_signals");
  ASSERT_TRUE(stamp);
  // Twenty characters ending in Z is the length of a UTC stamp in whole seconds, such as
  // 2000-01-01T00:00:00Z. The cull times on the job are local stamps with an offset instead, 25
  // characters long.
  EXPECT_EQ(stamp->size(), 20u);
  EXPECT_EQ(stamp->back(), 'Z');

  // The second save leaves most signals unset on purpose. They must come back unset: an update
  // that skipped missing values would leave the lens, faces and embedding of the first save in the
  // row.
  CullSignals bare;
  bare.captured_at = 7;
  bare.sharp = 1;
  bare.peak = 2;
  ASSERT_TRUE(save_cull_signals(*store_, "j", 1, bare));
  rows = list_cull_rows(*store_, "j");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].signals, bare);
  // Joining the count with an empty string turns it into text, the form this query helper's result
  // is compared in. One row shows that the second save replaced the first and did not add to it.
  EXPECT_EQ(text("SELECT count(*) || '' FROM cull_signals"), "1");

  // No faces found and faces not measured are different facts: an empty list is stored as "[]",
  // while an unset one is NULL.
  CullSignals no_faces = full_signals();
  no_faces.faces = std::vector<FaceSignal>{};
  ASSERT_TRUE(save_cull_signals(*store_, "j", 1, no_faces));
  EXPECT_EQ(text("SELECT faces FROM cull_signals"), "[]");
}

TEST_F(CullTest, SavingForAFileThatDoesNotExistFailsAndWritesNothing) {
  add_job("j");
  // File 9 was not added to the job, so there is nothing for the signals to belong to. The count
  // afterwards proves that the failed save left no orphan row behind.
  EXPECT_FALSE(save_cull_signals(*store_, "j", 9, full_signals()));
  EXPECT_EQ(text("SELECT count(*) || '' FROM cull_signals"), "0");
}

TEST_F(CullTest, CullRowsListCulledFilesInIdOrderWithTheirSignals) {
  add_job("j");
  add_job("other");
  // The files are added out of order, 3 before 1, so the id order of the result has to come from
  // the query. The video marked "n/a" and the other job's file must stay out, and files 1 and 3
  // have no signals row but must still be listed.
  add_file("j", 3, "c.cr3", "dest_rel = 'C.CR3', cull_place = 'selects', rotate = 2, cull_override = 'keep'", "raw");
  add_file("j", 1, "a.jpg");
  add_file("j", 2, "b.tif", "cull_status = 'done'", "other");
  add_file("j", 4, "d.mp4", "cull_status = 'n/a'", "video");
  add_file("other", 5, "e.jpg");
  ASSERT_TRUE(save_cull_signals(*store_, "j", 2, full_signals()));
  ASSERT_TRUE(save_cull_signals(*store_, "other", 5, full_signals()));

  auto rows = list_cull_rows(*store_, "j");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, 1);
  EXPECT_EQ((*rows)[0].signals, std::nullopt);
  EXPECT_EQ((*rows)[0].kind, FileKind::Jpeg);
  EXPECT_EQ((*rows)[1].id, 2);
  EXPECT_EQ((*rows)[1].signals, full_signals());
  EXPECT_EQ((*rows)[1].cull_status, "done");
  // The stored kind "other" reads as no kind at all, and does not fail the row.
  EXPECT_EQ((*rows)[1].kind, std::nullopt);
  const CullRow& c = (*rows)[2];
  EXPECT_EQ(c.id, 3);
  EXPECT_EQ(c.rel_path, "c.cr3");
  EXPECT_EQ(c.signals, std::nullopt);
  EXPECT_EQ(c.dest_rel, "C.CR3");
  EXPECT_EQ(c.kind, FileKind::Raw);
  EXPECT_EQ(c.cull_place, "selects");
  EXPECT_EQ(c.cull_override, "keep");
  EXPECT_EQ(c.rotate, 2);
  EXPECT_EQ(c.judge, std::nullopt);
}

TEST_F(CullTest, StoredSignalColumnsFollowTheReadingRules) {
  add_job("j");
  add_file("j", 1, "a.jpg");
  ASSERT_TRUE(save_cull_signals(*store_, "j", 1, full_signals()));
  struct Case {
    std::string set;
    std::function<void(const CullSignals&)> check;
  };
  // The updates pile up on one row, so each check looks at the column its own case has set. A blob
  // of odd length or a malformed faces text costs that one signal and the row still reads, unlike
  // the wrong types and ranges in the next test. The ten-byte blob gives two floats of 1.0 and
  // drops its last two bytes.
  const Case cases[] = {
      {"embedding = NULL", [](const CullSignals& s) { EXPECT_EQ(s.embedding, std::nullopt); }},
      {"embedding = x'010203'", [](const CullSignals& s) { EXPECT_EQ(s.embedding, std::vector<float>{}); }},
      {"embedding = x'0000803f0000803f0102'",
       [](const CullSignals& s) { EXPECT_EQ(s.embedding, (std::vector<float>{1.0f, 1.0f})); }},
      {"faces = NULL", [](const CullSignals& s) { EXPECT_EQ(s.faces, std::nullopt); }},
      {"faces = '[]'", [](const CullSignals& s) { EXPECT_EQ(s.faces, std::vector<FaceSignal>{}); }},
      {"faces = '[{\"box\":[1,2,3]}]'", [](const CullSignals& s) { EXPECT_EQ(s.faces, std::nullopt); }},
      {"sharp = 3, peak = 4", [](const CullSignals& s) {
         EXPECT_EQ(s.sharp, 3.0);
         EXPECT_EQ(s.peak, 4.0);
       }},
  };
  for (const auto& c : cases) {
    exec("UPDATE cull_signals SET " + c.set);
    auto rows = list_cull_rows(*store_, "j");
    ASSERT_TRUE(rows) << c.set << ": " << rows.error().text();
    ASSERT_TRUE((*rows)[0].signals) << c.set;
    c.check(*(*rows)[0].signals);
  }
}

TEST_F(CullTest, OneUnreadableRowFailsTheWholeList) {
  add_job("j");
  add_file("j", 1, "a.jpg");
  add_file("j", 2, "b.jpg");
  ASSERT_TRUE(save_cull_signals(*store_, "j", 1, full_signals()));
  // The list is read as stored (on a reading connection, which sees only what is committed): each
  // bad value is committed, and put right before the next.
  const std::pair<std::string, std::string> cases[] = {
      {"UPDATE cull_signals SET embedding = 'text'", "UPDATE cull_signals SET embedding = NULL"},
      {"UPDATE cull_signals SET width = -1", "UPDATE cull_signals SET width = 6000"},
      {"UPDATE files SET rotate = 256 WHERE id = 2", "UPDATE files SET rotate = 0 WHERE id = 2"},
      {"UPDATE files SET judge_keep = 'high' WHERE id = 2", "UPDATE files SET judge_keep = NULL WHERE id = 2"},
  };
  for (const auto& [bad, right] : cases) {
    exec(bad);
    auto rows = list_cull_rows(*store_, "j");
    ASSERT_FALSE(rows) << bad;
    EXPECT_EQ(rows.error().kind(), ErrorKind::Db);
    exec(right);
    // Reading must work again after the repair. Without this check a fault left over from one case
    // could make the next one pass for the wrong reason.
    EXPECT_TRUE(list_cull_rows(*store_, "j")) << right;
  }
}

TEST_F(CullTest, VerdictReadingRules) {
  add_job("j");
  add_file("j", 1, "a.jpg");
  struct Case {
    std::string set;
    std::optional<JudgeVerdict> verdict;
  };
  // Sets every verdict column but judge_keep and ends in a comma, so each case that uses it has to
  // add at least one more assignment.
  const std::string all =
      "judge_moment = 'kiss', judge_model = 'm', judge_people = 2, judge_issues = '[\"blur\",\"crop\"]', "
      "judge_why = 'Sharp.', judge_status = 'done', ";
  // A verdict exists when both the moment and the model are set; the other columns fall back. The
  // keep score is clamped to 0 to 10, so 12 reads as 10 and -3 as 0, and a missing one reads as 0.
  // A missing status reads as "failed". Issues that are not a clean list of strings become an
  // empty list. In the last two rows a column is assigned twice, and SQLite applies the rightmost
  // assignment, here NULL.
  const Case cases[] = {
      {all + "judge_keep = 7", JudgeVerdict{"kiss", "m", 2, 7, {"blur", "crop"}, "Sharp.", "done"}},
      {all + "judge_keep = 12", JudgeVerdict{"kiss", "m", 2, 10, {"blur", "crop"}, "Sharp.", "done"}},
      {all + "judge_keep = -3", JudgeVerdict{"kiss", "m", 2, 0, {"blur", "crop"}, "Sharp.", "done"}},
      {"judge_moment = 'kiss', judge_model = 'm'", JudgeVerdict{"kiss", "m", std::nullopt, 0, {}, std::nullopt, "failed"}},
      {"judge_moment = 'kiss', judge_model = 'm', judge_issues = '[\"a\", 1]'",
       JudgeVerdict{"kiss", "m", std::nullopt, 0, {}, std::nullopt, "failed"}},
      {"judge_moment = 'kiss', judge_model = 'm', judge_issues = ' [\"a\"] \n'",
       JudgeVerdict{"kiss", "m", std::nullopt, 0, {"a"}, std::nullopt, "failed"}},
      {"judge_moment = 'kiss', judge_model = 'm', judge_issues = '[\"a\"] x'",
       JudgeVerdict{"kiss", "m", std::nullopt, 0, {}, std::nullopt, "failed"}},
      {all + "judge_keep = 5, judge_model = NULL", std::nullopt},
      {all + "judge_keep = 5, judge_moment = NULL", std::nullopt},
  };
  for (const auto& c : cases) {
    // An UPDATE leaves the columns it does not name alone, so without this reset the short cases
    // would inherit people, issues and status from the full ones before them.
    exec("UPDATE files SET judge_moment = NULL, judge_people = NULL, judge_keep = NULL, judge_issues = NULL, "
         "judge_why = NULL, judge_model = NULL, judge_status = NULL");
    exec("UPDATE files SET " + c.set);
    auto rows = list_cull_rows(*store_, "j");
    ASSERT_TRUE(rows) << c.set << ": " << rows.error().text();
    EXPECT_EQ((*rows)[0].judge, c.verdict) << c.set;
  }
}

// ---- Cull status and job times --------------------------------------------------------------------

TEST_F(CullTest, StatusWritesStampTheJobsCullTimesOnce) {
  // The stamps are the computer's local time with its offset, like the judge's and the hand-off's.
  tarnwick::testing::ScopedTimeZone zone("XST-5");
  // In POSIX notation "XST-5" is five hours ahead of UTC, since the sign counts westward, hence
  // the +05:00. The length is 19 characters of date and time plus 6 of offset, with the T at index
  // 10.
  const auto local_stamp = [](const std::optional<std::string>& text) {
    return text && text->size() == 25 && text->ends_with("+05:00") && (*text)[10] == 'T';
  };
  add_job("j");
  add_job("k");
  add_file("j", 1, "a.jpg");
  add_file("j", 2, "b.jpg");
  add_file("k", 1, "c.jpg");
  auto started = [&] { return text("SELECT cull_started_at FROM jobs WHERE id = 'j'"); };
  auto scored = [&] { return text("SELECT cull_scored_at FROM jobs WHERE id = 'j'"); };

  // Neither status is a result: a file that waits for the model or is still pending does not count
  // as the start of culling, so both stamps stay empty.
  ASSERT_TRUE(set_cull_status(*store_, "j", 1, "waiting_model", std::nullopt));
  ASSERT_TRUE(set_cull_status(*store_, "j", 2, "pending", std::nullopt));
  EXPECT_EQ(started(), std::nullopt);
  EXPECT_EQ(scored(), std::nullopt);

  ASSERT_TRUE(set_cull_status(*store_, "j", 1, "failed", "decode failed"));
  EXPECT_EQ(text("SELECT cull_status || ':' || cull_error FROM files WHERE job_id = 'j' AND id = 1"),
            "failed:decode failed");
  EXPECT_TRUE(local_stamp(started())) << started().value_or("-");
  EXPECT_EQ(scored(), std::nullopt);  // file 2 is still pending

  // Old sentinels show that later writes leave both stamps alone.
  exec("UPDATE jobs SET cull_started_at = '2000-01-01T00:00:00Z' WHERE id = 'j'");
  // File 2 was the last one without a result, so this write sets the scored time. The start time
  // is already there and must keep its planted value.
  ASSERT_TRUE(set_cull_status(*store_, "j", 2, "done", std::nullopt));
  EXPECT_EQ(started(), "2000-01-01T00:00:00Z");
  EXPECT_TRUE(local_stamp(scored())) << scored().value_or("-");
  exec("UPDATE jobs SET cull_scored_at = '2000-01-02T00:00:00Z' WHERE id = 'j'");
  // Writing "done" without an error also clears the message left by the earlier failure, so a
  // retried file does not keep a stale reason.
  ASSERT_TRUE(set_cull_status(*store_, "j", 1, "done", std::nullopt));
  EXPECT_EQ(text("SELECT cull_error FROM files WHERE job_id = 'j' AND id = 1"), std::nullopt);
  EXPECT_EQ(started(), "2000-01-01T00:00:00Z");
  EXPECT_EQ(scored(), "2000-01-02T00:00:00Z");

  // Job k has a file with the same id 1, so this catches a write that matches on the file id
  // without the job.
  EXPECT_EQ(text("SELECT cull_started_at FROM jobs WHERE id = 'k'"), std::nullopt);
  EXPECT_EQ(text("SELECT cull_status FROM files WHERE job_id = 'k'"), "pending");
}

// A pair is culled and counted once: a half that fails beside a half that has not failed stands
// aside with its reason; a half whose other half failed (or that has none) is the pair's failure.
TEST_F(CullTest, AFailedHalfOfAPairStandsAsideWhileItsOtherHalfStands) {
  add_job("j");
  add_file("j", 1, "DCIM/100CANON/IMG_0001.CR3", "cull_status = 'done'", "raw");
  add_file("j", 2, "DCIM/100CANON/img_0001.jpg", "", "jpeg");
  add_file("j", 3, "DCIM/100CANON/IMG_0002.CR3", "", "raw");
  add_file("j", 4, "DCIM/100CANON/IMG_0002.JPG", "cull_status = 'failed'", "jpeg");
  add_file("j", 5, "DCIM/100CANON/IMG_0003.CR3", "", "raw");
  add_file("j", 6, "DCIM/101CANON/IMG_0003.JPG", "", "jpeg");
  add_file("j", 7, "DCIM/100CANON/IMG_0004.CR3", "", "raw");
  add_file("j", 8, "DCIM/100CANON/IMG_0004.JPG", "", "jpeg");
  // Two files are a pair when they share a folder and a name without its extension, ignoring case:
  // IMG_0001.CR3 goes with img_0001.jpg. The cases run in order on one store, and the last needs
  // the one before it: file 7 stood aside with an error, so file 8 has no standing half left and
  // takes the failure. The reason is stored either way.
  const struct {
    std::int64_t file;
    const char* stored;
  } cases[] = {
      {2, "n/a"},     // its RAW was scored
      {3, "failed"},  // its JPEG failed before it
      {5, "failed"},  // the JPEG of that name is in another folder
      {7, "n/a"},     // its JPEG is still to score
      {8, "failed"},  // its RAW stood aside just now
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_cull_status(*store_, "j", c.file, "failed", "The photo is damaged"));
    EXPECT_EQ(text(fmt::format("SELECT cull_status || ':' || cull_error FROM files WHERE job_id = 'j' AND id = {}", c.file)),
              std::string(c.stored) + ":The photo is damaged")
        << c.file;
  }
  EXPECT_TRUE(text("SELECT cull_started_at FROM jobs WHERE id = 'j'")) << "a half standing aside still stamps the cull";
}

// A RAW speaks for its pair while its JPEG stands aside ("n/a" without an error). The RAW's cull
// failed: its JPEG is "pending" again, given back to be culled in its place, and the RAW stands
// aside with its reason. Only such a JPEG comes back; a retry then culls the JPEG again, and the
// pair still counts once.
TEST_F(CullTest, AFailedRawBringsBackTheJpegThatStoodAsideForIt) {
  add_job("j");
  add_file("j", 1, "DCIM/IMG_0001.CR3", "", "raw");
  add_file("j", 2, "DCIM/img_0001.jpg", "cull_status = 'n/a'", "jpeg");
  add_file("j", 3, "DCIM/IMG_0002.CR3", "", "raw");
  add_file("j", 4, "DCIM/IMG_0002.JPG", "cull_status = 'n/a', cull_error = 'Its own'", "jpeg");
  add_file("j", 5, "DCIM/IMG_0003.CR3", "", "raw");
  add_file("j", 6, "OTHER/IMG_0003.JPG", "cull_status = 'n/a'", "jpeg");
  add_file("j", 7, "DCIM/IMG_0004.CR3", "", "raw");
  add_file("j", 8, "DCIM/IMG_0004.JPG", "cull_status = 'n/a'", "jpeg");
  // The back column is what the status write returns: the ids of the files it made pending again,
  // so that the caller can learn of them. The order matters, because the last case fails the very
  // JPEG that the first one brought back, when its RAW has already stood aside with an error.
  const struct {
    std::int64_t file;
    const char* status;
    std::vector<std::int64_t> back;
    const char* pair;  // the two halves' cull status and error afterwards, RAW first
  } cases[] = {
      {1, "failed", {2}, "n/a:Bad|pending:-"},
      {3, "failed", {}, "failed:Bad|n/a:Its own"},  // that JPEG stood aside failing itself
      {5, "failed", {}, "failed:Bad|n/a:-"},        // the JPEG of that name is in another folder
      {7, "done", {}, "done:-|n/a:-"},              // the RAW speaks for the pair
      {2, "failed", {}, "n/a:Bad|failed:Bad"},      // the pair's failure, counted once
  };
  const auto pair_of = [&](std::int64_t file) {
    // Each RAW has an odd id and its JPEG the next even one, so files 1 and 2 both lead to the
    // pair 1 and 2. New rows must keep to this numbering.
    const std::int64_t raw = file % 2 == 1 ? file : file - 1;
    // COALESCE is needed because joining with NULL gives NULL, which group_concat skips: a half
    // without an error would vanish from the text.
    return text(fmt::format("SELECT group_concat(cull_status || ':' || COALESCE(cull_error, '-'), '|') FROM "
                            "(SELECT cull_status, cull_error FROM files WHERE job_id = 'j' AND id IN ({}, {}) "
                            "ORDER BY id)",
                            raw, raw + 1));
  };
  for (const auto& c : cases) {
    const std::optional<std::string> error = c.status == std::string("failed") ? "Bad" : std::optional<std::string>();
    auto back = set_cull_status(*store_, "j", c.file, c.status, error);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.back) << c.file;
    EXPECT_EQ(pair_of(c.file), c.pair) << c.file;
  }
  // The reset returns the failed JPEG to pending and clears its error, but leaves the RAW aside
  // with its reason. Were both reset, the pair would be culled twice.
  ASSERT_TRUE(reset_failed_items(*store_, "j"));
  EXPECT_EQ(pair_of(1), "n/a:Bad|pending:-");
}

TEST_F(CullTest, StatusWriteToAMissingFileChangesNothing) {
  add_job("j");
  add_file("j", 1, "a.jpg");
  // A status write that matches no row still succeeds, unlike saving signals for a missing file,
  // which fails. A caller cannot tell from the result that the file was absent.
  EXPECT_TRUE(set_cull_status(*store_, "j", 42, "waiting_model", std::nullopt));
  EXPECT_EQ(text("SELECT cull_status FROM files"), "pending");
}

// ---- Face counts, place, rotation, review list ------------------------------------------------------

TEST_F(CullTest, FaceCountsWriteAndReadByTheirRules) {
  add_job("j");
  add_file("j", 1, "a.jpg");
  // Each write replaces all three columns on the same row. The third case therefore has to clear
  // the closed-eyes values left by the second, and the last leaves the row fully empty for the two
  // checks after the loop.
  const FaceCounts cases[] = {
      {3, EyesClosed{2, true}},
      {0, EyesClosed{0, false}},
      {5, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_face_counts(*store_, "j", 1, c));
    auto read = face_counts(*store_, "j", 1);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c);
  }
  EXPECT_EQ(text("SELECT eyes_closed_count FROM files"), std::nullopt);
  EXPECT_EQ(text("SELECT eyes_closed_main FROM files"), std::nullopt);

  // The count of closed eyes and the flag for the main face are one fact: if either column is
  // NULL, both are dropped, while the face count of 4 is still read. When both are present, any
  // nonzero flag such as 7 reads as true.
  exec("UPDATE files SET face_count = 4, eyes_closed_count = 2, eyes_closed_main = NULL");
  EXPECT_EQ(*face_counts(*store_, "j", 1), (FaceCounts{4, std::nullopt}));
  exec("UPDATE files SET eyes_closed_count = NULL, eyes_closed_main = 1");
  EXPECT_EQ(*face_counts(*store_, "j", 1), (FaceCounts{4, std::nullopt}));
  exec("UPDATE files SET eyes_closed_count = 1, eyes_closed_main = 7");
  EXPECT_EQ(*face_counts(*store_, "j", 1), (FaceCounts{4, EyesClosed{1, true}}));

  // A missing file is an error here and not an empty FaceCounts, since empty counts already mean a
  // file that exists but was not measured.
  auto missing = face_counts(*store_, "j", 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), no_rows_error());
}

TEST_F(CullTest, RecordedSortProblemsReplaceTheLastSortsAndReachTheFileRows) {
  add_job("j");
  add_job("k");
  for (int id : {1, 2, 3}) add_file("j", id, "p" + std::to_string(id) + ".jpg");
  add_file("k", 1, "other.jpg");
  ASSERT_TRUE(record_sort_problems(*store_, "k", {{1, "other.jpg: it is missing from the working drive"}}));
  ASSERT_TRUE(record_sort_problems(*store_, "j", {{1, "p1.jpg: couldn't move it (Not a directory)"},
                                                  {2, "p2.jpg: couldn't move it (Not a directory)"}}));
  // The second record for the job names file 2 alone, so file 1's problem has to disappear and
  // file 2's text has to change. Each record is the full outcome of one sort, not an addition to
  // the last.
  ASSERT_TRUE(record_sort_problems(*store_, "j", {{2, "p2.jpg: couldn't move it (Permission denied)"}}));
  auto files = list_files(*store_, "j");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3U);
  EXPECT_EQ((*files)[0].sort_problem, std::nullopt) << "the last sort put it in place";
  EXPECT_EQ((*files)[1].sort_problem, "p2.jpg: couldn't move it (Permission denied)");
  EXPECT_EQ((*files)[2].sort_problem, std::nullopt);
  EXPECT_EQ((*list_files(*store_, "k"))[0].sort_problem, "other.jpg: it is missing from the working drive")
      << "another job's problems stay";
  // An empty list is a real result, a sort without problems, and must clear the old ones and not
  // be skipped as nothing to write.
  ASSERT_TRUE(record_sort_problems(*store_, "j", {}));
  EXPECT_EQ(text("SELECT count(*) || '' FROM files WHERE job_id = 'j' AND sort_problem IS NOT NULL"), "0");
}

TEST_F(CullTest, PlaceRotationAndStraightening) {
  add_job("j");
  add_file("j", 1, "a.jpg");
  ASSERT_TRUE(set_cull_place(*store_, "j", 1, "selects"));
  EXPECT_EQ(text("SELECT cull_place FROM files"), "selects");
  ASSERT_TRUE(set_cull_place(*store_, "j", 1, std::nullopt));
  EXPECT_EQ(text("SELECT cull_place FROM files"), std::nullopt);

  EXPECT_EQ(*file_rotate(*store_, "j", 1), 0);
  // Rotation and straightening are written together by one call. The angle -1.75 is exact in
  // binary, so its stored text can be compared without rounding.
  ASSERT_TRUE(set_rotate_straighten(*store_, "j", 1, 3, -1.75f));
  EXPECT_EQ(*file_rotate(*store_, "j", 1), 3);
  EXPECT_EQ(text("SELECT straighten || '' FROM files"), "-1.75");
  EXPECT_EQ(file_rotate(*store_, "j", 2).error(), no_rows_error());
  // The column can hold 256 but the reader refuses it: an out-of-range rotation gives an error and
  // is not wrapped round to 0.
  exec("UPDATE files SET rotate = 256");
  EXPECT_FALSE(file_rotate(*store_, "j", 1));
}

TEST_F(CullTest, ReviewListHoldsPhotosWithPreviewsInReviewOrUploadStates) {
  add_job("j");
  add_job("other");
  // File 5 is added first to show that the list is ordered by id. Files 4 and 6 are the ones to
  // leave out, one because its preview is not done and the other because its upload state is
  // "n/a"; file 7 belongs to another job.
  add_file("j", 5, "e.jpg", "preview_status = 'done', upload_status = 'failed'");
  add_file("j", 1, "a.jpg",
           "preview_status = 'done', upload_status = 'review', preview_path = '/p/1.jpg', rotate = 1, "
           "straighten = 2.5");
  add_file("j", 2, "b.jpg", "preview_status = 'done', upload_status = 'pending'");
  add_file("j", 3, "c.jpg", "preview_status = 'done', upload_status = 'done'");
  add_file("j", 4, "d.jpg", "preview_status = 'pending', upload_status = 'review'");
  add_file("j", 6, "f.jpg", "preview_status = 'done', upload_status = 'n/a'");
  add_file("other", 7, "g.jpg", "preview_status = 'done', upload_status = 'review'");

  auto items = list_review_files(*store_, "j");
  ASSERT_TRUE(items) << items.error().text();
  std::vector<std::pair<std::int64_t, bool>> seen;
  for (const auto& item : *items) seen.emplace_back(item.file_id, item.approved);
  // A file still in "review" is not approved. The states pending, done and failed lie beyond that
  // decision, so those files count as approved even when the upload itself failed.
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, bool>>{{1, false}, {2, true}, {3, true}, {5, true}}));
  const ReviewItem& first = (*items)[0];
  EXPECT_EQ(first.name, "a.jpg");
  EXPECT_EQ(first.preview_path, "/p/1.jpg");
  EXPECT_EQ(first.base_path, std::nullopt);
  EXPECT_EQ(first.rotate, 1);
  EXPECT_EQ(first.straighten, 2.5f);
  // File 2's preview is marked done but no path was stored for it. It stays in the list with its
  // path unset, so users of the list must handle that.
  EXPECT_EQ((*items)[1].preview_path, std::nullopt);
}

}  // namespace
}  // namespace tarnwick::db
