// Model downloads against the stand-in model host: resumption, restarts, faults of the host, and
// the https-only rule.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <random>

#include "models/catalogue.h"
#include "models/host/model_host.h"
#include "models/manager.h"
#include "util/digest.h"
#include "testing/files.h"

namespace tarnwick::models {
namespace {

using tarnwick::testing::put_file;
using tarnwick::testing::read_text;

namespace fs = std::filesystem;
using nlohmann::json;

// The standard fixes the output of mt19937, so a seed gives the same bytes on each run and
// platform. Different seeds keep the contents of different tests apart.
std::string bytes_of(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// Hashes the whole content in one update. The result serves as the published checksum, so a
// resumed download passes only if the kept bytes and the fetched ones together equal the original.
std::string sha256_of(std::string_view bytes) {
  Sha256Digest digest;
  digest.update(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
  return digest.text();
}

// Each test gets a new fixture object, and with it an empty temporary folder, but the model host
// is shared by them all. Tests therefore use paths of their own on the host, and requests()
// filters the log by path.
class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    host_ = testing::ModelHost::shared(problem);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use host_
    // without checking it for null.
    ASSERT_NE(host_, nullptr) << problem;
    host_->reset();
    // Lets the downloader verify the host's certificate. With default settings the connection is
    // refused, as HostNotTrustedWithoutItsAuthority shows.
    settings_.ca_file = host_->ca_file();
  }

  // The host's requests to `path`, as "scheme range" texts.
  std::vector<std::string> requests(const std::string& path) const {
    // A request without a range is written with a dash: "https -" asks for the whole file, and
    // "https bytes=1000-" resumes after the first 1000 bytes. The log's order is kept, so a test
    // can compare the full sequence.
    std::vector<std::string> seen;
    for (const auto& entry : host_->log()) {
      if (entry.at("path") != path) continue;
      seen.push_back(entry.at("scheme").get<std::string>() + " " +
                     (entry.at("range").is_null() ? "-" : entry.at("range").get<std::string>()));
    }
    return seen;
  }

  // Borrowed from ModelHost::shared; the fixture never deletes it.
  testing::ModelHost* host_ = nullptr;
  DownloadSettings settings_;
  testing::TempDir dir_;
};

// Runs one download per row and checks the requests made, the outcome and what is left on disk. A
// source that fails is followed by the next one in the list, and bytes already received are kept
// only where they can still be part of the right file.
TEST_F(ModelDownload, FaultsOfTheHost) {
  const std::string content = bytes_of(300'000, 7);
  const std::string digest = sha256_of(content);
  struct Case {
    std::string name;
    std::optional<std::string> partial;  // the .part file before the download
    // Each step changes the answer to one request, in order; once they are used up, the host
    // serves the content normally. An empty array means no fault at all.
    json steps;
    int sources;  // how many times the file's address is listed
    std::string failure;  // empty: the download succeeds
    std::vector<std::string> requests;
    // The .part file's size after a failure, at least and at most; none: no .part file.
    std::optional<std::pair<std::size_t, std::size_t>> partial_after;
  };
  // When the range is ignored the full body arrives, so adding it to the 1000 old bytes would give
  // 301,000 wrong ones; the file must start over. A short or dropped body leaves a good beginning,
  // so the next source is asked from 120,000 or 100,000. Wrong bytes can't be told from good ones,
  // so the partial file goes and the next request has no range.
  const Case cases[] = {
      {"resume", content.substr(0, 1000), json::array(), 1, "", {"https bytes=1000-"}, {}},
      {"restart when the range is ignored", std::string(1000, 'x'), json::array({{{"ignoreRange", true}}}), 1, "",
       {"https bytes=1000-"}, {}},
      {"404 then success", {}, json::array({{{"status", 404}}}), 2, "", {"https -", "https -"}, {}},
      {"404 from every source", {}, json::array({{{"status", 404}}, {{"status", 404}}}), 2,
       "The model download failed (HTTP 404)", {"https -", "https -"}, {}},
      {"short body resumed from the next source", {}, json::array({{{"short", 120'000}}}), 2, "",
       {"https -", "https bytes=120000-"}, {}},
      {"short body", {}, json::array({{{"short", 120'000}}}), 1, "f.bin was shorter than expected", {"https -"},
       std::pair{120'000, 120'000}},
      {"dropped connection resumed from the next source", {}, json::array({{{"drop", 100'000}}}), 2, "",
       {"https -", "https bytes=100000-"}, {}},
      {"oversize: no further request this pass", {}, json::array({{{"extra", 10}}}), 2,
       "f.bin was larger than expected", {"https -"},
       std::pair{300'001, 300'010}},
      {"wrong bytes: the next source starts from 0", {}, json::array({{{"corrupt", true}}}), 2, "",
       {"https -", "https -"}, {}},
      {"wrong bytes from every source", {}, json::array({{{"corrupt", true}}, {{"corrupt", true}}}), 2,
       "f.bin didn't match its published checksum", {"https -", "https -"}, {}},
      {"complete partial file: no request", content, json::array(), 1, "", {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter goes up here, so the first row has path 0 and folder 1. Both still differ from
    // row to row, and no partial file or request is carried over.
    const std::string path = "/models/faults/" + std::to_string(n++) + "/f.bin";
    host_->put(path, content);
    // Content that was put must outlive a reset, as the download below still gets it.
    host_->reset();
    // A copy, because the table is const and the path is known only now.
    for (auto step : c.steps) {
      step["path"] = path;
      // Called once per step: steps queue up rather than replace each other, or the second 404 of
      // "404 from every source" would be lost.
      host_->script(json::array({step}));
    }
    const ModelSpec spec{"faults@00000000",
                         {{"f.bin", digest, std::vector<std::string>(c.sources, host_->https(path)), content.size()}},
                         "Notice\n"};
    const fs::path folder = dir_.path() / std::to_string(n);
    // Without a partial file the folder doesn't exist yet, so the download has to create it.
    if (c.partial) put_file(folder / "f.bin.part", *c.partial);

    auto done = download_model_file(spec, folder, settings_, {});
    EXPECT_EQ(requests(path), c.requests);
    if (c.failure.empty()) {
      ASSERT_TRUE(done) << done.error().text();
      // Compared inside EXPECT_TRUE, so a mismatch doesn't print 300,000 raw bytes.
      EXPECT_TRUE(read_text(folder / "f.bin") == content);
      EXPECT_FALSE(fs::exists(folder / "f.bin.part"));
      EXPECT_EQ(read_text(folder / "NOTICE.txt"), "Notice\n");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), c.failure);
      // The final name appears only once size and checksum are right. Until then the bytes are in
      // the .part file, and the notice isn't written either.
      EXPECT_FALSE(fs::exists(folder / "f.bin"));
      EXPECT_FALSE(fs::exists(folder / "NOTICE.txt"));
      if (c.partial_after) {
        const auto size = fs::file_size(folder / "f.bin.part");
        EXPECT_GE(size, c.partial_after->first);
        EXPECT_LE(size, c.partial_after->second);
      } else {
        EXPECT_FALSE(fs::exists(folder / "f.bin.part"));
      }
    }
  }
}

// With a single source there is nowhere to go on within the same call, so the drop ends it with an
// error. The 50,000 bytes stay on disk, and the second call asks for the rest.
TEST_F(ModelDownload, DroppedConnectionIsAnInterruptionAndTheNextPassResumes) {
  const std::string content = bytes_of(200'000, 8);
  const std::string path = "/models/drop/f.bin";
  host_->put(path, content);
  host_->script(json::array({{{"path", path}, {"drop", 50'000}}}));
  const ModelSpec spec{"drop@00000000", {{"f.bin", sha256_of(content), {host_->https(path)}, content.size()}}, ""};

  auto first = download_model_file(spec, dir_.path(), settings_, {});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().text().starts_with("The model download was interrupted: ")) << first.error().text();
  EXPECT_EQ(fs::file_size(dir_ / "f.bin.part"), 50'000u);

  // The scripted drop was used up by the first call, so this request is answered in full.
  ASSERT_TRUE(download_model_file(spec, dir_.path(), settings_, {}));
  EXPECT_EQ(requests(path), (std::vector<std::string>{"https -", "https bytes=50000-"}));
  EXPECT_TRUE(read_text(dir_ / "f.bin") == content);
}

TEST_F(ModelDownload, OversizedPartialIsDeletedAtTheNextAttempt) {
  const std::string content = bytes_of(10'000, 9);
  const std::string path = "/models/oversize/f.bin";
  host_->put(path, content);
  const ModelSpec spec{"big@00000000", {{"f.bin", sha256_of(content), {host_->https(path)}, content.size()}}, ""};
  // One byte more than the file's size, so no range could complete it. The request that follows
  // has no range; a partial file of exactly the right size would have needed no request.
  put_file(dir_ / "f.bin.part", bytes_of(10'001, 10));
  ASSERT_TRUE(download_model_file(spec, dir_.path(), settings_, {}));
  EXPECT_EQ(requests(path), std::vector<std::string>{"https -"});
  EXPECT_TRUE(read_text(dir_ / "f.bin") == content);
}

TEST_F(ModelDownload, OnlyHttpsIsFetched) {
  const std::string content = bytes_of(5'000, 11);
  const std::string path = "/models/clear/f.bin";
  host_->put(path, content);
  const auto spec_with = [&](std::string source) {
    return ModelSpec{"clear@00000000", {{"f.bin", sha256_of(content), {std::move(source)}, content.size()}}, ""};
  };

  // The address itself is plain http, and the error is the one for a source that can't be reached.
  auto plain = download_model_file(spec_with(host_->http(path)), dir_ / "plain", settings_, {});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().text().starts_with("Couldn't reach the model source: ")) << plain.error().text();

  // Here the listed address is https and only the redirect leads to plain http, so the rule must
  // hold for each hop and not just for the first address.
  host_->script(json::array({{{"path", path}, {"redirect", host_->http(path)}}}));
  auto redirected = download_model_file(spec_with(host_->https(path)), dir_ / "redirected", settings_, {});
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().text().starts_with("Couldn't reach the model source: ")) << redirected.error().text();
  // In this app's words, not libcurl's ("Protocol \"http\" not supported or disabled in libcurl").
  EXPECT_NE(redirected.error().text().find("an address that is not https"), std::string::npos)
      << redirected.error().text();
  EXPECT_EQ(redirected.error().text().find("libcurl"), std::string::npos) << redirected.error().text();
  // The log wasn't reset since the first download, so the single entry speaks for both: the plain
  // address was never asked, and the redirect was answered but not followed.
  EXPECT_EQ(requests(path), std::vector<std::string>{"https -"}) << "nothing reached the plain-http listener";
  EXPECT_FALSE(fs::exists(dir_ / "redirected" / "f.bin"));

  // A redirect that stays on https is followed.
  const std::string moved = "/models/clear/moved.bin";
  host_->put(moved, content);
  // The earlier redirect was used up by its request, so this one applies to the next.
  host_->script(json::array({{{"path", path}, {"redirect", host_->https(moved)}}}));
  auto followed = download_model_file(spec_with(host_->https(path)), dir_ / "followed", settings_, {});
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_TRUE(read_text(dir_ / "followed" / "f.bin") == content);
}

TEST_F(ModelDownload, HostNotTrustedWithoutItsAuthority) {
  const std::string path = "/models/trust/f.bin";
  host_->put(path, "abc");
  const ModelSpec spec{"trust@00000000", {{"f.bin", sha256_of("abc"), {host_->https(path)}, 3}}, ""};
  // Default settings name no authority for the host's certificate. The TLS handshake fails before
  // any HTTP request is sent, which is why the log stays empty.
  auto untrusted = download_model_file(spec, dir_.path(), DownloadSettings{}, {});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text().starts_with("Couldn't reach the model source: ")) << untrusted.error().text();
  EXPECT_TRUE(requests(path).empty());
}

// A model is ready only when each of its files is verified. One file is damaged under its final
// name and the other is absent, so a pass that trusted names or sizes would miss the first.
TEST_F(ModelDownload, HalfCorruptPairIsFetchedAgainBeforeItIsReady) {
  const std::string a = bytes_of(4'000, 12), b = bytes_of(6'000, 13);
  host_->put("/models/pair/a.bin", a);
  host_->put("/models/pair/b.bin", b);
  const ModelSpec spec{"pair@00000000",
                       {{"a.bin", sha256_of(a), {host_->https("/models/pair/a.bin")}, a.size()},
                        {"b.bin", sha256_of(b), {host_->https("/models/pair/b.bin")}, b.size()}},
                       "Pair\n"};
  auto models = new_models_state(dir_.path());
  const auto folder = model_folder(*models, spec.id);
  std::string damaged = a;
  // Flips one bit and leaves the length alone, so only the checksum can find the damage.
  damaged[100] ^= 1;
  put_file(folder / "a.bin", damaged);  // right size, wrong bytes; b.bin is missing

  std::uint32_t failures = 0;
  ASSERT_EQ(model_pass(*models, spec, settings_, failures, {}), PassEnd::Ready);
  EXPECT_TRUE(read_text(folder / "a.bin") == a);
  EXPECT_TRUE(read_text(folder / "b.bin") == b);
  // Fetched from the start, without a range: a finished file that fails its checksum isn't used as
  // a partial one.
  EXPECT_EQ(requests("/models/pair/a.bin"), std::vector<std::string>{"https -"});
  EXPECT_EQ(read_text(folder / "NOTICE.txt"), "Pair\n");
}

// Joins the steps that other tests take one by one: the host writes a catalogue, the loader reads
// it through the environment, and a pass downloads and verifies the model it describes.
TEST_F(ModelDownload, CatalogueWrittenByTheHostGivesAReadyCullModel) {
  ::setenv("TARNWICK_MODEL_CATALOGUE", host_->catalogue().c_str(), 1);
  auto catalogue = load_model_catalogue();
  ::unsetenv("TARNWICK_MODEL_CATALOGUE");
  ASSERT_TRUE(catalogue) << catalogue.error().text();
  const ModelSpec& cull = (*catalogue)[0];
  ASSERT_EQ(cull.id, kCullModelId);
  // The size comes from the host's catalogue and replaces the built-in 88,532,934, without which
  // the few bytes served would count as too short.
  EXPECT_EQ(cull.files[0].size, std::string_view("tiny cull model bytes").size());

  auto models = new_models_state(dir_.path());
  std::uint32_t failures = 0;
  ASSERT_EQ(model_pass(*models, cull, settings_, failures, {}), PassEnd::Ready);
  // The pass also records its result in the shared state, where the rest of the program can ask
  // for it by model id.
  EXPECT_TRUE(model_is_ready(*models, kCullModelId));
  const auto folder = model_folder(*models, kCullModelId);
  EXPECT_EQ(read_text(folder / "model.onnx"), "tiny cull model bytes");
  EXPECT_EQ(read_text(folder / "NOTICE.txt"), cull.notice);

  // The judge model is not served, and the catalogue has no digest for it: never fetched.
  const ModelSpec& judge = (*catalogue)[1];
  ASSERT_EQ(model_pass(*models, judge, settings_, failures, {}), PassEnd::Failed);
  // The whole state is compared, reason included. The reason names the judge model's first file,
  // so the missing checksum is found before anything is requested.
  EXPECT_EQ(model_state(*models, kJudgeModelId),
            ModelState(Failed{"No published checksum is known for gemma-4-e4b-it-q4_0.gguf, so it can't be "
                              "downloaded or verified; the model catalogue must give its SHA-256."}));
  EXPECT_TRUE(requests("/models/gemma-4-e4b-it/a69f018d/gemma-4-e4b-it-q4_0.gguf").empty());
}

}  // namespace
}  // namespace tarnwick::models
