/*
 * Follows a rename from its JSON to the planned paths: read_rename turns parsed Json into a
 * Rename, check_rename_template refuses templates that cannot make a name, and plan_renames fills
 * in dest_rel on the job's files. The planning tests go through plan, which builds job files from
 * Shots, supplies their times through a callback and returns the paths in list order. Files with
 * the same folder and stem form one capture and share a new name. Captures are put in order by
 * time and path before they are numbered, and a name already taken gets a suffix.
 */
#include "rename/rename.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "util/path_names.h"

namespace tarnwick {
namespace {

using db::NewJobFile;

// Text that doesn't parse is recorded as a failure but still yields a default Json, so the caller
// goes on without dereferencing an empty result.
Json parse(const std::string& text) {
  auto v = parse_json_strict(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

RenamePart text(std::string value) { return {RenamePartKind::Text, std::move(value)}; }
RenamePart name() { return {RenamePartKind::Name}; }
// Members are filled by position: a sequence passes an empty text to reach its digits, and a date
// passes an empty text and 0 digits to reach its format.
RenamePart sequence(std::uint8_t digits) { return {RenamePartKind::Sequence, "", digits}; }
RenamePart date(DateFormat format) { return {RenamePartKind::Date, "", 0, format}; }
RenamePart original() { return {RenamePartKind::Original}; }
RenamePart number() { return {RenamePartKind::Number}; }

// Wall-clock seconds of a civil date and time.
std::int64_t seconds_at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  using namespace std::chrono;
  // sys_days counts from 1970-01-01 and no time zone is applied, so seconds_at(1970, 1, 2) is
  // 86400 and earlier dates come out negative.
  return duration_cast<seconds>((sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm)).time_since_epoch())
      .count();
}

// One file of a job as a test lists it. With only a path it is a JPEG without a capture time; a
// kind of nullopt stands for a file that is no picture by itself, such as a sidecar.
struct Shot {
  std::string path;
  std::optional<FileKind> kind = FileKind::Jpeg;
  std::optional<std::int64_t> time;
};

// The planned dest_rel of each file, in list order. Every planned path is also checked to stay
// inside the job's folder, whatever the test is about.
std::vector<std::optional<std::string>> plan(const Rename& rename, const std::vector<Shot>& shots) {
  std::vector<NewJobFile> files;
  // The transparent comparator lets the callback below look up a string_view without building a
  // string. Times are keyed by path, so the paths in one list have to differ: emplace would keep
  // only the first time given for a repeated one.
  std::map<std::string, std::int64_t, std::less<>> times;
  for (const auto& s : shots) {
    NewJobFile f;
    f.rel_path = s.path;
    f.kind = s.kind;
    files.push_back(f);
    if (s.time) times.emplace(s.path, *s.time);
  }
  // The planner works in place on files and asks for times by relative path. A file without an
  // entry must give nullopt and not 0, because 0 is a real time, the start of 1970, and would put
  // the file among the timed ones.
  plan_renames(rename, files, [&](std::string_view rel) -> std::optional<std::int64_t> {
    auto it = times.find(rel);
    if (it == times.end()) return std::nullopt;
    return it->second;
  });
  std::vector<std::optional<std::string>> out;
  for (const auto& f : files) {
    // No dest_rel means that the file keeps its source name, so there is no new path to check; the
    // nullopt still goes into the result to keep it in step with the list.
    if (f.dest_rel) {
      EXPECT_TRUE(is_safe_relative_path(*f.dest_rel)) << f.rel_path << " -> " << *f.dest_rel;
    }
    out.push_back(f.dest_rel);
  }
  return out;
}

using Planned = std::vector<std::optional<std::string>>;

// Renders Smith_0001, Smith_0002 and so on: the members are the parts, the name and the start
// number, in that order.
const Rename kSmith{{name(), text("_"), sequence(4)}, "Smith", 1};

// ---- Reading --------------------------------------------------------------------------------

TEST(ReadRename, ReadsObjectsAndArrays) {
  struct Case {
    const char* text;
    Rename expected;
  };
  // An absent name reads as empty and an absent start as 1, and unknown fields are skipped. Arrays
  // are read by position: parts, name, start for the whole, and the kind followed by its value for
  // a part. Digits of 0 and 255 are kept as given here; planning is what brings them into range.
  const Case cases[] = {
      {R"({"parts":[{"kind":"name"},{"kind":"text","value":"_"},{"kind":"sequence","digits":4}],"name":"Smith","start":1})",
       kSmith},
      {R"({"parts":[]})", Rename{{}, "", 1}},
      {R"({"other":[1],"start":0,"parts":[{"value":" a ","other":true,"kind":"text"}]})", Rename{{text(" a ")}, "", 0}},
      {R"({"parts":[{"kind":"original","value":5},{"kind":"number"},{"kind":"date","format":"dashed"},)"
       R"({"format":"compact","kind":"date"}]})",
       Rename{{original(), number(), date(DateFormat::Dashed), date(DateFormat::Compact)}, "", 1}},
      {R"({"parts":[{"kind":"sequence","digits":255},{"kind":"sequence","digits":0}],"start":4294967295})",
       Rename{{sequence(255), sequence(0)}, "", 4294967295u}},
      {R"([[{"kind":"name"}]])", Rename{{name()}, "", 1}},
      {R"([[],"Smith",7])", Rename{{}, "Smith", 7}},
      {R"([[["text","_"],["sequence",3],["name"],["date","dashed"]]])",
       Rename{{text("_"), sequence(3), name(), date(DateFormat::Dashed)}, "", 1}},
  };
  for (const auto& c : cases) {
    auto r = read_rename(parse(c.text));
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(ReadRename, RefusesWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The messages are compared word for word, so the order of reading shows in them. In
  // [[],"",-1,null] the bad third element is reported before the surplus fourth, while
  // [[],"",1,null] gets as far as the length. A part's length doesn't count its kind: ["text"] has
  // length 0, and ["date","dashed",1] has length 2.
  const Case cases[] = {
      {R"("x")", R"(invalid type: string "x", expected struct Rename)"},
      {R"(null)", "invalid type: null, expected struct Rename"},
      {R"({})", "missing field `parts`"},
      {R"({"name":"Smith","start":1})", "missing field `parts`"},
      // Fields are read before a missing one is noticed.
      {R"({"start":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"parts":{}})", "invalid type: map, expected a sequence"},
      {R"({"parts":[],"name":null})", "invalid type: null, expected a string"},
      {R"({"parts":[],"start":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"parts":[],"start":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"parts":["x"]})", R"(invalid type: string "x", expected internally tagged enum Part)"},
      {R"({"parts":[{"value":"a"}]})", "missing field `kind`"},
      {R"({"parts":[{"kind":"foo"}]})",
       "unknown variant `foo`, expected one of `text`, `name`, `sequence`, `date`, `original`, `number`"},
      {R"({"parts":[{"kind":"Text","value":"a"}]})",
       "unknown variant `Text`, expected one of `text`, `name`, `sequence`, `date`, `original`, `number`"},
      {R"({"parts":[{"kind":0}]})",
       "invalid type: integer `0`, expected one of `text`, `name`, `sequence`, `date`, `original`, `number`"},
      {R"({"parts":[{"kind":"text"}]})", "missing field `value`"},
      {R"({"parts":[{"kind":"text","value":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"parts":[{"kind":"sequence"}]})", "missing field `digits`"},
      {R"({"parts":[{"kind":"sequence","digits":300}]})", "invalid value: integer `300`, expected u8"},
      {R"({"parts":[{"kind":"sequence","digits":-1}]})", "invalid value: integer `-1`, expected u8"},
      {R"({"parts":[{"kind":"sequence","digits":"4"}]})", R"(invalid type: string "4", expected u8)"},
      {R"({"parts":[{"kind":"date"}]})", "missing field `format`"},
      {R"({"parts":[{"kind":"date","format":"iso"}]})", "unknown variant `iso`, expected one of `compact`, `dashed`"},
      {R"([])", "invalid length 0, expected struct Rename with 3 elements"},
      {R"([[],"",1,null])", "invalid length 4, expected fewer elements in array"},
      {R"([[],"",-1,null])", "invalid value: integer `-1`, expected u32"},
      {R"({"parts":[[]]})", "missing field `kind`"},
      {R"({"parts":[["text"]]})", "invalid length 0, expected struct variant Part::Text with 1 element"},
      {R"({"parts":[["sequence"]]})", "invalid length 0, expected struct variant Part::Sequence with 1 element"},
      {R"({"parts":[["date"]]})", "invalid length 0, expected struct variant Part::Date with 1 element"},
      {R"({"parts":[["date","dashed",1]]})", "invalid length 2, expected fewer elements in array"},
      {R"({"parts":[["name",1]]})", "invalid length 1, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = read_rename(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// ---- Checking -------------------------------------------------------------------------------

TEST(CheckRenameTemplate, RefusesTemplatesThatCannotMakeAName) {
  constexpr const char* kEmpty = "The file name template is empty";
  constexpr const char* kEmptyName = "The file name template makes an empty name";
  constexpr const char* kEnterName = "Enter the name used in the file names";
  struct Case {
    Rename rename;
    const char* error;  // nullptr: accepted
  };
  // Which message wins depends on what is left after cleaning. A lone name part with an empty name
  // makes nothing at all, so it gets the empty-name message; with a sequence beside it the file
  // name would not be empty, and the missing name itself is reported instead.
  const Case cases[] = {
      {Rename{{}, "Smith", 1}, kEmpty},
      {Rename{{name()}, "", 1}, kEmptyName},
      {Rename{{name(), text(" . ")}, " ", 1}, kEmptyName},
      {Rename{{text("?")}, "", 1}, nullptr},  // cleans to "-", which is a name
      {Rename{{text("   "), text(". .")}, "", 1}, kEmptyName},
      {Rename{{name(), sequence(4)}, "", 1}, kEnterName},
      {Rename{{sequence(4), name()}, " / ", 1}, nullptr},  // "/" cleans to "-", which is a name
      {Rename{{text("x"), name()}, "\u3000..\u00a0", 1}, kEnterName},
      {Rename{{number()}, "", 1}, nullptr},  // may render nothing; planning falls back to the stem
      {Rename{{text(""), original()}, "", 1}, nullptr},
      {kSmith, nullptr},
  };
  for (const auto& c : cases) {
    auto r = check_rename_template(c.rename);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), AppError::msg(c.error));
    }
  }
}

// ---- Planning -------------------------------------------------------------------------------

TEST(PlanRenames, CapturesShareANameAndAreNumberedByCaptureTime) {
  const std::vector<Shot> shots = {
      {"DCIM/100CANON/IMG_0001.CR3", FileKind::Raw},  // no time of its own: its JPEG's counts
      {"DCIM/100CANON/IMG_0001.JPG", FileKind::Jpeg, seconds_at(2024, 6, 1, 9, 0)},
      {"DCIM/100CANON/IMG_0002.JPG", FileKind::Jpeg, seconds_at(2024, 6, 1, 8, 59)},
  };
  // IMG_0002 was taken a minute earlier, at 8:59, and so gets number 1 although it is listed last.
  // Both files of IMG_0001 get number 2, and the results stay in list order.
  EXPECT_EQ(plan(kSmith, shots), (Planned{"DCIM/100CANON/Smith_0002.CR3", "DCIM/100CANON/Smith_0002.JPG",
                                          "DCIM/100CANON/Smith_0001.JPG"}));
}

TEST(PlanRenames, RendersEachKindOfPart) {
  // One minute before midnight, so that any shift or rounding of the time would show as June 2.
  const auto june = seconds_at(2024, 6, 1, 23, 59);
  struct Case {
    Rename rename;
    std::string path;
    std::optional<std::int64_t> time;
    std::string expected;
  };
  // Digits are a least width held between 1 and 8: 0 gives "1" and 12 gives "00000001". A time of
  // -1 is one second before 1970 and has to round down to December 31; cutting towards zero would
  // give January 1. The two extreme times lie outside the dates that can be written and count as
  // undated. The number part takes only digits that end the stem, so DSC_0042 gives 0042 and
  // IMG_0007b gives nothing.
  const Case cases[] = {
      {Rename{{sequence(0)}, "", 1}, "a.jpg", {}, "1.jpg"},
      {Rename{{sequence(0)}, "", 10}, "a.jpg", {}, "10.jpg"},
      {Rename{{sequence(12)}, "", 1}, "a.jpg", {}, "00000001.jpg"},
      {Rename{{sequence(4)}, "", 0}, "a.jpg", {}, "0000.jpg"},
      {Rename{{sequence(2)}, "", 12345}, "a.jpg", {}, "12345.jpg"},  // never cut
      {Rename{{date(DateFormat::Compact)}, "", 1}, "a.jpg", june, "20240601.jpg"},
      {Rename{{date(DateFormat::Dashed)}, "", 1}, "a.jpg", june, "2024-06-01.jpg"},
      {Rename{{date(DateFormat::Dashed)}, "", 1}, "a.jpg", {}, "undated.jpg"},
      {Rename{{date(DateFormat::Compact)}, "", 1}, "a.jpg", -1, "19691231.jpg"},  // earlier day, not day 0
      {Rename{{date(DateFormat::Compact)}, "", 1}, "a.jpg", -86400, "19691231.jpg"},
      {Rename{{date(DateFormat::Compact)}, "", 1}, "a.jpg", seconds_at(999, 1, 2), "09990102.jpg"},
      {Rename{{date(DateFormat::Dashed)}, "", 1}, "a.jpg", seconds_at(-1, 12, 31), "-0001-12-31.jpg"},
      {Rename{{date(DateFormat::Compact)}, "", 1}, "a.jpg", std::numeric_limits<std::int64_t>::max(), "undated.jpg"},
      {Rename{{date(DateFormat::Compact)}, "", 1}, "a.jpg", std::numeric_limits<std::int64_t>::min(), "undated.jpg"},
      {Rename{{number()}, "", 1}, "DSC_0042.ARW", {}, "0042.ARW"},
      {Rename{{number()}, "", 1}, "12345.jpg", {}, "12345.jpg"},
      {Rename{{text("n"), number()}, "", 1}, "IMG_0007b.jpg", {}, "n.jpg"},
      {Rename{{number()}, "", 1}, "photo.jpg", {}, "photo.jpg"},  // nothing rendered: the stem
      {Rename{{number()}, "", 1}, "Ph?to.jpg", {}, "Ph?to.jpg"},  // the stem is taken unchanged
      {Rename{{original(), text("-"), number()}, "", 1}, "DSC_0042.ARW", {}, "DSC_0042-0042.ARW"},
      {Rename{{name()}, "A/B", 1}, "a.jpg", {}, "A-B.jpg"},
      {Rename{{name(), text("_x")}, "  Smith\u3000", 1}, "a.jpg", {}, "Smith_x.jpg"},
      {Rename{{text(" a  b "), text("c")}, "", 1}, "a.jpg", {}, "a  b c.jpg"},  // text is not trimmed inside
      {Rename{{text("a:b*c")}, "", 1}, "a.jpg", {}, "a-b-c.jpg"},
      {Rename{{text("new")}, "", 1}, "x.", {}, "new"},  // an empty extension adds no dot
      {Rename{{text("a"), original()}, "", 1}, ".hidden", {}, "a.hidden"},  // a leading dot starts no extension
      {Rename{{original(), text("_x")}, "", 1}, ".hidden", {}, "hidden_x"},
      {Rename{{text("a"), original()}, "", 1}, "x.tar.gz", {}, "ax.tar.gz"},
      {Rename{{text("a"), original()}, "", 1}, "noext", {}, "anoext"},
  };
  for (const auto& c : cases) {
    // Each case plans a single file, so no other capture can shift its number or force a suffix
    // onto its name.
    EXPECT_EQ(plan(c.rename, {{c.path, FileKind::Jpeg, c.time}}), Planned{c.expected}) << c.path << " " << c.expected;
  }
}

TEST(PlanRenames, CutsLongNamesToTheirFirst150Characters) {
  // Two bytes but one character: the 200 accents below are 400 bytes, and the 150 that must remain
  // are 300. A cut at 150 bytes would keep only 75 of them.
  const std::string e_acute = "\xC3\xA9";
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += e_acute;
  std::string first150;
  for (int i = 0; i < 150; ++i) first150 += e_acute;

  const std::string x145(145, 'x');
  struct Case {
    std::string rendered;
    std::string expected;
  };
  // In the third case the first 150 characters are 145 x and 5 spaces, so trimming has to happen
  // again after the cut. In the last one 145 x, 2 spaces and 3 emoji make exactly 150, each emoji
  // counting once despite its four bytes.
  const Case cases[] = {
      {accents, first150},                                    // characters, not bytes
      {std::string(150, 'y'), std::string(150, 'y')},          // exactly 150 stays
      {x145 + "     zzzz", x145},                              // white space bared by the cut goes
      {x145 + "\u3000\u3000\u3000\u3000\u3000z", x145},       // Unicode white space too
      {x145 + "  \U0001F600\U0001F600\U0001F600 ", x145 + "  \U0001F600\U0001F600\U0001F600"},
  };
  for (const auto& c : cases) {
    // The limit covers the rendered name alone: folder and extension are added to it, so a full
    // 150 characters still keep their ".CR3".
    EXPECT_EQ(plan(Rename{{text(c.rendered)}, "", 1}, {{"DCIM/a.CR3", FileKind::Raw}}),
              Planned{"DCIM/" + c.expected + ".CR3"})
        << c.rendered;
  }
}

TEST(PlanRenames, TakenNamesGetANumberedSuffix) {
  const Rename smith{{name()}, "Smith", 1};
  // Same folder, then two folders, then folders that differ only in letter case.
  EXPECT_EQ(plan(smith, {{"a.jpg", FileKind::Jpeg, 1}, {"b.jpg", FileKind::Jpeg, 2}}),
            (Planned{"Smith.jpg", "Smith-2.jpg"}));
  // Neither file has a time and both render Smith, yet no suffix is needed, because names are only
  // held against others in the same folder.
  EXPECT_EQ(plan(smith, {{"a/x.jpg"}, {"b/y.jpg"}}), (Planned{"a/Smith.jpg", "b/Smith.jpg"}));
  EXPECT_EQ(plan(smith, {{"DCIM/x.jpg", FileKind::Jpeg, 1}, {"dcim/y.jpg", FileKind::Jpeg, 2}}),
            (Planned{"DCIM/Smith.jpg", "dcim/Smith-2.jpg"}));

  // Names that differ only in letter case, and a suffixed name that a later capture renders
  // itself.
  EXPECT_EQ(plan(Rename{{original()}, "", 1}, {{"Shot.jpg", FileKind::Jpeg, 1},
                                               {"shot .jpg", FileKind::Jpeg, 2},
                                               {"Shot-2.jpg", FileKind::Jpeg, 3},
                                               {"Shot-2 .jpg", FileKind::Jpeg, 4}}),
            (Planned{"Shot.jpg", "shot-2.jpg", "Shot-2-2.jpg", "Shot-2-3.jpg"}));

  // The number stops at the largest u32; the suffixes keep the names apart.
  const Rename at_max{{name(), text("_"), sequence(4)}, "Smith", 4294967295u};
  // Wrapping round after the largest number would give the second capture Smith_0000; all three
  // must show 4294967295 instead.
  EXPECT_EQ(plan(at_max, {{"a.jpg", FileKind::Jpeg, 1}, {"b.jpg", FileKind::Jpeg, 2}, {"c.jpg", FileKind::Jpeg, 3}}),
            (Planned{"Smith_4294967295.jpg", "Smith_4294967295-2.jpg", "Smith_4294967295-3.jpg"}));
}

TEST(PlanRenames, ManyCapturesOfOneNameAllStayApart) {
  std::vector<Shot> shots;
  Planned expected;
  for (int i = 0; i < 500; ++i) {
    // The index doubles as the capture time, which keeps the captures in list order. Without times
    // they would sort by path, where IMG_10 comes before IMG_2. The first one has no suffix, so
    // the one at index 1 is Smith-2 and the last is Smith-500.
    shots.push_back({"IMG_" + std::to_string(i) + ".jpg", FileKind::Jpeg, i});
    expected.push_back(i == 0 ? "Smith.jpg" : "Smith-" + std::to_string(i + 1) + ".jpg");
  }
  EXPECT_EQ(plan(Rename{{name()}, "Smith", 1}, shots), expected);
}

TEST(PlanRenames, GroupsByFolderAndStemIgnoringTheCaseOfAToZOnly) {
  const Rename orig{{original()}, "", 1};
  // The first file listed decides the spelling of folder and stem for the whole capture.
  EXPECT_EQ(plan(orig, {{"DCIM/IMG_1.CR3", FileKind::Raw}, {"dcim/img_1.jpg", FileKind::Jpeg}}),
            (Planned{"DCIM/IMG_1.CR3", "DCIM/IMG_1.jpg"}));

  const Rename smith{{name()}, "Smith", 1};
  // Ä and ä are not folded together, so these are two captures. The second gets a suffix although
  // .JPG and .CR3 would keep the files apart: names are compared without their extension, since
  // equal stems would make the two look like one capture.
  EXPECT_EQ(plan(smith, {{"IMG_\u00c41.JPG", FileKind::Jpeg, 1}, {"IMG_\u00e41.CR3", FileKind::Raw, 2}}),
            (Planned{"Smith.JPG", "Smith-2.CR3"}));

  // A sidecar follows its capture; a sidecar without one keeps its name and takes no number.
  const std::vector<Shot> shots = {
      {"IMG_0001.CR3", FileKind::Raw},
      {"IMG_0001.XMP", std::nullopt},
      {"IMG_0009.XMP", std::nullopt},
      {"IMG_0010.JPG", FileKind::Jpeg},
  };
  EXPECT_EQ(plan(Rename{{sequence(4)}, "", 1}, shots),
            (Planned{"0001.CR3", "0001.XMP", std::nullopt, "0002.JPG"}));
}

TEST(PlanRenames, OrdersTimedCapturesFirstThenByLowerCasedPath) {
  const std::vector<Shot> shots = {
      {"Zeta.jpg"},                                // untimed
      {"b.CR3", FileKind::Raw, 100},               // timed by its earliest file
      {"b.JPG", FileKind::Jpeg, 300},
      {"alpha/x.jpg"},                             // untimed
      {"c.jpg", FileKind::Jpeg, 100},              // same time as b: the path decides
      {"Beta.jpg"},                                // untimed
      {"d.jpg", FileKind::Jpeg, -5},               // before 1970
      {"x.JPG"},                                   // untimed, sorted by its smallest path x.cr3
      {"x.d.jpg"},
      {"x.CR3", FileKind::Raw},
  };
  // By time, d (-5) is 1, then b and c (both 100) are 2 and 3 by path. The untimed ones follow by
  // lower-cased path: alpha/x.jpg 4, Beta 5, x.cr3 6, x.d.jpg 7, Zeta 8. Sorted by x.jpg instead
  // of x.cr3, the x capture would come after x.d.jpg. Numbers run on across folders.
  EXPECT_EQ(plan(Rename{{sequence(1)}, "", 1}, shots),
            (Planned{"8.jpg", "2.CR3", "2.JPG", "alpha/4.jpg", "3.jpg", "5.jpg", "1.jpg", "6.JPG", "7.jpg", "6.CR3"}));
}

TEST(PlanRenames, NeverPlansAPathOutsideTheJobFolder) {
  // A cut can leave only full stops, which name the folder itself or its parent: the capture
  // falls back to its own stem.
  const std::string spaces(150, ' ');
  // Cleaning drops the first full stop and the space after it, leaving "." or ".." before 150
  // spaces and an x. The cut loses the x, and trimming the bared spaces leaves only the full
  // stops. The file without an extension matters most here: its path would be exactly "a/." or
  // "a/..".
  for (const std::string& rendered : {". ." + spaces + "x", ". .." + spaces + "x"}) {
    EXPECT_EQ(plan(Rename{{text(rendered)}, "", 1}, {{"a/IMG_1.jpg"}, {"a/IMG_2", FileKind::Unsupported}}),
              (Planned{"a/IMG_1.jpg", "a/IMG_2"}))
        << rendered;
  }

  // A stem of ".." (the file "...") cannot stand in for an empty name: the capture keeps its
  // source names.
  EXPECT_EQ(plan(Rename{{number()}, "", 1}, {{"a/...CR3", FileKind::Raw}, {"a/...", std::nullopt}}),
            (Planned{std::nullopt, std::nullopt}));

  // Source folders that leave the source are not carried into new names, and such captures
  // take no number.
  const std::vector<Shot> shots = {
      {"../x.jpg"}, {"/a/b.jpg"}, {"a//b.jpg"}, {"a/./b.jpg"}, {"a/../b.jpg"}, {"ok.jpg"},
  };
  // The refused folders are a parent step, an absolute path, an empty component, a "." and a ".."
  // in the middle. That ok.jpg, last in the list, still gets 01 shows that none of them used up a
  // number.
  EXPECT_EQ(plan(Rename{{name(), sequence(2)}, "Smith", 1}, shots),
            (Planned{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Smith01.jpg"}));
}

}  // namespace
}  // namespace tarnwick
