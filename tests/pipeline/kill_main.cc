// A job killed at random moments and started again, the way a crash, a pulled power cord or a
// forced quit would meet it, at two depths: the local copy stages alone, one per destination as a
// pass runs them ("--child copy <folder>"), and the whole application ("--child run <folder>"):
// start-up over the folder's data (which stops the job the last process left "running"), the job
// started again as the resume command does, and the run waited for. The program runs itself as
// the child; the test kills it with SIGKILL after a random delay, checks what it left, and starts
// it again.
//
// What must hold after every kill, and at the end:
//  - whatever carries a final name is the whole source file, byte for byte;
//  - a copy recorded "verified" keeps its file (same inode) for good and is never copied again;
//  - no copy fails because of an earlier kill;
// and at the end every copy is verified (and a run's job is "complete"), the source digests are
// recorded, and nothing but the final names is left on the destinations (no temporary file).
//
// A third child ("--child video <folder> <server> <token>") runs one pass of a gallery job whose
// video goes to the real tus server; it is killed once the host has confirmed part of the video,
// and the pass run again must resume at the host's offset and send only the rest.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/setup.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/publish.h"
#include "db/store.h"
#include "testing/files.h"
#include "pipeline/copy_stage.h"
#include "pipeline/disk_folder.h"
#include "pipeline/pass.h"
#include "pipeline/runner.h"
#include "pipeline/video_peers.h"
#include "gallery/service.h"
#include "testing/app_fixture.h"
#include "testing/killed_child.h"
#include "testing/skip_report.h"
#include "tus/job_uploader.h"
#include "platform/credentials.h"
#include "platform/opener.h"
#include "testing/temp_dir.h"

namespace tarnwick::pipeline {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::entries_under;
using tarnwick::testing::random_bytes;
using tarnwick::testing::read_text;
using tarnwick::testing::put_file;
using tarnwick::testing::xxh128_text;

constexpr const char* kJob = "killed-run";
constexpr const char* kJobFolder = "Smith Wedding";
constexpr int kFiles = 60;
constexpr int kKills = 30;

// ---- The child -------------------------------------------------------------------------------

class NoWindow : public platform::AppHandle {
 public:
  void emit(std::string_view, const Json&) override {}
};

using tarnwick::testing::folders_in;

// Starts the application over the folder, resumes the job with the installed runner (noting in the
// journal each target whose copy was written) and waits for the run to end. 0 when the job ended
// "complete".
int run_child(const fs::path& root) {
  // Made before the state and so gone after it: the state's end joins the run's threads, and the
  // progress ticker sends its last summary to the window after the run has ended.
  NoWindow window;
  auto blocking = std::make_shared<ThreadPool>("blocking", 4);
  auto state = setup_app(folders_in(root), blocking, system_clock(),
                         {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
  if (!state) return 2;
  const int journal = ::open((root / "journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (journal < 0) return 2;
  RunnerOptions options;
  options.copy.after_write = [journal](const fs::path&, const fs::path& target) {
    tarnwick::testing::note_in_journal(journal, target);
  };
  install_job_runner(**state, options);

  tarnwick::testing::say_work_begins();
  if (auto started = jobs::run_job(**state, window, kJob, std::nullopt); !started) {
    std::fprintf(stderr, "the job did not start: %s\n", started.error().text().c_str());
    return 2;
  }
  auto control = jobs::job_control(**state, kJob);
  while (control->running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto job = db::load_job(*(*state)->store, kJob);
  if (!job) return 2;
  if (job->status != "complete") {
    std::fprintf(stderr, "the run ended \"%s\"\n", job->status.c_str());
    return 1;
  }
  return 0;
}

// Copies the job to both destinations, one stage per destination on threads of their own, and
// notes in the journal each target whose copy was written.
int copy_child(const fs::path& root) {
  auto store = db::open_store(root / "data");
  if (!store) return 2;
  auto job = db::load_job(**store, kJob);
  auto destinations = db::destination_paths(**store, kJob);
  auto rows = db::list_files(**store, kJob);
  if (!job || !destinations || !rows) return 2;
  FilesById files;
  for (auto& row : *rows) files[row.id] = row;
  jobs::JobControl control(destinations->size(), job->source, std::nullopt);

  const int journal = ::open((root / "journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (journal < 0) return 2;
  DestinationHooks hooks;
  hooks.copy.after_write = [journal](const fs::path&, const fs::path& target) {
    tarnwick::testing::note_in_journal(journal, target);
  };

  std::vector<Result<void>> results(destinations->size());
  std::vector<std::thread> stages;
  tarnwick::testing::say_work_begins();
  for (std::size_t idx = 0; idx < destinations->size(); ++idx) {
    stages.emplace_back([&, idx] {
      results[idx] = copy_destination_stage(DestinationTask{**store, *job, *destinations, files, control, idx}, hooks);
    });
  }
  for (auto& t : stages) t.join();
  for (const auto& r : results) {
    if (!r) {
      std::fprintf(stderr, "copy stage failed: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  return 0;
}

constexpr const char* kVideoJob = "killed-video";
// Small chunks, so that a kill lands between two of them with many still to go.
constexpr std::uint64_t kVideoChunk = 256 * 1024;

// One pass of the video job, as a run makes it, with the job's own client for the video host. 0
// when the video was handed to the service.
int video_child(const fs::path& root, const std::string& server, const std::string& token) {
  auto store = db::open_store(root / "data");
  if (!store) return 2;
  auto made = tus::new_job_uploader(*store, server, token, false);
  if (!made) return 2;
  auto uploader = std::make_shared<tus::JobUploader>(**made);
  uploader->tus_chunk_size = kVideoChunk;
  RunContext context;
  context.gallery.store = *store;
  context.gallery.gallery = gallery::GalleryAccess{server, token, gallery::new_gallery_client()};
  context.uploader = std::move(uploader);
  auto job = db::load_job(**store, kVideoJob);
  if (!job) return 2;
  jobs::JobControl control(0, job->source, std::nullopt);
  if (auto pass = run_pass_stages(context, control, kVideoJob); !pass) {
    std::fprintf(stderr, "the pass failed: %s\n", pass.error().text().c_str());
    return 1;
  }
  auto status = db::file_video_status(**store, kVideoJob, 0);
  return status && *status == "processing" ? 0 : 1;
}

// ---- The test --------------------------------------------------------------------------------

struct Pair {
  std::int64_t file = 0;
  std::int64_t dest = 0;
  auto operator<=>(const Pair&) const = default;
};

struct Seen {
  ino_t inode = 0;
  off_t size = 0;
  time_t sec = 0;
  long nsec = 0;
  bool operator==(const Seen&) const = default;
};

class Kill : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = disk_.path().empty() ? fallback_.path() : disk_.path();
    std::mt19937 sizes(20240615);
    std::vector<db::NewJobFile> files;
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = rel_of(i);
      std::size_t size = i == 0 ? 0 : i == 1 ? (4u << 20) + 77 : sizes() % (3u << 19);
      const std::string bytes = random_bytes(size, static_cast<std::uint32_t>(100 + i));
      put_file(root_ / "card" / rel, bytes);
      sources_.push_back(bytes);
      db::NewJobFile f;
      f.rel_path = rel;
      f.size = size;
      f.kind = i % 5 == 4 ? FileKind::Video : FileKind::Raw;
      files.push_back(f);
    }
    db::NewJob job;
    job.id = kJob;
    job.source = (root_ / "card").string();
    job.source_label = "EOS R5";
    job.folder_name = kJobFolder;
    job.destinations = {(root_ / "d0").string(), (root_ / "d1").string()};
    for (const auto& d : job.destinations) fs::create_directories(d);
    auto store = db::open_store(root_ / "data");
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(db::insert_job(**store, job, files));
    for (std::int64_t d = 0; d < 2; ++d) {
      for (int i = 0; i < kFiles; ++i) pair_of_target_[target(i, d).string()] = Pair{i, d};
    }
  }

  static std::string rel_of(int i) {
    return (i % 2 == 0 ? "DCIM/100CANON/IMG_" : "DCIM/101CANON/IMG_") + std::to_string(2000 + i) +
           (i % 5 == 4 ? ".MP4" : ".CR3");
  }
  fs::path target(int i, std::int64_t dest) const {
    return root_ / ("d" + std::to_string(dest)) / kJobFolder / rel_of(i);
  }

  std::vector<std::string> child_args(const char* kind) const { return {"test_kill", "--child", kind, root_.string()}; }

  std::map<Pair, std::string> statuses() {
    std::map<Pair, std::string> out;
    auto store = db::open_store(root_ / "data");
    EXPECT_TRUE(store) << store.error().text();
    if (!store) return out;
    auto r = (*store)->with_conn([&](db::Connection& c) {
      return c.each_row("SELECT file_id, dest_idx, status FROM copies WHERE job_id = 'killed-run'",
                        [&](const db::Statement& row) -> Result<void> {
                          out[Pair{*row.get<std::int64_t>(0), *row.get<std::int64_t>(1)}] = *row.get<std::string>(2);
                          return {};
                        });
    });
    EXPECT_TRUE(r);
    return out;
  }

  std::string job_status() {
    auto store = db::open_store(root_ / "data");
    if (!store) return "(" + store.error().text() + ")";
    auto job = db::load_job(**store, kJob);
    return job ? job->status : "(" + job.error().text() + ")";
  }

  static std::set<Pair> verified_in(const std::map<Pair, std::string>& statuses) {
    std::set<Pair> out;
    for (const auto& [pair, status] : statuses) {
      if (status == "verified") out.insert(pair);
    }
    return out;
  }

  // The checks that hold after any kill; `verified_before` was verified when the child that just
  // ended started, so none of it may appear in that child's part of the journal. The number of
  // copies the child wrote.
  int check_after_run(const std::map<Pair, std::string>& now, const std::set<Pair>& verified_before) {
    for (const auto& [pair, status] : now) {
      EXPECT_NE(status, "failed") << pair.file << "/" << pair.dest;
      const fs::path t = target(static_cast<int>(pair.file), pair.dest);
      struct stat info {};
      const bool there = ::lstat(t.c_str(), &info) == 0;
      if (status == "verified") {
        EXPECT_TRUE(there) << "a verified copy is missing: " << t;
        if (!there) continue;
        auto [it, fresh] = inodes_.emplace(pair, info.st_ino);
        EXPECT_EQ(it->second, info.st_ino) << "a verified copy was replaced: " << t;
      }
      if (there) {
        EXPECT_TRUE(S_ISREG(info.st_mode)) << t;
        const Seen seen{info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
        auto [it, fresh] = seen_.emplace(pair, seen);
        if (fresh || !(it->second == seen)) {
          it->second = seen;
          EXPECT_EQ(read_text(t), sources_[pair.file]) << "not the whole file under its final name: " << t;
        }
      }
    }
    const std::string journal = read_text(root_ / "journal");
    std::size_t end = journal.rfind('\n');
    end = end == std::string::npos ? 0 : end + 1;
    int written = 0;
    for (std::size_t at = journal_read_; at < end;) {
      const std::size_t nl = journal.find('\n', at);
      const std::string line = journal.substr(at, nl - at);
      at = nl + 1;
      auto found = pair_of_target_.find(line);
      EXPECT_NE(found, pair_of_target_.end()) << line;
      if (found == pair_of_target_.end()) continue;
      EXPECT_FALSE(verified_before.contains(found->second)) << "copied again after it was verified: " << line;
      ++written;
    }
    journal_read_ = end;
    writes_ += written;
    return written;
  }

  // Kills `kKills` children of this kind inside their work: each after a random number of copies
  // of its own (none: in its start) and a random delay from there, so the kills land in start-up,
  // in the middle of copies and at the end. Then lets one (or two, should the last kill have come
  // just as one ended) run to its end, checking after each. Prints where the kills landed: how
  // many copies each killed child had written.
  void kill_and_resume(const char* kind, int max_delay_ms, const std::function<bool()>& done) {
    const unsigned seed = tarnwick::testing::kill_seed();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_ms(0, max_delay_ms);
    std::uniform_int_distribution<int> copies_first(0, 4);
    RecordProperty("seed", static_cast<int>(seed));
    SCOPED_TRACE(::testing::Message() << "seed " << seed);

    std::vector<int> written_when_killed;
    now_ = statuses();
    for (int i = 0; i < kKills && !HasFatalFailure(); ++i) {
      const std::set<Pair> before = verified_in(now_);
      tarnwick::testing::KilledChild child(child_args(kind));
      ASSERT_GT(child.pid(), 0);
      const int copies = copies_first(random);
      const int status = child.kill_inside_work(root_ / "journal", journal_read_, copies,
                                                std::chrono::milliseconds(delay_ms(random)));
      if (!WIFSIGNALED(status)) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child ended on its own without finishing the job";
      }
      now_ = statuses();
      const int written = check_after_run(now_, before);
      if (WIFSIGNALED(status)) written_when_killed.push_back(written);
    }
    for (int i = 0; i < 2 && !done(); ++i) {
      const std::set<Pair> before = verified_in(now_);
      tarnwick::testing::KilledChild child(child_args(kind));
      const int status = child.wait();
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      now_ = statuses();
      check_after_run(now_, before);
    }
    std::sort(written_when_killed.begin(), written_when_killed.end());
    const auto mid_copying = std::count_if(written_when_killed.begin(), written_when_killed.end(), [](int w) { return w > 0; });
    std::string landed;
    for (int w : written_when_killed) landed += " " + std::to_string(w);
    std::printf("%s: %zu of %d runs ended by SIGKILL inside their work, %ld of them after copies of their own; copies "
                "written by each killed run:%s; %d copies written in all for %d files to 2 destinations\n",
                kind, written_when_killed.size(), kKills, static_cast<long>(mid_copying), landed.c_str(), writes_, kFiles);
    // A kill that lands before any copy checks nothing of a copy cut short.
    EXPECT_GE(mid_copying, kKills / 3) << "too few kills landed among the copies";
  }

  // Every copy verified once, the digests recorded, and only the final names on the destinations.
  void expect_all_verified() {
    EXPECT_EQ(verified_in(now_).size(), 2u * kFiles);
    auto store = db::open_store(root_ / "data");
    ASSERT_TRUE(store);
    std::set<std::string> expected = {kJobFolder};
    for (const char* folder : {"DCIM", "DCIM/100CANON", "DCIM/101CANON"}) {
      expected.insert(std::string(kJobFolder) + "/" + folder);
    }
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(db::file_source_hash(**store, kJob, i).value_or(std::nullopt), xxh128_text(sources_[i])) << i;
      expected.insert(std::string(kJobFolder) + "/" + rel_of(i));
    }
    for (const char* d : {"d0", "d1"}) {
      const auto entries = entries_under(root_ / d);
      EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), expected) << d;
    }
  }

  tarnwick::testing::DiskFolder disk_;
  tarnwick::testing::TempDir fallback_;
  fs::path root_;
  std::vector<std::string> sources_;
  std::map<std::string, Pair> pair_of_target_;
  std::map<Pair, ino_t> inodes_;
  std::map<Pair, Seen> seen_;
  std::size_t journal_read_ = 0;
  int writes_ = 0;
  std::map<Pair, std::string> now_;
};

TEST_F(Kill, TheCopyStagesKilledAtRandomAndResumedVerifyEveryFileOncePerDestination) {
  kill_and_resume("copy", 30, [&] { return verified_in(now_).size() == 2u * kFiles; });
  expect_all_verified();
}

TEST_F(Kill, AJobKilledAtRandomAndResumedEndsCompleteWithEveryCopyVerifiedOnce) {
  kill_and_resume("run", 30, [&] { return job_status() == "complete"; });
  EXPECT_EQ(job_status(), "complete");
  expect_all_verified();
}

TEST(KillVideo, AnUploadKilledMidwayResumesAtTheHostsOffsetAndSendsOnlyTheRest) {
  auto& host = tarnwick::testing::video_host();
  host.reset();
  ::setenv("TARNWICK_VIDEO_UPLOAD_HOST", host.upload_host().c_str(), 1);
  ::setenv("TARNWICK_VIDEO_UPLOAD_CA", host.ca_file().c_str(), 1);
  standin::PlumerisStandIn standin(tarnwick::testing::video_standin_options());
  tarnwick::testing::use_video_host_library(standin);
  const std::string token = standin.issue_token();

  tarnwick::testing::TempDir dir;
  const fs::path root = dir.path();
  const std::string bytes = random_bytes(32 * kVideoChunk, 77);
  put_file(root / "card" / "DCIM/MVI_0001.MP4", bytes);
  {
    db::NewJob job;
    job.id = kVideoJob;
    job.source = (root / "card").string();
    job.source_label = "EOS R5";
    job.gallery = db::JobGallery{standin::kDemoGallery, "Smith & Jones Wedding"};
    db::NewJobFile f;
    f.rel_path = "DCIM/MVI_0001.MP4";
    f.size = bytes.size();
    f.kind = FileKind::Video;
    auto store = db::open_store(root / "data");
    ASSERT_TRUE(store);
    ASSERT_TRUE(db::insert_job(**store, job, {f}));
    ASSERT_TRUE((*store)->with_conn([](db::Connection& c) { return c.exec("UPDATE files SET video_status = 'pending'"); }));
  }
  const auto start = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/proc/self/exe", "test_kill", "--child", "video", root.c_str(), standin.address().c_str(), token.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  // {video_upload_url, video_sent} as the child left them.
  auto store = db::open_store(root / "data");
  ASSERT_TRUE(store);
  const auto upload = [&] {
    std::pair<std::string, std::int64_t> out{"", -1};
    auto info = db::video_upload_info(**store, kVideoJob, 0);
    if (info) out = {info->video_upload_url.value_or(""), info->video_sent};
    return out;
  };

  const pid_t first = start();
  ASSERT_GT(first, 0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (upload().second < static_cast<std::int64_t>(2 * kVideoChunk) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(first, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished the whole video before it was killed";
  const auto [url, sent] = upload();
  ASSERT_GE(sent, static_cast<std::int64_t>(2 * kVideoChunk));
  ASSERT_LT(sent, static_cast<std::int64_t>(bytes.size()));

  host.reset();
  const pid_t second = start();
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The same upload, asked for its offset and continued from there: the host got only the rest.
  const auto log = host.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "HEAD");
  std::int64_t resumed_at = -1, received = 0;
  for (const auto& entry : log) {
    EXPECT_NE(entry["method"], "POST");
    if (entry["method"] != "PATCH") continue;
    if (resumed_at < 0) resumed_at = std::stoll(entry["uploadOffset"].get<std::string>());
    received += entry["bytes"].get<std::int64_t>();
  }
  EXPECT_GE(resumed_at, sent);
  EXPECT_EQ(received, static_cast<std::int64_t>(bytes.size()) - resumed_at);
  EXPECT_EQ(upload(), std::make_pair(url, static_cast<std::int64_t>(bytes.size())));
  EXPECT_TRUE(host.stored_bytes(url) == bytes) << "the host's file is not the video";
  ::unsetenv("TARNWICK_VIDEO_UPLOAD_HOST");
  ::unsetenv("TARNWICK_VIDEO_UPLOAD_CA");
}

}  // namespace
}  // namespace tarnwick::pipeline

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "video") == 0) {
    return tarnwick::pipeline::video_child(argv[3], argv[4], argv[5]);
  }
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    if (std::strcmp(argv[2], "copy") == 0) return tarnwick::pipeline::copy_child(argv[3]);
    if (std::strcmp(argv[2], "run") == 0) return tarnwick::pipeline::run_child(argv[3]);
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  tarnwick::testing::report_skips();
  return RUN_ALL_TESTS();
}
