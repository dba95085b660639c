// The application killed inside its work and started again, as a crash or a forced quit would
// meet it: killed while the cull writes its thumbnails into the cache, and killed inside a sort of
// the working drive, then started again (once quit at once, before its start-up catch-up had
// begun, and once left to settle). The program runs itself as the child ("--child <what> <folder>
// ..."); each child is killed by SIGKILL at a chosen point of its work, which the program's own
// renameat and sqlite3_step, put in front of the libraries', find.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "cull/cull_view.h"
#include "cull/picks.h"
#include "db/files.h"
#include "db/jobs.h"
#include "handoff/culled_job.h"
#include "jobs/registry.h"
#include "media/image_fixtures.h"
#include "platform/credentials.h"
#include "platform/opener.h"
#include "testing/app_fixture.h"
#include "testing/files.h"
#include "testing/skip_report.h"
#include "testing/temp_dir.h"
#include "util/atomic_file.h"
#include "util/json.h"

namespace {

// Where the child is killed, set from its arguments before its work begins.
struct KillPoint {
  // Just before the `rename`-th rename (1: the first) of an atomic write's temporary file to a
  // name ending in `name_end`, in a folder whose path ends in `folder_end`; 0: never.
  int rename = 0;
  std::string folder_end;
  std::string name_end;
  int renames = 0;
  std::mutex counted;
  // Just before the first statement whose text begins so; empty: never.
  std::string statement;
};

KillPoint& kill_point() {
  static KillPoint point;
  return point;
}

std::string folder_of(int fd) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// Ahead of the C library's: atomic writes take their final names through here. The renames it
// counts are made one at a time, so every one before the kill has its name.
extern "C" int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) noexcept {
  KillPoint& point = kill_point();
  auto pass_on = [&] { return static_cast<int>(::syscall(SYS_renameat, old_dir, old_path, new_dir, new_path)); };
  if (point.rename <= 0 || !tarnwick::is_atomic_temporary_name(old_path) ||
      !std::string_view(new_path).ends_with(point.name_end) || !folder_of(new_dir).ends_with(point.folder_end)) {
    return pass_on();
  }
  std::lock_guard one_at_a_time(point.counted);
  if (++point.renames == point.rename) ::kill(::getpid(), SIGKILL);
  return pass_on();
}

// Ahead of SQLite's: the store's statements run through here.
extern "C" int sqlite3_step(sqlite3_stmt* statement) {
  using Step = int (*)(sqlite3_stmt*);
  static const Step real = reinterpret_cast<Step>(::dlsym(RTLD_NEXT, "sqlite3_step"));
  const std::string& kill_before = kill_point().statement;
  if (!kill_before.empty()) {
    const char* text = sqlite3_sql(statement);
    if (text != nullptr && std::string_view(text).starts_with(kill_before)) ::kill(::getpid(), SIGKILL);
  }
  return real(statement);
}

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::folders_in;

constexpr const char* kCullJob = "culled-run";
constexpr const char* kSortJob = "sorted";
constexpr int kCullPhotos = 6;
// The first statement a sort runs once it has recorded the photos' new places (a whole sort and
// a sort of changed photos alike).
constexpr const char* kAfterPlacesRecorded = "UPDATE files SET sort_problem = NULL WHERE job_id = ?1";

class NoWindow : public platform::AppHandle {
 public:
  void emit(std::string_view, const Json&) override {}
};

PlatformOverrides test_platform() {
  return {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()};
}

// ---- The children ----------------------------------------------------------------------------

// Starts the application over the folder and runs the culled job, killed just before the
// `thumbnail`-th cull thumbnail takes its name. 3 when the run ended without the kill.
int cull_child(const fs::path& root, int thumbnail) {
  NoWindow window;
  auto state = setup_app(folders_in(root), std::make_shared<ThreadPool>("blocking", 4), system_clock(), test_platform());
  if (!state) return 2;
  kill_point().folder_end = "/cull";
  kill_point().name_end = ".jpg";
  kill_point().rename = thumbnail;
  if (auto started = jobs::run_job(**state, window, kCullJob, std::nullopt); !started) {
    std::fprintf(stderr, "the job did not start: %s\n", started.error().text().c_str());
    return 2;
  }
  auto control = jobs::job_control(**state, kCullJob);
  while (control && control->running.load()) std::this_thread::sleep_for(5ms);
  return 3;
}

// Starts the application over the folder and sorts the culled job, killed at `where`: "sidecars"
// just before the first sidecar takes its name, "places" just after the moved photos' places are
// recorded; "changed" sorts it whole first, then the user turns the first photo down and the sort
// of that photo alone is killed just after its places are recorded. 3 when the sort ended
// without the kill.
int sort_child(const fs::path& root, const std::string& where) {
  auto state = setup_app(folders_in(root), std::make_shared<ThreadPool>("blocking", 4), system_clock(), test_platform());
  if (!state) return 2;
  AppState& app = **state;
  auto job = db::load_job(*app.store, kSortJob);
  auto destinations = db::destination_paths(*app.store, kSortJob);
  if (!job || !destinations) return 2;
  const handoff::HandoffJob request{*app.store, *destinations, *job, *app.cull, app.previews_dir};
  if (where == "sidecars") {
    kill_point().name_end = ".xmp";
    kill_point().rename = 1;
  } else if (where == "places") {
    kill_point().statement = kAfterPlacesRecorded;
  } else {
    if (!app.handoff.sort(request)) return 2;
    if (!app.store->with_conn([](db::Connection& c) {
          return c.exec("UPDATE files SET cull_override = 'reject' WHERE job_id = 'sorted' AND id = 0");
        })) {
      return 2;
    }
    cull::drop_cull_picks(*app.cull, kSortJob);
    auto view = cull::build_cull_view(*app.cull, *app.store, app.previews_dir, kSortJob);
    if (!view) return 2;
    kill_point().statement = kAfterPlacesRecorded;
    (void)app.handoff.sort_changed(request, *view, {0});
    return 3;
  }
  (void)app.handoff.sort(request);
  return 3;
}

// Starts the whole application over the folder: "quit" ends it at once, before its start-up
// catch-up begins; "settle" lets it run until the sorted job owes no sidecars (1 when that does
// not come within two minutes).
int start_child(const fs::path& root, const std::string& how) {
  NoWindow window;
  auto app = Application::start(folders_in(root), window, test_platform());
  if (!app) {
    std::fprintf(stderr, "the start failed: %s\n", app.error().text().c_str());
    return 2;
  }
  if (how == "quit") return 0;
  const auto limit = std::chrono::steady_clock::now() + 2min;
  for (;;) {
    auto mark = db::sidecar_mark(*(*app)->state().store, kSortJob);
    if (mark && *mark == db::SidecarMark::None) return 0;
    if (std::chrono::steady_clock::now() > limit) return 1;
    std::this_thread::sleep_for(20ms);
  }
}

// ---- The tests -------------------------------------------------------------------------------

// Runs this program as a child with `args` and gives its wait status.
int run_child(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
bool ended_well(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The files below `folder`, by their paths there: those whose names begin as a temporary file's
// (".tmp"), and the others.
struct Names {
  std::set<std::string> temporary;
  std::set<std::string> final;
};

Names names_in(const fs::path& folder) {
  Names out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory()) continue;
    const std::string rel = it->path().lexically_relative(folder).string();
    (it->path().filename().string().starts_with(".tmp") ? out.temporary : out.final).insert(rel);
  }
  return out;
}

// What each XMP sidecar below `folder` says of its photo (its State), by its path there, as
// exiftool reads it.
std::map<std::string, std::string> sidecar_states(const fs::path& folder) {
  const std::string command = "exiftool -q -j -r -ext xmp -XMP:State '" + folder.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  std::map<std::string, std::string> states;
  auto parsed = Json::parse(out, nullptr, false);
  if (!parsed.is_array()) return states;
  for (const auto& entry : parsed) {
    states[fs::path(entry.value("SourceFile", "")).lexically_relative(folder).string()] = entry.value("State", "");
  }
  return states;
}

// A cull killed while it writes a thumbnail leaves the thumbnail's temporary file in the job's
// cull folder of the cache; the next start takes it away and keeps the thumbnails already written.
TEST(KilledStart, AThumbnailWriteCutOffByAKillLeavesNoTemporaryFileAfterTheNextStart) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  {
    std::vector<db::NewJobFile> files;
    for (int i = 0; i < kCullPhotos; ++i) {
      const auto bytes = testing::jpeg_of(testing::quadrants(64 + 8 * static_cast<std::uint32_t>(i), 48));
      const std::string rel = "DCIM/IMG_" + std::to_string(1000 + i) + ".JPG";
      testing::put_file(root / "card" / rel, bytes);
      files.push_back({rel, std::nullopt, bytes.size(), FileKind::Jpeg});
    }
    db::NewJob job;
    job.id = kCullJob;
    job.source = (root / "card").string();
    job.source_label = "EOS R5";
    job.folder_name = "Wedding";
    job.cull = true;
    job.destinations = {(root / "work").string()};
    fs::create_directories(root / "work");
    auto store = db::open_store(root / "data");
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(db::insert_job(**store, job, files));
  }
  const fs::path cull = root / "cache" / "previews" / kCullJob / "cull";

  const int status = run_child({"test_killed_start", "--child", "cull", root.string(), "3"});
  ASSERT_TRUE(killed(status)) << "the run was not killed in its third thumbnail's write (" << status << ")";
  const Names left = names_in(cull);
  ASSERT_FALSE(left.temporary.empty()) << "the kill left no thumbnail's temporary file: the test shows nothing";
  ASSERT_EQ(left.final.size(), 2U) << "the two thumbnails written before the kill";

  ASSERT_TRUE(ended_well(run_child({"test_killed_start", "--child", "start", root.string(), "quit"})));
  const Names after = names_in(cull);
  EXPECT_EQ(after.temporary, std::set<std::string>{});
  EXPECT_EQ(after.final, left.final) << "the thumbnails written before the kill stay";
}

// A sort of the working drive killed inside its work, then a start quit at once (before its
// start-up catch-up began), then another start: that one sorts the job again, so every RAW photo
// ends with one sidecar that says its decision, and nothing temporary stays on the drive. Killed
// in its sidecar writes, the sort leaves their temporary files; killed once the photos' places are
// recorded, it leaves them in place with no sidecar beside them, or, for a photo the user turned
// down after the job was sorted, with the sidecar that still says "keeper".
TEST(KilledStart, ASortCutOffByAKillIsFinishedByALaterStartAfterOneQuitAtOnce) {
  const std::vector<testing::CulledFile> files{
      {"IMG_0001.CR2", FileKind::Raw, "keeper"}, {"IMG_0001.JPG", FileKind::Jpeg, "reject"},
      {"IMG_0002.CR2", FileKind::Raw, "reject"}, {"IMG_0003.JPG", FileKind::Jpeg, "look"},
      {"IMG_0004.CR2", FileKind::Raw, "keeper"}, {"CLIP.MP4", FileKind::Video, ""},
  };
  struct Case {
    std::string where;  // the sort child's kill point
    std::set<std::string> tree;
    std::map<std::string, std::string> sidecars;
  };
  const std::set<std::string> sorted{"CLIP.MP4",
                                     "Selects/IMG_0001.CR2",
                                     "Selects/IMG_0001.JPG",
                                     "Selects/IMG_0001.xmp",
                                     "Others/IMG_0002.CR2",
                                     "Others/IMG_0002.xmp",
                                     "Others/IMG_0003.JPG",
                                     "Selects/IMG_0004.CR2",
                                     "Selects/IMG_0004.xmp"};
  const std::map<std::string, std::string> states{
      {"Selects/IMG_0001.xmp", "keeper"}, {"Others/IMG_0002.xmp", "reject"}, {"Selects/IMG_0004.xmp", "keeper"}};
  const std::vector<Case> cases{
      {"sidecars", sorted, states},
      {"places", sorted, states},
      {"changed",
       {"CLIP.MP4", "Others/IMG_0001.CR2", "Others/IMG_0001.JPG", "Others/IMG_0001.xmp", "Others/IMG_0002.CR2",
        "Others/IMG_0002.xmp", "Others/IMG_0003.JPG", "Selects/IMG_0004.CR2", "Selects/IMG_0004.xmp"},
       {{"Others/IMG_0001.xmp", "reject"}, {"Others/IMG_0002.xmp", "reject"}, {"Selects/IMG_0004.xmp", "keeper"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    testing::TempDir dir;
    const fs::path root = dir.path();
    {
      auto store = db::open_store(root / "data");
      ASSERT_TRUE(store) << store.error().text();
      testing::add_culled_job(**store, kSortJob, root / "work", files);
    }
    const fs::path folder = root / "work" / "Wedding";

    const int status = run_child({"test_killed_start", "--child", "sort", root.string(), c.where});
    ASSERT_TRUE(killed(status)) << "the sort was not killed (" << status << ")";
    const Names cut_off = names_in(folder);
    if (c.where == "sidecars") {
      ASSERT_FALSE(cut_off.temporary.empty()) << "the kill left no sidecar's temporary file: the test shows nothing";
    }
    ASSERT_TRUE(cut_off.final != c.tree || sidecar_states(folder) != c.sidecars)
        << "the kill left nothing to do: the test shows nothing";

    ASSERT_TRUE(ended_well(run_child({"test_killed_start", "--child", "start", root.string(), "quit"})));
    ASSERT_TRUE(ended_well(run_child({"test_killed_start", "--child", "start", root.string(), "settle"})))
        << "the later start did not settle the job's sidecars";
    const Names after = names_in(folder);
    EXPECT_EQ(after.temporary, std::set<std::string>{});
    EXPECT_EQ(after.final, c.tree);
    EXPECT_EQ(sidecar_states(folder), c.sidecars);
  }
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
    const std::string what = argv[2];
    const std::filesystem::path root = argv[3];
    const std::string how = argc >= 5 ? argv[4] : "";
    if (what == "cull") return tarnwick::cull_child(root, std::atoi(how.c_str()));
    if (what == "sort") return tarnwick::sort_child(root, how);
    if (what == "start") return tarnwick::start_child(root, how);
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  tarnwick::testing::report_skips();
  return RUN_ALL_TESTS();
}
