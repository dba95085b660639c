// The index worker with the tiny search model: rows are really embedded and thumbnails written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/setup.h"
#include "platform/credentials.h"
#include "platform/opener.h"
#include "search/index_store.h"
#include "search/search_model_fixture.h"
#include "search/worker.h"
#include "search/worker_hosts.h"
#include "testing/settles.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace std::chrono_literals;

// Every reading of the steady clock is `tick` later than the one before; the wall clock stands.
// The worker reads the steady clock once before and once after each row, so each row takes
// exactly one tick.
class StepClock final : public Clock {
 public:
  explicit StepClock(Duration tick) : tick_(tick) {}
  // This instant is 2023-11-14T22:13:20Z, the indexed_at value the first test looks for in the
  // photo rows.
  WallTime now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  // fetch_add gives the count before the addition, so the readings are 0, 1 tick, 2 ticks and so
  // on. Any additional reading between the two around a row would lengthen that row's measured
  // time.
  SteadyTime steady_now() const override { return SteadyTime(tick_ * readings_.fetch_add(1)); }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, SteadyTime, std::stop_token,
                  const std::function<bool()>& ready) const override {
    // Answers at once without sleeping or moving the time on, so a caller that waits for something
    // gets only the present answer.
    return ready();
  }

 private:
  Duration tick_;
  // Atomic because the worker reads the clock on its own thread, and mutable because the clock's
  // methods are const.
  mutable std::atomic<long> readings_{0};
};

// Keeps the index part of each status event in the order of arrival. The worker emits on its own
// thread while the test reads, so the list is touched only under the mutex.
class EventLog : public platform::AppHandle {
 public:
  void emit(std::string_view, const Json& payload) override {
    std::lock_guard lock(mu_);
    index_.push_back(payload["index"]);
    cv_.notify_all();
  }
  std::vector<Json> index() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can look through it while the worker goes on adding events.
    return index_;
  }
  // True once an index state of that name came, waiting at most a minute.
  bool wait_for_state(std::string_view state) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] {
      // Searches the whole history and not just the newest event, so a state that came before the
      // call, or was already replaced by another, still counts.
      return std::any_of(index_.begin(), index_.end(), [&](const Json& i) { return i["state"] == state; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> index_;
};

// Gives each test an open search with the tiny model and one watched, empty photo folder. Members
// are destroyed in reverse order: the hosts go first, after TearDown has ended the workers that
// use them, and the temporary directory goes last, once the fixture has let go of the search.
class IndexWorkerWithModel : public ::testing::Test {
 protected:
  void SetUp() override {
    search_ = testing::open_tiny_search(dir_ / "data", true);
    ASSERT_TRUE(search_);
    // Resolves symbolic links in the temporary path, so the folder is registered under its real
    // location.
    photos_ = fs::canonical(dir_.path()) / "photos";
    fs::create_directories(photos_);
    ASSERT_TRUE(add_search_folder(*search_, photos_.string()));
  }
  void TearDown() override {
    // Null when SetUp failed to open the search; there are then no workers to end.
    if (search_) {
      // An EXPECT and not an ASSERT: a worker that fails to finish by itself is reported, but
      // end_workers must still run before the fixture is destroyed.
      EXPECT_TRUE(wait_for_search_workers(*search_, 60s));
      hosts_.end_workers(*search_);
    }
  }

  void exec(std::string_view sql) {
    auto r = search_->with_conn([&](db::Connection& c) { return c.exec(sql); });
    // An ASSERT leaves only this helper. The test body goes on after a failed statement, with the
    // failure recorded.
    ASSERT_TRUE(r) << r.error().text();
  }
  std::int64_t count(std::string_view sql) {
    auto r = search_->with_conn([&](db::Connection& c) { return c.scalar<std::int64_t>(sql); });
    EXPECT_TRUE(r) << r.error().text();
    // No COUNT gives -1, so a failed query can't pass for an expected count of zero.
    return r.value_or(-1);
  }

  TempDir dir_;
  std::shared_ptr<SearchState> search_;
  fs::path photos_;
  testing::WorkerHosts hosts_;  // what the workers use; see TearDown
};

TEST_F(IndexWorkerWithModel, EveryWaitingPhotoAndSelectIsEmbeddedBatchAfterBatchWithItsThumbnail) {
  constexpr int kPhotos = 52;  // two batches and a bit, and past the 50th photo
  for (int i = 0; i < kPhotos; ++i) {
    // Gives each photo its own shade; the largest value is 51 * 4 = 204, which still fits in a
    // byte.
    const auto red = static_cast<std::uint8_t>(i * 4);
    testing::write_colour_jpeg(photos_ / fmt::format("{:03}.jpg", i), red, 40, 200, 24, 16);
  }
  fs::create_directories(dir_ / "selects");
  testing::write_colour_jpeg(dir_ / "selects" / "s1.jpg", 200, 0, 0, 24, 16);
  testing::write_colour_jpeg(dir_ / "selects" / "s2.jpg", 0, 200, 0, 24, 16);
  // The selects are written straight into the table, so the worker meets them as waiting rows
  // without any job having run.
  exec(fmt::format("INSERT INTO selects (job_id, file_id, job_name, path, size, modified) VALUES "
                   "('j', 1, 'J', '{0}/selects/s1.jpg', 1, 1), ('j', 2, 'J', '{0}/selects/s2.jpg', 1, 1)",
                   dir_.path().string()));

  // Before each row the worker asks whether a job runs: the probe notes whether the cached
  // vectors were dropped since the row before, then fills the cache again.
  struct Rows {
    std::mutex mu;
    std::vector<int> dropped_before;
    int row = 0;
  };
  // Made by the hosts because the probe writes to it on the worker's thread, which may still run
  // after a failed assertion has left this body.
  auto& rows = hosts_.make<Rows>();
  auto probe = [&rows, search = search_.get()] {
    std::lock_guard probe_lock(rows.mu);
    ++rows.row;
    std::lock_guard lock(search->vectors_mutex);
    // The first row is left out: the cache is empty then simply because nothing has filled it yet.
    if (rows.row > 1 && !search->vectors) rows.dropped_before.push_back(rows.row);
    // An empty matrix is enough, since only null or not null matters. Without the refill, one drop
    // would be noted again at each later row.
    search->vectors = std::make_shared<const PhotoMatrix>();
    // False means no job is running, so the worker goes on with the row instead of pausing.
    return false;
  };
  auto& clock = hosts_.make<StepClock>(std::chrono::milliseconds(7));
  auto& events = hosts_.make<EventLog>();
  start_search_index(SearchIndexHost{&events, probe, &clock, false}, search_, false);
  ASSERT_TRUE(wait_for_search_workers(*search_, 60s));

  auto index = events.index();
  ASSERT_GE(index.size(), 3u);
  EXPECT_EQ(index.front().dump(), R"({"state":"scanning"})");
  // The last report before idle: 52 photos and 2 selects share one count, so done and total are
  // both 54. Each row took one 7 ms tick, so the time per photo is exactly 7.
  EXPECT_EQ(index[index.size() - 2].dump(),
            fmt::format(R"({{"state":"indexing","done":{0},"total":{0},"perPhotoMs":7}})", kPhotos + 2));
  EXPECT_EQ(index.back().dump(), R"({"state":"idle"})");
  // One scanning report, 54 indexing reports and one idle report make 56.
  EXPECT_EQ(index.size(), static_cast<std::size_t>(kPhotos + 2 + 2));  // one report per row

  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM photos WHERE embedding IS NOT NULL AND length(embedding) > 0 "
                              "AND model = '{}' AND error IS NULL AND indexed_at = '2023-11-14T22:13:20Z'",
                              kSearchModelId)),
            kPhotos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM selects WHERE embedding IS NOT NULL AND error IS NULL"), 2);
  // The photos were the first rows of a new table, so their ids run from 1 to 52. Select
  // thumbnails carry a prefix, which keeps select 1 from overwriting photo 1.
  for (int id = 1; id <= kPhotos; ++id) EXPECT_TRUE(fs::exists(search_->thumbs_dir / fmt::format("{}.jpg", id))) << id;
  EXPECT_TRUE(fs::exists(search_->thumbs_dir / "select-1.jpg"));
  EXPECT_TRUE(fs::exists(search_->thumbs_dir / "select-2.jpg"));

  // Dropped after the 50th photo only (selects rows never drop it), and again when the run ended.
  {
    std::lock_guard probe_lock(rows.mu);
    // The drop after photo 50 is seen by the probe for row 51. Rows 52 to 54 find the cache still
    // filled.
    EXPECT_EQ(rows.dropped_before, (std::vector<int>{51}));
  }
  // The probe filled the cache again before the last row, so finding it empty here means that the
  // end of the run dropped it.
  EXPECT_EQ(search_->vectors, nullptr);
}

TEST_F(IndexWorkerWithModel, APhotoThatCannotBeReadKeepsItsErrorUntilARetry) {
  testing::write_colour_jpeg(photos_ / "good.jpg", 0, 0, 200, 24, 16);
  std::ofstream(photos_ / "broken.jpg") << "not a jpeg at all";
  auto& first = hosts_.make<EventLog>();
  start_search_index(SearchIndexHost{&first, {}, nullptr, false}, search_, false);
  ASSERT_TRUE(wait_for_search_workers(*search_, 60s));
  EXPECT_EQ(first.index().back().dump(), R"({"state":"idle"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE path LIKE '%good.jpg' AND embedding IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE path LIKE '%broken.jpg' AND error IS NOT NULL"), 1);

  // The file is mended without its size or time telling: only a retry tries it again.
  testing::write_colour_jpeg(photos_ / "broken.jpg", 0, 200, 0, 24, 16);
  struct stat st {};
  ASSERT_EQ(::stat((photos_ / "broken.jpg").c_str(), &st), 0);
  // Writes the mended file's own size and time into its row. Otherwise the next scan would see a
  // changed file and try it again without a retry, which is not what this test is about.
  exec(fmt::format("UPDATE photos SET size = {}, modified = {} WHERE path LIKE '%broken.jpg'", st.st_size,
                   st.st_mtim.tv_sec));
  auto& plain = hosts_.make<EventLog>();
  start_search_index(SearchIndexHost{&plain, {}, nullptr, false}, search_, false);
  ASSERT_TRUE(wait_for_search_workers(*search_, 60s));
  // The plain run scanned the folder again but left the failed photo alone, error included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE error IS NOT NULL"), 1);

  auto& retry = hosts_.make<EventLog>();
  // The final true asks for a retry, which puts rows with an error back in line; the two runs
  // before passed false.
  start_search_index(SearchIndexHost{&retry, {}, nullptr, false}, search_, true);
  ASSERT_TRUE(wait_for_search_workers(*search_, 60s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE error IS NULL AND embedding IS NOT NULL"), 2);
}

TEST_F(IndexWorkerWithModel, ACancelWhilePausedForAJobEndsThePassIdleWithTheRowsStillWaiting) {
  for (int i = 0; i < 3; ++i) testing::write_colour_jpeg(photos_ / fmt::format("{}.jpg", i), 200, 0, 0, 24, 16);
  auto& clock = hosts_.make<FakeClock>();
  auto& events = hosts_.make<EventLog>();
  start_search_index(SearchIndexHost{&events, [] { return true; }, &clock, false}, search_, false);
  // Once the worker waits on the fake clock it has already reported the pause, so the check of the
  // last event below does not race with it.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(events.index().back().dump(), R"({"state":"paused","done":0,"total":3})");

  // The flag has to be set before the clock moves. A worker woken first could see no cancel, go
  // back to waiting, and stay there because nothing advances the clock again.
  search_->cancel.store(true);
  clock.advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(wait_for_search_workers(*search_, 60s));
  EXPECT_EQ(events.index().back().dump(), R"({"state":"idle"})");
  // The photos have neither a vector nor an error, so a cancelled pass leaves them for the next
  // start to pick up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE embedding IS NULL AND error IS NULL"), 3);
}

TEST_F(IndexWorkerWithModel, AWorkerThatThrowsLetsGoOfTheLoopAndSaysSoSoTheNextStartRuns) {
  testing::write_colour_jpeg(photos_ / "a.jpg", 200, 0, 0, 24, 16);
  auto& broken = hosts_.make<EventLog>();
  // The return type has to be written out: a lambda that only throws would be deduced as returning
  // void and would not fit a probe that answers with a bool.
  start_search_index(SearchIndexHost{&broken, []() -> bool { throw std::runtime_error("registry gone"); }, nullptr, false},
                     search_, false);
  ASSERT_TRUE(wait_for_search_workers(*search_, 60s));
  EXPECT_EQ(broken.index().back().dump(),
            R"({"state":"failed","message":"Indexing stopped unexpectedly: registry gone"})");
  // If this stayed set, the loop would still count as taken; the second start below shows that it
  // can be had again.
  EXPECT_FALSE(search_->index_running.load());

  auto& next = hosts_.make<EventLog>();
  start_search_index(SearchIndexHost{&next, {}, nullptr, false}, search_, false);
  ASSERT_TRUE(wait_for_search_workers(*search_, 60s));
  EXPECT_EQ(next.index().back().dump(), R"({"state":"idle"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE embedding IS NOT NULL"), 1);
}

TEST_F(IndexWorkerWithModel, TheApplicationStopsItsIndexWorkersBeforeItsStateGoes) {
  testing::write_colour_jpeg(photos_ / "a.jpg", 200, 0, 0, 24, 16);
  auto& events = hosts_.make<EventLog>();
  auto app = Application::start({dir_ / "app-data", dir_ / "app-cache", dir_ / "bin", dir_ / "bin"}, events,
                                {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
  ASSERT_TRUE(app) << app.error().text();
  (*app)->state().search = search_;
  // The worker waits for a job that never ends, on the real clock, asking the application each
  // time: it must be gone before the application is.
  AppState& state = (*app)->state();
  // The probe reads the application's state by reference and says that a job runs for as long as
  // the store exists. A worker that outlived the application would read freed memory here.
  start_search_index(SearchIndexHost{&events, [&state] { return state.store != nullptr; }, nullptr, false}, search_, false);
  // Makes sure the worker is inside its pause before the application goes; otherwise the test
  // could pass without ever stopping a waiting worker.
  ASSERT_TRUE(events.wait_for_state("paused"));

  // Destroys the application while the result object stays. The search itself lives on through the
  // fixture's pointer, so its worker count can still be read below.
  app->reset();
  {
    std::lock_guard lock(search_->workers->mutex);
    EXPECT_EQ(search_->workers->alive, 0);
  }
  EXPECT_EQ(events.index().back().dump(), R"({"state":"idle"})");
}

// Whether this process holds the file open and has read into it.
bool reading(const fs::path& file) {
  // With an error code, a descriptor that vanishes during the walk gives an empty link path, which
  // matches no file, instead of an exception.
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) != file) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    std::string key;
    long long pos = 0;
    // The first entry of fdinfo is "pos:" with the current offset. An offset above zero tells a
    // file being read from one that was merely opened.
    if (info >> key >> pos && key == "pos:" && pos > 0) return true;
  }
  return false;
}

// Quitting while a worker hashes a large model file ends the hashing and waits for the worker,
// so none reaches into the state after it is gone.
TEST_F(IndexWorkerWithModel, QuittingStopsAWorkerThatHashesALargeModelAndWaitsForIt) {
  // A model whose weights are 32 GiB (a sparse file): hashing them would take minutes.
  constexpr std::uint64_t kLarge = std::uint64_t{32} << 30;
  // Has to be the resolved path, because reading() compares it with the links under /proc, and
  // those name the real file.
  const fs::path data = fs::canonical(dir_.path()) / "large";
  testing::install_tiny_search_model(data / "models" / kSearchModelFolder);
  models::ModelSpec spec = testing::tiny_search_model_spec();
  const fs::path weights = data / "models" / kSearchModelFolder / "onnx" / "model_q4.onnx_data";
  fs::resize_file(weights, kLarge);
  for (auto& file : spec.files) {
    // The spec must state the new size too, or a comparison of sizes could settle the check before
    // any hashing begins.
    if (file.name == "onnx/model_q4.onnx_data") file.size = kLarge;
  }
  auto opened = open_search_db(testing::test_onnxruntime_library(), data, data / "cache", spec);
  ASSERT_TRUE(opened) << opened.error().text();
  // TearDown ends only the workers of the search it finds in search_, so those of the old one must
  // be gone before the pointer is replaced.
  ASSERT_TRUE(wait_for_search_workers(*search_, 60s));
  search_ = *opened;
  // The new search has its own database under another directory, so the folder added in SetUp is
  // not known to it.
  ASSERT_TRUE(add_search_folder(*search_, photos_.string()));
  testing::write_colour_jpeg(photos_ / "a.jpg", 200, 0, 0, 24, 16);

  auto& events = hosts_.make<EventLog>();
  auto app = Application::start({dir_ / "app-data", dir_ / "app-cache", dir_ / "bin", dir_ / "bin"}, events,
                                {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
  ASSERT_TRUE(app) << app.error().text();
  (*app)->state().search = search_;
  start_search_index(SearchIndexHost{&events, {}, nullptr, false}, search_, false);
  bool hashing = false;
  // Counts only the time spent sleeping, up to 6000 sleeps of 10 ms, so the real limit is a little
  // over a minute.
  for (auto waited = 0ms; !hashing && waited < 60s; waited += 10ms) {
    hashing = reading(weights);
    if (!hashing) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(hashing) << "the worker never began to hash the weights";

  // Runs on another thread so that the wait can be bounded. If the limit passes, the future's
  // destructor still waits for the reset to finish, and app, declared earlier, outlives it.
  auto quit = std::async(std::launch::async, [&] { app->reset(); });
  ASSERT_EQ(quit.wait_for(tarnwick::testing::kHang), std::future_status::ready) << "the quit waits out the hashing";
  {
    std::lock_guard lock(search_->workers->mutex);
    EXPECT_EQ(search_->workers->alive, 0) << "a worker outlived the application";
  }
  // A stopped check must not count as a passed one: the worker has to leave without going on to
  // load the model.
  EXPECT_FALSE(search_->embedder) << "the stopped check loaded the model";
}

}  // namespace
}  // namespace tarnwick
