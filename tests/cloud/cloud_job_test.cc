// Whole jobs that back up to the cloud stand-in beside a local folder: started through the
// command as the page starts them, run by the real runner, and checked at the provider.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/setup.h"
#include "cloud/auth.h"
#include "cloud/connections.h"
#include "cloud/upload_checksums.h"
#include "cloud_fixtures.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/settings.h"
#include "gallery/account.h"
#include "jobs/control.h"
#include "jobs/jobs_fixture.h"
#include "jobs/snapshot.h"
#include "pipeline/runner.h"
#include "platform/credentials.h"
#include "platform/opener.h"
#include "standin.h"
#include "testing/files.h"
#include "testing/store_fixture.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using cloud_standin::Provider;

// A run under AddressSanitizer on a loaded machine; reaching it means the run hangs.
constexpr auto kRunLimit = std::chrono::seconds(60);

using testing::noise;
using testing::xxh3_of;

// `rel` is the path below the card's root, with forward slashes. The tests meet it again at the
// start of a `copies` row and at the end of a provider path.
struct CardFile {
  std::string rel;
  std::string bytes;
};

class CloudJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& o = standin_.options();
    set_env("TARNWICK_CLOUD_HOSTS", standin_.address());
    set_env("TARNWICK_DROPBOX_CLIENT_ID", o.dropbox_client_id);
    set_env("TARNWICK_BOX_CLIENT_ID", o.box_client_id);
    set_env("TARNWICK_BOX_CLIENT_SECRET", o.box_client_secret);
    set_env("TARNWICK_GDRIVE_CLIENT_ID", o.gdrive_client_id);
    set_env("TARNWICK_GDRIVE_CLIENT_SECRET", o.gdrive_client_secret);

    AppFolders folders{dir_ / "data", dir_ / "cache", dir_ / "bin", dir_ / "bin"};
    auto state = setup_app(folders, blocking_, clock_,
                           {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
    ASSERT_TRUE(state) << state.error().text();
    state_ = *state;
    ASSERT_TRUE(state_->cloud);
    pipeline::install_job_runner(*state_);
    ASSERT_TRUE(gallery::save_account(*state_->store,
                                      {.server = "https://studio.example.com", .workspace = {"ws-9", "Hart Studio"}}));
  }

  // Both pools shut down before the state goes, so no pool thread is left working with it. A
  // variable that was unset before is unset again instead of being left empty, which keeps one
  // test's settings out of the next.
  void TearDown() override {
    commands_->shutdown();
    blocking_->shutdown();
    state_.reset();
    for (auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // The provider connected for the signed-in account, as a finished browser sign-in leaves it.
  void connect(CloudProvider provider, Provider at) {
    // A lookup that fails becomes an empty key, which the assertion below stops. Assertions in
    // this helper leave only the helper, so the calling test carries on after a failure.
    const std::string key = gallery::account_key(*state_->store).value_or("");
    ASSERT_FALSE(key.empty());
    // A connection has two halves under different keys for the same account: the record in the
    // settings and the refresh token in the credential store. The token goes in through
    // `state_->credentials`, the store the app itself was given.
    ASSERT_TRUE(db::set_setting(*state_->store, connection_settings_key(provider, key),
                                serialize_record({.account = "photographer@tarnwick.test",
                                                  .connected_at = "2026-12-18T00:00:00+00:00"})));
    auto secrets = credential_secret_store(state_->credentials);
    ASSERT_TRUE(secrets->save_secret(connection_key(provider, key), standin_.issue_tokens(at).refresh_token));
  }

  // Files are added to the one `card` folder and nothing is cleared, so a second call in the same
  // test would leave the earlier files on the card.
  std::string card(const std::vector<CardFile>& files) {
    for (const CardFile& f : files) testing::put_file(dir_ / "card" / f.rel, f.bytes);
    return (dir_ / "card").string();
  }

  std::string folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return (dir_ / name).string();
  }

  // The answer holds the job id on success or the sentence shown for a refusal. A destination's
  // position in the list is its `dest_idx` in the rows of `copies`: 0 for the local folder and 1
  // for the cloud in these tests.
  IpcAnswer start(const std::string& source, const std::vector<std::string>& destinations) {
    const Json request{{"source", source},       {"sourceLabel", "EOS R5"}, {"destinations", destinations},
                       {"previewLongEdge", 512}, {"previewQuality", 85},    {"pairMode", "both"}};
    return testing::call_command(dispatcher_, state_.get(), events_, "start_job", {{"request", request}});
  }

  // Polls until the job has a control whose run is over. On a timeout it returns a text that
  // matches no status, so the caller's comparison fails with a readable reason instead of the test
  // hanging.
  std::string wait_run_ended(const std::string& id) {
    const auto limit = std::chrono::steady_clock::now() + kRunLimit;
    for (;;) {
      auto control = jobs::job_control(*state_, id);
      // A job without a control does not count as ended, so the loop goes on waiting. The status
      // is read from the store only after the running flag has dropped.
      if (control && !control->running.load()) break;
      if (std::chrono::steady_clock::now() >= limit) return "(still running)";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto job = db::load_job(*state_->store, id);
    return job ? job->status : job.error().text();
  }

  // Gives one line per copy, such as `DCIM/IMG_0001.JPG 0 verified -`. The `-` stands for a copy
  // without an error; without `COALESCE` a null error would make the whole joined text null. The
  // order is by file and then destination, so whole lists can be compared.
  std::vector<std::string> copies(const std::string& id) {
    return testing::first_column_texts(
        *state_->store,
        "SELECT f.rel_path || ' ' || c.dest_idx || ' ' || c.status || ' ' || COALESCE(c.error, '-') "
        "FROM copies c JOIN files f ON f.job_id = c.job_id AND f.id = c.file_id WHERE c.job_id = '" +
            id + "' ORDER BY f.id, c.dest_idx");
  }

  // The old value is copied before `setenv`, because the pointer from `getenv` need not stay valid
  // once the environment changes.
  void set_env(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  cloud_standin::CloudStandIn standin_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  testing::TempDir dir_;
  FakeClock clock_;
  testing::EventLog events_;
  std::shared_ptr<ThreadPool> commands_ = std::make_shared<ThreadPool>("test-commands", 2);
  std::shared_ptr<ThreadPool> blocking_ = std::make_shared<ThreadPool>("test-blocking", 2);
  Dispatcher dispatcher_{app_commands(), *commands_};
  std::shared_ptr<AppState> state_;
};

TEST_F(CloudJobTest, AJobWithALocalAndADropboxDestinationEndsCompleteWithTheCardsBytesAtBoth) {
  // A different seed for each file with content makes swapped contents show. The list covers an
  // empty file and one of 5,242,883 bytes, three over 5 MiB.
  const std::vector<CardFile> files = {
      {"DCIM/100CANON/EMPTY.JPG", ""},
      {"DCIM/100CANON/IMG_0001.JPG", noise(300'000, 1)},
      {"DCIM/100CANON/IMG_0002.CR3", noise((5u << 20) + 3, 2)},
      {"DCIM/101CANON/IMG_0003.JPG", noise(70'000, 3)},
      {"DCIM/101CANON/MVI_0004.MP4", noise(90'000, 4)},
      {"MISC/notes.txt", noise(10, 5)},
  };
  connect(CloudProvider::Dropbox, Provider::Dropbox);
  const std::string weddings = standin_.put_folder(Provider::Dropbox, "", "Weddings");
  const std::string local = folder("backup");

  auto started = start(card(files), {local, "cloud:dropbox?folder=%2FWeddings&label=Weddings"});
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->get<std::string>();

  EXPECT_EQ(wait_run_ended(id), "complete");
  const auto rows = copies(id);
  // Six files at two destinations make twelve rows. The count matters because the loop below would
  // pass on an empty list.
  EXPECT_EQ(rows.size(), 2 * files.size());
  for (const std::string& row : rows) EXPECT_TRUE(row.ends_with(" verified -")) << row;

  // Each card file is at Dropbox once, below the destination folder, with the card's bytes; the
  // digest the job keeps for it is the card's.
  std::vector<cloud_standin::StoredItem> stored;
  for (auto& item : standin_.items(Provider::Dropbox)) {
    if (!item.folder) stored.push_back(item);
  }
  EXPECT_EQ(stored.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].rel);
    std::vector<std::string> found;
    for (auto& item : stored) {
      // Only the two ends of the path are fixed, so folders the job puts between the destination
      // and the card's own path are allowed. The added slashes keep a longer folder or file name
      // from matching by accident.
      if (item.path.starts_with(weddings + "/") && item.path.ends_with("/" + files[i].rel)) found.push_back(item.id);
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(standin_.read(Provider::Dropbox, found[0]), files[i].bytes);
    // The index serves as the file's id, so `files` must stay in the order in which the job
    // numbers its files. A failed lookup reads as no digest and fails the comparison.
    EXPECT_EQ(db::file_source_hash(*state_->store, id, static_cast<std::int64_t>(i)).value_or(std::nullopt),
              xxh3_of(files[i].bytes));
  }
  // The folders were made once each, however many files went below them.
  std::vector<std::string> folders;
  for (auto& item : standin_.items(Provider::Dropbox)) {
    if (item.folder) folders.push_back(item.path);
  }
  // `unique` compares neighbours only, hence the sort. It returns the range of leftover
  // duplicates, which starts at the end only when no path occurs twice.
  std::ranges::sort(folders);
  EXPECT_EQ(std::ranges::unique(folders).begin(), folders.end());
}

// A provider's refusal that echoes the credentials its request carried: the copy's problem keeps
// the provider's words without them, in the store and on the way to the page.
TEST_F(CloudJobTest, AProvidersRefusalThatEchoesCredentialsIsKeptWithoutThem) {
  connect(CloudProvider::Dropbox, Provider::Dropbox);
  standin_.put_folder(Provider::Dropbox, "", "Weddings");
  // The body carries three shapes of credential: a quoted JSON token, a percent-encoded `sid` pair
  // and an Authorization header. The count of 1000 keeps the refusal in place should the upload be
  // sent again.
  standin_.script("POST", "/content.dropboxapi.com/2/files/upload",
                  {.status = 400,
                   .body = R"({"error_summary":"bad: {\"access_token\":\"sl.SECRET1\"} sid%3DSECRET2 )"
                           R"(Authorization: Basic SECRET3"})"},
                  1000);

  auto started = start(card({{"DCIM/IMG_0001.JPG", noise(1000, 1)}}),
                       {folder("backup"), "cloud:dropbox?folder=%2FWeddings&label=Weddings"});
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->get<std::string>();

  EXPECT_EQ(wait_run_ended(id), "attention");
  EXPECT_EQ(copies(id), (std::vector<std::string>{
                            "DCIM/IMG_0001.JPG 0 verified -",
                            R"(DCIM/IMG_0001.JPG 1 failed Dropbox refused the request (400): bad: {"access_token":"[redacted]"} )"
                            "sid%3D[redacted] Authorization: Basic [redacted]"}));
  // The page hears of the problem in the job's progress, as an attention item.
  jobs::emit_progress_for_job(*state_, events_, id);
  const auto progress = events_.named("job-progress");
  ASSERT_FALSE(progress.empty());
  const std::string heard = progress.back().dump();
  // The redacted text has to be there first; otherwise the search for `SECRET` below would also
  // pass if the problem had never reached the page.
  EXPECT_NE(heard.find("sid%3D[redacted]"), std::string::npos) << heard;
  for (const char* name : {"job-progress", "job-error"}) {
    for (const Json& event : events_.named(name)) EXPECT_EQ(event.dump().find("SECRET"), std::string::npos) << event.dump();
  }
  // The database files are searched as raw bytes, which also finds text that no query would
  // return. SQLite may still hold recent writes in the `-wal` file, and that file may be absent.
  for (const char* file : {"ingest.db", "ingest.db-wal"}) {
    if (!fs::exists(dir_ / "data" / file)) continue;
    EXPECT_EQ(testing::read_text(dir_ / "data" / file).find("SECRET"), std::string::npos) << file;
  }
}

// A token endpoint that answers 408 to every refresh: the connection has ended for this job. Its
// Box copies fail with the sentence that says so, and the job ends needing attention instead of
// asking again until someone stops it.
TEST_F(CloudJobTest, ATokenEndpointThatTimesOutEndsTheJobNeedingAttention) {
  connect(CloudProvider::Box, Provider::Box);
  standin_.script("POST", "/api.box.com/oauth2/token", {.status = 408, .body = R"({"error":"timeout"})"}, 1000);

  auto started = start(card({{"DCIM/100CANON/IMG_0001.JPG", noise(1000, 1)}, {"DCIM/100CANON/IMG_0002.JPG", noise(900, 2)}}),
                       {folder("backup"), "cloud:box?folder=0&label=All"});
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->get<std::string>();

  EXPECT_EQ(wait_run_ended(id), "attention");
  const std::string ended = "Your Box connection has ended. Reconnect Box in Settings \u2192 Connections, then retry.";
  // The local copies stay verified, so the lost connection costs only the copies at destination 1.
  EXPECT_EQ(copies(id), (std::vector<std::string>{
                            "DCIM/100CANON/IMG_0001.JPG 0 verified -", "DCIM/100CANON/IMG_0001.JPG 1 failed " + ended,
                            "DCIM/100CANON/IMG_0002.JPG 0 verified -", "DCIM/100CANON/IMG_0002.JPG 1 failed " + ended}));
  // Nothing was made at Box: no folder for the card's folders, no file.
  for (const auto& item : standin_.items(Provider::Box)) ADD_FAILURE() << "Box holds " << item.name;
}

// A provider that answers success for an upload it stored only half of: the job rightly refuses
// that copy, and the retry replaces the refused upload, which stands under the file's name, with
// the card's file. Drive keeps the refused one in its trash; nothing else of that name is left.
TEST_F(CloudJobTest, AnUploadTheProviderStoredShortIsReplacedByTheRetry) {
  struct Case {
    CloudProvider provider;
    Provider at;
    std::string destination;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {CloudProvider::Dropbox, Provider::Dropbox, "cloud:dropbox?folder=&label=Top", 2'097'152},
      {CloudProvider::Box, Provider::Box, "cloud:box?folder=0&label=All", 2'097'152},
      {CloudProvider::GoogleDrive, Provider::Drive, "cloud:gdrive?folder=root&label=Drive", 2'097'152},
      // Above Drive's single-request size: stored short at the end of a session.
      {CloudProvider::GoogleDrive, Provider::Drive, "cloud:gdrive?folder=root&label=Drive", 6'291'456},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const std::string bytes = noise(c.size, 7 + n);
    const std::string name = fmt::format("F_{:04}.CR3", n);
    SCOPED_TRACE(name);
    connect(c.provider, c.at);
    // This has to be armed before the job starts. It cuts the stored upload to 1 MiB, so the first
    // row's copy fails with `Dropbox stored 1048576 bytes, the original has 2097152`.
    standin_.store_next_upload_short(c.at, 1'048'576);
    testing::put_file(dir_ / fmt::format("card{}", n) / "DCIM" / name, bytes);
    auto started = start((dir_ / fmt::format("card{}", n)).string(), {folder(fmt::format("backup{}", n)), c.destination});
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->get<std::string>();

    EXPECT_EQ(wait_run_ended(id), "attention");
    const std::string local = "DCIM/" + name + " 0 verified -";
    EXPECT_EQ(copies(id), (std::vector<std::string>{
                              local, fmt::format("DCIM/{} 1 failed {} stored 1048576 bytes, the original has {}", name,
                                                 provider_display_name(c.provider), c.size)}));

    // The retry keeps the job id, so the wait below looks at the same job again and the same two
    // rows are compared. The local copy was verified already and has to stay so.
    auto retried = testing::call_command(dispatcher_, state_.get(), events_, "retry_failed", {{"jobId", id}});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(wait_run_ended(id), "complete");
    EXPECT_EQ(copies(id), (std::vector<std::string>{local, "DCIM/" + name + " 1 verified -"}));
    std::vector<cloud_standin::StoredItem> live, binned;
    for (auto& item : standin_.items(c.at)) {
      // Folders are left out, and trashed items are kept apart so that Drive's refused upload does
      // not count as a second live file.
      if (item.name == name && !item.folder) (item.trashed ? binned : live).push_back(item);
    }
    ASSERT_EQ(live.size(), 1u);
    // Comparing inside `EXPECT_TRUE` keeps a failure from printing megabytes of noise.
    EXPECT_TRUE(standin_.read(c.at, live[0].id) == bytes) << "not the card's bytes";
    EXPECT_EQ(binned.size(), c.at == Provider::Drive ? 1u : 0u);
    for (const auto& item : binned) EXPECT_EQ(item.size, 1'048'576u);
  }
}

// The same card is used for both starts and only Dropbox is connected, so the acceptance of the
// second shows that the card was not the reason for the refusal. The refusal comes back from the
// command itself, before there is a job id to wait for.
TEST_F(CloudJobTest, ANewJobToAProviderWithoutAStoredConnectionIsRefused) {
  connect(CloudProvider::Dropbox, Provider::Dropbox);
  const std::string source = card({{"DCIM/IMG_1.JPG", "x"}});

  auto refused = start(source, {folder("backup"), "cloud:box?folder=0&label=All"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Box isn't connected. Connect Box in Settings \u2192 Connections.");

  auto accepted = start(source, {folder("backup2"), "cloud:dropbox?folder=&label=Top"});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(wait_run_ended(accepted->get<std::string>()), "complete");
}

}  // namespace
}  // namespace tarnwick
