/*
 * Sends job requests through start_job, directly or by the command table, and checks the answer
 * together with the rows stored and the control registered. The fixture swaps the pipeline's run
 * for one that waits for its stop token, so a started job stays running and its card stays busy
 * while a test looks at it. Requests begin as base() and each case changes a few keys. Tests that
 * start jobs in a loop make a source for each one, because the earlier runs still hold theirs.
 */
#include "jobs/create.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "db/jobs.h"
#include "db/settings.h"
#include "gallery/account.h"
#include "jobs/queue.h"
#include "jobs/registry.h"
#include "testing/app_fixture.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The saved account and the stored token both go under this string, and the stored jobs are
// searched by it, so all three must use the same spelling.
const std::string kServer = "https://plumeris.test";
const std::string kCardFolderUsed =
    "This card folder is already used. Choose another card name, or resume the existing job.";

void put_bytes(const fs::path& path, std::size_t bytes = 3) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << std::string(bytes, 'x');
}

// The account a case runs with.
enum class Account { SignedOut, Archive, NoCapability, NoRawPlan };

// Adds to the base fixture a card, two destination folders and a stand-still run. What a test
// changes in state_ or hooks_ ends with that test, as GoogleTest builds a new fixture object for
// each one.
class StartJobTest : public tarnwick::testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // A fatal assertion in the base SetUp leaves only that function. Without this check the lines
    // below would go on to use a state_ that may never have been made.
    if (HasFatalFailure()) return;
    state_->credentials = platform::memory_credential_store();
    // The service is never reached: the plan comes from the saved account, as after a refresh
    // that found the service down.
    state_->gallery_account = jobs::saved_gallery_account(
        state_->store, state_->credentials, nullptr, [](std::string_view, std::string_view) {
          return gallery::ProfileFetch{gallery::ProfileFetch::Kind::Transient, std::nullopt, ""};
        });
    // A run that holds its card until the program stops it.
    state_->pipeline.run = [&s = *state_](platform::AppHandle&, const jobs::JobRun& run, std::stop_token stop) {
      (void)jobs::begin_run(*s.store, run.job_id);
      // The predicate is always false and nobody notifies, so the stop token alone ends the wait.
      // That takes condition_variable_any, as plain condition_variable has no wait with a stop
      // token. The mutex can be local because it guards nothing shared.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      (void)jobs::end_run(*s.store, run.job_id, *run.control, "stopped", 0);
    };
    card_ = make_source("card");
    // The folders are made beforehand because a destination that isn't on the disk is refused, as
    // the "missing destination" case shows.
    for (const char* d : {"b1", "b2"}) fs::create_directories(dir_ / d);
    // Dropbox alone counts as connected, whoever asks. Box therefore serves the refusal cases and
    // Dropbox the valid one, while the signed-out case shows that this hook's yes is not enough
    // without an account.
    hooks_.cloud_connected = [](db::Store&, std::string_view, CloudProvider p) { return p == CloudProvider::Dropbox; };
  }

  // The runs and tickers use the handle: they are stopped while it still exists.
  void TearDown() override { state_.reset(); }

  // Four files: a RAW and JPEG pair with one stem, a JPEG alone and a clip. Tests count on the
  // number (4 files to 2 destinations make 8 copies) and on the sizes, which differ so that a row
  // can be told by its size. A file added here changes those expectations.
  std::string make_source(const std::string& name) {
    const fs::path root = dir_ / name;
    put_bytes(root / "DCIM/100CANON/IMG_0001.JPG", 10);
    put_bytes(root / "DCIM/100CANON/IMG_0001.CR3", 20);
    put_bytes(root / "DCIM/100CANON/IMG_0002.JPG", 30);
    put_bytes(root / "DCIM/100CANON/CLIP.MP4", 40);
    return root.string();
  }

  // Replaces the account the store holds, so a test can call it again for each case. It returns
  // void because ASSERT_TRUE needs that.
  void sign_in(Account kind) {
    if (kind == Account::SignedOut) {
      ASSERT_TRUE(db::set_setting(*state_->store, db::setting::kAccount, std::nullopt));
      ASSERT_TRUE(db::set_setting(*state_->store, db::setting::kServer, std::nullopt));
      return;
    }
    gallery::Account account;
    account.server = kServer;
    account.workspace = {"ws1", "Studio"};
    account.profile = gallery::Profile{};
    account.profile->email = "studio@example.com";
    // NoCapability and NoRawPlan each lack one thing that Archive has. The first still has the
    // plan with RAW and the second still has the capabilities, so each meets its own sentence and
    // not the other's.
    if (kind != Account::NoCapability) account.profile->capabilities = {"originals_archive", "video_publish"};
    account.plan = gallery::Plan{"pro", "Pro", kind != Account::NoRawPlan, true};
    ASSERT_TRUE(gallery::save_account(*state_->store, account));
    ASSERT_TRUE(state_->credentials->save(kServer, "token"));
  }

  // A request that is accepted as it stands, even with no account saved, because it names no
  // gallery and no cloud folder. A case sets only the keys it is about.
  Json base() const {
    return Json{{"source", card_},      {"sourceLabel", "EOS R5"}, {"destinations", {b(1)}},
                {"previewLongEdge", 2048}, {"previewQuality", 85},   {"pairMode", "both"}};
  }
  std::string b(int n) const { return (dir_ / ("b" + std::to_string(n))).string(); }
  Json gallery() const { return Json{{"id", "g1"}, {"title", "Smith Wedding"}}; }

  // The new job's id, or the sentence.
  std::string start(const Json& request) {
    // Reading the JSON and starting the job can both fail. The prefix keeps them apart, so a case
    // that expects a sentence from start_job can't pass on a request that was never readable.
    auto read = read_start_job(request);
    if (!read) return "unreadable: " + read.error();
    auto id = start_job(*state_, handle_, *read, hooks_);
    return id ? *id : id.error().text();
  }

  // A query that fails gives -1, which no row count can be, so a mistake in the SQL doesn't pass
  // for an empty table where 0 is expected.
  std::int64_t count(const std::string& query) {
    return state_->store
        ->with_conn([&](db::Connection& c) { return c.scalar<std::int64_t>(query); })
        .value_or(-1);
  }
  // The first value_or covers a query that fails, the second a value that is NULL in the database;
  // both read "NULL". In SQL one NULL operand makes a whole || chain NULL, so queries wrap columns
  // that may be empty in coalesce to keep the other parts visible.
  std::string text(const std::string& query) {
    return state_->store
        ->with_conn([&](db::Connection& c) { return c.scalar<std::optional<std::string>>(query); })
        .value_or(std::nullopt)
        .value_or("NULL");
  }

  std::string card_;
  CreationHooks hooks_ = built_in_creation_hooks();
};

// A version 4 UUID in lower case without hyphens: 12 + 1 + 3 + 1 + 15 = 32 digits, with the 4 and
// one of 8, 9, a or b at their fixed places. The whole string must match, so a refusal sentence
// never passes for an id.
bool is_job_id(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")); }

TEST_F(StartJobTest, RefusesInCheckOrderWithOneSentenceAndStoresNothing) {
  const std::string empty_source = (dir_ / "empty").string();
  fs::create_directories(empty_source);
  // Already on the disk for the "card folder on disk" case, which asks for "ceremony": the name
  // counts as used although its case differs.
  fs::create_directories(dir_ / "b1" / "Smith" / "Ceremony");
  // 4294967295 is the largest unsigned 32-bit value, so no card number follows it. A request that
  // leaves the number open must then be refused, not start again from a low one.
  fs::create_directories(dir_ / "b1" / "Top" / "Card 4294967295");
  const std::string missing = (dir_ / "missing").string();
  const Json bad_range = {{"range", {{"from", 10}, {"to", 5}}}};
  // The only part is three spaces, which leaves no name at all. The Box case carries this template
  // too, as the later fault that must stay unmentioned.
  const Json blank_template = {{"parts", {{{"kind", "text"}, {"value", "   "}}}}, {"name", ""}};

  // Each sentence is compared whole. In the first case a long edge of 511 is one below the limit
  // and "JPEG" is no pair mode, and the answer must be about the preview size, the earlier check.
  struct Case {
    std::string what;
    Account account;
    std::function<void(Json&)> change;
    std::string sentence;
  };
  // Most requests also break a later check, which must not be the one answering.
  const std::vector<Case> cases = {
      {"long edge", Account::Archive, [](Json& r) { r["previewLongEdge"] = 511; r["pairMode"] = "JPEG"; },
       "Preview size must be 512\u20134096 px and quality 50\u201395"},
      {"quality", Account::Archive, [](Json& r) { r["previewQuality"] = 96; },
       "Preview size must be 512\u20134096 px and quality 50\u201395"},
      {"pair mode", Account::Archive,
       [](Json& r) { r["pairMode"] = "Both"; r["splitFolders"] = {{"raw", "RAW"}, {"jpeg", "raw"}}; },
       "Unknown RAW+JPEG option"},
      {"split same", Account::Archive,
       [](Json& r) { r["splitFolders"] = {{"raw", " Raw "}, {"jpeg", "RAW"}}; r["destinations"] = Json::array(); },
       "RAW and JPEG folders need different names"},
      {"split name", Account::Archive, [](Json& r) { r["splitFolders"] = {{"raw", "a:b"}, {"jpeg", "JPG"}}; },
       "\"a:b\" can't be used as a folder name"},
      {"no destination", Account::Archive,
       [&](Json& r) { r["destinations"] = Json::array(); r["filters"] = bad_range; },
       "Choose at least one backup destination or a Plumeris gallery"},
      {"event range", Account::Archive,
       [](Json& r) {
         // The backward event, 9 to 8, stands behind one that is in order, so looking at the first
         // event alone would not find it. Card number 0 is the later fault.
         r["filters"] = {{"events", {{{"from", 1}, {"to", 2}}, {{"from", 9}, {"to", 8}}}}, {"range", {{"from", 1}, {"to", 1}}}};
         r["cardSubfolders"] = {{"number", 0}};
       },
       "The start of a date range must come before its end"},
      {"card number", Account::Archive,
       [&](Json& r) { r["cardSubfolders"] = {{"number", 10000}}; r["destinations"] = {missing}; },
       "Card number must be 1\u20139999"},
      {"missing destination", Account::Archive,
       [&](Json& r) { r["destinations"] = {b(1), missing}; r["destinationRoles"] = {"full", "Selects"}; },
       "Destination not found: " + missing},
      {"on the card", Account::Archive, [&](Json& r) { r["destinations"] = {card_ + "/DCIM"}; },
       card_ + "/DCIM is on the source card. Originals are never written back to the card."},
      {"role", Account::Archive,
       [&](Json& r) { r["destinations"] = {b(1), b(2)}; r["destinationRoles"] = {"full", "Selects"}; },
       "Unknown destination role: Selects"},
      {"select first without cull", Account::Archive,
       [](Json& r) { r["selectFirst"] = true; r["destinations"].push_back("cloud:box?folder=1"); },
       "Select first needs the AI cull: it is how you pick."},
      {"selects on the working copy", Account::Archive,
       [&](Json& r) { r["destinations"] = {b(1), b(2)}; r["destinationRoles"] = {"selects"}; r["cull"] = true; },
       "The first local destination holds the working copy. Choose another drive for Selects only."},
      {"selects without cull", Account::Archive,
       [&](Json& r) { r["destinations"] = {b(1), b(2)}; r["destinationRoles"] = {"", "selects"}; },
       "Turn on the AI cull to add a Selects only destination."},
      {"cloud not connected", Account::Archive,
       [&](Json& r) { r["destinations"] = {"cloud:box?folder=1&label=Box", b(1)}; r["rename"] = blank_template; },
       "Box isn't connected. Connect Box in Settings \u2192 Connections."},
      {"nobody signed in", Account::SignedOut,
       [&](Json& r) { r["destinations"] = {"cloud:dropbox?folder=1"}; },
       "Dropbox isn't connected. Connect Dropbox in Settings \u2192 Connections."},
      {"template", Account::Archive, [&](Json& r) { r["rename"] = blank_template; },
       "The file name template makes an empty name"},
      {"empty source", Account::Archive, [&](Json& r) { r["source"] = empty_source; r["originals"] = "split"; },
       "The source has no files to ingest"},
      {"originals without gallery", Account::NoCapability, [](Json& r) { r["originals"] = "split"; },
       "Choose a Plumeris gallery to archive RAW originals."},
      {"originals capability", Account::NoCapability,
       [&](Json& r) { r["originals"] = "full"; r["gallery"] = gallery(); },
       "This Plumeris doesn't accept RAW originals yet. Choose Off for now."},
      {"originals plan", Account::NoRawPlan, [&](Json& r) { r["originals"] = "full"; r["gallery"] = gallery(); },
       "RAW originals need a Plumeris plan with RAW. Upgrade the plan, or choose Off."},
      {"originals cull", Account::Archive, [&](Json& r) { r["originals"] = "selects"; r["gallery"] = gallery(); },
       "Turn on the AI cull to upload Selects and Others as RAW originals."},
      {"select first originals", Account::Archive,
       [&](Json& r) {
         // Gallery, cull and account are all in order here, so what is left to refuse is "split"
         // together with select first.
         r["originals"] = "split";
         r["gallery"] = gallery();
         r["cull"] = true;
         r["selectFirst"] = true;
       },
       "Select first copies only your selects, so only the Selects can go to Plumeris as RAW originals."},
      {"filtered out", Account::Archive, [](Json& r) { r["filters"] = {{"range", {{"from", 0}, {"to", 1}}}}; },
       "Nothing on the source matches these choices"},
      {"card folder on disk", Account::Archive,
       [](Json& r) { r["jobName"] = "Smith"; r["cardSubfolders"] = {{"name", "ceremony"}}; }, kCardFolderUsed},
      {"no card number left", Account::Archive,
       [](Json& r) { r["jobName"] = "Top"; r["cardSubfolders"] = Json::object(); },
       "No card number is left in this job folder. Enter a card number, or choose another job name."},
  };
  // All cases share one store, and no refused request may leave a job in it. The count is
  // therefore compared with 0 after each case, without any clearing between them.
  for (const Case& c : cases) {
    sign_in(c.account);
    Json request = base();
    c.change(request);
    EXPECT_EQ(start(request), c.sentence) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0) << c.what;
  }
}

TEST_F(StartJobTest, StoresAndRegistersEachKindOfValidRequest) {
  sign_in(Account::Archive);
  const std::string dropbox = "cloud:dropbox?folder=f1&label=Weddings";
  struct Case {
    std::string what;
    std::function<void(Json&)> change;
    // Columns of the stored job, and its destinations as "idx|path|role".
    std::string job;
    // Local folders take the first indexes, whatever the order in the request: the cloud case asks
    // for Dropbox and then b2, and is stored with b2 at 0 and Dropbox at 1.
    std::vector<std::string> destinations;
  };
  const std::vector<Case> cases = {
      {"copy only",
       [&](Json& r) {
         r["destinations"] = {b(1), b(2)};
         // 512 with quality 95 here, and 4096 with quality 50 in the next case, are the outer ends
         // of the allowed ranges. The refusal test holds 511 and 96, one step outside.
         r["previewLongEdge"] = 512;
         r["previewQuality"] = 95;
         // Review is asked for without a gallery and stored as 0; the gallery case asks for the
         // same and gets 1.
         r["review"] = true;
         r["jobNumber"] = "  ";
         r["jobName"] = " Garden Party ";
       },
       "Garden Party||0|512|95|off|NULL|Garden Party",
       {"0|" + b(1) + "|full", "1|" + b(2) + "|full"}},
      {"gallery only",
       [&](Json& r) {
         r["destinations"] = Json::array();
         r["gallery"] = gallery();
         r["previewLongEdge"] = 4096;
         r["previewQuality"] = 50;
         r["review"] = true;
         // "archive" ends up stored as "off", while "selects" in the next case is kept.
         r["originals"] = "archive";
       },
       "*Smith Wedding*|Smith Wedding|1|4096|50|off|NULL|NULL",
       {}},
      {"select first",
       [&](Json& r) {
         r["gallery"] = gallery();
         r["cull"] = true;
         // No roles are sent, yet select first stores the one local destination with the role
         // "selects" instead of "full".
         r["selectFirst"] = true;
         r["originals"] = "selects";
       },
       "|Smith Wedding|0|2048|85|selects|NULL|NULL",
       {"0|" + b(1) + "|selects"}},
      {"split folders",
       [&](Json& r) { r["splitFolders"] = {{"raw", " RAW "}, {"jpeg", "JPG"}}; r["jobNumber"] = "2411"; },
       "||0|2048|85|off|RAW/JPG|NULL",
       {"0|" + b(1) + "|full"}},
      {"cloud destination",
       [&](Json& r) { r["destinations"] = {dropbox, b(2)}; },
       "||0|2048|85|off|NULL|NULL",
       {"0|" + b(2) + "|full", "1|" + dropbox + "|full"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    Json request = base();
    // The runs of earlier cases go on until TearDown, so a source used twice would be refused as
    // busy.
    request["source"] = make_source("valid" + std::to_string(++n));
    c.change(request);
    const std::string id = start(request);
    ASSERT_TRUE(is_job_id(id)) << c.what << ": " << id;

    const std::string where = " FROM jobs WHERE id = '" + id + "'";
    std::string job = text("SELECT folder_name || '|' || gallery_title || '|' || review || '|' || preview_long_edge || "
                           "'|' || preview_quality || '|' || originals || '|' || coalesce(raw_folder || '/' || "
                           "jpeg_folder, 'NULL') || '|' || coalesce(job_name, 'NULL')" + where);
    // The star marks the one expectation that can't be written out beforehand, since the default
    // folder name holds today's date and part of the new id.
    if (c.job.starts_with("*")) {
      // The default name: date, title, first six digits of the id.
      EXPECT_TRUE(std::regex_match(job, std::regex("\\d{4}-\\d\\d-\\d\\d Smith Wedding \\(" + id.substr(0, 6) +
                                                   "\\)\\|Smith Wedding\\|1\\|4096\\|50\\|off\\|NULL\\|NULL")))
          << job;
    } else {
      EXPECT_EQ(job, c.job) << c.what;
    }
    std::vector<std::string> destinations;
    // Reading by position also shows that the indexes run from 0 without a gap: a missing one
    // would come back as "NULL" and break the comparison.
    for (std::int64_t i = 0; i < count("SELECT count(*) FROM destinations WHERE job_id = '" + id + "'"); ++i) {
      destinations.push_back(text("SELECT idx || '|' || path || '|' || role FROM destinations WHERE job_id = '" + id +
                                  "' AND idx = " + std::to_string(i)));
    }
    EXPECT_EQ(destinations, c.destinations) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE job_id = '" + id + "'"), 4) << c.what;
    // One copy row for each file on each destination: 4 × 2 = 8 for two folders, and 0 for the job
    // that has only a gallery.
    EXPECT_EQ(count("SELECT count(*) FROM copies WHERE job_id = '" + id + "'"), 4 * std::int64_t(c.destinations.size()))
        << c.what;
    auto control = jobs::job_control(*state_, id);
    ASSERT_NE(control, nullptr) << c.what;
    EXPECT_TRUE(control->running.load()) << c.what;
  }
  // The gallery jobs carry the account they publish to.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE server = '" + kServer + "' AND workspace_id = 'ws1'"), 2);
}

TEST_F(StartJobTest, BusySourceIsRefusedUnlessTheRequestQueues) {
  const std::string first = start(base());
  ASSERT_TRUE(is_job_id(first)) << first;

  Json again = base();
  // The other destination folder is used, so the source is all that the two requests have in
  // common.
  again["destinations"] = {b(2)};
  again["source"] = card_ + "/DCIM";  // inside the running job's card
  EXPECT_EQ(start(again), jobs::kSourceBusy);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);

  // With this key the same request is stored while the first job still holds the card. It waits as
  // "queued", and its id goes to the end of the list.
  again["queue"] = true;
  const std::string queued = start(again);
  ASSERT_TRUE(is_job_id(queued)) << queued;
  EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + queued + "'"), "queued");
  // The list of waiting ids is shared with the app's own threads, so the test takes the mutex
  // beside it before reading.
  std::lock_guard lock(state_->queued.mutex);
  ASSERT_FALSE(state_->queued.ids.empty());
  EXPECT_EQ(state_->queued.ids.back(), queued);
}

// A job stored but not started must not stay "running" with nothing running it.
TEST_F(StartJobTest, AFailedStartLeavesNoRunningJob) {
  sign_in(Account::Archive);
  struct Case {
    std::string what;
    std::string trigger;  // SQL that makes one store write fail
    std::function<void(Json&)> change;
    bool no_runner;
    std::string sentence;
    std::int64_t jobs_left;  // none, or one "stopped" when even the removal failed
  };
  // RAISE(ABORT) in a BEFORE trigger fails the statement, and its text becomes the error that
  // start gives back. Every trigger is called t, so one DROP can serve all cases.
  const std::string raise = " BEGIN SELECT RAISE(ABORT, 'refused by test'); END";
  // In the last case two things go wrong: without a runner the job can't start, and the trigger
  // then keeps it from being deleted. The sentence is the one from the failed removal, and the job
  // stays as one row that must not say "running".
  const std::vector<Case> cases = {
      {"no runner", "", [](Json&) {}, true, std::string(jobs::kCopyingUnavailable), 0},
      {"server not stored", "CREATE TRIGGER t BEFORE UPDATE OF server ON jobs" + raise,
       [&](Json& r) { r["gallery"] = gallery(); }, false, "refused by test", 0},
      {"queued not stored",
       "CREATE TRIGGER t BEFORE UPDATE OF status ON jobs WHEN NEW.status = 'queued'" + raise,
       [&](Json& r) { r["queue"] = true; r["source"] = card_; }, false, "refused by test", 0},
      {"removal refused too", "CREATE TRIGGER t BEFORE DELETE ON jobs" + raise, [](Json&) {}, true,
       "refused by test", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The queued case needs its card busy: a running job holds it.
    if (c.what == "queued not stored") {
      // Started before the runner is taken away and the trigger is set, so neither touches it. The
      // case then points its own request at card_, which this job now holds.
      Json holder = base();
      holder["destinations"] = {b(2)};
      ASSERT_TRUE(is_job_id(start(holder)));
    }
    Json request = base();
    request["source"] = make_source("fail" + std::to_string(++n));
    c.change(request);
    // Counted after the holder has started, so the difference below is what the request itself
    // left. Earlier cases leave their rows in the same store.
    const std::int64_t before = count("SELECT count(*) FROM jobs");
    auto runner = state_->pipeline.run;
    if (c.no_runner) state_->pipeline.run = nullptr;
    if (!c.trigger.empty()) {
      ASSERT_TRUE(state_->store->with_conn([&](db::Connection& conn) { return conn.exec(c.trigger); }));
    }

    EXPECT_EQ(start(request), c.sentence) << c.what;

    // The trigger has to go before the next case, whose writes it would refuse. IF EXISTS is for
    // the first case, which sets none.
    ASSERT_TRUE(state_->store->with_conn([](db::Connection& conn) { return conn.exec("DROP TRIGGER IF EXISTS t"); }));
    state_->pipeline.run = runner;
    EXPECT_EQ(count("SELECT count(*) FROM jobs") - before, c.jobs_left) << c.what;
    // Every job stored as running has a run going.
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 'running'"),
              static_cast<std::int64_t>(jobs::active_job_ids(*state_).size()))
        << c.what;
    // Removing a job must take its file rows with it, or they would stay behind with an id that no
    // job has.
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE job_id NOT IN (SELECT id FROM jobs)"), 0) << c.what;
  }
}

// Through the command table, as the page calls it.
TEST_F(StartJobTest, StartJobCommandStoresFilesCopiesAndHandsTheJobToTheRegistry) {
  // People detection is off: a people filter is stored as "all".
  Json request = base();
  request["destinations"] = {b(1), b(2)};
  request["jobNumber"] = " ";
  request["filters"] = {{"people", "with"}};
  // The text goes in front of the original name and the folder is kept, so DCIM/100CANON/CLIP.MP4
  // becomes DCIM/100CANON/SmithCLIP.MP4.
  request["rename"] = {{"parts", {{{"kind", "text"}, {"value", "Smith"}}, {{"kind", "original"}}}}, {"name", ""}};
  auto result = call("start_job", Json{{"request", request}}.dump());
  ASSERT_TRUE(result.accepted);
  ASSERT_TRUE(result.answer) << result.answer.error();
  ASSERT_TRUE(result.answer->is_string());
  const std::string id = result.answer->get<std::string>();
  ASSERT_TRUE(is_job_id(id)) << id;

  const std::string job = " WHERE job_id = '" + id + "'";
  // The filters are compared as stored text, so the order of the keys and the nulls for choices
  // not sent are part of what is checked. The blank job number is stored as NULL.
  EXPECT_EQ(text("SELECT folder_name || '|' || coalesce(job_number, 'NULL') || '|' || filters FROM jobs WHERE id = '" +
                 id + "'"),
            "|NULL|{\"fileTypes\":\"all\",\"events\":null,\"range\":null,\"cameras\":null,\"people\":\"all\"}");
  EXPECT_EQ(count("SELECT count(*) FROM files" + job), 4);
  // 4 files to 2 destinations make 8 copies. They are all still pending because the fixture's run
  // copies nothing.
  EXPECT_EQ(count("SELECT count(*) FROM copies" + job + " AND status = 'pending'"), 8);
  // The inner query puts the rows in id order before they are joined. The ids follow the sorted
  // paths, not the order in which make_source wrote the files.
  EXPECT_EQ(text("SELECT group_concat(rel_path || '>' || coalesce(dest_rel, '-') || '>' || kind || '>' || size, ' ') "
                 "FROM (SELECT * FROM files" + job + " ORDER BY id)"),
            "DCIM/100CANON/CLIP.MP4>DCIM/100CANON/SmithCLIP.MP4>video>40 "
            "DCIM/100CANON/IMG_0001.CR3>DCIM/100CANON/SmithIMG_0001.CR3>raw>20 "
            "DCIM/100CANON/IMG_0001.JPG>DCIM/100CANON/SmithIMG_0001.JPG>jpeg>10 "
            "DCIM/100CANON/IMG_0002.JPG>DCIM/100CANON/SmithIMG_0002.JPG>jpeg>30");
  auto control = jobs::job_control(*state_, id);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->dest_bytes.size(), 2u);
  EXPECT_EQ(jobs::active_job_ids(*state_), std::vector<std::string>{id});

  // A quality of 256 fails while the request is being read, and the error names the field. The 96
  // in the refusal test can be read, and gets the sentence about the range instead.
  auto unreadable = call("start_job", R"({"request": {"source": "/x", "sourceLabel": "x", "destinations": [],
                                          "previewLongEdge": 2048, "previewQuality": 256, "pairMode": "both"}})");
  ASSERT_FALSE(unreadable.answer);
  EXPECT_NE(unreadable.answer.error().find("previewQuality"), std::string::npos) << unreadable.answer.error();
}

// A template without date or number parts still numbers clashing names by capture time: the
// files' name order (A, B, C) runs against their capture order (C, B, A).
TEST_F(StartJobTest, TemplateSuffixesFollowCaptureOrderWithoutADatePart) {
  const fs::path source = dir_ / "shoot";
  const auto base_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  int minutes = 3;
  for (const char* name : {"A.JPG", "B.JPG", "C.JPG"}) {
    put_bytes(source / name);
    // The files hold no metadata, so the modification time stands for the capture time. The
    // counter goes down as the names go up: A gets minute 3, B 2 and C 1. C is therefore first and
    // keeps "Smith.JPG", B becomes "Smith-2.JPG" and A "Smith-3.JPG".
    fs::last_write_time(source / name, base_time + std::chrono::minutes(minutes--));
  }
  Json request = base();
  request["source"] = source.string();
  request["rename"] = {{"parts", {{{"kind", "text"}, {"value", "Smith"}}}}};
  const std::string id = start(request);
  ASSERT_TRUE(is_job_id(id)) << id;
  EXPECT_EQ(text("SELECT group_concat(rel_path || '>' || dest_rel, ' ') FROM (SELECT * FROM files WHERE job_id = '" +
                 id + "' ORDER BY rel_path)"),
            "A.JPG>Smith-3.JPG B.JPG>Smith-2.JPG C.JPG>Smith.JPG");
}

// A stored job's job folder and card folder are taken before they exist on the disk, whatever
// spelling of the destination folder the next job is given.
TEST_F(StartJobTest, StoredFolderAndCardNamesAreTakenUnderAnySpellingOfTheDestination) {
  fs::create_directory_symlink(dir_ / "b1", dir_ / "b1-link");
  struct Case {
    std::string what;
    Json names;
    std::string second_destination;
    std::string second;  // the second job's "folder|card number"
  };
  // With card subfolders two jobs can share "Jones", and the second takes card number 2. Without
  // them the job folder itself must differ, so the second "Smith" becomes "Smith (2)".
  const std::vector<Case> cases = {
      {"job folder through a link", {{"jobName", "Smith"}}, (dir_ / "b1-link").string(), "Smith (2)|NULL"},
      {"card number with a trailing slash", {{"jobName", "Jones"}, {"cardSubfolders", Json::object()}}, b(1) + "/",
       "Jones|2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> answers;
    // The first job goes to b1 and the second to the other spelling of it. The fixture's run makes
    // no folders, so the clash can be found only by comparing with the jobs in the store.
    for (const std::string& destination : {b(1), c.second_destination}) {
      Json request = base();
      request["source"] = make_source("spelling" + std::to_string(++n));
      request["destinations"] = {destination};
      // update replaces whole top-level keys, so the source and destination set above stay as they
      // are.
      request.update(c.names);
      const std::string id = start(request);
      ASSERT_TRUE(is_job_id(id)) << c.what << ": " << id;
      answers.push_back(text("SELECT folder_name || '|' || coalesce(card_number, 'NULL') FROM jobs WHERE id = '" +
                             id + "'"));
    }
    EXPECT_EQ(answers[1], c.second) << c.what << " (first: " << answers[0] << ")";
  }
}

// The page sends a card subfolder by name only; the job takes the next free number and puts
// the card's files in that folder, with or without a job folder around it.
TEST_F(StartJobTest, CardSubfolderSentWithoutANumberReachesTheJobsCardFolder) {
  struct Case {
    std::string what;
    Json names;
    std::string job;  // "folder|card number|card folder"
  };
  // A number that is null and a number key left out mean the same. Each case uses a job folder or
  // card folder that no earlier one has, so the next free number is 1 each time, and the spaces
  // around "Ceremony" are dropped.
  const std::vector<Case> cases = {
      {"with a job folder", {{"jobName", "Garden"}, {"cardSubfolders", {{"number", nullptr}, {"name", " Ceremony "}}}},
       "Garden|1|Ceremony"},
      {"without a job folder", {{"cardSubfolders", {{"number", nullptr}, {"name", "Vows"}}}}, "|1|Vows"},
      {"number key left out", {{"jobName", "Hall"}, {"cardSubfolders", {{"name", "Dinner"}}}}, "Hall|1|Dinner"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Json request = base();
    request["source"] = make_source("named" + std::to_string(++n));
    request.update(c.names);
    const std::string id = start(request);
    ASSERT_TRUE(is_job_id(id)) << c.what << ": " << id;
    EXPECT_EQ(text("SELECT folder_name || '|' || coalesce(card_number, 'NULL') || '|' || "
                   "coalesce(card_folder_name, 'NULL') FROM jobs WHERE id = '" + id + "'"),
              c.job)
        << c.what;
  }
}

TEST_F(StartJobTest, PlanJobFolderCommandAnswersThePlanOrTheCardNumberSentence) {
  auto plan = call("plan_job_folder",
                   Json{{"query", {{"destinations", {b(1)}}, {"jobNumber", "2411"}, {"jobName", "Garden Party"},
                                   {"cardSubfolders", {{"number", nullptr}, {"name", "Ceremony."}}}}}}
                       .dump());
  ASSERT_TRUE(plan.answer) << plan.answer.error();
  // Number and name are joined by a space, the dot at the end of "Ceremony." is dropped, and 1 is
  // the first free number as b1 is empty. The comparison is by text, so the order of the keys
  // counts.
  EXPECT_EQ(plan.answer->dump(), R"({"folder":"2411 Garden Party","cardFolder":"Ceremony","cardNumber":1})");

  // The card number is checked even with no destinations and no names, and 10000, one above the
  // limit, gets the same sentence as from start_job.
  auto refused = call("plan_job_folder", R"({"query": {"destinations": [], "jobNumber": "", "jobName": "",
                                                        "cardSubfolders": {"number": 10000}}})");
  ASSERT_FALSE(refused.answer);
  EXPECT_EQ(refused.answer.error(), "Card number must be 1\u20139999");
}

}  // namespace
}  // namespace tarnwick
