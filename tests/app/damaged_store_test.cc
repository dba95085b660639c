// A damaged or emptied ingest.db or search.db, met at start or while the application runs: it is
// set aside beside a new one, what can still be read of it is kept, and the page is told what was
// not.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/setup.h"
#include "db/publish.h"
#include "db/settings.h"
#include "db/store.h"
#include "jobs/lists.h"
#include "search/search_db.h"
#include "testing/damaged_pages.h"
#include "testing/temp_dir.h"
#include "util/clock.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kKeptName = "ingest-damaged-2024-01-01T00-00-00Z.db";
constexpr std::string_view kPanelSentence =
    "The job history is damaged: Tarnwick will set it aside and start a new one when it next starts.";

// The notice's middle, by what could be kept of the old file's settings.
constexpr std::string_view kSettingsKept = "jobs run before now aren't listed, but your settings were kept";
constexpr std::string_view kSomeSettingsLost =
    "jobs run before now aren't listed and some of your settings couldn't be kept, so check them and sign in again "
    "if you need to";
constexpr std::string_view kSettingsLost =
    "jobs run before now aren't listed and your settings couldn't be kept, so check them and sign in again if you "
    "need to";

std::string notice_for(std::string_view lost, const fs::path& kept) {
  return fmt::format(
      "The job history was damaged and couldn't be read, so Tarnwick started a new one: {}. The damaged file is kept "
      "as {}.",
      lost, kept.string());
}

void run_sql(db::Store& store, const std::string& sql) {
  auto r = store.with_conn([&](db::Connection& c) { return c.exec(sql); });
  ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
}

// The settings a photographer changed from their defaults, as the commands store them.
const std::map<std::string, std::string> kUserSettings = {
    {"auto_update", "off"},
    {"cull_default", "on"},
    {"account", R"({"email":"ana@example.com","name":"Ana"})"},
    {"server", "https://plumeris.example"},
};

// A real ingest.db in `data` with one finished job of three photos and the user's settings (and
// `filler` settings rows more, to spread the table over several pages), closed.
void make_job_history(const fs::path& data, int filler = 0) {
  auto store = db::open_store(data);
  ASSERT_TRUE(store) << store.error().text();
  run_sql(**store,
          "INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
          "preview_long_edge, preview_quality) VALUES ('job-1', '2025-06-14T10:00:00Z', '/media/card', 'EOS R5', "
          "'2025-06-14 Wedding', '', '', 'complete', 2048, 85)");
  for (int id = 1; id <= 3; ++id) {
    run_sql(**store, fmt::format("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, "
                                 "video_status, cull_status) VALUES ('job-1', {0}, 'DCIM/IMG_000{0}.JPG', 1000, "
                                 "'jpeg', 'done', 'n/a', 'n/a', 'pending')",
                                 id));
  }
  for (const auto& [key, value] : kUserSettings) ASSERT_TRUE(db::set_setting(**store, key, value));
  for (int i = 0; i < filler; ++i) {
    ASSERT_TRUE(db::set_setting(**store, fmt::format("cloud.filler:{:03}", i), std::string(100, 'v')));
  }
}

std::vector<fs::path> kept_files(const fs::path& data) {
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("ingest-damaged-") && name.ends_with(".db")) kept.push_back(entry.path());
  }
  return kept;
}

std::optional<std::string> setting(db::Store& store, const std::string& key) {
  auto value = db::get_setting(store, key);
  EXPECT_TRUE(value) << key << ": " << value.error().text();
  return value ? *value : std::nullopt;
}

// Damage that start-up does not meet, then met by a statement while the application runs: the
// panel that met it says so in one sentence, and the next start sets the file aside with the
// user's settings carried into the new one. A page of garbage would also be found by a check of
// the pages; an index page written over by another index's page is found only by a check of
// the indexes against their tables.
TEST(DamagedJobHistory, DamageMetAfterStartIsSetAsideAtTheNextStartWithTheSettings) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> damage;
    std::function<Result<void>(db::Store& store)> meet;
  };
  const std::vector<Case> cases = {
      {"a page of garbage in the files table's key, read by the history",
       [](const fs::path& file) {
         testing::spoil_page(file, testing::root_page(file, "sqlite_autoindex_files_1"));
       },
       [](db::Store& store) -> Result<void> {
         auto history = jobs::job_history(store);
         if (!history) return fail(history.error());
         return {};
       }},
      {"another index's page over the video status index, met by a video's new status",
       [](const fs::path& file) {
         testing::misdirect_page(file, testing::root_page(file, "files_cull_status"),
                                 testing::root_page(file, "files_video_status"));
       },
       [](db::Store& store) { return db::set_video_status(store, "job-1", 2, "pending", std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path file = data / "ingest.db";
    make_job_history(data);
    c.damage(file);
    const std::string damaged = testing::file_text(file);
    FakeClock clock;

    {
      std::string notice;
      auto store = open_job_store(data, clock, notice);
      ASSERT_TRUE(store) << store.error().text();
      EXPECT_EQ(notice, "") << "start-up itself meets none of it";
      auto met = c.meet(**store);
      ASSERT_FALSE(met);
      EXPECT_EQ(met.error().text(), kPanelSentence);
      EXPECT_EQ(met.error().kind(), ErrorKind::Db);
    }

    std::string notice;
    auto store = open_job_store(data, clock, notice);
    ASSERT_TRUE(store) << store.error().text();
    const fs::path kept = data / std::string(kKeptName);
    EXPECT_EQ(kept_files(data), std::vector<fs::path>{kept});
    EXPECT_EQ(notice, notice_for(kSettingsKept, kept));
    EXPECT_TRUE(testing::file_text(kept) == damaged) << "the kept file is the damaged one, as it was";
    for (const auto& [key, value] : kUserSettings) EXPECT_EQ(setting(**store, key), value) << key;
    auto history = jobs::job_history(**store);
    ASSERT_TRUE(history) << history.error().text();
    EXPECT_EQ(history->dump(), "[]");
    EXPECT_FALSE(fs::exists(data / "ingest.db-damaged")) << "nothing is left to set the new file aside";
    store->reset();

    // The start after has nothing more to say and keeps the new file.
    notice.clear();
    store = open_job_store(data, clock, notice);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(notice, "");
    EXPECT_EQ(kept_files(data).size(), 1u);
  }
}

// Damage that start-up meets itself, or a file that lost everything: what the new store keeps of
// the old settings, and what the notice says of them.
TEST(DamagedJobHistory, AtStartTheNoticeSaysWhatOfTheSettingsCouldNotBeKept) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> make;
    std::string_view lost;
    // What the new store holds of the user's settings afterwards (nothing: the default).
    std::map<std::string, std::optional<std::string>> settings;
  };
  std::map<std::string, std::optional<std::string>> all_kept(kUserSettings.begin(), kUserSettings.end());
  std::map<std::string, std::optional<std::string>> none_kept;
  for (const auto& [key, value] : kUserSettings) none_kept[key] = std::nullopt;
  auto jobs_page = [](const fs::path& file) { testing::spoil_page(file, testing::root_page(file, "jobs")); };
  const std::vector<Case> cases = {
      {"the jobs table's page, which start-up reads",
       [&](const fs::path& data) {
         make_job_history(data);
         jobs_page(data / "ingest.db");
       },
       kSettingsKept, all_kept},
      {"the jobs table's page and the last page of the settings",
       [&](const fs::path& data) {
         make_job_history(data, 200);
         const fs::path file = data / "ingest.db";
         auto leaves = testing::leaf_pages(file, "settings");
         ASSERT_GE(leaves.size(), 2u);
         testing::spoil_page(file, leaves.back());
         jobs_page(file);
       },
       kSomeSettingsLost, all_kept},
      {"the jobs table's page and the settings table's",
       [&](const fs::path& data) {
         make_job_history(data);
         const fs::path file = data / "ingest.db";
         testing::spoil_page(file, testing::root_page(file, "settings"));
         jobs_page(file);
       },
       kSettingsLost, none_kept},
      {"not a database at all",
       [](const fs::path& data) {
         fs::create_directories(data);
         std::ofstream(data / "ingest.db", std::ios::binary) << std::string(8192, 'x');
       },
       kSettingsLost, none_kept},
      {"an empty file, with the log it lost its pages to",
       [](const fs::path& data) {
         fs::create_directories(data);
         std::ofstream(data / "ingest.db", std::ios::binary);
         std::ofstream(data / "ingest.db-wal", std::ios::binary) << "the log of the lost file";
       },
       kSettingsLost, none_kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    c.make(data);
    const std::string damaged = testing::file_text(data / "ingest.db");
    const bool had_log = fs::exists(data / "ingest.db-wal");
    const std::string log = testing::file_text(data / "ingest.db-wal");
    FakeClock clock;
    std::string notice;
    auto store = open_job_store(data, clock, notice);
    ASSERT_TRUE(store) << store.error().text();
    const fs::path kept = data / std::string(kKeptName);
    EXPECT_EQ(kept_files(data), std::vector<fs::path>{kept});
    EXPECT_EQ(notice, notice_for(c.lost, kept));
    EXPECT_TRUE(testing::file_text(kept) == damaged) << "the kept file is the damaged one, as it was";
    if (had_log) {
      EXPECT_EQ(testing::file_text(fs::path(kept.string() + "-wal")), log);
    }
    for (const auto& [key, value] : c.settings) EXPECT_EQ(setting(**store, key), value) << key;
    auto history = jobs::job_history(**store);
    ASSERT_TRUE(history) << history.error().text();
    EXPECT_EQ(history->dump(), "[]");
  }
}

// A run that met damage which no longer holds (the file checks sound now: a failing read of the
// disk, say) leaves the file in use, with its jobs.
TEST(DamagedJobHistory, AFileFoundDamagedThatChecksSoundNowStaysInUse) {
  TempDir dir;
  const fs::path data = dir / "data";
  make_job_history(data);
  std::ofstream(data / "ingest.db-damaged") << "database disk image is malformed\n";
  FakeClock clock;
  std::string notice;
  auto store = open_job_store(data, clock, notice);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(notice, "");
  EXPECT_TRUE(kept_files(data).empty());
  EXPECT_FALSE(fs::exists(data / "ingest.db-damaged"));
  auto history = jobs::job_history(**store);
  ASSERT_TRUE(history) << history.error().text();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0]["id"], "job-1");
}

// search.db with no byte in it lost its folders: it goes aside with its log, and the status's
// notice asks for the folders again instead of a silent new index.
TEST(DamagedSearchIndex, AnEmptyFileIsSetAsideAndTheNoticeAsksForTheFolders) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  std::ofstream(data / "search.db", std::ios::binary);
  std::ofstream(data / "search.db-wal", std::ios::binary) << "the log of the lost index";
  auto search = open_search_db({}, data, dir / "cache");
  ASSERT_TRUE(search) << search.error().text();
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("search-damaged-") && name.ends_with(".db")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ((*search)->notice,
            "The search index was damaged and had to be started again, and its folders couldn't be read from it: add "
            "your folders again. The damaged file is kept as " +
                kept[0].string() + ".");
  EXPECT_EQ(fs::file_size(kept[0]), 0u);
  EXPECT_EQ(testing::file_text(fs::path(kept[0].string() + "-wal")), "the log of the lost index");
  EXPECT_GT(fs::file_size(data / "search.db"), 0u) << "a new index in its place";
}

}  // namespace
}  // namespace tarnwick
