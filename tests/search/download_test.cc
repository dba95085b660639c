// The search model download against the stand-in model host: resumption, the host's faults,
// cancellation, progress and the final model state.
#include "search/download.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "models/catalogue.h"
#include "models/host/model_host.h"
#include "search/catalogue.h"
#include "search/embedder.h"
#include "search/folders.h"
#include "search/model_check.h"
#include "search/queries.h"
#include "search/worker.h"
#include "search/search_model_fixture.h"
#include "testing/temp_dir.h"
#include "util/digest.h"
#include "testing/files.h"

namespace tarnwick {
namespace {

using tarnwick::testing::put_file;
using tarnwick::testing::read_text;

namespace fs = std::filesystem;

// The sequence of mt19937 is fixed by the C++ standard, so the same n and seed give the same bytes
// on each run.
std::string bytes_of(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

std::string sha256_of(std::string_view bytes) {
  Sha256Digest digest;
  digest.update(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
  return digest.text();
}

// Keeps every "search-status" payload; `on_event` runs for each one as it is sent.
class Events : public platform::AppHandle {
 public:
  // The hook is copied under the lock and called after it is released. It can therefore call
  // models() without deadlocking on mutex_, which is not recursive.
  void emit(std::string_view event, const Json& payload) override {
    std::function<void(const Json&)> hook;
    {
      std::lock_guard lock(mutex_);
      if (event == "search-status") models_.push_back(payload.at("model"));
      hook = on_event;
    }
    if (hook) hook(payload.at("model"));
  }
  std::vector<Json> models() const {
    std::lock_guard lock(mutex_);
    return models_;
  }
  std::function<void(const Json&)> on_event;

 private:
  mutable std::mutex mutex_;
  std::vector<Json> models_;
};

// The five catalogue names, served with a few kilobytes each under the hub's download path.
class SearchModelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    host_ = testing::ModelHost::shared(problem);
    ASSERT_NE(host_, nullptr) << problem;
    // The host is shared between tests, so its log and script are cleared first. Later tests reset
    // it again and still fetch the files put below, so they depend on reset keeping those.
    host_->reset();
    // Only the names, id and notice of this spec survive; size, digest and sources are replaced
    // below to fit the small files.
    spec_ = search_model({});
    for (std::size_t i = 0; i < spec_.files.size(); ++i) {
      auto& file = spec_.files[i];
      // Sizes grow by 700 from 3000, so the five files have 3000, 3700, 4400, 5100 and 5800 bytes,
      // 22000 together. Different lengths and seeds make a mix-up between two files visible.
      bytes_.push_back(bytes_of(3000 + 700 * i, static_cast<unsigned>(i)));
      host_->put(search_model_hub_path(file.name), bytes_.back());
      file.size = bytes_.back().size();
      file.sha256 = sha256_of(bytes_.back());
      file.sources = {host_->https(search_model_hub_path(file.name))};
    }
    // Opened after the loop because the download works from search_->spec, which has to hold the
    // replaced sizes, digests and sources by then. The empty library path is enough here: the
    // fixture's own search never loads a model.
    auto search = open_search_db({}, dir_.path(), dir_ / "cache", spec_);
    ASSERT_TRUE(search) << search.error().text();
    search_ = *search;
    with_.events = &events_;
    with_.settings.ca_file = host_->ca_file();
    // This clock moves only when a test advances it, which makes the number of progress reports
    // predictable.
    with_.clock = &clock_;
  }

  Result<void> download() { return download_search_model(search_, with_); }
  fs::path path_of(std::size_t i) const { return search_->model_dir / fs::path(spec_.files[i].name); }
  // The suffix is appended to the full name, not swapped for the extension: onnx/model_q4.onnx
  // becomes onnx/model_q4.onnx.part.
  fs::path part_of(std::size_t i) const { return path_of(i).string() + ".part"; }
  SearchModelState state() {
    std::lock_guard lock(search_->model_mutex);
    return search_->model;
  }
  // The host's requests for file i, as their range headers ("-" for none).
  std::vector<std::string> ranges(std::size_t i) const {
    std::vector<std::string> seen;
    for (const auto& entry : host_->log()) {
      // Compares the whole path, so the same file name under another prefix such as /tiny does not
      // count. Log order is kept, so a resumed file reads as "-" and then its range.
      if (entry.at("path") != search_model_hub_path(spec_.files[i].name)) continue;
      seen.push_back(entry.at("range").is_null() ? "-" : entry.at("range").get<std::string>());
    }
    return seen;
  }
  std::uint64_t total() const { return search_model_total(spec_); }

  testing::ModelHost* host_ = nullptr;
  testing::TempDir dir_;
  models::ModelSpec spec_;
  std::vector<std::string> bytes_;
  std::shared_ptr<SearchState> search_;
  Events events_;
  FakeClock clock_;
  SearchModelDownload with_;
};

TEST_F(SearchModelDownloadTest, FetchesEveryFileReportsProgressAndRecordsTheCheck) {
  ASSERT_TRUE(download());
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    EXPECT_TRUE(read_text(path_of(i)) == bytes_[i]) << spec_.files[i].name;
    EXPECT_FALSE(fs::exists(part_of(i)));
    EXPECT_EQ(ranges(i), std::vector<std::string>{"-"});
  }
  EXPECT_EQ(read_text(search_->model_dir / "NOTICE.txt"), spec_.notice);
  EXPECT_TRUE(verified_marker_matches(search_->model_dir, spec_));
  EXPECT_EQ(state(), SearchModelState(SearchModelReady{}));
  EXPECT_FALSE(search_->downloading.load());

  // The clock stands still: the first report goes out at once, then only done == total.
  const auto seen = events_.models();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), (Json{{"state", "downloading"}, {"done", 0}, {"total", total()}}));
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i], (Json{{"state", "downloading"}, {"done", total()}, {"total", total()}}));
  }
  EXPECT_EQ(seen.back(), (Json{{"state", "ready"}}));
}

TEST_F(SearchModelDownloadTest, ProgressGoesOutOnlyAfterMoreThan200Milliseconds) {
  struct Case {
    std::chrono::milliseconds step;  // how far the clock moves after each report that goes out
    bool between;                    // whether reports below the total go out after the first
  };
  // The clock moves only inside the hook, after a report was sent. With 200 ms the next report is
  // exactly at the limit and held back, and as nothing is sent the clock stays put until the total
  // goes out. With 201 ms each sent report opens the way for the next.
  for (const auto& c : {Case{std::chrono::milliseconds(200), false}, Case{std::chrono::milliseconds(201), true}}) {
    SCOPED_TRACE(c.step.count());
    fs::remove_all(search_->model_dir);
    Events events;
    events.on_event = [this, &c](const Json&) { clock_.advance(c.step); };
    with_.events = &events;
    ASSERT_TRUE(download());
    std::vector<std::uint64_t> done;
    for (const auto& model : events.models()) {
      if (model.at("state") == "downloading") done.push_back(model.at("done").get<std::uint64_t>());
    }
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.front(), 0u);
    EXPECT_EQ(done.back(), total());
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    // Skips the opening report of 0, which is below the total in both cases and would hide the
    // difference.
    const auto below = std::count_if(done.begin() + 1, done.end(), [this](auto d) { return d < total(); });
    EXPECT_EQ(below > 0, c.between) << below;
  }
}

TEST_F(SearchModelDownloadTest, AllFilesPresentSendsNoRequest) {
  for (std::size_t i = 0; i < bytes_.size(); ++i) put_file(path_of(i), bytes_[i]);
  ASSERT_TRUE(download());
  EXPECT_TRUE(host_->log().empty());
  EXPECT_EQ(read_text(search_->model_dir / "NOTICE.txt"), spec_.notice);
  EXPECT_EQ(state(), SearchModelState(SearchModelReady{}));
  // Present by size alone is not checked: no marker claims they matched.
  EXPECT_FALSE(verified_marker_matches(search_->model_dir, spec_));
  const auto seen = events_.models();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Json{{"state", "downloading"}, {"done", total()}, {"total", total()}}));
}

TEST_F(SearchModelDownloadTest, ResumesAPartialFileByRangeAndStartsOverOnAWholeAnswer) {
  struct Case {
    const char* name;
    nlohmann::json script;
  };
  // With no script the host honours the range header and answers 206. With ignoreRange it answers
  // 200 with the entire file, so the 100 bytes on disk must be thrown away; appending would give
  // 3800 bytes instead of 3700.
  const Case cases[] = {{"206 appends", nlohmann::json::array()},
                        {"200 starts over", nlohmann::json::array({{{"ignoreRange", true}}})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->reset();
    fs::remove_all(search_->model_dir);
    // Leaves only file 1 to fetch, so the scripted step meets its request and no other.
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      if (i != 1) put_file(path_of(i), bytes_[i]);
    }
    put_file(part_of(1), bytes_[1].substr(0, 100));
    if (!c.script.empty()) host_->script(c.script);
    auto done = download();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(ranges(1), std::vector<std::string>{"bytes=100-"});
    EXPECT_TRUE(read_text(path_of(1)) == bytes_[1]);
  }
}

TEST_F(SearchModelDownloadTest, AnOversizePartialIsDeletedAndAFullSizedOneIsCheckedWithoutARequest) {
  for (std::size_t i = 2; i < bytes_.size(); ++i) put_file(path_of(i), bytes_[i]);
  // 3018 bytes against an expected 3000: no range could complete this, so the partial is dropped
  // and the file is requested from its first byte.
  put_file(part_of(0), bytes_[0] + "more than the file");
  // All 3700 bytes are there, so only the digest check and the move to the final name remain.
  put_file(part_of(1), bytes_[1]);
  ASSERT_TRUE(download());
  EXPECT_EQ(ranges(0), std::vector<std::string>{"-"});
  EXPECT_TRUE(ranges(1).empty());
  EXPECT_TRUE(read_text(path_of(0)) == bytes_[0]);
  EXPECT_TRUE(read_text(path_of(1)) == bytes_[1]);
}

TEST_F(SearchModelDownloadTest, FaultsOfTheSourceEndTheDownloadWithTheirSentence) {
  struct Case {
    std::size_t file;
    nlohmann::json step;
    std::string sentence;  // the start of it where the client's own words follow
    std::optional<std::size_t> partial;  // the partial file's length afterwards; none: no file
  };
  // The partial length decides what a retry can reuse: 1000 of 3700 bytes after the dropped
  // connection, 1500 of 5100 after the short answer, and nothing after a 404. Corrupt content has
  // the full size but the wrong digest, so its partial is deleted; kept, it would fail the same
  // check on each retry.
  const Case cases[] = {
      {0, {{"status", 404}}, "The model download failed (HTTP 404)", 0},
      {1, {{"drop", 1000}}, "The model download was interrupted: ", 1000},
      {3, {{"short", 1500}}, "onnx/vision_encoder_q4.onnx_data was shorter than expected", 1500},
      {4, {{"corrupt", true}}, "tokenizer.json didn't match its published checksum", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    host_->reset();
    fs::remove_all(search_->model_dir);
    // Gives the 404 case a partial whose length can be read, since fs::file_size throws when the
    // file is missing.
    put_file(part_of(c.file), "");
    auto step = c.step;
    // Ties the step to this file's path, because the files before it are requested first and must
    // succeed.
    step["path"] = search_model_hub_path(spec_.files[c.file].name);
    host_->script(nlohmann::json::array({step}));
    auto done = download();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().text().starts_with(c.sentence)) << done.error().text();
    EXPECT_EQ(state(), SearchModelState(SearchModelFailed{done.error().text()}));
    // The flag must drop on failure too, or the next attempt would be refused as already
    // downloading.
    EXPECT_FALSE(search_->downloading.load());
    if (c.partial) {
      EXPECT_EQ(fs::file_size(part_of(c.file)), *c.partial);
    } else {
      EXPECT_FALSE(fs::exists(part_of(c.file)));
    }
    // The files before the failing one stay in place; NOTICE.txt waits for all of them.
    for (std::size_t i = 0; i < c.file; ++i) EXPECT_TRUE(read_text(path_of(i)) == bytes_[i]);
    EXPECT_FALSE(fs::exists(search_->model_dir / "NOTICE.txt"));
  }

  // The next download resumes the interrupted file from its bytes.
  host_->reset();
  fs::remove_all(search_->model_dir);
  host_->script(nlohmann::json::array({{{"path", search_model_hub_path(spec_.files[1].name)}, {"drop", 1000}}}));
  // The scripted drop is used up by the first attempt, so the second gets a normal answer. The log
  // is not reset in between, so it shows both requests for file 1: the full one, then the
  // remainder from byte 1000.
  ASSERT_FALSE(download());
  ASSERT_TRUE(download());
  EXPECT_EQ(ranges(1), (std::vector<std::string>{"-", "bytes=1000-"}));
  EXPECT_TRUE(read_text(path_of(1)) == bytes_[1]);
}

TEST_F(SearchModelDownloadTest, UnreachableAndPlainHttpSourcesAreNotReached) {
  // The host serves this very file, so a failure comes from the plain http scheme and not from a
  // missing path.
  const std::string plain = host_->http(search_model_hub_path(spec_.files[0].name));
  for (const auto& source : {std::string("https://127.0.0.1:1/model_q4.onnx"), plain}) {
    SCOPED_TRACE(source);
    // Edits the opened search's spec, since that is the one the download reads; spec_ is only the
    // fixture's copy. A single source leaves nothing to fall back on.
    search_->spec.files[0].sources = {source};
    auto done = download();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().text().starts_with("Couldn't reach the model source: ")) << done.error().text();
    EXPECT_EQ(state(), SearchModelState(SearchModelFailed{done.error().text()}));
  }
  // An empty log means the plain address was refused before a request was made.
  EXPECT_TRUE(host_->log().empty());
}

TEST_F(SearchModelDownloadTest, CancelWhileTheSourceSendsNothing) {
  // The real clock: the cancel look runs every 250 ms while the host holds the request.
  with_.clock = &system_clock();
  host_->script(nlohmann::json::array({{{"hold", true}}}));
  events_.on_event = [this](const Json& model) {
    if (model.at("state") == "downloading") search_->cancel.store(true);
  };
  auto done = download();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "Download cancelled");
  EXPECT_EQ(state(), SearchModelState(SearchModelFailed{"Download cancelled"}));
  // The request did reach the host, so the cancel ended a wait for an answer and did not merely
  // prevent the request.
  EXPECT_EQ(ranges(0), std::vector<std::string>{"-"});
}

TEST_F(SearchModelDownloadTest, RefusalsChangeNothing) {
  search_->downloading.store(true);
  auto done = download();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "The search model is already downloading");
  // The flag belongs to the running download. A refused call that cleared it would let a third one
  // start beside the first.
  EXPECT_TRUE(search_->downloading.load());

  // A SearchSetup built from a string is a search that failed to open; its text becomes the end of
  // the sentence.
  done = download_search_model(SearchSetup(std::string("disk I/O error")), with_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "Photo search is unavailable: disk I/O error");

  EXPECT_EQ(state(), SearchModelState(SearchModelNotInstalled{total()}));
  EXPECT_TRUE(events_.models().empty());
  EXPECT_TRUE(host_->log().empty());
}

TEST_F(SearchModelDownloadTest, TheTinyModelFromTheHostLoadsAndASameSizeDamageIsCaughtLater) {
  models::ModelSpec tiny = testing::tiny_search_model_spec();
  for (auto& file : tiny.files) {
    // The prefix keeps these files apart from the random ones SetUp put under the same hub paths.
    const std::string at = "/tiny" + search_model_hub_path(file.name);
    host_->put(at, read_text(testing::tiny_search_model_dir() / fs::path(file.name)));
    file.sources = {host_->https(at)};
  }
  testing::TempDir data;
  auto opened = open_search_db(testing::test_onnxruntime_library(), data.path(), data / "cache", tiny);
  ASSERT_TRUE(opened) << opened.error().text();
  SearchState& search = **opened;
  ASSERT_TRUE(download_search_model(*opened, with_));
  EXPECT_TRUE(verified_marker_matches(search.model_dir, tiny));
  auto embedder = load_search_embedder(search);
  ASSERT_TRUE(embedder) << embedder.error().text();
  auto red = embed_query(**embedder, "red");
  ASSERT_TRUE(red) << red.error().text();
  EXPECT_FALSE(red->empty());

  // One byte changed at the same size: the download's marker no longer covers the file, so the
  // next load hashes it and refuses it.
  {
    // The loaded embedder is cached in the search. Dropping it under its mutex makes the next load
    // go back to the files, as a restart would.
    std::lock_guard hold(search.embedder_mutex);
    search.embedder.reset();
  }
  const auto weights = search.model_dir / "onnx/model_q4.onnx_data";
  std::string bytes = read_text(weights);
  // Flips one bit and keeps the length, so a check by size alone would miss it.
  bytes[bytes.size() / 2] ^= 0x01;
  put_file(weights, bytes);
  auto damaged = load_search_embedder(search);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(),
            "The search model was damaged and has been removed. Download it again. (onnx/model_q4.onnx_data didn't "
            "match its published checksum)");

  // The next download fetches only the removed file, and the model loads again.
  host_->reset();
  ASSERT_TRUE(download_search_model(*opened, with_));
  const auto log = host_->log();
  // The other files are still present at their right sizes, so one request is all that remains.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("path"), "/tiny" + search_model_hub_path("onnx/model_q4.onnx_data"));
  EXPECT_TRUE(load_search_embedder(search));
}

// The whole road: the model comes from the host, a folder is added and indexed, and its photos
// are found by words.
TEST_F(SearchModelDownloadTest, APersonDownloadsTheModelAddsAFolderAndFindsPhotosByText) {
  models::ModelSpec tiny = testing::tiny_search_model_spec();
  for (auto& file : tiny.files) {
    const std::string at = "/road" + search_model_hub_path(file.name);
    host_->put(at, read_text(testing::tiny_search_model_dir() / fs::path(file.name)));
    file.sources = {host_->https(at)};
  }
  testing::TempDir data;
  auto opened = open_search_db(testing::test_onnxruntime_library(), data.path(), data / "cache", tiny);
  ASSERT_TRUE(opened) << opened.error().text();
  auto search = *opened;
  ASSERT_TRUE(download_search_model(search, with_));

  const fs::path photos = data / "Photos";
  testing::write_colour_jpeg(photos / "ceremony" / "red.jpg", 220, 30, 40);
  testing::write_colour_jpeg(photos / "ceremony" / "green.jpg", 30, 200, 40);
  testing::write_colour_jpeg(photos / "party" / "blue.jpg", 30, 40, 210);
  testing::write_colour_jpeg(photos / "party" / "grey.jpg", 128, 128, 128);
  auto added = add_folder_to_search(*search, photos.string());
  ASSERT_TRUE(added) << added.error().text();
  // However the test ends, its worker has ended before the folder it reads and the handle it
  // reports to go: the wait below is bounded, the worker is not.
  struct WorkerEnded {
    // Declared after data and search, so C++ destroys it first, also when an ASSERT returns early.
    // The reference stays valid because search still holds the state at that point.
    SearchState& search;
    ~WorkerEnded() { stop_search_workers(search); }
  } ended{*search};
  start_search_index(SearchIndexHost{&events_, [] { return false; }, nullptr, false}, search, false);
  // Indexing runs on a worker after the call above returns, so the queries have to wait for it.
  ASSERT_TRUE(wait_for_search_workers(*search, std::chrono::seconds(60)));
  {
    std::lock_guard hold(search->index_mutex);
    EXPECT_TRUE(std::holds_alternative<IndexIdle>(search->index));
  }

  for (std::string_view colour : {"red", "green", "blue"}) {
    auto hits = query_photos(*search, fmt::format("  {} ", colour));
    ASSERT_TRUE(hits) << hits.error().text();
    ASSERT_FALSE(hits->empty()) << colour;
    EXPECT_EQ(hits->front().name, fmt::format("{}.jpg", colour));
    EXPECT_FALSE(hits->front().weak);
    ASSERT_TRUE(hits->front().thumb.has_value());
    EXPECT_TRUE(fs::is_regular_file(*hits->front().thumb));
  }
  // Words the model has no meaning for find nothing rather than everything.
  auto nothing = query_photos(*search, "first dance");
  // No match is a successful answer with an empty list, not an error.
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST(SearchModelHostCatalogue, TheStandInIsTheHubOfTheFilesUnderTheHubPath) {
  testing::TempDir dir;
  // The folder below served mirrors the path of a hub address, and only two of the five files
  // exist in it, so the catalogue has to cope with both kinds.
  const auto hub = dir / "served/onnx-community/embeddinggemma-2-ONNX/resolve/daa72c51243991dfcaf9f9137d2c573d8f7790c0";
  put_file(hub / "onnx/model_q4.onnx", "tiny text graph");
  put_file(hub / "tokenizer.json", "{}");
  const auto catalogue = dir / "catalogue.json";
  auto child = platform::ChildProcess::spawn(
      {.argv = {testing::on_path("node"), std::string(TARNWICK_SOURCE_DIR) + "/tools/model_host.mjs", "--folder",
                (dir / "served").string(), "--certs", (dir / "certs").string(), "--catalogue", catalogue.string()},
       .capture_output = true});
  ASSERT_TRUE(child) << child.error().text();
  // Waiting for this line comes before reading the catalogue, which the process has to write
  // first.
  auto line = testing::first_output_line(*child, "model host");
  ASSERT_TRUE(line) << line.error();

  auto specs = models::catalogue_from_data(read_text(catalogue));
  ASSERT_TRUE(specs) << specs.error().text();
  const auto spec = search_model_of(*specs);
  ASSERT_EQ(spec.id, kSearchModelId);
  const std::string host = line->substr(line->find("https://"), line->find(' ', line->find("https://")) -
                                                                    line->find("https://"));
  EXPECT_EQ(spec.files[0].sha256, sha256_of("tiny text graph"));
  EXPECT_EQ(spec.files[0].size, 15u);
  EXPECT_EQ(spec.files[0].sources, std::vector<std::string>{host + search_model_hub_path("onnx/model_q4.onnx")});
  // Index 4 is tokenizer.json, the last of the five catalogue names.
  EXPECT_EQ(spec.files[4].sha256, sha256_of("{}"));
  EXPECT_EQ(spec.files[4].size, 2u);
  // Not served: no digest, so it never verifies.
  EXPECT_TRUE(spec.files[1].sha256.empty());
}

}  // namespace
}  // namespace tarnwick
