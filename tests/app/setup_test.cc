#include "app/setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "db/store.h"
#include "models/registry.h"
#include "testing/app_fixture.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;

using testing::folders_in;

std::string status_of(db::Store& store, const std::string& id) {
  std::string status;
  auto r = store.with_conn([&](db::Connection& c) {
    return c.each_row("SELECT status FROM jobs WHERE id = ?1", [&](const db::Statement& row) -> Result<void> {
      status = *row.get<std::string>(0);
      return {};
    }, id);
  });
  EXPECT_TRUE(r);
  return status;
}

TEST(Setup, JobsLeftActiveByTheLastRunBecomeStopped) {
  TempDir dir;
  {
    auto store = db::open_store(dir / "data");
    ASSERT_TRUE(store);
    for (const char* status : {"running", "paused", "queued", "stopped", "complete", "attention", "discarded"}) {
      ASSERT_TRUE((*store)->with_conn([&](db::Connection& c) {
        return c.run(
            "INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
            "preview_long_edge, preview_quality) VALUES (?1, '2025-01-01T00:00:00Z', '/s', 'S', 'F', '', '', ?1, 2048, 85)",
            status);
      }));
    }
  }
  auto pool = std::make_shared<ThreadPool>("test-blocking", 1);
  auto state = setup_app(folders_in(dir), pool, system_clock());
  ASSERT_TRUE(state) << state.error().text();
  auto& store = *(*state)->store;
  for (const char* id : {"running", "paused", "queued", "stopped"}) EXPECT_EQ(status_of(store, id), "stopped") << id;
  for (const char* id : {"complete", "attention", "discarded"}) EXPECT_EQ(status_of(store, id), id);
}

TEST(Setup, ASecondStartOnTheSameDataFolderTouchesNothingOfTheFirstsStore) {
  TempDir dir;
  auto pool = std::make_shared<ThreadPool>("test-blocking", 1);
  auto first = setup_app(folders_in(dir), pool, system_clock());
  ASSERT_TRUE(first) << first.error().text();
  // The first app's job is live: a second start must not take it for one a crash left running.
  ASSERT_TRUE((*first)->store->with_conn([&](db::Connection& c) {
    return c.exec(
        "INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
        "preview_long_edge, preview_quality) VALUES ('live', '2025-01-01T00:00:00Z', '/s', 'S', 'F', '', '', 'running', "
        "2048, 85)");
  }));
  auto second = setup_app(folders_in(dir), pool, system_clock());
  EXPECT_FALSE(second);
  if (!second) {
    EXPECT_EQ(second.error().text(), "Tarnwick is already running for this account.");
  }
  EXPECT_EQ(status_of(*(*first)->store, "live"), "running");
  second = fail(AppError::msg("gone"));  // a second that did start lets go of the folder
  // Once the first has gone, the folder is free again, and its job is one left running.
  first->reset();
  auto third = setup_app(folders_in(dir), pool, system_clock());
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(status_of(*(*third)->store, "live"), "stopped");
}

TEST(Setup, UnreadableSearchIndexLeavesTheRestWorking) {
  TempDir dir;
  fs::create_directories(dir / "data");
  // A folder in its place: no damaged file, which would be set aside, but one SQLite cannot open.
    std::filesystem::create_directories(dir / "data" / "search.db");
  auto state = setup_app(folders_in(dir), std::make_shared<ThreadPool>("test-blocking", 1), system_clock());
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_TRUE(std::holds_alternative<std::string>((*state)->search));
  EXPECT_EQ(std::get<std::string>((*state)->search), "unable to open database file");
}

TEST(Setup, ADamagedSearchIndexIsSetAsideAndSearchStartsAgain) {
  TempDir dir;
  fs::create_directories(dir / "data");
  std::ofstream(dir / "data" / "search.db") << std::string(8192, 'x');
  auto state = setup_app(folders_in(dir), std::make_shared<ThreadPool>("test-blocking", 1), system_clock());
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SearchState>>((*state)->search));
  const auto& search = *std::get<std::shared_ptr<SearchState>>((*state)->search);
  EXPECT_NE(search.notice.find("The search index was damaged"), std::string::npos) << search.notice;
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(dir / "data")) {
    if (entry.path().filename().string().starts_with("search-damaged-")) ++kept;
  }
  EXPECT_EQ(kept, 1);
}

TEST(Setup, ALockedJobHistoryIsNotSetAsideAndIsNamed) {
  TempDir dir;
  ASSERT_TRUE(db::open_store(dir / "data"));
  const fs::path file = dir / "data" / "ingest.db";
  // Another process holds the file: start-up waits out the busy time-out and ends as before,
  // with the file named and left where it is.
  auto holder = db::Connection::open(file);
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO settings VALUES ('k', 'v')"));
  auto state = setup_app(folders_in(dir), std::make_shared<ThreadPool>("test-blocking", 1), system_clock());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "Couldn't open the job history " + file.string() + ": database is locked");
  for (const auto& entry : fs::directory_iterator(dir / "data")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("ingest-damaged-")) << entry.path();
  }
}

TEST(Setup, ModelKeepersStartOverTheModelsFolderAndFetchNothingWithoutACatalogue) {
  TempDir dir;
  ::unsetenv("TARNWICK_MODEL_CATALOGUE");
  auto state = setup_app(folders_in(dir), std::make_shared<ThreadPool>("test-blocking", 1), system_clock());
  ASSERT_TRUE(state) << state.error().text();
  auto models = (*state)->models_state;
  ASSERT_TRUE(models);
  EXPECT_EQ(models->folder, dir / "data" / "models");
  EXPECT_EQ(models::model_state(*models, models::kCullModelId), models::ModelState(models::NotDownloaded{}));

  FakeClock clock;
  TaskSet keepers;
  start_model_keepers(keepers, models, clock);
  // With no catalogue data there is no digest to check downloaded bytes against: no model is
  // fetched, and each one says why.
  for (auto id : {models::kCullModelId, models::kJudgeModelId}) {
    bool failed = false;
    for (int i = 0; i < 500 && !failed; ++i) {
      auto now = models::model_state(*models, id);
      failed = now && std::holds_alternative<models::Failed>(*now);
      if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(failed) << id;
    EXPECT_TRUE(std::get<models::Failed>(*models::model_state(*models, id)).message.starts_with(
        "No published checksum is known for "));
    EXPECT_TRUE(fs::is_directory(models->folder / std::string(id)));
  }
}

TEST(Setup, AnUnusableDataFolderEndsStartUp) {
  TempDir dir;
  std::ofstream(dir / "data") << "a file where the folder should be";
  auto state = setup_app(folders_in(dir), std::make_shared<ThreadPool>("test-blocking", 1), system_clock());
  ASSERT_FALSE(state);
  EXPECT_NE(state.error().text().find("Couldn't create the folder"), std::string::npos) << state.error().text();
}

// The data folder holds account and cloud e-mail addresses, job and gallery names; the cache
// holds every photo's preview. An earlier version left both open to every user of the computer.
TEST(Setup, TheApplicationsFoldersAndFilesAreTheOwnersAlone) {
  TempDir dir;
  const mode_t umask_before = ::umask(022);
  ASSERT_TRUE(db::open_store(dir / "data"));
  fs::create_directories(dir / "data" / "models" / "m");
  std::ofstream(dir / "data" / "models" / "m" / "NOTICE.txt") << "notice";
  fs::create_directories(dir / "cache" / "previews" / "job");
  std::ofstream(dir / "cache" / "previews" / "job" / "1.jpg") << "preview";
  for (const fs::path& root : {dir / "data", dir / "cache"}) {
    ::chmod(root.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }
  }

  auto state = setup_app(folders_in(dir), std::make_shared<ThreadPool>("test-blocking", 1), system_clock());
  ::umask(umask_before);
  ASSERT_TRUE(state) << state.error().text();
  auto mode_of = [](const fs::path& p) {
    struct stat info {};
    return ::lstat(p.c_str(), &info) == 0 ? fmt::format("{:o}", info.st_mode & 07777) : "missing";
  };
  // The stores as this start left them open, with their journals, and what was there before.
  for (const fs::path& file : {dir / "data" / "ingest.db", dir / "data" / "ingest.db-wal", dir / "data" / "search.db",
                              dir / "data" / "search.db-wal", dir / "cache" / "source-facts.db",
                              dir / "data" / "models" / "m" / "NOTICE.txt", dir / "cache" / "previews" / "job" / "1.jpg"}) {
    EXPECT_EQ(mode_of(file), "600") << file;
  }
  for (const fs::path& root : {dir / "data", dir / "cache"}) {
    EXPECT_EQ(mode_of(root), "700") << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? "700" : "600") << entry.path();
    }
  }
}

// A start takes away the temporary files that the cache's writers, killed before their rename,
// left in each folder they write in, and nothing else: no file of another name, no link or folder
// of that name, nothing reached through a link. A second start, while the first holds the folder,
// leaves the first's live temporary file alone.
TEST(Setup, AStartRemovesTheTemporaryFilesKilledWritesLeftInTheCacheAndNothingElse) {
  TempDir dir;
  const fs::path previews = dir / "cache" / "previews";
  const fs::path job = previews / "job";
  const fs::path outside = dir / "elsewhere";  // the user's own folder, which links lead to
  const std::vector<fs::path> abandoned = {job / "cull" / ".tmpA1b2C3", job / ".tmpZz09Qq", job / "large" / ".tmp000000",
                                           previews / "source-thumbs" / ".tmpThumbs",
                                           dir / "cache" / "search-thumbs" / ".tmpSearch"};
  std::vector<fs::path> kept = {job / "cull" / "1.jpg",       job / "cull" / ".tmpA1b2C",  job / "cull" / ".tmpA1b2C3d",
                                job / "cull" / ".tmpA1b-C3",  job / "cull" / "x.tmpA1b2C3", job / "cull" / ".TMPA1b2C3",
                                outside / ".tmpOut123"};
  for (const fs::path& p : abandoned) testing::put_file(p, "cut off");
  for (const fs::path& p : kept) testing::put_file(p, "kept");
  fs::create_directories(previews / "other");
  fs::create_directory_symlink(outside, previews / "linked");
  fs::create_directory_symlink(outside, previews / "other" / "cull");
  fs::create_symlink(outside / ".tmpOut123", job / ".tmpLink12");
  fs::create_directories(job / ".tmpFold12");
  for (const char* name : {".tmpLink12", ".tmpFold12"}) kept.push_back(job / name);

  auto pool = std::make_shared<ThreadPool>("test-blocking", 1);
  auto first = setup_app(folders_in(dir), pool, system_clock());
  ASSERT_TRUE(first) << first.error().text();
  for (const fs::path& p : abandoned) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;

  const fs::path live = job / "cull" / ".tmpLive12";
  testing::put_file(live, "a write of the first app's");
  auto second = setup_app(folders_in(dir), pool, system_clock());
  EXPECT_FALSE(second);
  EXPECT_TRUE(fs::exists(live));
}

// "R" or "S" while it runs, "Z" once dead but not reaped, nothing once gone.
std::string process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return "";
  auto close = line.rfind(')');
  return close == std::string::npos ? "" : line.substr(close + 2, 1);
}

TEST(Setup, TheJudgeServerSeesTheModelRegistryTheClockAndWritesTheGpuFlagTheCullViewShows) {
  TempDir dir;
  FakeClock clock;
  auto state = setup_app(folders_in(dir), std::make_shared<ThreadPool>("test-blocking", 1), clock);
  ASSERT_TRUE(state) << state.error().text();
  const LlamaServer& llama = *(*state)->llama;
  EXPECT_EQ(llama.models, (*state)->models_state);
  EXPECT_EQ(llama.clock, &clock);
  EXPECT_EQ(llama.last_use, clock.steady_now());
  ASSERT_TRUE((*state)->cull->judge_on_gpu.load());
  llama.judge_on_gpu->store(false);
  EXPECT_FALSE((*state)->cull->judge_on_gpu.load());
}

TEST(Setup, ExitStopsTheJudgeServerAndWhatItStarted) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  const char* build = std::getenv("TARNWICK_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "run through ctest, which names the build folder";
  fs::copy_file(fs::path(build) / "tests" / "fakes" / "llama_server_stand_in", dir / "bin" / "llama-server");
  fs::permissions(dir / "bin" / "llama-server", fs::perms::owner_exec, fs::perm_options::add);

  auto state = setup_app(folders_in(dir), std::make_shared<ThreadPool>("test-blocking", 1), system_clock());
  ASSERT_TRUE(state) << state.error().text();
  auto& llama = *(*state)->llama;
  ASSERT_EQ(llama.program, dir / "bin" / "llama-server");

  // Started as the judge starts it: its own process, output on a pipe.
  auto child = platform::ChildProcess::spawn({.argv = {llama.program->string()}, .capture_output = true});
  ASSERT_TRUE(child) << child.error().text();
  // The stand-in prints its helper's pid once both run, and ignores polite signals.
  std::string line;
  char c;
  while (::read(child->output_fd(), &c, 1) == 1 && c != '\n') line += c;
  pid_t helper = std::stoi(line);
  pid_t server = child->pid();
  {
    std::lock_guard lock(llama.child_mutex);
    llama.child = std::move(*child);
  }

  on_app_exit(**state);

  EXPECT_EQ(process_state(server), "");  // killed and reaped
  for (int i = 0; i < 200 && process_state(helper) != "" && process_state(helper) != "Z"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto helper_state = process_state(helper);
  EXPECT_TRUE(helper_state == "" || helper_state == "Z") << "the helper still runs: " << helper_state;
  {
    std::lock_guard lock(llama.child_mutex);
    EXPECT_FALSE(llama.child.has_value());
  }
  on_app_exit(**state);  // a second exit, or one with no server, does nothing
}

// The application's end closes the judge server: its thread, which the end joins, cannot wait
// out an exchange or a new start of minutes.
TEST(Setup, TheApplicationsEndClosesTheJudgeServer) {
  TempDir dir;
  testing::RecordingHandle handle;
  auto app = Application::start(folders_in(dir), handle,
                                {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
  ASSERT_TRUE(app) << app.error().text();
  const std::shared_ptr<LlamaServer> llama = (*app)->state().llama;
  ASSERT_TRUE(llama);
  app->reset();
  auto after = ensure_llama_server(*llama);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "The photo judge has stopped because Tarnwick is quitting");
}

}  // namespace
}  // namespace tarnwick
