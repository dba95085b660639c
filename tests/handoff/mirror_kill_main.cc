// A selects mirror pass killed at random moments and run again, the way a crash or a forced quit
// would meet it. The program runs itself as the child ("--child <folder>": one pass over the
// folder's job); the test kills it with SIGKILL after a random delay, checks what it left, and
// starts it again.
//
// What must hold after every kill: whatever carries a final name in the selects drive's "Selects"
// folder is the whole photo, byte for byte; a copy recorded "verified" has its file; no copy is
// "failed" because of an earlier kill. At the end every select is verified and the selects drive
// holds nothing but the final names (no temporary file).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "handoff/mirror.h"
#include "testing/files.h"
#include "pipeline/disk_folder.h"
#include "testing/killed_child.h"
#include "testing/skip_report.h"
#include "testing/temp_dir.h"

namespace tarnwick::handoff {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::entries_under;
using tarnwick::testing::random_bytes;
using tarnwick::testing::read_text;
using tarnwick::testing::put_file;
using tarnwick::testing::xxh128_text;

constexpr const char* kJob = "killed-mirror";
constexpr const char* kJobFolder = "Smith Wedding";
constexpr int kFiles = 40;
// Each killed pass is a fresh sanitizer-built process: a dozen kills keep the test within its
// time on two busy cores and still land at random points of the pass.
constexpr int kKills = 12;

std::string rel_of(int i) { return "DCIM/IMG_" + std::to_string(3000 + i) + (i % 2 == 0 ? ".CR3" : ".JPG"); }
FileKind kind_of(int i) { return i % 2 == 0 ? FileKind::Raw : FileKind::Jpeg; }
bool is_select(int i) { return i % 4 != 3; }

// One pass over the folder's job, the hand-off taken as sorted. 0 when every select is verified.
int mirror_child(const fs::path& root) {
  auto store = db::open_store(root / "data");
  if (!store) return 2;
  auto job = db::load_job(**store, kJob);
  auto destinations = db::destination_paths(**store, kJob);
  if (!job || !destinations) return 2;
  MirrorInputs in{*store, *destinations, *job, cull::new_cull_state({}, models::new_models_state(root / "models")),
                  root / "previews"};
  in.status = [](const HandoffJob&) -> Result<HandoffStatus> { return HandoffStatus{.state = "sorted"}; };
  const int journal = ::open((root / "journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (journal < 0) return 2;
  in.copy_hooks.after_write = [journal](const fs::path&, const fs::path& target) {
    tarnwick::testing::note_in_journal(journal, target);
  };
  tarnwick::testing::say_work_begins();
  if (auto pass = mirror_selects(in); !pass) {
    std::fprintf(stderr, "the pass failed: %s\n", pass.error().text().c_str());
    return 1;
  }
  for (int i = 0; i < kFiles; ++i) {
    if (!is_select(i)) continue;
    auto status = db::copy_status(**store, kJob, i, 1);
    if (!status || *status != "verified") return 1;
  }
  return 0;
}

class MirrorKill : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = disk_.path().empty() ? fallback_.path() : disk_.path();
    db::NewJob job;
    job.id = kJob;
    job.source = (root_ / "card").string();
    job.source_label = "EOS R5";
    job.folder_name = kJobFolder;
    job.cull = true;
    job.destinations = {(root_ / "work").string(), (root_ / "sel").string()};
    job.destination_roles = {db::DestinationRole::Full, db::DestinationRole::Selects};
    for (const auto& d : job.destinations) fs::create_directories(d);
    std::vector<db::NewJobFile> files;
    std::mt19937 sizes(20261217);
    for (int i = 0; i < kFiles; ++i) files.push_back({rel_of(i), std::nullopt, 0, kind_of(i)});
    auto store = db::open_store(root_ / "data");
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(db::insert_job(**store, job, files));
    auto loaded = db::load_job(**store, kJob);
    ASSERT_TRUE(loaded);
    for (int i = 0; i < kFiles; ++i) {
      sources_.push_back(random_bytes(sizes() % (3u << 19) + 1, static_cast<std::uint32_t>(500 + i)));
      const std::string place = is_select(i) ? "selects" : "others";
      put_file(*destination_file_path(root_ / "work", *loaded, rel_of(i), kind_of(i), place), sources_[i]);
      ASSERT_TRUE((*store)->with_conn([&](db::Connection& c) {
        return c.run("UPDATE files SET cull_place = ?1, source_hash = ?2 WHERE id = ?3", place,
                     xxh128_text(sources_[i]), i);
      }));
      if (is_select(i)) targets_[*destination_file_path(root_ / "sel", *loaded, rel_of(i), kind_of(i), "selects")] = i;
    }
  }

  std::vector<std::string> child_args() const { return {"test_mirror_kill", "--child", root_.string()}; }

  int verified() {
    int n = 0;
    for (const auto& [i, status] : statuses()) n += status == "verified" ? 1 : 0;
    return n;
  }

  std::map<int, std::string> statuses() {
    std::map<int, std::string> out;
    auto store = db::open_store(root_ / "data");
    EXPECT_TRUE(store);
    if (!store) return out;
    for (int i = 0; i < kFiles; ++i) out[i] = db::copy_status(**store, kJob, i, 1).value_or("(none)");
    return out;
  }

  // What holds after any kill.
  void check() {
    for (const auto& [i, status] : statuses()) {
      EXPECT_NE(status, "failed") << rel_of(i);
      if (!is_select(i)) {
        EXPECT_EQ(status, "pending") << rel_of(i);
      }
    }
    for (const auto& [target, i] : targets_) {
      if (!fs::exists(target)) {
        EXPECT_NE(statuses()[i], "verified") << "a verified copy without its file: " << target;
        continue;
      }
      EXPECT_EQ(read_text(target), sources_[i]) << "not the whole photo under its final name: " << target;
    }
  }

  tarnwick::testing::DiskFolder disk_;
  tarnwick::testing::TempDir fallback_;
  fs::path root_;
  std::vector<std::string> sources_;
  std::map<fs::path, int> targets_;
};

TEST_F(MirrorKill, APassKilledAtRandomAndRunAgainLeavesNoTornFileAndVerifiesEverySelect) {
  const unsigned seed = tarnwick::testing::kill_seed();
  std::mt19937 random(seed);
  // Each kill comes after a random number of the pass's own copies (none: in its start) and a
  // random delay from there, so kills land before, inside and between copies.
  std::uniform_int_distribution<int> copies_first(0, 2);
  std::uniform_int_distribution<int> delay_ms(0, 10);
  RecordProperty("seed", static_cast<int>(seed));
  SCOPED_TRACE(::testing::Message() << "seed " << seed);

  // How many copies each killed pass had written: where the kills landed.
  std::vector<int> written_when_killed;
  for (int i = 0; i < kKills && !HasFatalFailure(); ++i) {
    const std::size_t journal_read = fs::exists(root_ / "journal") ? fs::file_size(root_ / "journal") : 0;
    tarnwick::testing::KilledChild child(child_args());
    ASSERT_GT(child.pid(), 0);
    const int copies = copies_first(random);
    const int status = child.kill_inside_work(root_ / "journal", journal_read, copies,
                                              std::chrono::milliseconds(delay_ms(random)));
    if (WIFSIGNALED(status)) {
      written_when_killed.push_back(tarnwick::testing::journal_lines_after(root_ / "journal", journal_read));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the pass ended on its own without verifying every select";
    }
    check();
  }
  const int verified_before_last = verified();
  tarnwick::testing::KilledChild last(child_args());
  const int status = last.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  check();
  std::sort(written_when_killed.begin(), written_when_killed.end());
  std::string landed;
  for (int w : written_when_killed) landed += " " + std::to_string(w);
  const auto mid_pass = std::count_if(written_when_killed.begin(), written_when_killed.end(), [](int w) { return w > 0; });
  std::printf("%zu of %d passes ended by SIGKILL inside their work, %ld of them after copies of their own; copies "
              "written by each killed pass:%s; %d selects were verified before the last pass\n",
              written_when_killed.size(), kKills, static_cast<long>(mid_pass), landed.c_str(), verified_before_last);
  // A kill that lands before the first copy checks nothing of a copy cut short.
  EXPECT_GE(mid_pass, kKills / 4) << "too few kills landed among the copies";

  std::set<std::string> expected = {kJobFolder, std::string(kJobFolder) + "/Selects",
                                    std::string(kJobFolder) + "/Selects/DCIM"};
  for (const auto& [target, i] : targets_) expected.insert(target.lexically_relative(root_ / "sel").string());
  const auto entries = entries_under(root_ / "sel");
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), expected);
}

}  // namespace
}  // namespace tarnwick::handoff

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return tarnwick::handoff::mirror_child(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  tarnwick::testing::report_skips();
  return RUN_ALL_TESTS();
}
