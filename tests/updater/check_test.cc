// The check and the download against the stand-in host: a feed and packages signed at test time.
#include "updater/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>

#include "models/host/model_host.h"
#include "testing/files.h"
#include "testing/peak_memory.h"
#include "testing/temp_dir.h"
#include "updater/signing_keys.h"
#include "util/clock.h"

namespace tarnwick::updater {
namespace {

using namespace std::chrono_literals;
using testing::ModelHost;
using testing::SigningKeys;

// The version each check is told is running. A feed offering 0.3.0 counts as newer, while one
// offering 0.2.7 itself leads to "upToDate".
constexpr std::string_view kRunning = "0.2.7";

// Records the payloads of "update-status" events and drops events of other names. The mutex lets
// an event come from another thread than the one that reads the list.
class Events : public platform::AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    if (event == "update-status") statuses_.push_back(payload);
  }
  // Hands over what has gathered and leaves the list empty, so each expectation sees only the
  // statuses sent since the previous call. Tests also call it just to throw away the statuses of a
  // check they don't examine.
  std::vector<Json> take() {
    std::lock_guard lock(mu_);
    return std::exchange(statuses_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Json> statuses_;
};

// Every reading of the monotonic clock is 100 ms after the one before, so progress statuses
// fall due after every few chunks.
class SteppingClock final : public Clock {
 public:
  WallTime now() const override { return WallTime{}; }
  // The counter goes up before it is used, so the first reading is 100 ms, the second 200 ms, and
  // so on. It is mutable because reading the clock is const, and atomic so that readings from
  // several threads stay distinct.
  SteadyTime steady_now() const override { return SteadyTime{} + 100ms * ++readings_; }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&, SteadyTime, std::stop_token,
                  const std::function<bool()>& ready) const override {
    // Answers with the condition as it stands and never blocks, so no test hangs on a clock that
    // moves only when it is read.
    return ready();
  }

 private:
  mutable std::atomic<int> readings_{0};
};

// The seed is fixed, so a size always gives the same bytes and a failure can be repeated. A
// different size gives a different package and therefore a different signature, which the test of
// refused packages relies on.
std::string package_bytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  // The host is shared between tests, so it is reset before each one; otherwise a script or a
  // published file of an earlier test could answer here. If no host is available the fatal
  // assertion ends the setup, and the test body is not run.
  void SetUp() override {
    std::string problem;
    host_ = ModelHost::shared(problem);
    ASSERT_NE(host_, nullptr) << problem;
    host_->reset();
    // The package limit is left at its default; only the test of rejected packages changes it. The
    // download folder is not created here, so a download has to cope with its absence.
    updates_.config = UpdateConfig{.feed_address = host_->https(feed_path_),
                                   .public_key = keys_.public_key(),
                                   .ca_file = host_->ca_file(),
                                   .package_folder = kept_.path() / "updates"};
  }

  // Publishes `package` signed for `version` and a manifest offering it at `address` (the
  // package's own https address when empty).
  void publish(const std::string& version, const std::string& package, std::string address = {},
               std::string signed_for = {}) {
    // The version is part of the path, so publishing another version adds a package, while
    // publishing the same version again replaces the bytes at the same address.
    const std::string path = "/ingest/tarnwick-" + version + ".tar.gz";
    host_->put(path, package);
    if (address.empty()) address = host_->https(path);
    // The signed comment names the version. Passing `signed_for` separates the two: with version
    // 0.3.0 and signed_for 0.2.9, the manifest offers 0.3.0 with a signature that is valid for the
    // bytes but names 0.2.9.
    const auto signature = keys_.sign(package, "version:" + (signed_for.empty() ? version : signed_for));
    Json manifest = {{"version", version},
                     {"pub_date", "2026-12-15T18:01:02Z"},
                     {"platforms", {{"linux-x86_64", {{"url", address}, {"signature", signature}}}}}};
    // Each call writes the manifest to the same feed path, so the latest publication is the one
    // the next check sees.
    host_->put(feed_path_, manifest.dump());
    package_path_ = path;
  }

  std::vector<std::string> states(const std::vector<Json>& statuses) {
    std::vector<std::string> out;
    for (const auto& s : statuses) out.push_back(s.at("state").get<std::string>());
    return out;
  }

  // Tests compare this count before and after a call to show that the call sent nothing. The
  // host's reset must not fall between the two readings.
  std::size_t requests() { return host_->log().size(); }

  // What the package folder holds, by name.
  std::vector<std::string> kept_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that doesn't exist gives an empty list instead of an
    // exception. The order of the names is unspecified, so a caller expecting several must sort
    // them.
    for (const auto& entry : std::filesystem::directory_iterator(kept_.path() / "updates", ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testing::TempDir kept_;

  ModelHost* host_ = nullptr;
  SigningKeys keys_;
  std::string feed_path_ = "/ingest/latest.json";
  std::string package_path_;
  Updates updates_;
  Events events_;
  // Stands still until a test advances it, so times can be compared exactly and no interval passes
  // during a download.
  FakeClock clock_;
};

TEST_F(UpdateCheckTest, FindsDownloadsAndKeepsAVerifiedPackageWithThrottledProgress) {
  const auto package = package_bytes(600'000);
  publish("0.3.0", package);

  auto checked = check_for_update(updates_, events_, clock_, kRunning);
  EXPECT_EQ(serialize_update_status(checked), R"({"state":"available","version":"0.3.0","notes":null})");
  EXPECT_EQ(states(events_.take()), (std::vector<std::string>{"checking", "available"}));
  // An exact comparison works because the fake clock has not moved since the check.
  EXPECT_EQ(updates_.slot.last_check, clock_.steady_now());

  // The download gets a clock that moves at every reading. With the fixture's clock no time would
  // pass and no progress status after the first would fall due.
  SteppingClock stepping;
  auto downloaded = download_update_file(updates_, events_, stepping);
  ASSERT_TRUE(downloaded) << downloaded.error().text();
  EXPECT_EQ(serialize_update_status(*downloaded), R"({"state":"ready","version":"0.3.0"})");
  ASSERT_TRUE(updates_.slot.package);
  EXPECT_EQ(updates_.slot.package->parent_path(), kept_.path() / "updates");
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print both packages of 600,000 bytes.
  EXPECT_TRUE(testing::read_text(*updates_.slot.package) == package);

  const auto statuses = events_.take();
  ASSERT_GE(statuses.size(), 3u) << "the first status, at least one progress status and ready";
  // The first status goes out before the size is known, hence the null total; the progress
  // statuses after it carry the package's size.
  EXPECT_EQ(statuses.front().dump(), R"({"state":"downloading","version":"0.3.0","downloaded":0,"total":null})");
  EXPECT_EQ(statuses.back().at("state"), "ready");
  std::uint64_t before = 0;
  // Leaves out the first status and the closing "ready". With three statuses only index 1 is
  // looked at, and the size asserted above guarantees that there is at least that one.
  for (std::size_t i = 1; i + 1 < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].at("state"), "downloading");
    EXPECT_EQ(statuses[i].at("total"), package.size());
    const auto now = statuses[i].at("downloaded").get<std::uint64_t>();
    // Each progress status must report more than the one before, so a repeated count fails too.
    // Starting from zero, it also rules out a progress status that reports nothing received.
    EXPECT_GT(now, before);
    EXPECT_LE(now, package.size());
    before = now;
  }

  // Once a package is held, checks and downloads answer "ready" without a request or an event.
  const auto seen = requests();
  auto again = download_update_file(updates_, events_, clock_);
  ASSERT_TRUE(again);
  EXPECT_EQ(serialize_update_status(*again), R"({"state":"ready","version":"0.3.0"})");
  EXPECT_EQ(serialize_update_status(check_for_update(updates_, events_, clock_, kRunning)),
            R"({"state":"ready","version":"0.3.0"})");
  EXPECT_EQ(requests(), seen);
  EXPECT_TRUE(events_.take().empty());
  EXPECT_EQ(serialize_update_status(current_update_status(updates_)), R"({"state":"ready","version":"0.3.0"})");
}

// A package of tens of megabytes goes to its file as it arrives, and its signature is checked
// over the file: the download costs the process no memory of the package's size.
TEST_F(UpdateCheckTest, ALargePackageGoesToAFileNotIntoMemory) {
  // 48 << 20 is 50,331,648 bytes. The heap may grow by less than 4 MiB, a twelfth of that, so
  // holding the package in memory even once would fail the test.
  const auto package = package_bytes(std::size_t{48} << 20);
  publish("0.3.0", package);
  ASSERT_EQ(update_status_json(check_for_update(updates_, events_, clock_, kRunning)).at("state"), "available");
  // What an earlier download left goes; a file of another kind stays.
  std::filesystem::create_directories(kept_.path() / "updates");
  // A package of an older version and a partial file of the version about to be fetched must both
  // go. The text file shows that the cleaning picks by name and doesn't empty the folder.
  for (const char* name : {"tarnwick-0.2.9.tar.gz", "tarnwick-0.3.0.tar.gz.part", "notes.txt"}) {
    std::ofstream(kept_.path() / "updates" / name) << "left";
  }
  // Declared outside the measured call so that the outcome can be examined afterwards, and
  // optional so that it can start without a value.
  std::optional<Result<UpdateStatus>> downloaded;
  // The heap, not the resident size: under AddressSanitizer the buffers of every TLS record read
  // stay resident a while after they are freed.
  const long grown = testing::heap_growth_kib([&] { downloaded = download_update_file(updates_, events_, clock_); });
  ASSERT_TRUE(*downloaded) << (*downloaded).error().text();
  EXPECT_EQ(serialize_update_status(**downloaded), R"({"state":"ready","version":"0.3.0"})");
  ASSERT_TRUE(updates_.slot.package);
  EXPECT_EQ(std::filesystem::file_size(*updates_.slot.package), package.size());
  // Reads the whole package into memory, which is harmless only because the measurement is already
  // over.
  EXPECT_TRUE(testing::read_text(*updates_.slot.package) == package);
  auto files = kept_files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"notes.txt", "tarnwick-0.3.0.tar.gz"}));
  EXPECT_LT(grown, 4 * 1024) << "KiB";
}

// The fixture's clock doesn't move during the download, so however many chunks arrive, no further
// progress status falls due between the first status and "ready".
TEST_F(UpdateCheckTest, ChunksWithinAQuarterSecondStoreOnlyTheFirstProgress) {
  publish("0.3.0", package_bytes(300'000));
  check_for_update(updates_, events_, clock_, kRunning);
  events_.take();
  ASSERT_TRUE(download_update_file(updates_, events_, clock_));
  EXPECT_EQ(states(events_.take()), (std::vector<std::string>{"downloading", "ready"}));
}

// Each case is a fresh publication, check and download that must end in a "failed" status carrying
// its own reason. The outcome is still a value and not an error: the error is kept for a download
// that had nothing pending.
TEST_F(UpdateCheckTest, ARejectedPackageIsNotKeptAndTheUpdateStaysPending) {
  const auto package = package_bytes(50'000);
  struct Case {
    const char* what;
    Json script;
    std::uint64_t limit;
    std::string signed_for;
    std::string message;
  } cases[] = {
      {"bad status", Json::array({{{"status", 404}}}), 1u << 30, "",
       "Download request failed with status: 404 Not Found"},
      {"larger than allowed", Json::array(), 40'000, "",
       "the package of 50000 bytes is larger than the 40000 bytes allowed"},
      {"altered on the way", Json::array({{{"corrupt", true}}}), 1u << 30, "",
       "the package does not match its signature"},
      {"signed for another version", Json::array(), 1u << 30, "0.2.9",
       "the signature was not made for version 0.3.0"},
  };
  for (const auto& c : cases) {
    publish("0.3.0", package, {}, c.signed_for);
    // Set for every case, as the configuration outlives the loop's turn. Only the second case
    // makes the limit matter: 50,000 bytes offered against 40,000 allowed. The others allow 1 <<
    // 30 bytes, far above the package.
    updates_.config->package_limit = c.limit;
    check_for_update(updates_, events_, clock_, kRunning);
    events_.take();
    auto script = c.script;
    // The path is filled in here because it is known only once the package is published. It ties
    // the step to the package, and a case with an empty script leaves the host to answer normally.
    for (auto& step : script) step["path"] = package_path_;
    host_->script(script);
    auto outcome = download_update_file(updates_, events_, clock_);
    ASSERT_TRUE(outcome) << c.what;
    EXPECT_EQ(update_status_json(*outcome).dump(),
              Json({{"state", "failed"}, {"message", "The update was rejected and not kept: " + c.message}}).dump())
        << c.what;
    EXPECT_EQ(states(events_.take()), (std::vector<std::string>{"downloading", "failed"})) << c.what;
    EXPECT_FALSE(updates_.slot.package) << c.what;
    EXPECT_EQ(kept_files(), std::vector<std::string>{}) << c.what << ": nothing of it stays on the disk";
    // The offer survives the rejection, so the download can be tried again without another check.
    EXPECT_TRUE(updates_.slot.pending_update) << c.what;
    host_->reset();
  }
}

TEST_F(UpdateCheckTest, ARedirectToPlainHttpIsNotFollowed) {
  publish("0.3.0", package_bytes(10'000));
  check_for_update(updates_, events_, clock_, kRunning);
  // The target is the same package on the same host over plain http, so only the scheme can be the
  // reason for refusing it.
  host_->script(Json::array({{{"path", package_path_}, {"redirect", host_->http(package_path_)}}}));
  auto outcome = download_update_file(updates_, events_, clock_);
  ASSERT_TRUE(outcome);
  const auto json = update_status_json(*outcome);
  EXPECT_EQ(json.at("state"), "failed");
  EXPECT_TRUE(json.at("message").get<std::string>().starts_with("The update was rejected and not kept: ")) << json;
  // The log also holds the requests of the check. The message alone would not show that the plain
  // address was never contacted; the log does.
  for (const auto& request : host_->log()) EXPECT_NE(request.at("scheme"), "http") << request;
  EXPECT_FALSE(updates_.slot.package);
}

TEST_F(UpdateCheckTest, CheckFailuresAndAnIgnoredPlainDownload) {
  // A pending update from an earlier check survives the failures below.
  const auto package = package_bytes(10'000);
  publish("0.3.0", package);
  ASSERT_EQ(update_status_json(check_for_update(updates_, events_, clock_, kRunning)).at("state"), "available");
  events_.take();

  struct Case {
    std::string feed;
    std::string message;
  } cases[] = {
      {host_->http(feed_path_), "The update address must use https"},
      {"no address at all", "Update address is invalid: "},
  };
  for (const auto& c : cases) {
    updates_.config->feed_address = c.feed;
    // Moves the clock so that the expectation on the last check below means something: without the
    // step, the time stored by the previous check would satisfy it even if a failed check stored
    // none.
    clock_.advance(1s);
    const auto seen = requests();
    const auto json = update_status_json(check_for_update(updates_, events_, clock_, kRunning));
    EXPECT_EQ(json.at("state"), "failed") << c.feed;
    // Only the beginning is compared, since the message for an unreadable address goes on with a
    // reason.
    EXPECT_TRUE(json.at("message").get<std::string>().starts_with(c.message)) << json;
    EXPECT_EQ(requests(), seen) << "nothing is sent for " << c.feed;
    EXPECT_EQ(updates_.slot.last_check, clock_.steady_now());
    EXPECT_EQ(states(events_.take()), (std::vector<std::string>{"checking", "failed"}));
  }

  updates_.config->feed_address = host_->https(feed_path_);
  // A newer version is used on purpose: had the ignored offer replaced the pending one, the
  // version below would read 0.4.0 instead of 0.3.0.
  publish("0.4.0", package, "http://127.0.0.1:9/ingest/p.tar.gz");
  EXPECT_EQ(serialize_update_status(check_for_update(updates_, events_, clock_, kRunning)),
            R"({"state":"failed","message":"The update feed points at a download that isn't https. It was ignored."})");
  ASSERT_TRUE(updates_.slot.pending_update);
  EXPECT_EQ(updates_.slot.pending_update->version, "0.3.0");

  // The feed's answer must be a manifest.
  host_->script(Json::array({{{"path", feed_path_}, {"status", 503}}}));
  EXPECT_EQ(serialize_update_status(check_for_update(updates_, events_, clock_, kRunning)),
            R"({"state":"failed","message":"Couldn't check for updates: the feed answered with status 503 Service Unavailable"})");
}

// A feed that answers with no manifest at all: far more than any manifest holds (a portal or a
// proxy sending on and on), which is not read on, or a page that is no JSON. Neither message
// quotes the JSON parser.
TEST_F(UpdateCheckTest, AFeedAnswerThatIsNoManifestIsToldInOurWords) {
  struct Case {
    const char* what;
    std::string feed;
    Json script;
    std::string message;
  } cases[] = {
      {"far too large", R"({"version":"0.3.0"})", Json::array({{{"path", feed_path_}, {"extra", 48 << 20}}}),
       "Couldn't check for updates: the update feed sent an answer too large to be one (over 1 MB); try again later."},
      {"a sign-in page", "<html><form>Sign in to the hotel network</form></html>", Json::array(),
       "Couldn't check for updates: the update feed's answer could not be read as a manifest"},
  };
  for (const auto& c : cases) {
    host_->put(feed_path_, c.feed);
    host_->script(c.script);
    UpdateStatus checked;
    // Here the peak counts, not what remains afterwards, because an answer read whole and then
    // freed would leave little trace. The bound is 5,120 KiB, while the oversized answer adds 48
    // MiB.
    const long grown = testing::peak_growth_kib([&] { checked = check_for_update(updates_, events_, clock_, kRunning); });
    const Json json = update_status_json(checked);
    EXPECT_EQ(json.at("state"), "failed") << c.what;
    EXPECT_EQ(json.at("message").get<std::string>(), c.message) << c.what;
    // What a manifest may be, and a few MB of the client's own.
    EXPECT_LT(grown, 1024 + 4 * 1024) << c.what << ": KiB";
    host_->reset();
  }
}

TEST_F(UpdateCheckTest, NothingNewerEmptiesThePendingUpdate) {
  publish("0.3.0", package_bytes(1'000));
  check_for_update(updates_, events_, clock_, kRunning);
  ASSERT_TRUE(updates_.slot.pending_update);
  // The same version as the running one, so it isn't newer and the offer of 0.3.0 is withdrawn.
  publish("0.2.7", package_bytes(1'000));
  EXPECT_EQ(serialize_update_status(check_for_update(updates_, events_, clock_, kRunning)),
            R"({"state":"upToDate","checkedAt":"2024-01-01T00:00:00Z"})");
  EXPECT_FALSE(updates_.slot.pending_update);
  events_.take();
  auto download = download_update_file(updates_, events_, clock_);
  // With nothing pending the download returns an error instead of a "failed" status, and sends no
  // event.
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().text(), "Check for updates first");
  EXPECT_TRUE(events_.take().empty());
}

// A package the install refused for what it is would be refused again: a check does not offer
// it, and says why. Another package, even of the same version, is offered as any other.
TEST_F(UpdateCheckTest, APackageRefusedForGoodIsNotOfferedAgain) {
  publish("0.3.0", package_bytes(1'000));
  check_for_update(updates_, events_, clock_, kRunning);
  ASSERT_TRUE(updates_.slot.pending_update);
  const std::string refusal = "The update could not be installed: the package is empty.";
  // Planted by hand in place of a real install. The record names the package by version and
  // signature, and the signature is taken from the pending update so that the next check meets
  // exactly the same one.
  updates_.slot.refused = RefusedPackage{"0.3.0", updates_.slot.pending_update->signature, refusal};
  events_.take();

  const Json failed{{"state", "failed"}, {"message", refusal}};
  EXPECT_EQ(update_status_json(check_for_update(updates_, events_, clock_, kRunning)), failed);
  EXPECT_EQ(states(events_.take()), (std::vector<std::string>{"checking", "failed"}));
  EXPECT_FALSE(updates_.slot.pending_update);
  auto download = download_update_file(updates_, events_, clock_);
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().text(), "Check for updates first");

  // The same version with other bytes has another signature, so the stored refusal no longer
  // applies.
  publish("0.3.0", package_bytes(2'000));
  EXPECT_EQ(serialize_update_status(check_for_update(updates_, events_, clock_, kRunning)),
            R"({"state":"available","version":"0.3.0","notes":null})");
  // These are the very bytes of the refused package, but the version, which the signed comment
  // names too, sets the offer apart.
  publish("0.3.1", package_bytes(1'000));
  EXPECT_EQ(serialize_update_status(check_for_update(updates_, events_, clock_, kRunning)),
            R"({"state":"available","version":"0.3.1","notes":null})");
}

TEST_F(UpdateCheckTest, WithoutConfigurationNothingIsStoredOrSent) {
  Updates bare;
  EXPECT_EQ(serialize_update_status(check_for_update(bare, events_, clock_, kRunning)), R"({"state":"notConfigured"})");
  // The check's answer was not stored: the status still reads "idle", as in a freshly made object.
  EXPECT_EQ(serialize_update_status(current_update_status(bare)), R"({"state":"idle"})");
  EXPECT_FALSE(bare.slot.last_check);
  EXPECT_TRUE(events_.take().empty());
}

}  // namespace
}  // namespace tarnwick::updater
