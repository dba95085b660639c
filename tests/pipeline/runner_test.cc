#include "pipeline/runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "db/files.h"
#include "db/cull.h"
#include "db/jobs.h"
#include "face/engine.h"
#include "face/fixtures.h"
#include "models/registry.h"
#include "jobs/control.h"
#include "judge/judge_pass.h"
#include "judge/verdict.h"
#include "cull/cull_view.h"
#include "cull/picks.h"
#include "llama/llama_server.h"
#include "jobs/jobs_fixture.h"
#include "media/image_fixtures.h"
#include "originals/start.h"
#include "testing/files.h"
#include "sources/walk.h"
#include "pipeline/publish_stage.h"
#include "pipeline/video_follower.h"
#include "pipeline/video_peers.h"
#include "standin.h"
#include "standin_data.h"
#include "testing/scoped_environment.h"
#include "testing/store_fixture.h"

namespace tarnwick::pipeline {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::entries_under;
using tarnwick::testing::EventLog;
using tarnwick::testing::kHang;
using tarnwick::testing::random_bytes;
using tarnwick::testing::read_text;
using tarnwick::testing::put_file;
using tarnwick::testing::xxh128_text;

// A whole run under AddressSanitizer on a loaded machine; reaching it means the run hangs.
constexpr auto kRunLimit = std::chrono::seconds(60);

// Holds every copy after its bytes are written, until the test lets it go, and notes each target
// written, so a test can act while copies are under way at every destination.
class CopyGate {
 public:
  void arrive(const fs::path& target) {
    std::unique_lock lock(mutex_);
    written_.push_back(target.string());
    changed_.notify_all();
    if (!target.string().starts_with(held_under_) || written_.size() < held_from_) return;
    ++waiting_;
    changed_.wait_for(lock, kHang, [this] { return !holding_; });
    --waiting_;
  }
  // The copies held now.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Holds the copies from the `n`-th written on (counting from 1).
  void hold_from(std::size_t n) {
    std::lock_guard lock(mutex_);
    holding_ = true;
    held_from_ = n;
  }
  // Holds the copies whose target lies under `root` (all of them by default).
  void hold(const std::string& root = {}) {
    std::lock_guard lock(mutex_);
    holding_ = true;
    held_under_ = root;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  bool wait_written(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHang, [&] { return written_.size() >= n; });
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::string held_under_;
  std::size_t held_from_ = 0;
  std::size_t waiting_ = 0;
  std::vector<std::string> written_;
};

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct CardFile {
  std::string rel;
  std::string bytes;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppFolders folders{dir_ / "data", dir_ / "cache", dir_ / "bin", dir_ / "bin"};
    auto state = setup_app(folders, blocking_, clock_,
                           {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
    ASSERT_TRUE(state) << state.error().text();
    state_ = *state;
    // The runner start-up installed, with the test's view of the copies and of the hand-off.
    RunnerOptions options;
    options.copy.after_write = [this](const fs::path&, const fs::path& target) { gate_.arrive(target); };
    options.hand_off = [this](const db::JobRecord& job) {
      {
        std::lock_guard lock(hand_offs_mutex_);
        hand_offs_.push_back(job.id);
      }
      hand_offs_changed_.notify_all();
    };
    install_job_runner(*state_, options);
  }

  void TearDown() override {
    gate_.release();
    commands_->shutdown();
    blocking_->shutdown();
    state_.reset();
  }

  // Counts each return of a run of the runner installed now in `returned`, under the hand-offs'
  // lock and telling their waiters: a run returns after its hand-off check.
  void count_run_returns(int& returned) {
    state_->pipeline.run = [this, &returned, inner = state_->pipeline.run](
                               platform::AppHandle& handle, const jobs::JobRun& run, std::stop_token stop) {
      inner(handle, run, stop);
      std::lock_guard lock(hand_offs_mutex_);
      ++returned;
      hand_offs_changed_.notify_all();
    };
  }

  std::string make_card(const std::string& name, const std::vector<CardFile>& files) {
    for (const CardFile& f : files) put_file(dir_ / name / f.rel, f.bytes);
    return (dir_ / name).string();
  }
  std::string folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return (dir_ / name).string();
  }

  static Json request(const std::string& source, const std::vector<std::string>& destinations) {
    return Json{{"source", source},          {"sourceLabel", "EOS R5"}, {"destinations", destinations},
                {"previewLongEdge", 512},    {"previewQuality", 85},    {"pairMode", "both"}};
  }

  IpcAnswer call(const std::string& name, const Json& args) {
    return tarnwick::testing::call_command(dispatcher_, state_.get(), events_, name, args);
  }

  // Starts the job through the command, as the page does; its id.
  std::string start(const Json& job_request) {
    auto answer = call("start_job", {{"request", job_request}});
    EXPECT_TRUE(answer) << answer.error();
    return answer && answer->is_string() ? answer->get<std::string>() : std::string();
  }

  void command(const std::string& name, const std::string& id) {
    auto answer = call(name, {{"jobId", id}});
    ASSERT_TRUE(answer) << name << ": " << answer.error();
  }

  std::string status(const std::string& id) {
    auto job = db::load_job(*state_->store, id);
    return job ? job->status : "(" + job.error().text() + ")";
  }

  static bool wait_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kRunLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Waits until the job's run has ended (its flag lowered, so its status is final) and gives the
  // stored status.
  std::string wait_run_ended(const std::string& id) {
    const bool ended = wait_until([&] {
      auto control = jobs::job_control(*state_, id);
      return control && !control->running.load();
    });
    return ended ? status(id) : "(still running: " + status(id) + ")";
  }

  // "rel_path dest status error" per copy, in file and destination order.
  std::vector<std::string> copies(const std::string& id) {
    return texts("SELECT f.rel_path || ' ' || c.dest_idx || ' ' || c.status || ' ' || COALESCE(c.error, '-') "
                 "FROM copies c JOIN files f ON f.job_id = c.job_id AND f.id = c.file_id WHERE c.job_id = '" +
                 id + "' ORDER BY f.id, c.dest_idx");
  }
  std::vector<std::string> texts(const std::string& query) {
    return tarnwick::testing::first_column_texts(*state_->store, query);
  }
  void sql(const std::string& text) {
    auto r = state_->store->with_conn([&](db::Connection& c) { return c.exec(text); });
    ASSERT_TRUE(r) << r.error().text();
  }

  std::vector<std::string> job_errors(const std::string& id) {
    std::vector<std::string> out;
    for (const Json& e : events_.named("job-error")) {
      if (e["jobId"] == id) out.push_back(e["message"].get<std::string>());
    }
    return out;
  }

  // Every file under each destination root is the card's file of the same name, and nothing else
  // is there (no temporary copy, no stray name).
  void expect_identical_copies(const std::vector<CardFile>& card, const std::vector<std::string>& destinations) {
    std::set<std::string> expected;
    for (const CardFile& f : card) {
      for (fs::path p = f.rel; !p.empty(); p = p.parent_path()) expected.insert(p.string());
    }
    for (const std::string& d : destinations) {
      const auto entries = entries_under(d);
      EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), expected) << d;
      for (const CardFile& f : card) EXPECT_EQ(read_text(fs::path(d) / f.rel), f.bytes) << d << " " << f.rel;
    }
  }

  // Each of the job's files is on every destination under its stored name with its card's bytes;
  // adds the names to `names`.
  void expect_job_files_on(const std::string& id, const std::vector<CardFile>& card,
                           const std::vector<std::string>& destinations, std::set<std::string>& names) {
    const auto stored = texts("SELECT rel_path || '>' || COALESCE(dest_rel, rel_path) FROM files WHERE job_id = '" +
                              id + "' ORDER BY id");
    ASSERT_EQ(stored.size(), card.size());
    for (const std::string& row : stored) {
      const std::string rel = row.substr(0, row.find('>'));
      const std::string name = row.substr(row.find('>') + 1);
      names.insert(name);
      auto f = std::ranges::find(card, rel, &CardFile::rel);
      ASSERT_NE(f, card.end()) << rel;
      for (const std::string& d : destinations) {
        EXPECT_TRUE(read_text(fs::path(d) / name) == f->bytes) << "not the card's bytes: " << d << " " << name;
      }
    }
  }

  tarnwick::testing::TempDir dir_;
  // The face engine over the planted face models and the cull embedding over the tiny model of
  // the real shapes, installed and ready.
  void use_generated_cull_models() {
    const fs::path model_dir = models::model_folder(*state_->models_state, models::kCullModelId);
    fs::create_directories(model_dir);
    fs::copy_file(fs::path(TARNWICK_TEST_MODELS) / "cull_tiny.onnx", model_dir / "model.onnx");
    auto digest = models::sha256_file_hex(model_dir / "model.onnx");
    ASSERT_TRUE(digest);
    state_->cull->onnx_runtime_library = TARNWICK_ORT_LIBRARY;
    state_->cull->cull_model = models::ModelSpec{
        std::string(models::kCullModelId), {{"model.onnx", *digest, {}, fs::file_size(model_dir / "model.onnx")}}, ""};
    models::set_model_state(*state_->models_state, models::kCullModelId, models::Ready{});
    face_engine_ = std::make_shared<face::FaceEngine>(face::testing::planted_models(), 2, clock_);
    state_->cull->analyse_faces = face::analyse_faces_with(face_engine_);
  }

  FakeClock clock_;
  std::shared_ptr<face::FaceEngine> face_engine_;
  EventLog events_;
  CopyGate gate_;
  std::mutex hand_offs_mutex_;
  std::condition_variable hand_offs_changed_;
  std::vector<std::string> hand_offs_;
  std::shared_ptr<ThreadPool> commands_ = std::make_shared<ThreadPool>("test-commands", 2);
  std::shared_ptr<ThreadPool> blocking_ = std::make_shared<ThreadPool>("test-blocking", 2);
  Dispatcher dispatcher_{app_commands(), *commands_};
  std::shared_ptr<AppState> state_;
};

std::vector<CardFile> wedding_card() {
  return {
      {"DCIM/100CANON/EMPTY.JPG", ""},
      {"DCIM/100CANON/IMG_0001.JPG", random_bytes(300'000, 1)},
      {"DCIM/100CANON/IMG_0002.CR3", random_bytes((5u << 20) + 3, 2)},  // more than one copy chunk
      {"DCIM/100CANON/MVI_0003.MP4", random_bytes(70'000, 3)},
  };
}

TEST_F(RunnerTest, AJobStartedByTheCommandCopiesEveryFileToBothDestinationsVerified) {
  const auto card = wedding_card();
  const std::vector<std::string> destinations = {folder("b1"), folder("b2")};
  const std::string id = start(request(make_card("card", card), destinations));

  EXPECT_EQ(wait_run_ended(id), "complete");
  for (const std::string& row : copies(id)) EXPECT_TRUE(row.ends_with(" verified -")) << row;
  EXPECT_EQ(copies(id).size(), 2 * card.size());
  expect_identical_copies(card, destinations);
  for (std::size_t i = 0; i < card.size(); ++i) {
    EXPECT_EQ(db::file_source_hash(*state_->store, id, static_cast<std::int64_t>(i)).value_or(std::nullopt),
              xxh128_text(card[i].bytes));
  }
  // Each file was written once per destination: nothing was copied twice.
  EXPECT_EQ(gate_.written().size(), 2 * card.size());
  EXPECT_TRUE(job_errors(id).empty());
}

// A selects drive holds the selects alone, which the mirror brings after the cull: the run copies
// nothing to it, and its copies still to come do not hold the job's backup.
TEST_F(RunnerTest, ARunCopiesTheCardToItsFullDriveAndNothingToItsSelectsDrive) {
  const auto card = wedding_card();
  const std::string full = folder("b1");
  const std::string selects = folder("selects");
  Json job_request = request(make_card("card", card), {full, selects});
  job_request["destinationRoles"] = {"full", "selects"};
  job_request["cull"] = true;
  const std::string id = start(job_request);

  EXPECT_EQ(wait_run_ended(id), "complete");
  expect_identical_copies(card, {full});
  EXPECT_EQ(entries_under(selects), std::vector<std::string>{});
  EXPECT_EQ(gate_.written().size(), card.size()) << ::testing::PrintToString(gate_.written());
  for (const std::string& row : copies(id)) {
    EXPECT_TRUE(row.ends_with(" 0 verified -") || row.ends_with(" 1 pending -")) << row;
  }
}

TEST_F(RunnerTest, AFileThatCannotBeCopiedToOneDestinationEndsTheJobNeedingAttention) {
  const std::vector<CardFile> card = {
      {"DCIM/100CANON/IMG_0001.JPG", random_bytes(1000, 4)},
      {"MISC/IMG_0002.JPG", random_bytes(2000, 5)},
  };
  const std::vector<std::string> destinations = {folder("b1"), folder("b2")};
  // A file where the second destination needs a folder: that copy alone cannot be made.
  put_file(dir_ / "b2" / "MISC", "not a folder");
  const std::string id = start(request(make_card("card", card), destinations));

  EXPECT_EQ(wait_run_ended(id), "attention");
  EXPECT_EQ(copies(id), (std::vector<std::string>{
                            "DCIM/100CANON/IMG_0001.JPG 0 verified -",
                            "DCIM/100CANON/IMG_0001.JPG 1 verified -",
                            "MISC/IMG_0002.JPG 0 verified -",
                            "MISC/IMG_0002.JPG 1 failed Not a directory",
                        }));
  auto snapshot = call("get_snapshot", {{"jobId", id}});
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_EQ((*snapshot)["attention"].size(), 1u) << snapshot->dump();
  const Json& item = (*snapshot)["attention"][0];
  EXPECT_EQ(item["relPath"], "MISC/IMG_0002.JPG");
  EXPECT_EQ(item["stage"], "backup");
  EXPECT_EQ(item["destIdx"], 1);
  EXPECT_EQ(item["reason"], "Not a directory");
  EXPECT_EQ(read_text(dir_ / "b1" / "MISC/IMG_0002.JPG"), card[1].bytes);
  EXPECT_TRUE(job_errors(id).empty()) << "a failed copy is the file's problem, not the job's";
}

TEST_F(RunnerTest, NamesThatAreNotUtf8AreCopiedUnderTheSameBytesAndTheJobCompletes) {
  const std::vector<CardFile> card = {
      {"DCIM/100CANON/IMG_0001.JPG", random_bytes(1000, 6)},
      {"DCIM/100CANON/IMG_\xFF.JPG", random_bytes(2000, 7)},
      {"DCIM/Bad\xC3(/IMG_0002.CR3", random_bytes(3000, 8)},
  };
  const std::vector<std::string> destinations = {folder("b1"), folder("b2")};
  const std::string source = make_card("card", card);

  auto scan = call("scan_source", {{"path", source}, {"filters", nullptr}});
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ((*scan)["files"], 3);
  EXPECT_EQ((*scan)["unreadable"], Json::array());

  const std::string id = start(request(source, destinations));
  EXPECT_EQ(wait_run_ended(id), "complete");
  expect_identical_copies(card, destinations);
  auto snapshot = call("get_snapshot", {{"jobId", id}});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["backupComplete"], true);
  EXPECT_EQ((*snapshot)["attention"], Json::array());
  EXPECT_NO_THROW((void)to_json_text(*snapshot));
}

TEST_F(RunnerTest, LinksLeadingOutsideTheCardAreNotCopiedAndTheJobNamesThem) {
  const std::vector<CardFile> card = {
      {"DCIM/100CANON/IMG_0001.JPG", random_bytes(1000, 9)},
      {"DCIM/100CANON/IMG_\xFF.JPG", random_bytes(500, 10)},
  };
  const std::string source = make_card("card", card);
  put_file(dir_ / "home/.ssh/id_ed25519", "private key");
  put_file(dir_ / "home/Documents/tax.pdf", "tax return");
  fs::create_symlink(dir_ / "home/.ssh/id_ed25519", fs::path(source) / "DCIM/100CANON/IMG_0002.JPG");
  fs::create_directory_symlink(dir_ / "home/Documents", fs::path(source) / "DCIM/101CANON");
  fs::create_symlink("IMG_0001.JPG", fs::path(source) / "DCIM/100CANON/IMG_0003.JPG");  // stays on the card
  const std::vector<std::string> destinations = {folder("b1")};

  auto scan = call("scan_source", {{"path", source}, {"filters", nullptr}});
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ((*scan)["files"], 3);
  EXPECT_EQ((*scan)["skipped"], (Json::array({
                                    Json{{"relPath", "DCIM/100CANON/IMG_0002.JPG"}, {"reason", std::string(kLinkToFileOutside)}},
                                    Json{{"relPath", "DCIM/101CANON"}, {"reason", std::string(kLinkToFolderOutside)}},
                                })));

  const std::string id = start(request(source, destinations));
  EXPECT_EQ(wait_run_ended(id), "attention");
  std::vector<CardFile> copied = card;
  copied.push_back({"DCIM/100CANON/IMG_0003.JPG", card[0].bytes});
  expect_identical_copies(copied, destinations);

  auto snapshot = call("get_snapshot", {{"jobId", id}});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["backupComplete"], false);
  EXPECT_EQ((*snapshot)["attentionTotal"], 2);
  const Json& items = (*snapshot)["attention"];
  ASSERT_EQ(items.size(), 2u) << to_json_text(*snapshot);
  EXPECT_EQ(items[0]["relPath"], "DCIM/100CANON/IMG_0002.JPG");
  EXPECT_EQ(items[0]["stage"], "source");
  EXPECT_EQ(items[0]["reason"], std::string(kLinkToFileOutside));
  EXPECT_EQ(items[1]["relPath"], "DCIM/101CANON");
  EXPECT_EQ(items[1]["reason"], std::string(kLinkToFolderOutside));
}

TEST_F(RunnerTest, PauseHoldsEveryCopyBetweenTwoChunksUntilResumeAndSaysSoOnceTheyStop) {
  const auto card = wedding_card();
  const std::vector<std::string> destinations = {folder("b1"), folder("b2")};
  gate_.hold();
  const std::string id = start(request(make_card("card", card), destinations));
  ASSERT_TRUE(gate_.wait_written(2));  // one copy under way at each destination

  command("pause_job", id);
  // Both copies are still at work: the job is not paused yet.
  EXPECT_EQ(status(id), "running");
  gate_.release();
  // Both copies stop before their next chunk (here, their read-back) and wait there; the ticker
  // sleeps on the same clock.
  ASSERT_TRUE(clock_.wait_for_waiters(3));
  ASSERT_TRUE(wait_until([&] { return status(id) == "paused"; })) << status(id);
  EXPECT_EQ(gate_.written().size(), 2u);
  EXPECT_EQ(texts("SELECT count(*) || '' FROM copies WHERE job_id = '" + id + "' AND status = 'verified'"),
            std::vector<std::string>{"0"});

  command("resume_job", id);
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(gate_.written().size(), 2 * card.size());
  expect_identical_copies(card, destinations);
}

// A copy counts as verified once its read-back ends, not once the next file is written: with the
// next file's writing held, the first is verified all the same.
TEST_F(RunnerTest, ACopyCountsAsVerifiedWhenItsReadBackEndsWhileTheNextIsStillBeingWritten) {
  const auto card = wedding_card();
  const std::vector<std::string> destinations = {folder("b1")};
  gate_.hold_from(2);
  const std::string id = start(request(make_card("card", card), destinations));
  ASSERT_TRUE(gate_.wait_written(2));
  EXPECT_TRUE(wait_until([&] {
    const auto now = copies(id);
    return std::count_if(now.begin(), now.end(), [](const std::string& r) { return r.ends_with(" verified -"); }) == 1;
  })) << ::testing::PrintToString(copies(id));
  EXPECT_EQ(gate_.waiting(), 1u) << "the first was recorded only once the second was written";
  gate_.release();
  EXPECT_EQ(wait_run_ended(id), "complete");
  expect_identical_copies(card, destinations);
}

TEST_F(RunnerTest, StopAbandonsTheCopyInHandAndAResumedRunCopiesWhatIsLeft) {
  const auto card = wedding_card();
  const std::vector<std::string> destinations = {folder("b1"), folder("b2")};
  gate_.hold();
  const std::string id = start(request(make_card("card", card), destinations));
  ASSERT_TRUE(gate_.wait_written(2));

  command("stop_job", id);
  gate_.release();
  EXPECT_EQ(wait_run_ended(id), "stopped");
  // The copies in hand stopped before their read-back: nothing of them is named or counted.
  const auto stopped = copies(id);
  EXPECT_EQ(std::count_if(stopped.begin(), stopped.end(), [](const std::string& r) { return r.ends_with(" pending -"); }),
            static_cast<long>(2 * card.size()));
  for (const std::string& d : destinations) {
    EXPECT_EQ(entries_under(d), (std::vector<std::string>{"DCIM", "DCIM/100CANON"})) << d;
  }
  const auto first_run = gate_.written();
  EXPECT_EQ(first_run.size(), 2u);
  EXPECT_TRUE(job_errors(id).empty()) << "a stop is no failure";

  command("resume_job", id);
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(gate_.written().size(), first_run.size() + 2 * card.size());
  expect_identical_copies(card, destinations);
}

// Two cards whose files have the same names and different bytes.
std::vector<CardFile> same_names_card(std::uint32_t seed) {
  return {
      {"DCIM/100CANON/IMG_0001.JPG", random_bytes(40'000, seed)},
      {"DCIM/100CANON/IMG_0001.CR3", random_bytes(60'000, seed + 1)},
      {"DCIM/100CANON/IMG_0002.JPG", random_bytes(50'000, seed + 2)},
  };
}

TEST_F(RunnerTest, TwoJobsStartedTogetherToTheSameRootsTakeDistinctNamesAndBothComplete) {
  const auto card_a = same_names_card(10);
  const auto card_b = same_names_card(20);
  const std::string b1 = folder("b1");
  const std::string b2 = folder("b2");
  fs::create_directory_symlink(b2, dir_ / "b2-link");
  const std::string source_a = make_card("card-a", card_a);
  const std::string source_b = make_card("card-b", card_b);

  // No copy reaches its final name before both jobs are stored and named.
  gate_.hold();
  auto start_a = std::async(std::launch::async, [&] { return start(request(source_a, {b1, b2})); });
  auto start_b = std::async(std::launch::async, [&] { return start(request(source_b, {b1 + "/", (dir_ / "b2-link").string()})); });
  const std::string a = start_a.get();
  const std::string b = start_b.get();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  gate_.release();

  EXPECT_EQ(wait_run_ended(a), "complete") << ::testing::PrintToString(copies(a));
  EXPECT_EQ(wait_run_ended(b), "complete") << ::testing::PrintToString(copies(b));
  EXPECT_TRUE(job_errors(a).empty() && job_errors(b).empty());
  std::set<std::string> names;
  expect_job_files_on(a, card_a, {b1, b2}, names);
  expect_job_files_on(b, card_b, {b1, b2}, names);
  EXPECT_EQ(names.size(), card_a.size() + card_b.size()) << "a name was given twice";
  EXPECT_EQ(entries_under(b1).size(), 2 + card_a.size() + card_b.size());  // DCIM, 100CANON and the files
}

TEST_F(RunnerTest, APausedJobKeepsItsNamesWhileAnotherJobCopiesAndCompletesAfterItsResume) {
  const auto card_a = same_names_card(30);
  const auto card_b = same_names_card(40);
  const std::vector<std::string> destinations = {folder("b1")};
  gate_.hold();
  const std::string a = start(request(make_card("card-a", card_a), destinations));
  ASSERT_TRUE(gate_.wait_written(1));
  command("pause_job", a);
  gate_.release();  // the copy in hand stops before its read-back; the job waits for its resume
  ASSERT_TRUE(wait_until([&] { return status(a) == "paused"; }));

  const std::string b = start(request(make_card("card-b", card_b), destinations));
  EXPECT_EQ(wait_run_ended(b), "complete") << ::testing::PrintToString(copies(b));

  command("resume_job", a);
  EXPECT_EQ(wait_run_ended(a), "complete") << ::testing::PrintToString(copies(a));
  EXPECT_TRUE(job_errors(a).empty()) << ::testing::PrintToString(job_errors(a));
  std::set<std::string> names;
  expect_job_files_on(a, card_a, destinations, names);
  expect_job_files_on(b, card_b, destinations, names);
  EXPECT_EQ(names.size(), card_a.size() + card_b.size()) << "a name was given twice";
}

TEST_F(RunnerTest, ARetryAskedDuringThePassCopiesTheFailedFileInASecondPassOfTheSameRun) {
  const std::vector<CardFile> card = {
      {"A/IMG_0001.JPG", random_bytes(1000, 6)},  // first in file order
      {"DCIM/IMG_0002.JPG", random_bytes(2000, 7)},
  };
  const std::vector<std::string> destinations = {folder("b1"), folder("b2")};
  put_file(dir_ / "b2" / "A", "not a folder");
  gate_.hold();
  const std::string id = start(request(make_card("card", card), destinations));
  // The first file has failed at the second destination, which now holds the second file; the
  // first destination holds the first.
  ASSERT_TRUE(gate_.wait_written(2));
  EXPECT_EQ(copies(id)[1], "A/IMG_0001.JPG 1 failed Not a directory");
  const auto control = jobs::job_control(*state_, id);

  command("retry_failed", id);
  fs::remove(dir_ / "b2" / "A");
  gate_.release();
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(jobs::job_control(*state_, id), control) << "the retry ran within the same run";
  expect_identical_copies(card, destinations);
}

TEST_F(RunnerTest, AStageThatFailsStopsEveryOtherStageAndTheJobReportsTheSentence) {
  const auto card = wedding_card();
  const std::vector<std::string> destinations = {folder("b1"), folder("b2")};
  // The second destination's task fails at its first file; the first holds its first copy until
  // the job is stopped.
  sql("CREATE TRIGGER refuse BEFORE UPDATE OF status ON copies WHEN NEW.status = 'verified' AND NEW.dest_idx = 1 "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  gate_.hold(destinations[0]);
  const std::string id = start(request(make_card("card", card), destinations));
  ASSERT_TRUE(gate_.wait_written(2));
  const auto control = jobs::job_control(*state_, id);
  ASSERT_TRUE(control);
  ASSERT_TRUE(wait_until([&] { return control->stopped.load(); })) << "the failure stops the job";
  gate_.release();

  EXPECT_EQ(wait_run_ended(id), "stopped");
  // The runner sends the failure's sentence after it has stored the final status.
  ASSERT_TRUE(wait_until([&] { return !job_errors(id).empty(); }));
  EXPECT_EQ(job_errors(id), std::vector<std::string>{"refused by test"});
  // The copy in hand at the first destination stops with the job, before its read-back, and
  // nothing of it is named; no other file is taken.
  const auto rows = copies(id);
  for (const std::string& row : rows) EXPECT_TRUE(row.ends_with(" pending -")) << row;
  // A destination writes its next file while it reads the previous one back, so the second may
  // have written one more file before its failure ended it: that file was never named, and no
  // temporary file is left at either destination. The second's first file was named before its
  // record was refused.
  EXPECT_LE(gate_.written().size(), 3u) << ::testing::PrintToString(gate_.written());
  EXPECT_EQ(entries_under(destinations[0]), (std::vector<std::string>{"DCIM", "DCIM/100CANON"}));
  EXPECT_EQ(entries_under(destinations[1]),
            (std::vector<std::string>{"DCIM", "DCIM/100CANON", "DCIM/100CANON/EMPTY.JPG"}));
}

// The sort works on the working copy; with it, the RAW originals the run starts once it hands off.
// A job is handed off only when it is culled, every photo is culled, every copy to a full
// destination is verified (a failed one leaves nothing outstanding and still holds it) and a
// local folder holds the working copy.
TEST_F(RunnerTest, OnlyACulledJobWithEveryCopyVerifiedAndEveryPhotoCulledIsHandedOff) {
  struct Case {
    std::string id;
    bool cull;
    std::string photo_cull_status;
    bool cloud_only;
    std::string copy_status;  // as the job's earlier run left its copy
    std::string status;       // the run's end
    bool handed_off;
  };
  const std::vector<Case> cases = {
      {"not-culled", false, "n/a", false, "pending", "complete", false},
      {"waiting", true, "waiting_model", false, "pending", "complete", false},
      {"copy-failed", true, "done", false, "failed", "attention", false},
      {"cloud-only", true, "done", true, "verified", "complete", false},
      {"culled", true, "done", false, "pending", "complete", true},
  };
  int runs_returned = 0;
  count_run_returns(runs_returned);
  // The originals the runner starts once a run ended (the run also starts them for its verified
  // copies while it copies): they go after the hand-off, and only with it.
  std::vector<std::string> originals_after_run;
  state_->pipeline.start_originals = [this, &originals_after_run](platform::AppHandle&, const db::JobRecord& job) {
    auto control = jobs::job_control(*state_, job.id);
    if (!control || control->running.load()) return;
    std::lock_guard lock(hand_offs_mutex_);
    originals_after_run.push_back(job.id);
  };
  // A real photo: the cull stage measures it, and without the cull model it waits for it.
  const std::string photo = as_text(tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(64, 48)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    db::NewJob job;
    job.id = c.id;
    job.source = make_card("card-" + c.id, {{"DCIM/IMG_0001.JPG", photo}});
    job.source_label = "EOS R5";
    job.folder_name = "Wedding " + c.id;
    job.cull = c.cull;
    job.originals = db::OriginalsMode::Split;
    job.destinations = {c.cloud_only ? "cloud:box?folder=0&label=Backups" : folder("backup-" + c.id)};
    ASSERT_TRUE(
        db::insert_job(*state_->store, job, {{"DCIM/IMG_0001.JPG", std::nullopt, photo.size(), FileKind::Jpeg}}));
    sql("UPDATE files SET cull_status = '" + c.photo_cull_status + "' WHERE job_id = '" + c.id + "'");
    sql("UPDATE copies SET status = '" + c.copy_status + "' WHERE job_id = '" + c.id + "'");
    auto started = jobs::run_job(*state_, events_, c.id, std::nullopt);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(wait_run_ended(c.id), c.status);
  }
  std::unique_lock lock(hand_offs_mutex_);
  const auto runs = static_cast<int>(cases.size());
  ASSERT_TRUE(hand_offs_changed_.wait_for(lock, kHang, [&] { return runs_returned == runs; }));
  EXPECT_EQ(hand_offs_, std::vector<std::string>{"culled"});
  EXPECT_EQ(originals_after_run, std::vector<std::string>{"culled"});
}

// The hand-off and the RAW originals after it wait until every copy to a full destination is
// verified, not only until none has failed: a copy the pass left pending holds both, and the run
// that verifies it starts them.
TEST_F(RunnerTest, ACopyStillPendingHoldsTheHandOffAndTheOriginalsUntilTheRunThatVerifiesIt) {
  // In order: each hand-off with the job's copies as they were when it came, each start of the
  // originals after a hand-off (the run starts them for its verified copies as well, earlier),
  // and each run's return.
  std::vector<std::string> log;
  int runs_returned = 0;
  auto note = [this, &log](std::string entry) {
    {
      std::lock_guard lock(hand_offs_mutex_);
      log.push_back(std::move(entry));
    }
    hand_offs_changed_.notify_all();
  };
  RunnerOptions options;
  options.copy.after_write = [this](const fs::path&, const fs::path& target) { gate_.arrive(target); };
  options.hand_off = [this, note](const db::JobRecord& job) {
    const auto unverified = texts("SELECT count(*) || '' FROM copies WHERE job_id = '" + job.id + "' AND status <> 'verified'");
    note("hand-off with " + unverified.at(0) + " copies unverified");
  };
  install_job_runner(*state_, options);
  count_run_returns(runs_returned);
  state_->pipeline.start_originals = [this, note, &log](platform::AppHandle&, const db::JobRecord&) {
    bool after_hand_off = false;
    {
      std::lock_guard lock(hand_offs_mutex_);
      after_hand_off = !log.empty() && log.back().starts_with("hand-off");
    }
    if (after_hand_off) note("originals");
  };
  auto wait_for = [this](const std::function<bool()>& done) {
    std::unique_lock lock(hand_offs_mutex_);
    return hand_offs_changed_.wait_for(lock, kHang, done);
  };

  const std::string photo = as_text(tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(64, 48)));
  db::NewJob job;
  job.id = "held";
  job.source = make_card("card", {{"DCIM/IMG_0001.JPG", photo}, {"DCIM/IMG_0002.JPG", photo + "2"}});
  job.source_label = "EOS R5";
  job.folder_name = "Wedding";
  job.cull = true;
  job.originals = db::OriginalsMode::Split;
  job.destinations = {folder("b1"), folder("b2")};
  ASSERT_TRUE(db::insert_job(*state_->store, job,
                             {{"DCIM/IMG_0001.JPG", std::nullopt, photo.size(), FileKind::Jpeg},
                              {"DCIM/IMG_0002.JPG", std::nullopt, photo.size() + 1, FileKind::Jpeg}}));
  sql("UPDATE files SET cull_status = 'done' WHERE job_id = 'held'");

  // The second drive's first copy waits at the gate while the first drive verifies its own; then
  // that one is made pending again, as a copy the pass never got to.
  gate_.hold(job.destinations[1]);
  ASSERT_TRUE(jobs::run_job(*state_, events_, job.id, std::nullopt));
  ASSERT_TRUE(wait_until([&] {
    return texts("SELECT status FROM copies WHERE job_id = 'held' AND dest_idx = 0 AND file_id = 0") ==
           std::vector<std::string>{"verified"};
  }));
  sql("UPDATE copies SET status = 'pending' WHERE job_id = 'held' AND dest_idx = 0 AND file_id = 0");
  gate_.release();
  EXPECT_EQ(wait_run_ended(job.id), "attention");
  ASSERT_TRUE(wait_for([&] { return runs_returned == 1; }));
  EXPECT_EQ(copies(job.id)[0], "DCIM/IMG_0001.JPG 0 pending -");
  {
    std::lock_guard lock(hand_offs_mutex_);
    EXPECT_EQ(log, std::vector<std::string>{}) << "nothing is handed off while a copy is pending";
  }

  // The next run finds the copy on the drive, verifies it, and only then hands off.
  ASSERT_TRUE(jobs::run_job(*state_, events_, job.id, std::nullopt));
  EXPECT_EQ(wait_run_ended(job.id), "complete");
  ASSERT_TRUE(wait_for([&] { return runs_returned == 2; }));
  for (const std::string& row : copies(job.id)) EXPECT_TRUE(row.ends_with(" verified -")) << row;
  std::lock_guard lock(hand_offs_mutex_);
  EXPECT_EQ(log, (std::vector<std::string>{"hand-off with 0 copies unverified", "originals"}));
}

// A culled job is culled while it copies, from its verified working copy. This build has no
// cull model: every photo it can decode waits for it.
TEST_F(RunnerTest, ACulledJobCullsItsPhotosWhileItCopies) {
  const std::string photo = as_text(tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(640, 480)));
  struct Case {
    std::string name;
    std::vector<CardFile> card;
    std::vector<std::string> statuses;  // "rel status" per file, by id
    std::string times;                  // cull_started_at and cull_scored_at set?
  };
  const std::vector<Case> cases = {
      {"no-model",
       {{"DCIM/IMG_0001.JPG", photo}, {"DCIM/IMG_0002.JPG", photo}, {"DCIM/MVI_0003.MP4", random_bytes(900, 9)}},
       {"DCIM/IMG_0001.JPG waiting_model -", "DCIM/IMG_0002.JPG waiting_model -", "DCIM/MVI_0003.MP4 n/a -"},
       "0|0"},
      {"damaged",
       {{"DCIM/IMG_0001.JPG", photo},
        {"DCIM/IMG_0002.JPG", "\xFF\xD8\xFF\xE0 not a photo"},
        {"DCIM/IMG_0003.JPG", photo}},
       {"DCIM/IMG_0001.JPG waiting_model -", "DCIM/IMG_0002.JPG failed *", "DCIM/IMG_0003.JPG waiting_model -"},
       "1|0"},
      // A RAW with no preview to read beside its JPEG: the JPEG culls for the pair, and the RAW
      // stands aside with its reason instead of counting as a photo the cull couldn't score.
      {"pair",
       {{"DCIM/A_0001.JPG", photo}, {"DCIM/IMG_0002.CR3", "not a raw file"}, {"DCIM/IMG_0002.JPG", photo}},
       {"DCIM/A_0001.JPG waiting_model -", "DCIM/IMG_0002.CR3 n/a *", "DCIM/IMG_0002.JPG waiting_model -"},
       "1|0"},
  };
  for (const Case& c : cases) {
    Json job = request(make_card("card-" + c.name, c.card), {folder("b-" + c.name)});
    job["cull"] = true;
    const std::string id = start(job);
    EXPECT_EQ(wait_run_ended(id), "complete") << c.name;
    auto rows = texts("SELECT rel_path || ' ' || cull_status || ' ' || COALESCE(cull_error, '-') FROM files "
                      "WHERE job_id = '" + id + "' ORDER BY id");
    ASSERT_EQ(rows.size(), c.statuses.size()) << c.name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (c.statuses[i].ends_with(" *")) {
        const std::string prefix = c.statuses[i].substr(0, c.statuses[i].size() - 1);
        EXPECT_TRUE(rows[i].starts_with(prefix) && rows[i].size() > prefix.size() + 1) << rows[i];
      } else {
        EXPECT_EQ(rows[i], c.statuses[i]) << c.name;
      }
    }
    EXPECT_EQ(texts("SELECT (cull_started_at IS NOT NULL) || '|' || (cull_scored_at IS NOT NULL) FROM jobs "
                    "WHERE id = '" + id + "'"),
              std::vector<std::string>{c.times})
        << c.name;
    // Each decoded photo has its measurements and thumbnail, without an embedding.
    EXPECT_EQ(texts("SELECT COUNT(*) || ' ' || COUNT(embedding) FROM cull_signals WHERE job_id = '" + id + "'"),
              std::vector<std::string>{"2 0"})
        << c.name;
    EXPECT_TRUE(fs::exists(state_->previews_dir / id / "cull" / "0.jpg")) << c.name;
    EXPECT_TRUE(job_errors(id).empty()) << c.name;
  }
}

TEST_F(RunnerTest, TheFaceAnalysisOfACulledJobGivesItsStoredFacesAndFaceCounts) {
  state_->cull->analyse_faces = [](face::FaceAnalysisRequest request) {
    face::FaceAnalysis one;
    one.count = 1;
    one.eyes = face::EyesSummary{1, true};
    one.faces = {face::FaceBox{{0.25, 0.25, 0.75, 0.75}, {160, 120, 320, 240}, 0.25, 0.8f, 0.1f}};
    request.reply.send(one);
  };
  const std::string photo = as_text(tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(640, 480)));
  Json job = request(make_card("card", {{"DCIM/IMG_0001.JPG", photo}}), {folder("b1")});
  job["cull"] = true;
  const std::string id = start(job);
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(texts("SELECT face_count || ' ' || eyes_closed_count || ' ' || eyes_closed_main FROM files"),
            std::vector<std::string>{"1 1 1"});
  auto rows = db::list_cull_rows(*state_->store, id);
  ASSERT_TRUE(rows && rows->size() == 1 && rows->front().signals && rows->front().signals->faces);
  const auto& faces = *rows->front().signals->faces;
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].box, (std::array<double, 4>{0.25, 0.25, 0.75, 0.75}));
  EXPECT_FLOAT_EQ(faces[0].blink, 0.8f);
  EXPECT_EQ(rows->front().signals->face_sharp, faces[0].sharp);
}

// A whole culled job on the generated models: the face engine over the planted face models and
// the cull embedding over the tiny model of the real shapes, through the real ONNX Runtime. Every
// photo gets its faces, face counts, sharpness, thumbnail and embedding while the card copies.
TEST_F(RunnerTest, AJobCopiesAndCullsTwentyPhotosOnTheGeneratedModels) {
  use_generated_cull_models();

  // Lossless photos, so the planted faces reach the detector unchanged: photo i has i % 3 faces,
  // the second one with its eyes closed.
  std::vector<CardFile> card;
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    Image photo = face::testing::plain_photo(30, 30, static_cast<std::uint8_t>(i));
    const int faces = i % 3;
    if (faces >= 1) face::testing::plant(photo, 160, 160, 96, 112, false);
    if (faces >= 2) face::testing::plant(photo, 480, 448, 64, 72, true);
    const std::string name = fmt::format("DCIM/IMG_{:04}.PNG", i);
    card.push_back({name, as_text(tarnwick::testing::png_of(photo))});
    // No face: no eye test, so the closed eyes stay unknown.
    expected.push_back(faces == 0 ? name + " done 0 - -"
                                  : fmt::format("{} done {} {} {}", name, faces, faces - 1, faces - 1));
  }
  Json job = request(make_card("card", card), {folder("b1"), folder("b2")});
  job["cull"] = true;
  const std::string id = start(job);
  EXPECT_EQ(wait_run_ended(id), "complete");

  EXPECT_EQ(texts("SELECT rel_path || ' ' || cull_status || ' ' || face_count || ' ' || "
                  "COALESCE(eyes_closed_count, '-') || ' ' || COALESCE(eyes_closed_main, '-') FROM files "
                  "WHERE job_id = '" + id + "' ORDER BY rel_path"),
            expected);
  auto rows = db::list_cull_rows(*state_->store, id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 20u);
  for (const auto& row : *rows) {
    ASSERT_TRUE(row.signals) << row.rel_path;
    const auto& s = *row.signals;
    EXPECT_EQ(s.model, std::optional<std::string>(models::kCullModelId)) << row.rel_path;
    ASSERT_TRUE(s.embedding) << row.rel_path;
    EXPECT_EQ(s.embedding->size(), 384u) << row.rel_path;
    ASSERT_TRUE(s.faces) << row.rel_path;
    EXPECT_EQ(s.face_sharp.has_value(), !s.faces->empty()) << row.rel_path;
    EXPECT_EQ(s.width, std::optional<std::uint32_t>(640)) << row.rel_path;
    EXPECT_TRUE(fs::exists(state_->previews_dir / id / "cull" / fmt::format("{}.jpg", row.id))) << row.rel_path;
  }
  EXPECT_EQ(texts("SELECT (cull_started_at IS NOT NULL) || '|' || (cull_scored_at IS NOT NULL) FROM jobs "
                  "WHERE id = '" + id + "'"),
            std::vector<std::string>{"1|1"});
  EXPECT_TRUE(job_errors(id).empty());
}

// A RAW+JPEG pair whose halves both read is one capture: its RAW is scored and speaks for it, so
// the cull view counts it once and never stacks it with itself, and the sort moves both halves
// and the RAW's sidecar by the RAW's decision. A RAW without a preview fails and its JPEG, whose
// copy is held back until then, is culled in its place as soon as the copy is verified.
TEST_F(RunnerTest, AReadablePairIsCulledOnceByItsRawAndSortedByItsOneDecision) {
  using tarnwick::testing::jpeg_of;
  using tarnwick::testing::quadrants;
  ASSERT_NO_FATAL_FAILURE(use_generated_cull_models());
  const auto pair_photo = jpeg_of(quadrants(1200, 800));
  const std::vector<CardFile> card = {
      {"DCIM/100CANON/IMG_0001.CR3", as_text(tarnwick::testing::raw_like({pair_photo}, 1))},
      {"DCIM/100CANON/IMG_0001.JPG", as_text(pair_photo)},
      {"DCIM/100CANON/IMG_0002.CR3", "not a raw file"},
      {"DCIM/100CANON/IMG_0002.JPG", as_text(jpeg_of(tarnwick::testing::quadrants(900, 600)))},
      {"DCIM/100CANON/IMG_0003.JPG", as_text(jpeg_of(tarnwick::testing::quadrants(640, 480)))}};
  // The copies of IMG_0002.JPG and what follows it wait at the gate until its RAW has failed.
  gate_.hold_from(4);
  Json r = request(make_card("card", card), {folder("b1")});
  r["cull"] = true;
  const std::string id = start(r);
  const auto statuses = [&] {
    return texts("SELECT rel_path || ' ' || cull_status || ' ' || COALESCE(cull_error, '-') FROM files WHERE job_id = '" +
                 id + "' ORDER BY id");
  };
  ASSERT_TRUE(wait_until([&] { return texts("SELECT cull_status FROM files WHERE job_id = '" + id + "' AND id = 2") ==
                                      std::vector<std::string>{"n/a"}; }));
  gate_.release();
  ASSERT_EQ(wait_run_ended(id), "complete");
  const std::vector<std::string> rows = statuses();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "DCIM/100CANON/IMG_0001.CR3 done -");
  EXPECT_EQ(rows[1], "DCIM/100CANON/IMG_0001.JPG n/a -") << "the RAW speaks for the pair";
  EXPECT_TRUE(rows[2].starts_with("DCIM/100CANON/IMG_0002.CR3 n/a ") && !rows[2].ends_with(" -")) << rows[2];
  EXPECT_EQ(rows[3], "DCIM/100CANON/IMG_0002.JPG done -") << "the JPEG had its chance";
  EXPECT_EQ(rows[4], "DCIM/100CANON/IMG_0003.JPG done -");

  auto view = cull::build_cull_view(*state_->cull, *state_->store, state_->previews_dir, id);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->counts.photos, 3u);
  EXPECT_EQ(view->counts.scored, 3u);
  EXPECT_EQ(view->counts.pending, 0u);
  EXPECT_EQ(view->counts.keepers + view->counts.look + view->counts.similar + view->counts.reject, 3u);
  std::map<std::int64_t, std::string> names;
  for (const auto& p : view->photos) names.emplace(p.id, p.name);
  EXPECT_EQ(names, (std::map<std::int64_t, std::string>{{0, "IMG_0001.CR3"}, {3, "IMG_0002.JPG"}, {4, "IMG_0003.JPG"}}));
  for (const auto& stack : view->stacks) {
    std::set<std::string> stems;
    for (const std::int64_t photo : stack.photo_ids) stems.insert(fs::path(names[photo]).stem().string());
    EXPECT_EQ(stems.size(), stack.photo_ids.size()) << "a stack of a pair's own two halves";
  }

  auto sorted = call("sort_cull", {{"jobId", id}});
  ASSERT_TRUE(sorted) << sorted.error();
  const auto place_of = [&](std::int64_t photo) {
    const auto p = std::ranges::find(view->photos, photo, &cull::CullViewPhoto::id);
    return p->state == CullDecision::Keeper ? std::string("Selects") : std::string("Others");
  };
  const std::set<std::string> expected = {
      place_of(0) + "/DCIM/100CANON/IMG_0001.CR3", place_of(0) + "/DCIM/100CANON/IMG_0001.JPG",
      place_of(0) + "/DCIM/100CANON/IMG_0001.xmp", place_of(3) + "/DCIM/100CANON/IMG_0002.CR3",
      place_of(3) + "/DCIM/100CANON/IMG_0002.JPG", place_of(4) + "/DCIM/100CANON/IMG_0003.JPG"};
  const fs::path job_folder = dir_ / "b1" / db::load_job(*state_->store, id)->folder_name;
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(job_folder)) {
    if (e.is_regular_file()) found.insert(e.path().lexically_relative(job_folder).string());
  }
  EXPECT_EQ(found, expected);
}

// A culled job judged by the llama-server stand-in, through the application's own judge server
// handle: the stand-in calls a bright photo a keep-9 couple portrait and a dark one an
// underexposed keep 2, so the dark keepers drop out of the picks and the photos behind them come
// forward and are judged in turn, until every candidate has a verdict and the job is stamped.
TEST_F(RunnerTest, AJobCulledAndJudgedOnTheStandInHasItsPicksMovedByTheVerdicts) {
  use_generated_cull_models();
  if (HasFatalFailure()) return;
  const fs::path judge_dir = models::model_folder(*state_->models_state, models::kJudgeModelId);
  fs::create_directories(judge_dir);
  std::ofstream(judge_dir / "gemma-4-e4b-it-q4_0.gguf") << "model";
  std::ofstream(judge_dir / "mmproj-gemma-4-e4b-it-bf16.gguf") << "projector";
  // The catalogue's digests of the stand-in's files, which the server's start checks them against.
  for (auto& spec : state_->models_state->catalogue) {
    if (spec.id != models::kJudgeModelId) continue;
    for (auto& file : spec.files) {
      file.sha256 = models::sha256_file_hex(judge_dir / file.name).value();
      file.size = fs::file_size(judge_dir / file.name);
    }
  }
  models::set_model_state(*state_->models_state, models::kJudgeModelId, models::Ready{});
  LlamaServer& llama = *state_->llama;
  llama.program = TARNWICK_LLAMA_STANDIN;
  // The server's start waits a second at a time for its health check: on the real clock here.
  llama.clock = &system_clock();

  // Twelve photos with one face each; every third one dark.
  std::vector<CardFile> card;
  std::set<std::string> dark;
  for (int i = 0; i < 12; ++i) {
    const bool is_dark = i % 3 == 1;
    const std::uint8_t level = is_dark ? 20 : 220;
    Image photo = face::testing::plain_photo(level, level, level);
    // Fine detail of its own in every photo, so none is soft and each opens a stack of its own.
    for (std::uint32_t y = 0; y < photo.height; ++y) {
      for (std::uint32_t x = 0; x < photo.width; ++x) {
        if (((x / (1 + i % 4)) + (y / (1 + i / 4))) % 2 == 0) continue;
        for (int c = 0; c < 3; ++c) photo.pixels[(static_cast<std::size_t>(y) * photo.width + x) * 3 + c] ^= 0x28;
      }
    }
    face::testing::plant(photo, 160 + 8 * i, 160, 96, 112, false);
    const std::string name = fmt::format("DCIM/IMG_{:04}.PNG", i);
    if (is_dark) dark.insert(name);
    card.push_back({name, as_text(tarnwick::testing::png_of(photo))});
  }
  Json job = request(make_card("card", card), {folder("b1")});
  job["cull"] = true;
  const std::string id = start(job);
  ASSERT_EQ(wait_run_ended(id), "complete");

  auto rows = db::list_cull_rows(*state_->store, id);
  ASSERT_TRUE(rows && rows->size() == 12u);
  const cull::CullPicks before = cull::decide_picks(cull::collect_pick_inputs(*rows));
  auto keepers = [&](const cull::CullPicks& picks, const std::vector<db::CullRow>& of) {
    std::set<std::string> names;
    for (const auto& pick : picks.decisions) {
      if (pick.state != CullDecision::Keeper) continue;
      for (const auto& row : of)
        if (row.id == pick.id) names.insert(row.rel_path);
    }
    return names;
  };
  const std::set<std::string> kept_before = keepers(before, *rows);
  std::set<std::string> dark_kept_before;
  std::set_intersection(kept_before.begin(), kept_before.end(), dark.begin(), dark.end(),
                        std::inserter(dark_kept_before, dark_kept_before.begin()));
  ASSERT_FALSE(dark_kept_before.empty()) << "no dark photo is a keeper before judging: the test shows nothing";

  judge::JudgePassInput input{state_->store, state_->cull, state_->handoff, state_->previews_dir,
                              [&llama](const fs::path& photo, std::optional<FileKind> kind) {
                                return judge::judge_photo(photo, kind, llama);
                              }};
  const judge::JudgePassResult result = judge::judge_pass(input, false);
  EXPECT_GT(result.verdicts, dark_kept_before.size());

  rows = db::list_cull_rows(*state_->store, id);
  ASSERT_TRUE(rows);
  const cull::CullPicks after = cull::decide_picks(cull::collect_pick_inputs(*rows));
  std::size_t judged = 0;
  for (const auto& row : *rows) {
    if (!row.judge) continue;
    ++judged;
    EXPECT_EQ(row.judge->status, "done") << row.rel_path;
    EXPECT_EQ(row.judge->model, db::kJudgeModelId) << row.rel_path;
    if (dark.contains(row.rel_path)) {
      EXPECT_EQ(row.judge->keep, 2) << row.rel_path;
      EXPECT_EQ(row.judge->issues, std::vector<std::string>{"underexposed"}) << row.rel_path;
    } else {
      EXPECT_EQ(row.judge->keep, 9) << row.rel_path;
      EXPECT_EQ(row.judge->moment, "couple portrait") << row.rel_path;
    }
  }
  EXPECT_EQ(judged, result.verdicts);
  // Every photo the picks now put forward has its verdict, and no dark photo is kept.
  for (std::int64_t candidate : cull::judge_candidates(after)) {
    auto row = std::find_if(rows->begin(), rows->end(), [&](const db::CullRow& r) { return r.id == candidate; });
    ASSERT_NE(row, rows->end());
    EXPECT_TRUE(row->judge) << row->rel_path << " was put forward and not judged";
  }
  const std::set<std::string> kept_after = keepers(after, *rows);
  for (const auto& name : dark) EXPECT_FALSE(kept_after.contains(name)) << name;
  EXPECT_NE(kept_after, kept_before);
  EXPECT_EQ(texts("SELECT (cull_scored_at IS NOT NULL) || '|' || (cull_done_at IS NOT NULL) FROM jobs "
                  "WHERE id = '" + id + "'"),
            std::vector<std::string>{"1|1"});

  // The server ran as a child of ours, and the exit's stop leaves none behind.
  pid_t server = 0;
  {
    std::lock_guard lock(llama.child_mutex);
    ASSERT_TRUE(llama.child.has_value());
    server = llama.child->pid();
  }
  stop_llama_server(llama);
  EXPECT_EQ(::kill(server, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The gallery service is the Plumeris stand-in; the account signs in through the command. Videos
// go to the real tus server, whose certificate authority the jobs' clients are told to trust.
class GalleryRunnerTest : public RunnerTest {
 protected:
  void SetUp() override {
    ::setenv("TARNWICK_SERVER", standin_.address().c_str(), 1);
    ::setenv("TARNWICK_VIDEO_UPLOAD_HOST", tarnwick::testing::video_host().upload_host().c_str(), 1);
    ::setenv("TARNWICK_VIDEO_UPLOAD_CA", tarnwick::testing::video_host().ca_file().c_str(), 1);
    tarnwick::testing::use_video_host_library(standin_);
    RunnerTest::SetUp();
    if (HasFatalFailure()) return;
    auto account = call("sign_in", {{"email", standin_.demo_email()}, {"password", standin_.demo_password()}});
    ASSERT_TRUE(account) << account.error();
  }
  void TearDown() override {
    RunnerTest::TearDown();
    ::unsetenv("TARNWICK_SERVER");
    ::unsetenv("TARNWICK_VIDEO_UPLOAD_HOST");
    ::unsetenv("TARNWICK_VIDEO_UPLOAD_CA");
  }

  // The stored video status of the job's file, after moving the follower's clock on until it is
  // no longer "processing" (or the wait gives up).
  std::string video_after_follow(const std::string& id, const std::string& rel) {
    const std::string query =
        "SELECT video_status FROM files WHERE job_id = '" + id + "' AND rel_path = '" + rel + "'";
    wait_until([&] {
      clock_.advance(std::chrono::seconds(5));
      return texts(query) != std::vector<std::string>{"processing"};
    });
    const auto now = texts(query);
    return now.size() == 1 ? now[0] : "(no such file)";
  }

  standin::PlumerisStandIn standin_{tarnwick::testing::video_standin_options()};
};

TEST_F(GalleryRunnerTest, PhotosArePublishedFromTheVerifiedCopiesAndVideosEndReadyInTheGallery) {
  using tarnwick::testing::jpeg_of;
  using tarnwick::testing::quadrants;
  auto jpeg = [](std::uint32_t w, std::uint32_t h) {
    const auto bytes = jpeg_of(quadrants(w, h));
    return std::string(bytes.begin(), bytes.end());
  };
  struct Case {
    std::string name;
    std::vector<CardFile> card;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"photos",
       {{"DCIM/100CANON/IMG_0001.JPG", jpeg(800, 600)},
        {"DCIM/100CANON/IMG_0002.JPG", jpeg(640, 480)},
        {"DCIM/100CANON/IMG_0003.JPG", jpeg(1024, 768)}},
       "complete"},
      // The video goes up while the card copies; the job is complete once the service has it,
      // and the follower sees it become ready.
      {"with-video",
       {{"DCIM/100CANON/IMG_0004.JPG", jpeg(900, 600)}, {"DCIM/100CANON/MVI_0005.MP4", random_bytes(5000, 8)}},
       "complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> destinations = {folder("b1-" + c.name), folder("b2-" + c.name)};
    Json r = request(make_card("card-" + c.name, c.card), destinations);
    r["gallery"] = Json{{"id", standin::kDemoGallery}, {"title", "Smith & Jones Wedding"}};
    const std::string id = start(r);
    EXPECT_EQ(wait_run_ended(id), c.status);
    expect_identical_copies(c.card, destinations);

    // The final report follows the end of the run.
    std::vector<standin::Photo> photos;
    std::vector<standin::IngestReport> reports;
    wait_until([&] {
      standin_.edit([&](standin::Data& d) {
        photos = d.photos;
        reports = d.reports;
      });
      return std::any_of(reports.begin(), reports.end(),
                         [&](const auto& rep) { return rep.job_key == id && rep.state != "uploading"; });
    });
    std::size_t published = 0;
    for (const CardFile& f : c.card) {
      if (!f.rel.ends_with(".JPG")) continue;
      ++published;
      const std::string digest = xxh128_text(f.bytes);
      auto found = std::find_if(photos.begin(), photos.end(), [&](const auto& p) { return p.photo_id == digest; });
      ASSERT_NE(found, photos.end()) << f.rel;
      EXPECT_EQ(found->gallery, standin::kDemoGallery);
      EXPECT_EQ(found->filename, fs::path(f.rel).stem().string() + ".jpg");
      EXPECT_EQ(found->publishes, 1);
    }
    EXPECT_EQ(texts("SELECT rel_path || ' ' || upload_status FROM files WHERE job_id = '" + id +
                    "' AND upload_status <> 'done' AND kind <> 'video'"),
              std::vector<std::string>{});
    for (const CardFile& f : c.card) {
      if (!f.rel.ends_with(".MP4")) continue;
      EXPECT_EQ(video_after_follow(id, f.rel), "ready");
      EXPECT_EQ(status(id), "complete");
      const auto url = texts("SELECT video_upload_url FROM files WHERE job_id = '" + id + "' AND rel_path = '" + f.rel + "'");
      ASSERT_EQ(url.size(), 1u);
      EXPECT_EQ(tarnwick::testing::video_host().stored_bytes(url[0]), f.bytes);
      std::vector<standin::Video> videos;
      standin_.edit([&](standin::Data& d) { videos = d.videos; });
      ASSERT_EQ(videos.size(), 1u);
      EXPECT_EQ(videos[0].status, "ready");
      EXPECT_EQ(videos[0].filename, fs::path(f.rel).filename().string());
    }
    auto last = std::find_if(reports.rbegin(), reports.rend(), [&](const auto& rep) { return rep.job_key == id; });
    ASSERT_NE(last, reports.rend());
    EXPECT_EQ(last->state, "finished");
    EXPECT_EQ(last->uploaded, static_cast<std::int64_t>(published));
    EXPECT_EQ(last->total, static_cast<std::int64_t>(published));
    EXPECT_TRUE(job_errors(id).empty());
  }
}

TEST_F(GalleryRunnerTest, TheFollowerWaitsLongerWithoutChangeAndGivesUpAfterThreeHours) {
  // The follower is started by hand here, on a clock nothing else waits on.
  state_->pipeline.follow_videos = nullptr;
  const std::vector<CardFile> card = {{"DCIM/MVI_0001.MP4", random_bytes(3000, 9)}};
  Json r = request(make_card("card", card), {folder("b1")});
  r["gallery"] = Json{{"id", standin::kDemoGallery}, {"title", "Smith & Jones Wedding"}};
  const std::string id = start(r);
  ASSERT_EQ(wait_run_ended(id), "complete");
  ASSERT_EQ(texts("SELECT video_status FROM files WHERE job_id = '" + id + "'"), std::vector<std::string>{"processing"});
  // The service keeps transcoding for ever.
  standin_.edit([](standin::Data& d) { d.videos.at(0).processing_looks = 1'000'000; });
  // Whatever the run left waiting on the clock (its ticker) ends first.
  ASSERT_TRUE(wait_until([&] {
    clock_.advance(std::chrono::seconds(1));
    return clock_.waiters() == 0;
  }));

  const auto looks = [&] {
    std::size_t n = 0;
    for (const auto& seen : standin_.seen()) n += seen.method == "GET" && seen.path.find("/videos/") != std::string::npos;
    return n;
  };
  std::atomic<bool> ended = false;
  std::jthread follower([&](std::stop_token stop) {
    follow_video_processing(*state_, events_, id, stop);
    ended = true;
  });
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_EQ(looks(), 1u);

  // 5 s, then half as long again after every round without change, up to a minute.
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const std::vector<microseconds> delays = {microseconds(5'000'000),  microseconds(7'500'000),
                                            microseconds(11'250'000), microseconds(16'875'000),
                                            microseconds(25'312'500), microseconds(37'968'750),
                                            microseconds(56'953'125), microseconds(60'000'000),
                                            microseconds(60'000'000)};
  Clock::Duration elapsed{};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    // A millisecond before the delay is over nothing is asked; at its end the video is.
    clock_.advance(delays[i] - milliseconds(1));
    EXPECT_EQ(clock_.waiters(), 1u);
    EXPECT_EQ(looks(), i + 1);
    clock_.advance(milliseconds(1));
    elapsed += delays[i];
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    EXPECT_EQ(looks(), i + 2);
  }
  // A minute at a time until the follower ends: at the first round three hours after it started.
  while (!ended && elapsed < std::chrono::hours(4)) {
    clock_.advance(std::chrono::seconds(60));
    elapsed += std::chrono::seconds(60);
    wait_until([&] { return ended || clock_.waiters() == 1; });
  }
  EXPECT_TRUE(ended);
  EXPECT_GE(elapsed, std::chrono::hours(3));
  EXPECT_LT(elapsed, std::chrono::hours(3) + std::chrono::seconds(61));
  EXPECT_EQ(texts("SELECT video_status FROM files WHERE job_id = '" + id + "'"), std::vector<std::string>{"processing"});
  EXPECT_EQ(status(id), "complete");
}

TEST_F(GalleryRunnerTest, AJobsVideoAndRawOriginalsReachTheGalleryInVerifiedPartsAndTheJobEndsComplete) {
  using tarnwick::testing::jpeg_of;
  using tarnwick::testing::quadrants;
  using tarnwick::testing::raw_like;
  // The service's own check of the first original's stored bytes fails once: its upload starts
  // over and is archived on the second try.
  standin_.edit([](standin::Data& d) {
    d.original_part_size = 4 * 1024;
    d.checksum_mismatches = 1;
  });
  auto raw = [](std::uint32_t w, std::uint32_t h) {
    const auto bytes = raw_like({jpeg_of(quadrants(w, h))}, 1);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::vector<CardFile> card = {{"DCIM/100CANON/IMG_0001.CR3", raw(1200, 800)},
                                      {"DCIM/100CANON/IMG_0002.CR3", raw(900, 600)},
                                      {"DCIM/100CANON/MVI_0003.MP4", random_bytes(70'000, 12)}};
  const std::vector<std::string> destinations = {folder("b1"), folder("b2")};
  Json r = request(make_card("card", card), destinations);
  r["gallery"] = Json{{"id", standin::kDemoGallery}, {"title", "Smith & Jones Wedding"}};
  r["originals"] = "full";
  const std::string id = start(r);
  EXPECT_EQ(wait_run_ended(id), "complete");
  expect_identical_copies(card, destinations);
  EXPECT_EQ(video_after_follow(id, "DCIM/100CANON/MVI_0003.MP4"), "ready");
  EXPECT_EQ(status(id), "complete");

  std::vector<standin::Original> originals;
  const bool archived = wait_until([&] {
    standin_.edit([&](standin::Data& d) { originals = d.originals; });
    return originals.size() == 2 &&
           std::ranges::all_of(originals, [](const auto& o) { return o.status == "complete"; });
  });
  ASSERT_TRUE(archived) << originals.size();
  for (const CardFile& f : card) {
    if (!f.rel.ends_with(".CR3")) continue;
    ASSERT_GT(f.bytes.size(), 2u * 4 * 1024) << "each original goes up in several parts";
    auto found = std::ranges::find_if(originals, [&](const auto& o) { return o.path.ends_with(f.rel); });
    ASSERT_NE(found, originals.end()) << f.rel;
    EXPECT_TRUE(found->archived == f.bytes) << f.rel;
    EXPECT_EQ(found->job_key, id);
  }
  EXPECT_TRUE(wait_until([&] {
    return texts("SELECT status FROM originals WHERE job_id = '" + id + "'") ==
           std::vector<std::string>{"complete", "complete"};
  }));
  EXPECT_EQ(texts("SELECT CAST(SUM(restarts) AS TEXT) FROM originals WHERE job_id = '" + id + "'"),
            std::vector<std::string>{"1"});
  const auto url = texts("SELECT video_upload_url FROM files WHERE job_id = '" + id + "' AND kind = 'video'");
  ASSERT_EQ(url.size(), 1u);
  EXPECT_EQ(tarnwick::testing::video_host().stored_bytes(url[0]), card[2].bytes);
  EXPECT_TRUE(job_errors(id).empty());
  EXPECT_EQ(status(id), "complete");
}

// Culled jobs whose RAW originals go up under "Selects" and "Others", started as the page starts
// them and culled on the generated models. Their originals wait for the hand-off to sort the
// working copy; each of the commands that sorts it (the page's poll, whose sort runs on its own
// thread, the user's sort, the Lightroom hand-off) sets them going, every RAW photo and its
// sidecar under the place the sort gave the photo.
TEST_F(GalleryRunnerTest, SplitOriginalsOfACulledJobGoUpUnderTheirPlacesOnceAHandOffCommandSorts) {
  using tarnwick::testing::jpeg_of;
  using tarnwick::testing::quadrants;
  using tarnwick::testing::raw_like;
  use_generated_cull_models();
  if (HasFatalFailure()) return;
  tarnwick::testing::ScopedEnvironment env;
  env.set("XDG_DATA_HOME", (dir_ / "xdg").string());
  // The real start, noting each job whose uploader the run's own hand-off has started, so that
  // pass is over before a command sorts: a command that never wakes the uploader is not rescued
  // by the pass the run started.
  struct Started {
    std::mutex mutex;
    std::set<std::string> jobs;
  };
  auto started = std::make_shared<Started>();
  state_->pipeline.start_originals = [this, started, real = state_->pipeline.start_originals](
                                         platform::AppHandle& handle, const db::JobRecord& job) {
    real(handle, job);
    std::lock_guard hand_offs(hand_offs_mutex_);
    if (std::ranges::find(hand_offs_, job.id) == hand_offs_.end()) return;
    std::lock_guard lock(started->mutex);
    started->jobs.insert(job.id);
  };
  auto raw = [](std::uint32_t w, std::uint32_t h) {
    const auto bytes = raw_like({jpeg_of(quadrants(w, h))}, 1);
    return std::string(bytes.begin(), bytes.end());
  };
  for (const std::string command : {"cull_handoff", "sort_cull", "send_to_lightroom"}) {
    SCOPED_TRACE(command);
    const std::vector<CardFile> card = {{"DCIM/100CANON/IMG_0001.CR3", raw(1200, 800)},
                                        {"DCIM/100CANON/IMG_0001.JPG", as_text(jpeg_of(quadrants(1200, 800)))},
                                        {"DCIM/100CANON/IMG_0002.CR3", raw(900, 600)}};
    Json r = request(make_card("card-" + command, card), {folder("b-" + command)});
    r["cull"] = true;
    r["gallery"] = Json{{"id", standin::kDemoGallery}, {"title", "Smith & Jones Wedding"}};
    r["originals"] = "split";
    const std::string id = start(r);
    ASSERT_EQ(wait_run_ended(id), "complete");
    auto of_job = [&] {
      std::vector<standin::Original> originals;
      standin_.edit([&](standin::Data& d) {
        for (const auto& o : d.originals) {
          if (o.job_key == id) originals.push_back(o);
        }
      });
      return originals;
    };
    ASSERT_TRUE(wait_until([&] {
      std::scoped_lock lock(started->mutex, state_->originals_uploaders.mutex);
      return started->jobs.contains(id) && !state_->originals_uploaders.rerun.contains(id);
    })) << "the run's own uploader pass never ended";
    // Nothing is archived before the working copy is sorted.
    EXPECT_TRUE(of_job().empty());

    auto answer = call(command, {{"jobId", id}});
    ASSERT_TRUE(answer) << answer.error();
    std::vector<standin::Original> originals;
    auto polled = std::chrono::steady_clock::now();
    const bool archived = wait_until([&] {
      // The page asks again while its panel shows: picks the run's own reads left cached may
      // hold the first answer's sort back for a moment. A poll that finds nothing to sort wakes
      // nothing.
      if (command == "cull_handoff" && std::chrono::steady_clock::now() - polled > std::chrono::milliseconds(500)) {
        polled = std::chrono::steady_clock::now();
        auto again = call(command, {{"jobId", id}});
        EXPECT_TRUE(again) << again.error();
      }
      originals = of_job();
      return originals.size() == 4 &&
             std::ranges::all_of(originals, [](const auto& o) { return o.status == "complete"; });
    });
    // Each command is looked at on its own: one that never wakes the uploader does not hide the rest.
    EXPECT_TRUE(archived) << originals.size() << " originals";
    if (!archived) continue;
    std::set<std::string> paths;
    for (const auto& o : originals) paths.insert(o.path);
    std::set<std::string> expected;
    for (const std::string& row : texts("SELECT rel_path || '>' || COALESCE(cull_place, '-') FROM files WHERE "
                                        "job_id = '" + id + "' AND kind = 'raw'")) {
      const std::string rel = row.substr(0, row.find('>'));
      const std::string place = row.substr(row.find('>') + 1);
      ASSERT_NE(place, "-") << rel << " was never sorted";
      const std::string folder = place == "selects" ? "Selects/" : "Others/";
      expected.insert(folder + rel);
      expected.insert(folder + fs::path(rel).replace_extension("xmp").string());
    }
    EXPECT_EQ(paths, expected);
    for (const CardFile& f : card) {
      if (!f.rel.ends_with(".CR3")) continue;
      auto found = std::ranges::find_if(originals, [&](const auto& o) { return o.path.ends_with(f.rel); });
      ASSERT_NE(found, originals.end()) << f.rel;
      EXPECT_TRUE(found->archived == f.bytes) << f.rel;
    }
    EXPECT_TRUE(job_errors(id).empty());
  }
}

TEST_F(GalleryRunnerTest, AnErrorThatEndsAnOriginalsPassIsShownOnTheJob) {
  sql("CREATE TRIGGER refuse BEFORE INSERT ON originals BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  Json r = request(make_card("card", {{"DCIM/IMG_0001.CR3", random_bytes(3000, 13)}}), {folder("b1")});
  r["gallery"] = Json{{"id", standin::kDemoGallery}, {"title", "Smith & Jones Wedding"}};
  r["originals"] = "full";
  const std::string id = start(r);
  wait_run_ended(id);
  ASSERT_TRUE(wait_until([&] { return !job_errors(id).empty(); }));
  for (const std::string& e : job_errors(id)) EXPECT_EQ(e, "refused by test");
}

TEST_F(GalleryRunnerTest, TheStartUpFollowUpTakesUpTheOriginalsOfJobsNotRunning) {
  // Six jobs, one of each kind; only the finished and the stopped one with originals qualify.
  const std::string drive = folder("b1");
  int n = 0;
  for (const std::string kind : {"complete full", "stopped full", "running full", "paused full", "queued full",
                                  "complete off"}) {
    const std::string id = "job-" + std::to_string(++n);
    const std::string status = kind.substr(0, kind.find(' '));
    const std::string originals = kind.substr(kind.find(' ') + 1);
    sql("INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
        "preview_long_edge, preview_quality, originals) VALUES ('" + id + "', '2026-01-0" + std::to_string(n) +
        "T00:00:00Z', '/media/card', 'EOS', 'Wedding', '" + standin::kDemoGallery + "', 'G', '" + status +
        "', 512, 85, '" + originals + "')");
    sql("INSERT INTO destinations (job_id, idx, path) VALUES ('" + id + "', 0, '" + drive + "')");
  }
  auto plan_checks = [&] {
    return std::ranges::count_if(standin_.seen(), [](const auto& s) { return s.path == "/api/publish/me"; });
  };
  const auto before = plan_checks();
  std::jthread task([&](std::stop_token stop) { originals::originals_follow_up_task(*state_, events_, clock_, stop); });
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_EQ(plan_checks(), before);  // nothing before its 4 s
  clock_.advance(std::chrono::seconds(4));
  task.join();
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(state_->originals_uploaders.mutex);
    return plan_checks() == before + 2 && state_->originals_uploaders.rerun.empty();
  }));
  EXPECT_EQ(plan_checks(), before + 2);
}

TEST_F(GalleryRunnerTest, APublishingFailureStopsTheCopiesStillGoing) {
  const auto photo = [](std::uint32_t w) {
    const auto bytes = tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(w, 400));
    return std::string(bytes.begin(), bytes.end());
  };
  const std::vector<CardFile> card = {{"DCIM/IMG_0001.JPG", photo(600)}, {"DCIM/IMG_0002.JPG", photo(640)}};
  const std::vector<std::string> destinations = {folder("b1"), folder("b2")};
  sql("CREATE TRIGGER refuse BEFORE UPDATE OF upload_status ON files WHEN NEW.upload_status <> 'pending' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // The second destination holds its first copy; the first copies, previews and publishes.
  gate_.hold(destinations[1]);
  Json r = request(make_card("card", card), destinations);
  r["gallery"] = Json{{"id", standin::kDemoGallery}, {"title", "Smith & Jones Wedding"}};
  const std::string id = start(r);
  const auto control = jobs::job_control(*state_, id);
  ASSERT_TRUE(control);
  EXPECT_TRUE(wait_until([&] { return control->stopped.load(); })) << "the copies still going were not stopped";
  gate_.release();

  EXPECT_EQ(wait_run_ended(id), "stopped");
  // The error follows the final report, which follows the end of the run.
  wait_until([&] { return !job_errors(id).empty(); });
  EXPECT_EQ(job_errors(id), std::vector<std::string>{"refused by test"});
  // The copy in hand at the second destination finished; the next one was never taken.
  EXPECT_EQ(copies(id)[3], "DCIM/IMG_0002.JPG 1 pending -");
}

// A service whose upload answers are a page, not the asset record, every time: after its bounded
// tries the publishing ends with one item that says so and the job needs attention, instead of
// running on with nothing published and nothing said. The retry publishes every photo once the
// service answers again.
TEST_F(GalleryRunnerTest, UploadAnswersThatCannotBeReadEndThePublishingWithOneItemAndARetryPublishes) {
  std::vector<CardFile> card;
  for (int i = 0; i < 20; ++i) {
    const auto bytes = tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(160 + 8 * i, 120));
    card.push_back({fmt::format("DCIM/IMG_{:04}.JPG", i), std::string(bytes.begin(), bytes.end())});
  }
  standin_.answer_uploads_unreadably(true);
  Json r = request(make_card("card", card), {folder("b1")});
  r["gallery"] = Json{{"id", standin::kDemoGallery}, {"title", "Smith & Jones Wedding"}};
  const std::string id = start(r);
  // The job's time passes only as the test moves it, a second at a time and ten minutes at most.
  const auto run_ended_within_ten_minutes = [&] {
    int seconds = 0;
    return wait_until([&] {
      auto control = jobs::job_control(*state_, id);
      if (control && !control->running.load()) return true;
      if (seconds < 600) {
        clock_.advance(std::chrono::seconds(1));
        ++seconds;
      }
      return false;
    });
  };
  const auto uploads = [&](const std::string& status) {
    return texts("SELECT rel_path FROM files WHERE job_id = '" + id + "' AND upload_status = '" + status + "'").size();
  };
  const auto publishes = [&] {
    return static_cast<std::size_t>(
        std::ranges::count_if(standin_.seen(), [](const auto& s) { return s.path == "/api/lightroom/publish"; }));
  };

  ASSERT_TRUE(run_ended_within_ten_minutes()) << status(id) << ", " << uploads("done") << " of 20 published";
  EXPECT_EQ(status(id), "attention");
  auto snapshot = call("get_snapshot", {{"jobId", id}});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["attentionTotal"], 1);
  ASSERT_EQ((*snapshot)["attention"].size(), 1u) << (*snapshot)["attention"].dump();
  EXPECT_EQ((*snapshot)["attention"][0]["stage"], "upload");
  EXPECT_EQ((*snapshot)["attention"][0]["reason"], std::string(kUploadAnswersUnreadable));
  EXPECT_EQ(uploads("done"), 0u);
  EXPECT_EQ(uploads("failed"), 1u);
  EXPECT_EQ(uploads("pending"), 19u);
  // Each of the three workers tried its photo at most as often as a photo is given.
  EXPECT_GE(publishes(), std::size_t{kUnreadableAnswersPerPhoto});
  EXPECT_LE(publishes(), kPhotoPublishWorkers * kUnreadableAnswersPerPhoto);

  standin_.answer_uploads_unreadably(false);
  command("retry_failed", id);
  ASSERT_TRUE(run_ended_within_ten_minutes()) << status(id) << ", " << uploads("done") << " of 20 published";
  EXPECT_EQ(status(id), "complete");
  EXPECT_EQ(uploads("done"), 20u);
  std::vector<standin::Photo> photos;
  standin_.edit([&](standin::Data& d) { photos = d.photos; });
  EXPECT_EQ(photos.size(), card.size());
  for (const auto& p : photos) EXPECT_EQ(p.publishes, 1) << p.filename;
}

// With review on the pass holds the previewed photos back: each is published once the user approves
// it, while the job keeps running, and the job completes when none waits any more.
TEST_F(GalleryRunnerTest, AReviewJobPublishesEachPhotoOnlyOnceApprovedAndCompletesAfterTheLast) {
  const auto photo = [](std::uint32_t w) {
    const auto bytes = tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(w, 400));
    return std::string(bytes.begin(), bytes.end());
  };
  const std::vector<CardFile> card = {{"DCIM/IMG_0001.JPG", photo(600)}, {"DCIM/IMG_0002.JPG", photo(640)}};
  Json r = request(make_card("card", card), {folder("b1")});
  r["gallery"] = Json{{"id", standin::kDemoGallery}, {"title", "Smith & Jones Wedding"}};
  r["review"] = true;
  const std::string id = start(r);
  const std::string waiting = "SELECT id || ' ' || preview_status || ' ' || upload_status FROM files WHERE job_id = '" +
                              id + "' ORDER BY id";
  ASSERT_TRUE(wait_until([&] { return texts(waiting) == std::vector<std::string>{"0 done review", "1 done review"}; }))
      << fmt::format("{}", fmt::join(texts(waiting), ", "));
  const auto published = [&] {
    std::set<std::string> ids;
    standin_.edit([&](standin::Data& d) {
      for (const auto& p : d.photos) ids.insert(p.photo_id);
    });
    return ids;
  };
  EXPECT_EQ(status(id), "running");
  EXPECT_TRUE(published().empty());
  // The previews can be done before the copy task has let go of its destination: the time the
  // copies took is only known once it has.
  const auto running = jobs::job_control(*state_, id);
  ASSERT_TRUE(running);
  ASSERT_TRUE(wait_until([&] { return running->copy_tasks.load() == 0; }));
  // The photographer looks for a while: the run goes on, the copies are over.
  clock_.advance(std::chrono::milliseconds(400));

  auto approved = call("approve_photos", {{"jobId", id}, {"fileIds", {1}}});
  ASSERT_TRUE(approved) << approved.error();
  ASSERT_TRUE(wait_until([&] { return published().size() == 1; }));
  EXPECT_EQ(published(), std::set<std::string>{xxh128_text(card[1].bytes)});
  EXPECT_EQ(status(id), "running") << "one photo still waits for review";

  approved = call("approve_photos", {{"jobId", id}, {"fileIds", {0}}});
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(published(), (std::set<std::string>{xxh128_text(card[0].bytes), xxh128_text(card[1].bytes)}));
  EXPECT_EQ(texts(waiting), (std::vector<std::string>{"0 done done", "1 done done"}));
  // The copies' own time ended with the copies, not with the last approval.
  auto snapshot = call("get_snapshot", {{"jobId", id}});
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE((*snapshot)["copySeconds"].is_number()) << snapshot->dump();
  EXPECT_GE((*snapshot)["activeSeconds"].get<double>(), 0.4) << snapshot->dump();
  EXPECT_LE((*snapshot)["copySeconds"].get<double>() + 0.4, (*snapshot)["activeSeconds"].get<double>()) << snapshot->dump();
  // The slot was emptied with the end of the wait.
  const auto control = jobs::job_control(*state_, id);
  ASSERT_TRUE(control);
  std::lock_guard lock(control->review_mutex);
  EXPECT_FALSE(control->review_slot.has_value());
}

TEST_F(GalleryRunnerTest, StoppingAReviewJobReleasesItsPassAndLeavesThePhotosWaiting) {
  const auto bytes = tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(600, 400));
  const std::vector<CardFile> card = {{"DCIM/IMG_0001.JPG", std::string(bytes.begin(), bytes.end())}};
  Json r = request(make_card("card", card), {folder("b1")});
  r["gallery"] = Json{{"id", standin::kDemoGallery}, {"title", "Smith & Jones Wedding"}};
  r["review"] = true;
  const std::string id = start(r);
  const std::string query = "SELECT preview_status || ' ' || upload_status FROM files WHERE job_id = '" + id + "'";
  ASSERT_TRUE(wait_until([&] { return texts(query) == std::vector<std::string>{"done review"}; }));
  command("stop_job", id);
  EXPECT_EQ(wait_run_ended(id), "stopped");
  EXPECT_EQ(texts(query), std::vector<std::string>{"done review"});
  std::size_t photos = 1;
  standin_.edit([&](standin::Data& d) { photos = d.photos.size(); });
  EXPECT_EQ(photos, 0u);

  // Approved while the job is not running, the photo is published by the next run's first pass.
  auto approved = call("approve_photos", {{"jobId", id}, {"fileIds", {0}}});
  ASSERT_TRUE(approved) << approved.error();
  command("resume_job", id);
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(texts(query), std::vector<std::string>{"done done"});
}

// A culled job whose photos are copied and culled and wait for review has nothing left that the
// hand-off waits for; a run that ends stopped, by the user or by a stage that failed, still hands
// nothing off: the user stopped the job, or it needs them. The run after it does.
TEST_F(GalleryRunnerTest, ARunThatEndsStoppedHandsNothingOffThoughNothingIsLeftToCopyOrCull) {
  ASSERT_NO_FATAL_FAILURE(use_generated_cull_models());
  int runs_returned = 0;
  count_run_returns(runs_returned);
  // Each run's return, which comes after its hand-off check.
  const auto wait_runs_returned = [&](int n) {
    std::unique_lock lock(hand_offs_mutex_);
    return hand_offs_changed_.wait_for(lock, kHang, [&] { return runs_returned == n; });
  };
  const auto handed_off = [&] {
    std::lock_guard lock(hand_offs_mutex_);
    return hand_offs_;
  };
  struct Case {
    std::string what;
    std::function<void(const std::string& id)> stop;
  };
  const std::vector<Case> cases = {
      {"stopped by the user", [&](const std::string& id) { command("stop_job", id); }},
      {"stopped by a failing stage",
       [&](const std::string& id) {
         sql("CREATE TRIGGER refuse BEFORE UPDATE OF upload_status ON files WHEN NEW.upload_status NOT IN "
             "('pending', 'review') BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
         auto approved = call("approve_photos", {{"jobId", id}, {"fileIds", {0}}});
         ASSERT_TRUE(approved) << approved.error();
       }},
  };
  const auto bytes = tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(600, 400));
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json r = request(make_card("card-" + std::to_string(ids.size()), {{"DCIM/IMG_0001.JPG", as_text(bytes)}}),
                     {folder("b" + std::to_string(ids.size()))});
    r["gallery"] = Json{{"id", standin::kDemoGallery}, {"title", "Smith & Jones Wedding"}};
    r["review"] = true;
    r["cull"] = true;
    const std::string id = start(r);
    ids.push_back(id);
    const std::string query = "SELECT cull_status || ' ' || preview_status || ' ' || upload_status FROM files "
                              "WHERE job_id = '" + id + "'";
    ASSERT_TRUE(wait_until([&] { return texts(query) == std::vector<std::string>{"done done review"}; }))
        << fmt::format("{}", fmt::join(texts(query), ", "));
    c.stop(id);
    EXPECT_EQ(wait_run_ended(id), "stopped");
    ASSERT_TRUE(wait_runs_returned(static_cast<int>(ids.size())));
    EXPECT_EQ(copies(id), std::vector<std::string>{"DCIM/IMG_0001.JPG 0 verified -"});
    EXPECT_EQ(handed_off(), std::vector<std::string>{});
  }

  // Approved and resumed, the job the user stopped completes and is handed off.
  auto approved = call("approve_photos", {{"jobId", ids[0]}, {"fileIds", {0}}});
  ASSERT_TRUE(approved) << approved.error();
  sql("DROP TRIGGER refuse");
  command("resume_job", ids[0]);
  EXPECT_EQ(wait_run_ended(ids[0]), "complete");
  ASSERT_TRUE(wait_runs_returned(3));
  EXPECT_EQ(handed_off(), std::vector<std::string>{ids[0]});
}

// The gallery service forgets the sign-in under a running job (here: it restarts, as a service
// does, and knows no token it issued before). The photos wait for a new sign-in instead of each
// failing with the service's words, the account says the sign-in ended rather than "offline",
// and once the photographer signs in again every photo goes up, each once.
class SignInEndedRunnerTest : public RunnerTest {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<standin::PlumerisStandIn>();
    ::setenv("TARNWICK_SERVER", standin_->address().c_str(), 1);
    RunnerTest::SetUp();
    if (HasFatalFailure()) return;
    sign_in();
  }
  void TearDown() override {
    // A final report that failed waits on the test's clock before its second try; a failing
    // test must not leave the run waiting there for ever.
    clock_.advance(std::chrono::hours(1));
    RunnerTest::TearDown();
    standin_.reset();
    ::unsetenv("TARNWICK_SERVER");
  }
  void sign_in() {
    auto account = call("sign_in", {{"email", standin_->demo_email()}, {"password", standin_->demo_password()}});
    ASSERT_TRUE(account) << account.error();
  }
  // A new stand-in on the same address with the same demo account: every token is unknown to it.
  void restart_service() {
    standin::Options options;
    options.port = standin_->port();
    options.demo_password = standin_->demo_password();
    standin_.reset();
    standin_ = std::make_unique<standin::PlumerisStandIn>(options);
  }
  std::unique_ptr<standin::PlumerisStandIn> standin_;
};

TEST_F(SignInEndedRunnerTest, PhotosWaitForANewSignInAndThenGoUpEachOnce) {
  std::vector<CardFile> card;
  for (int i = 0; i < 4; ++i) {
    const auto bytes = tarnwick::testing::jpeg_of(tarnwick::testing::quadrants(320 + 16 * i, 240));
    card.push_back({fmt::format("DCIM/IMG_{:04}.JPG", i), std::string(bytes.begin(), bytes.end())});
  }
  // The copies wait at the gate while the service restarts.
  gate_.hold();
  Json r = request(make_card("card", card), {folder("b1")});
  r["gallery"] = Json{{"id", standin::kDemoGallery}, {"title", "Smith & Jones Wedding"}};
  const std::string id = start(r);
  const auto control = jobs::job_control(*state_, id);
  ASSERT_TRUE(control);
  ASSERT_TRUE(gate_.wait_written(1));
  restart_service();
  gate_.release();

  ASSERT_TRUE(wait_until([&] { return control->sign_in_ended.load(); })) << "the uploads never met the ended sign-in";
  EXPECT_TRUE(control->running.load());
  EXPECT_EQ(texts("SELECT rel_path FROM files WHERE job_id = '" + id + "' AND upload_status = 'failed'"),
            std::vector<std::string>{});
  auto snapshot = call("get_snapshot", {{"jobId", id}});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["signInEnded"], true);
  EXPECT_EQ((*snapshot)["attentionTotal"], 0);
  auto account = call("get_account", Json::object());
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ((*account)["signInEnded"], true);
  EXPECT_EQ((*account)["offline"], false);

  sign_in();
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_FALSE(control->sign_in_ended.load());
  std::vector<standin::Photo> photos;
  standin_->edit([&](standin::Data& d) { photos = d.photos; });
  ASSERT_EQ(photos.size(), card.size());
  for (const auto& p : photos) EXPECT_EQ(p.publishes, 1) << p.filename;
  EXPECT_EQ(texts("SELECT rel_path FROM files WHERE job_id = '" + id + "' AND upload_status <> 'done'"),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::pipeline
