/*
 * Exercises the life of a job in the store: inserting it with its destinations, files and copies,
 * refusing unusable names and taken card folders, reading it back, changing its status and stamps,
 * listing it and taking it back. The tests build a NewJob with job() and file(), alter the fields
 * under test, pass it to insert_job and then look at the rows with plain SQL or through the
 * reading functions. Where a state can't be reached by insert_job, such as an odd stored value,
 * SQL writes it directly. Tests that insert several jobs give them ids of their own, and where the
 * folder could matter, folder names or destinations of their own too.
 */
#include "db/jobs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "db/files.h"
#include "db/job_lists.h"
#include "db/job_state.h"
#include "db/progress.h"
#include "testing/scoped_environment.h"
#include "testing/store_fixture.h"
#include "util/text.h"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;

// Adds builders for jobs and files to the store fixture, whose store_ and dir_ the tests share.
// The builders only fill in structs; nothing reaches the store before insert_job.
class JobsTest : public tarnwick::testing::StoreTest {
 protected:
  // A plain job with two local destinations and no gallery, card number, review or cull set here.
  // The drive folders are only named, not created, so a test that needs one on disk makes it
  // itself.
  NewJob job(const std::string& id = "job-1") {
    NewJob j;
    j.id = id;
    j.source = (dir_ / "card").string();
    j.source_label = "EOS_DIGITAL";
    j.folder_name = "Smith Wedding";
    j.preview_long_edge = 2048;
    j.preview_quality = 85;
    j.destinations = {(dir_ / "drive-a").string(), (dir_ / "drive-b").string()};
    return j;
  }

  // A kind of nullopt stands for a file that is neither photo nor video to the job, and is stored
  // as 'other'. `paired` is the gallery's mark on a JPEG beside its RAW; it is taken as given, not
  // worked out from the names.
  static NewJobFile file(const std::string& rel, std::optional<FileKind> kind, bool paired = false) {
    NewJobFile f;
    f.rel_path = rel;
    f.size = 100;
    f.kind = kind;
    f.paired = paired;
    return f;
  }

};

TEST_F(JobsTest, InsertRecordsJobDestinationsFilesAndOnePendingCopyEach) {
  auto j = job();
  // One role for two destinations: the second has none given and falls back to full, hence
  // "0:selects,1:full" below.
  j.destination_roles = {DestinationRole::Selects};
  ASSERT_TRUE(insert_job(*store_, j, {file("a.jpg", FileKind::Jpeg), file("b.cr3", FileKind::Raw), file("c.txt", {})}));
  EXPECT_EQ(one("SELECT status FROM jobs"), "running");
  EXPECT_EQ(one("SELECT group_concat(idx || ':' || role, ',') FROM destinations"), "0:selects,1:full");
  EXPECT_EQ(one("SELECT group_concat(id || ':' || kind, ',') FROM files"), "0:jpeg,1:raw,2:other");
  // Three files on two destinations make six copies. The second count, without the status, shows
  // that no copy starts in another state.
  EXPECT_EQ(count("SELECT count(*) FROM copies WHERE status = 'pending'"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM copies"), 6);
  auto created = one("SELECT created_at FROM jobs");
  // Twenty characters is a UTC time to the second, as in 2026-01-01T00:00:00Z, with no fraction.
  EXPECT_EQ(created.size(), 20u);
  EXPECT_EQ(created.back(), 'Z');
}

TEST_F(JobsTest, InitialStatusesFollowKindPairingGalleryReviewAndCull) {
  struct Case {
    bool gallery, review, cull;
    std::optional<FileKind> kind;
    bool paired;
    const char* expected;  // preview/upload/video/cull
  };
  // Without a gallery the preview, upload and video statuses are n/a, even with review asked for.
  // With one, review turns the upload from pending to review, and a paired JPEG gets neither
  // preview nor upload. The paired mark counts for a JPEG only: the paired Image row is treated as
  // unpaired. Culling takes photos it can show, so video, unsupported and other files stay n/a. In
  // the last row the JPEG is marked paired but its RAW isn't in the job, so it is still culled.
  const Case cases[] = {
      {true, false, false, FileKind::Jpeg, true, "paired/n/a/n/a/n/a"},
      {true, false, false, FileKind::Raw, false, "pending/pending/n/a/n/a"},
      {true, true, false, FileKind::Jpeg, false, "pending/review/n/a/n/a"},
      {true, true, false, FileKind::Image, true, "pending/review/n/a/n/a"},
      {true, false, true, FileKind::Unsupported, false, "unsupported/n/a/n/a/n/a"},
      {true, false, true, FileKind::Video, false, "n/a/n/a/off/n/a"},
      {true, false, true, std::nullopt, false, "n/a/n/a/n/a/n/a"},
      {false, true, true, FileKind::Raw, false, "n/a/n/a/n/a/pending"},
      {false, false, true, FileKind::Image, false, "n/a/n/a/n/a/pending"},
      {true, false, true, FileKind::Jpeg, true, "paired/n/a/n/a/pending"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto j = job("job-" + std::to_string(n++));
    if (c.gallery) j.gallery = JobGallery{"g1", "Smith"};
    j.review = c.review;
    j.cull = c.cull;
    j.folder_name = j.id;  // keeps the jobs apart on the destinations
    ASSERT_TRUE(insert_job(*store_, j, {file("x", c.kind, c.paired)}));
    EXPECT_EQ(one("SELECT preview_status || '/' || upload_status || '/' || video_status || '/' || cull_status FROM "
                   "files WHERE job_id = '" + j.id + "'"),
              c.expected)
        << j.id;
  }
  // job-7 is the first case without a gallery. In SQL, joining a NULL with || gives NULL, so a
  // bare "|" shows that both columns hold empty text.
  EXPECT_EQ(one("SELECT gallery_id || '|' || gallery_title FROM jobs WHERE id = 'job-7'"), "|");
}

// A culled job culls a RAW+JPEG pair once, by its RAW: the JPEG beside it stands aside from the
// start, whatever the gallery's pairing marked. A JPEG without its RAW in the job (another folder,
// another name, a filter that left the RAW out) is culled, and so is every photo of a job with
// one kind alone.
TEST_F(JobsTest, ACulledJobsJpegBesideItsRawStartsStandingAside) {
  struct Case {
    std::vector<NewJobFile> files;
    const char* cull;  // the files' cull statuses, by id
  };
  // In the first row img_0001.jpg stands aside for IMG_0001.CR3, as letter case and extension
  // don't count. IMG_0002.JPG has no RAW, the JPEG in 101CANON is in another folder, and the TIF
  // is an Image and not a JPEG, so all three are pending. In the second row the JPEG isn't marked
  // paired and still stands aside: the names decide, not the mark.
  const Case cases[] = {
      {{file("DCIM/100CANON/IMG_0001.CR3", FileKind::Raw), file("DCIM/100CANON/img_0001.jpg", FileKind::Jpeg, true),
        file("DCIM/100CANON/IMG_0002.JPG", FileKind::Jpeg), file("DCIM/101CANON/IMG_0001.JPG", FileKind::Jpeg),
        file("DCIM/100CANON/IMG_0001.TIF", FileKind::Image)},
       "pending,n/a,pending,pending,pending"},
      // The JPEG listed before its RAW.
      {{file("a/B.JPG", FileKind::Jpeg), file("a/B.NEF", FileKind::Raw)}, "n/a,pending"},
      {{file("a/B.JPG", FileKind::Jpeg), file("a/C.JPG", FileKind::Jpeg)}, "pending,pending"},
      {{file("a/B.CR3", FileKind::Raw), file("a/C.CR3", FileKind::Raw)}, "pending,pending"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto j = job("pairs-" + std::to_string(n++));
    j.folder_name = j.id;
    j.cull = true;
    ASSERT_TRUE(insert_job(*store_, j, c.files));
    // The inner query puts the rows in id order before they are joined, so the list lines up with
    // the files as given.
    EXPECT_EQ(one("SELECT group_concat(cull_status, ',') FROM (SELECT cull_status FROM files WHERE job_id = '" + j.id +
                  "' ORDER BY id)"),
              c.cull)
        << j.id;
  }
}

TEST_F(JobsTest, CardFolderNamesAndTheirAbsence) {
  struct Case {
    std::optional<std::uint32_t> number;
    std::optional<std::string> name;
    const char* folder;  // "-" when none
  };
  // The number decides whether there is a card folder, and the name only what it is called. An
  // empty name counts as none and gives "Card 7"; a name without a number gives no folder.
  const Case cases[] = {{7, std::nullopt, "Card 7"}, {7, "B", "B"}, {7, "", "Card 7"}, {std::nullopt, "B", "-"}};
  int n = 0;
  for (const auto& c : cases) {
    auto j = job("job-" + std::to_string(n++));
    j.folder_name = j.id;
    j.card_number = c.number;
    j.card_name = c.name;
    ASSERT_TRUE(insert_job(*store_, j, {}));
    EXPECT_EQ(one("SELECT card_folder_name FROM jobs WHERE id = '" + j.id + "'"), c.folder) << j.id;
  }
  // The name is still stored for the job whose missing number left it without a card folder.
  EXPECT_EQ(one("SELECT card_name FROM jobs WHERE id = 'job-3'"), "B");
}

TEST_F(JobsTest, AFailurePartWayLeavesNothingOfTheJob) {
  // The third file's copies are refused, after the job, its destinations and two files are in.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON copies WHEN NEW.file_id = 2 BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  // File ids count from 0 within the job, so the trigger's file_id 2 is c.jpg.
  auto r = insert_job(*store_, job(), {file("a.jpg", FileKind::Jpeg), file("b.jpg", FileKind::Jpeg), file("c.jpg", FileKind::Jpeg)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk full");
  for (const char* table : {"jobs", "destinations", "files", "copies"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  sql("DROP TRIGGER refuse;");
  // The same id goes in once the trigger is gone, which a leftover row of the failed insert would
  // prevent.
  ASSERT_TRUE(insert_job(*store_, job(), {file("a.jpg", FileKind::Jpeg)}));
  auto again = insert_job(*store_, job(), {file("a.jpg", FileKind::Jpeg)});  // the id is taken
  ASSERT_FALSE(again);
  // The refused second insert neither added its file nor removed the first job's.
  EXPECT_EQ(count("SELECT count(*) FROM files"), 1);
}

TEST_F(JobsTest, NamesThatCouldLeaveTheDestinationAreRefused) {
  struct Case {
    const char* what;
    std::function<void(NewJob&, NewJobFile&)> change;
  };
  // Each change spoils one name of an otherwise acceptable job. The card cases also set a number,
  // since a card name makes no folder without one. The last case starts inside the destination and
  // climbs out: DCIM/../../x.jpg goes down one folder and up two.
  const Case cases[] = {
      {"job folder ..", [](NewJob& j, NewJobFile&) { j.folder_name = ".."; }},
      {"job folder with a slash", [](NewJob& j, NewJobFile&) { j.folder_name = "a/b"; }},
      {"card name ..", [](NewJob& j, NewJobFile&) { j.card_number = 1; j.card_name = ".."; }},
      {"card name with a slash", [](NewJob& j, NewJobFile&) { j.card_number = 1; j.card_name = "../x"; }},
      {"RAW folder ..", [](NewJob& j, NewJobFile&) { j.split_folders = SplitFolders{"..", "JPEG"}; }},
      {"JPEG folder empty", [](NewJob& j, NewJobFile&) { j.split_folders = SplitFolders{"RAW", ""}; }},
      {"file path up and out", [](NewJob&, NewJobFile& f) { f.rel_path = "../../etc/passwd"; }},
      {"absolute file path", [](NewJob&, NewJobFile& f) { f.rel_path = "/etc/passwd"; }},
      {"renamed path up and out", [](NewJob&, NewJobFile& f) { f.dest_rel = "DCIM/../../x.jpg"; }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one spoiled name can't be what refuses the next.
    auto j = job();
    auto f = file("DCIM/100CANON/IMG_0001.JPG", FileKind::Jpeg);
    c.change(j, f);
    auto r = insert_job(*store_, j, {f});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Msg) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0) << c.what;
  }
  // An empty job folder (a job without one) and nested source folders are fine.
  auto j = job();
  j.folder_name = "";
  EXPECT_TRUE(insert_job(*store_, j, {file("DCIM/100CANON/IMG_0001.JPG", FileKind::Jpeg)}));
}

TEST_F(JobsTest, CardFolderAlreadyUsedByAnEarlierJobOrOnDisk) {
  // This job takes "Smith Wedding/Card 1" on both drive-a and drive-b, which the later jobs are
  // measured against.
  auto first = job("first");
  first.card_number = 1;
  ASSERT_TRUE(insert_job(*store_, first, {}));
  ASSERT_TRUE(set_job_status(*store_, "first", "discarded"));  // a discarded job still holds its folder

  auto same = job("second");
  // Number 2 alone would give a free folder, but the name "card 1" replaces it. Job folder and
  // card folder both match the first job's apart from letter case, and that is enough to be
  // refused.
  same.folder_name = "SMITH WEDDING";
  same.card_number = 2;
  same.card_name = "card 1";
  auto refused = insert_job(*store_, same, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kCardFolderUsed);

  // The same names on another destination pass, unless the disk already has such an entry.
  same.destinations = {(dir_ / "drive-c").string()};
  fs::create_directories(dir_ / "drive-c" / "SMITH WEDDING");
  std::ofstream(dir_ / "drive-c" / "SMITH WEDDING" / "CARD 1") << "a file, not a folder";
  // The entry on disk is "CARD 1" and the job asks for "card 1": the disk is compared without
  // regard to case as well, and a plain file blocks the name just as a folder would.
  auto on_disk = insert_job(*store_, same, {});
  ASSERT_FALSE(on_disk);
  EXPECT_EQ(on_disk.error().text(), kCardFolderUsed);
  fs::remove(dir_ / "drive-c" / "SMITH WEDDING" / "CARD 1");
  // The job folder is still on drive-c, so an existing job folder is no obstacle; only the card
  // folder inside it has to be free.
  EXPECT_TRUE(insert_job(*store_, same, {}));

  // A Selects destination is left out of the check unless the selects go first.
  auto selects = job("third");
  selects.card_number = 1;
  // drive-a already holds the first job's "Card 1", so with the full role this job would be
  // refused.
  selects.destinations = {(dir_ / "drive-a").string()};
  selects.destination_roles = {DestinationRole::Selects};
  EXPECT_TRUE(insert_job(*store_, selects, {}));
}

TEST_F(JobsTest, SameDestinationByAnotherTextIsStillTheSame) {
  fs::create_directories(dir_ / "drive-a");
  // A second path to the same folder, so that comparing the texts alone would take it for another
  // destination.
  fs::create_directory_symlink(dir_ / "drive-a", dir_ / "link-a");
  auto first = job("first");
  first.card_number = 1;
  first.destinations = {"cloud:box?folder=42&label=Backups", (dir_ / "drive-a").string()};
  ASSERT_TRUE(insert_job(*store_, first, {}));

  struct Case {
    std::string destination;
    bool refused;
  };
  // Folder and card names match the first job in all rows, so only the destination decides. A
  // cloud destination is known by its remote and folder, with the label ignored: folder 42 under
  // another label is refused, folder 43 or another remote is not. Local paths are compared by
  // where they lead, through the link and the trailing dot.
  const Case cases[] = {
      {"cloud:box?folder=42&label=Another+label", true},
      {"cloud:box?folder=43&label=Backups", false},
      {"cloud:gdrive?folder=42", false},
      {(dir_ / "link-a").string(), true},
      {(dir_ / "drive-a" / ".").string(), true},
      {(dir_ / "not-attached").string(), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto j = job("case-" + std::to_string(n++));
    j.card_number = 1;
    j.destinations = {c.destination};
    auto r = insert_job(*store_, j, {});
    EXPECT_EQ(!r, c.refused) << c.destination;
    // An accepted job is removed again, so later rows are compared with the first job alone. This
    // works because a new job is running, the one status delete_running_job acts on.
    if (r) {
      ASSERT_TRUE(delete_running_job(*store_, j.id));
    }
  }
}

TEST_F(JobsTest, FiltersAreStoredExactlyAndOddFormsReadBackTolerantly) {
  auto j = job();
  j.filters.file_types = FileTypesFilter::Raw;
  j.filters.range = TimeRange{10, 20};
  j.filters.cameras = std::vector<std::string>{"Canon EOS R5"};
  ASSERT_TRUE(insert_job(*store_, j, {}));
  // The stored text has all five keys, with the unset ones written out, so a change to the writer
  // shows up in the database form too.
  EXPECT_EQ(one("SELECT filters FROM jobs"),
            R"({"fileTypes":"raw","events":null,"range":{"from":10,"to":20},"cameras":["Canon EOS R5"],"people":"all"})");
  EXPECT_EQ(load_job(*store_, "job-1")->filters, j.filters);

  Filters raw_only;
  raw_only.file_types = FileTypesFilter::Raw;
  struct Case {
    const char* text;
    Filters expected;
  };
  // Text that can't be read as filters gives the defaults and no error. That covers broken JSON,
  // text after the end, a missing `to`, a variant in the wrong case and a repeated key, where
  // neither "raw" nor "jpeg" wins. Readable odd forms keep their values: a variant as a map with a
  // null value, unknown keys, and arrays by position.
  const Case cases[] = {
      {"not json", Filters{}},
      {R"({"fileTypes":"raw","fileTypes":"jpeg"})", Filters{}},
      {R"({"range":{"from":1}})", Filters{}},
      {R"({"fileTypes":"RAW"})", Filters{}},
      {R"({"fileTypes":"raw"} x)", Filters{}},
      {"{}", Filters{}},
      {R"({"fileTypes":"raw"})", raw_only},
      {R"({"fileTypes":{"raw":null},"other":[1,2]})", raw_only},
      {R"(["raw"])", raw_only},
      {R"(["raw",null,[10,20]])", [] {
         Filters f;
         f.file_types = FileTypesFilter::Raw;
         f.range = TimeRange{10, 20};
         return f;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_job_filters(c.text), c.expected) << c.text;
  // A job with no filters stored at all loads with the defaults as well.
  sql("UPDATE jobs SET filters = NULL");
  EXPECT_EQ(load_job(*store_, "job-1")->filters, Filters{});
}

TEST_F(JobsTest, LoadJobAppliesTheReadingRules) {
  auto j = job();
  j.split_folders = SplitFolders{"RAW", "JPEG"};
  j.originals = OriginalsMode::Selects;
  j.card_number = 3;
  ASSERT_TRUE(insert_job(*store_, j, {}));
  auto loaded = load_job(*store_, "job-1");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->split_folders, (SplitFolders{"RAW", "JPEG"}));
  EXPECT_EQ(loaded->originals, OriginalsMode::Selects);
  EXPECT_EQ(loaded->card_folder_name, "Card 3");
  EXPECT_EQ(loaded->status, "running");

  // Three odd values that load without an error: an originals mode in the wrong case reads as Off,
  // one missing folder name drops the whole split although raw_folder is untouched, and any review
  // number tried here other than 0, such as 5, reads as true.
  sql("UPDATE jobs SET originals = 'Full', jpeg_folder = NULL, review = 5");
  loaded = load_job(*store_, "job-1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->originals, OriginalsMode::Off);
  EXPECT_FALSE(loaded->split_folders.has_value());
  EXPECT_TRUE(loaded->review);

  // A number too large for its field has no fallback: the whole load fails, and the error gives
  // the number.
  sql("UPDATE jobs SET preview_quality = 300");
  auto bad = load_job(*store_, "job-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Integer 300 is out of range at index 11");
  auto missing = load_job(*store_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::db("This job no longer exists"));
}

TEST_F(JobsTest, WhatTheSourceLeftBehindKeepsAFinishedJobFromCompleting) {
  // Every copy verified, no gallery: "complete", unless the walk left something on the card.
  for (bool left : {false, true}) {
    const std::string id = left ? "left" : "whole";
    auto j = job(id);
    j.folder_name = id;
    if (left) {
      // 0xFE, like 0xFF in the file name below, can't occur in UTF-8. These names show whether the
      // store keeps raw bytes or alters them.
      j.left_behind = {{"DCIM/101MSDCF", "Couldn't be read"}, {"DCIM/IMG_\xFE.JPG", "Links outside"}};
    }
    ASSERT_TRUE(insert_job(*store_, j, {file("DCIM/IMG_\xFF.JPG", FileKind::Jpeg)}));
    // The copies are set to verified by SQL, so what was left behind is the only difference
    // between the two jobs when the status is worked out.
    sql("UPDATE copies SET status = 'verified' WHERE job_id = '" + id + "'");
    auto status = refresh_finished_status(*store_, id);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, left ? "attention" : "complete");
    EXPECT_EQ(*left_behind_count(*store_, id), left ? 2 : 0);
  }
  // Names keep their bytes through the store, whatever the encoding.
  auto files = list_files(*store_, "left");
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].rel_path, "DCIM/IMG_\xFF.JPG");
  auto items = list_attention_items(*store_, "left", 10);
  ASSERT_TRUE(items) << items.error().text();
  // The job's one file is verified and needs no attention, so the list holds just the two entries
  // from the source, with stage "source" and the reason they were stored with.
  std::vector<std::string> listed;
  for (const AttentionItem& item : *items) listed.push_back(item.rel_path + "|" + item.stage + "|" + item.reason);
  EXPECT_EQ(listed, (std::vector<std::string>{"DCIM/101MSDCF|source|Couldn't be read",
                                              "DCIM/IMG_\xFE.JPG|source|Links outside"}));
  // A job taken back goes with what it left behind.
  ASSERT_TRUE(delete_running_job(*store_, "left"));
  EXPECT_EQ(count("SELECT count(*) FROM left_behind"), 0);
}

TEST_F(JobsTest, StatusWritesAndSetOnceStamps) {
  ASSERT_TRUE(insert_job(*store_, job(), {}));
  // update_finished_status leaves a running job alone and answers false, while set_job_status
  // below writes whatever it is given. The dereferenced result says whether a row changed; a
  // failure would be an empty result instead.
  EXPECT_FALSE(*update_finished_status(*store_, "job-1", "complete"));  // still running
  EXPECT_EQ(one("SELECT status FROM jobs"), "running");
  ASSERT_TRUE(set_job_status(*store_, "job-1", "attention"));
  EXPECT_TRUE(*update_finished_status(*store_, "job-1", "complete"));
  // The status is already "complete", so there is nothing to change and the answer is false.
  EXPECT_FALSE(*update_finished_status(*store_, "job-1", "complete"));
  // A job that doesn't exist is no error here: the write succeeds and touches no row.
  EXPECT_TRUE(set_job_status(*store_, "nope", "stopped"));

  EXPECT_TRUE(*mark_job_hidden(*store_, "job-1"));
  auto hidden = one("SELECT hidden_at FROM jobs");
  // The stamp is moved to the year 2000 because two calls within one second could write equal
  // times. A second write would then be plain to see.
  sql("UPDATE jobs SET hidden_at = '2000-01-01T00:00:00Z' WHERE hidden_at = '" + hidden + "'");
  EXPECT_FALSE(*mark_job_hidden(*store_, "job-1"));
  EXPECT_EQ(one("SELECT hidden_at FROM jobs"), "2000-01-01T00:00:00Z");
  EXPECT_FALSE(*mark_job_hidden(*store_, "nope"));

  auto unknown = mark_cull_time(*store_, "job-1", "cull_started_at");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown cull time");
  {
    // The computer's local time to the second, with its offset.
    tarnwick::testing::ScopedTimeZone zone("XST-5");
    // Whole seconds, as the stamp has no fraction: an unrounded start could fall after a stamp
    // made in the same second. With equal width and offset, the texts then sort as the times do.
    const auto second = [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); };
    const std::string before = rfc3339_local(second());
    ASSERT_TRUE(mark_cull_time(*store_, "job-1", "cull_done_at"));
    const std::string after = rfc3339_local(second());
    const std::string stamped = one("SELECT cull_done_at FROM jobs");
    EXPECT_TRUE(stamped.ends_with("+05:00") && before <= stamped && stamped <= after)
        << before << " <= " << stamped << " <= " << after;
  }
  // Any text will do as the earlier stamp, since the point is that a second mark leaves it as it
  // is.
  sql("UPDATE jobs SET cull_done_at = 'first'");
  ASSERT_TRUE(mark_cull_time(*store_, "job-1", "cull_done_at"));
  auto times = cull_times(*store_, "job-1");
  ASSERT_TRUE(times);
  EXPECT_EQ(times->done, "first");
  EXPECT_FALSE(times->started.has_value());

  ASSERT_TRUE(set_handoff_at(*store_, "job-1", "2026-01-01T00:00:00Z"));
  EXPECT_EQ(*job_handoff_at(*store_, "job-1"), "2026-01-01T00:00:00Z");
  // Unlike the set-once stamps, the handoff time can be cleared. An existing job without one gives
  // an empty optional inside a successful result, while a missing job is a failure.
  ASSERT_TRUE(set_handoff_at(*store_, "job-1", std::nullopt));
  EXPECT_EQ(*job_handoff_at(*store_, "job-1"), std::nullopt);
  EXPECT_FALSE(job_handoff_at(*store_, "nope"));

  ASSERT_TRUE(set_job_status(*store_, "job-1", "stopped"));
  // Deleting a stopped job reports success although it removes nothing, so the count has to be
  // checked and not the result alone.
  ASSERT_TRUE(delete_running_job(*store_, "job-1"));
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);  // only a running job is taken back
  ASSERT_TRUE(set_job_status(*store_, "job-1", "running"));
  ASSERT_TRUE(delete_running_job(*store_, "job-1"));
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
}

TEST_F(JobsTest, ListsOfJobs) {
  const char* statuses[] = {"running", "paused", "stopped", "queued", "complete", "attention", "discarded"};
  int n = 0;
  for (const char* status : statuses) {
    auto j = job(status);
    // n is still the job's place from 0 here and goes up only in the UPDATE below. So running and
    // paused share a folder name, paused alone has card 2, and every other job from running on is
    // culled.
    j.folder_name = n < 2 ? "Smith Wedding" : "Jones";
    j.card_number = n == 1 ? std::optional<std::uint32_t>(2) : std::nullopt;
    j.cull = n % 2 == 0;
    ASSERT_TRUE(insert_job(*store_, j, {}));
    ASSERT_TRUE(set_job_status(*store_, status, status));
    // Sets the days 01 to 07 in the order of the statuses, since jobs inserted within one second
    // would have no certain order by creation time.
    sql(fmt::format("UPDATE jobs SET created_at = '2026-01-0{}T00:00:00Z' WHERE id = '{}'", ++n, status));
  }
  auto unfinished = list_unfinished_jobs(*store_);
  ASSERT_TRUE(unfinished);
  std::vector<std::string> ids;
  for (const auto& u : *unfinished) ids.push_back(u.id);
  // Newest first, so queued of day 04 leads and running of day 01 is last. Complete, attention and
  // discarded jobs don't count as unfinished, but the culled list takes a job whatever its status.
  EXPECT_EQ(ids, (std::vector<std::string>{"queued", "stopped", "paused", "running"}));
  EXPECT_EQ(*culled_job_ids(*store_), (std::vector<std::string>{"discarded", "complete", "stopped", "running"}));

  // drive-a is given twice, once with a trailing slash, and each job is on both drives. The seven
  // jobs still come down to three pairs of folder name and card number, each listed once. The
  // order isn't part of the check, hence the searches.
  auto names = folder_names_on_destination(*store_, {(dir_ / "drive-b").string(), (dir_ / "drive-a").string(),
                                                     (dir_ / "drive-a/").string()});
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 3u);
  EXPECT_NE(std::find(names->begin(), names->end(), FolderNamePair{"Smith Wedding", 2}), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), FolderNamePair{"Smith Wedding", std::nullopt}), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), FolderNamePair{"Jones", std::nullopt}), names->end());
}

}  // namespace
}  // namespace tarnwick::db
