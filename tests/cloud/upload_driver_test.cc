// The upload driver against the cloud stand-in: answers lost after the provider stored the file,
// sessions that end or report a shorter offset, names already taken, a provider record that does
// not match, and the renewal of a session that keeps failing.
#include "cloud/upload.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/upload_checksums.h"
#include "cloud_fixtures.h"
#include "pipeline/pause_gate.h"
#include "standin_connection.h"
#include "testing/numbers.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/pool.h"

namespace tarnwick {
namespace {

using cloud_standin::Provider;
using cloud_standin::Scripted;
using testing::StandInConnection;

using testing::noise;
using testing::xxh3_of;

std::string_view top_folder(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::Dropbox: return "";
    case CloudProvider::Box: return "0";
    case CloudProvider::GoogleDrive: return "root";
  }
  // With no default label, a compiler that checks switches can point out an enumerator added
  // later. This return only covers a value outside the three cases.
  return "";
}

// The route of a provider's single-request upload, as the stand-in names it.
std::string single_upload_route(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::Dropbox: return "/content.dropboxapi.com/2/files/upload";
    case CloudProvider::Box: return "/upload.box.com/api/2.0/files/content";
    // Drive opens a resumable session with a POST to this same path, so a count of requests on
    // this route takes in both kinds. UploadDriver::resumable_opens tells them apart by the query.
    case CloudProvider::GoogleDrive: return "/www.googleapis.com/upload/drive/v3/files";
  }
  return "";
}

using testing::kMiB;
// For the tests whose outcome must be the same at each provider. Tests about sessions name their
// provider, because the steps and routes of a session differ.
const std::vector<CloudProvider> kAllProviders = {CloudProvider::Dropbox, CloudProvider::Box,
                                                  CloudProvider::GoogleDrive};

class UploadDriver {
 public:
  explicit UploadDriver(CloudProvider provider, cloud_standin::Options options = {})
      : connection_(provider, std::move(options)), provider_(provider) {}

  // Writes the bytes to a local file, builds a fresh context around the shared members and runs
  // the upload on the calling thread. A test that has to act in the middle of an upload must
  // therefore call this from a thread of its own. The clock is held by reference and must outlive
  // the call.
  std::expected<Uploaded, UploadError> upload(std::string_view name, const std::string& bytes,
                                              std::string folder = "\x01", const Clock& clock = system_clock()) {
    const auto path = dir_.path() / "card" / std::string(name);
    testing::put_file(path, bytes);
    // Both gate functions go through control_ and the same clock. That is how a stop set through
    // control() reaches the driver, between its steps as well as during a wait, and how a
    // FakeClock takes charge of the delays.
    const UploadContext context{.auth = connection_.auth(),
                                .gate = {[this, &clock] { return pipeline::pause_gate(control_, {}, clock); },
                                         [this, &clock](Clock::Duration delay) {
                                           pipeline::wait_or_wake(delay, control_, {}, clock);
                                         }},
                                .blocking = pool_,
                                .progress = progress_,
                                // Small enough that fifty failures in a row take no time.
                                .retry_base = std::chrono::microseconds(1),
                                .refused = refused_};
    // The marker stands for "no folder given". It is a value no test passes as a folder, so
    // whatever else a caller hands in is used as it is.
    if (folder == "\x01") folder = std::string(top_folder(provider_));
    return cloud_upload_file(context, folder, name, path, bytes.size());
  }

  cloud_standin::CloudStandIn& standin() { return connection_.standin(); }
  Provider provider() const { return connection_.provider(); }
  // What the next uploads are told an earlier one refused.
  void remember_refused(std::optional<RemoteFile> refused) { refused_ = std::move(refused); }

  // The files of that name the provider holds (trashed ones aside).
  std::vector<cloud_standin::StoredItem> stored(std::string_view name) {
    // Matches by name alone, whatever the folder, and returns every hit instead of the first, so
    // that a second copy made by a repeated upload shows up in the count.
    std::vector<cloud_standin::StoredItem> out;
    for (auto& item : standin().items(provider())) {
      if (item.name == name && !item.folder && !item.trashed) out.push_back(item);
    }
    return out;
  }

  std::vector<cloud_standin::Seen> seen(std::string_view method, std::string_view route) const {
    return connection_.seen(method, route);
  }

  // Counts the sessions opened on Drive: one means the first session carried the file to its end,
  // two that it was given up and replaced once.
  std::size_t resumable_opens() const {
    std::size_t n = 0;
    for (auto& request : connection_.seen("POST", "/www.googleapis.com/upload/drive/v3/files")) {
      if (request.query.find("uploadType=resumable") != std::string::npos) ++n;
    }
    return n;
  }

  std::uint64_t progress() const { return progress_.load(); }
  // Handed out as a mutable reference so that a test can stop the job before an upload or, from
  // another thread, during one.
  jobs::JobControl& control() { return control_; }

 private:
  StandInConnection connection_;
  CloudProvider provider_;
  testing::TempDir dir_;
  ThreadPool pool_{"test-read", 2};
  jobs::JobControl control_{1, "", std::nullopt};
  std::atomic<std::uint64_t> progress_{0};
  std::optional<RemoteFile> refused_;
};

// Turns a result into text for comparisons and failure messages. Any error that is not an
// UploadMessage reads "stopped", so tests about stopping check for UploadStopped itself.
std::string sentence_of(const std::expected<Uploaded, UploadError>& result) {
  if (result) return "uploaded";
  if (const auto* message = std::get_if<UploadMessage>(&result.error())) return message->sentence;
  return "stopped";
}

// The provider holds exactly these bytes under this name, once.
void expect_stored_once(UploadDriver& driver, std::string_view name, const std::string& bytes) {
  auto files = driver.stored(name);
  // Guards files[0] below. An ASSERT in a helper leaves only the helper, so the calling test still
  // runs its remaining checks.
  ASSERT_EQ(files.size(), 1u) << "files named " << name;
  EXPECT_EQ(driver.standin().read(driver.provider(), files[0].id), bytes);
}

// The stand-in's connections both ways: closed after every answer, and kept alive as the
// providers keep them, where the lookup's connection is reused for the upload and libcurl, seeing
// that connection closed without an answer, would send the upload again by itself.
cloud_standin::Options connections_kept(bool keep_alive) {
  cloud_standin::Options options;
  options.keep_alive = keep_alive;
  return options;
}

TEST(UploadDriverTest, AFileStoredBeforeItsAnswerWasLostIsFoundAndNeverSentTwice) {
  for (bool keep_alive : {false, true})
  for (CloudProvider provider : kAllProviders) {
    SCOPED_TRACE(std::string(provider_display_name(provider)) + (keep_alive ? " kept alive" : ""));
    UploadDriver driver(provider, connections_kept(keep_alive));
    const std::string bytes = noise(300'000);
    driver.standin().script("POST", single_upload_route(provider), Scripted{.breaks = Scripted::Break::DropAfterStore});

    auto result = driver.upload("a.jpg", bytes);

    ASSERT_TRUE(result) << sentence_of(result);
    EXPECT_EQ(result->xxh3, xxh3_of(bytes));
    expect_stored_once(driver, "a.jpg", bytes);
    // The stored copy alone would not prove this: a repeated request could be turned away by the
    // provider and still leave one file. The single POST shows that nothing was sent twice.
    EXPECT_EQ(driver.seen("POST", single_upload_route(provider)).size(), 1u);
    EXPECT_EQ(driver.progress(), bytes.size());
  }
}

// The same loss at the end of a session. The hash and the progress must be complete although the
// answer that confirmed the last step never came.
TEST(UploadDriverTest, ASessionWhoseLastAnswerWasLostEndsWithTheStoredFileNotASecondOne) {
  struct Case {
    CloudProvider provider;
    std::uint64_t size;
    std::string method, route;  // the step that stores the file
  };
  const std::vector<Case> cases = {
      // Drive stores the file with the chunk that ends it: a 6 MiB file is one chunk.
      {CloudProvider::GoogleDrive, 6 * kMiB, "PUT", "/www.googleapis.com/upload/drive/v3/files"},
      // Dropbox stores it with the finish; a second finish would meet a closed session or the name.
      {CloudProvider::Dropbox, 32 * kMiB + 10, "POST", "/content.dropboxapi.com/2/files/upload_session/finish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(provider_display_name(c.provider));
    UploadDriver driver(c.provider);
    const std::string bytes = noise(c.size, 7);
    driver.standin().script(c.method, c.route, Scripted{.breaks = Scripted::Break::DropAfterStore});

    auto result = driver.upload("long.mov", bytes);

    ASSERT_TRUE(result) << sentence_of(result);
    EXPECT_EQ(result->xxh3, xxh3_of(bytes));
    expect_stored_once(driver, "long.mov", bytes);
    if (c.provider == CloudProvider::GoogleDrive) {
      // One opening shows that the driver learned the outcome without starting a new session,
      // which would have sent the 6 MiB again.
      EXPECT_EQ(driver.resumable_opens(), 1u);
    }
    EXPECT_EQ(driver.progress(), bytes.size());
  }
}

TEST(UploadDriverTest, AFileAboveTheSingleRequestLimitGoesThroughTheProvidersSessionInChunks) {
  struct Case {
    CloudProvider provider;
    std::uint64_t size;
  };
  // Dropbox and Box sit just past the single-request limit: one byte over 32 MiB, and 20,000,000
  // against 19,999,999. Drive's size is picked up again below, where its 20 MiB splits into three
  // chunks.
  const std::vector<Case> cases = {
      {CloudProvider::Dropbox, 32 * kMiB + 1},
      // Box takes one request up to 19,999,999 bytes; its parts carry their own SHA-1 digests.
      {CloudProvider::Box, 20'000'000},
      {CloudProvider::GoogleDrive, 20 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(provider_display_name(c.provider));
    UploadDriver driver(c.provider);
    const std::string bytes = noise(c.size, 19);

    auto result = driver.upload("big.mov", bytes);

    ASSERT_TRUE(result) << sentence_of(result);
    EXPECT_EQ(result->xxh3, xxh3_of(bytes));
    expect_stored_once(driver, "big.mov", bytes);
    // No single request: on Drive the one POST to that address is the session's opening.
    EXPECT_EQ(driver.seen("POST", single_upload_route(c.provider)).size(),
              c.provider == CloudProvider::GoogleDrive ? 1u : 0u);
    if (c.provider == CloudProvider::GoogleDrive) {
      EXPECT_EQ(driver.resumable_opens(), 1u);
    }
    EXPECT_EQ(driver.progress(), bytes.size());
    if (c.provider == CloudProvider::GoogleDrive) {
      std::vector<std::string> ranges;
      for (auto& put : driver.seen("PUT", "/www.googleapis.com/upload/drive/v3/files")) {
        ranges.push_back(put.header("content-range"));
      }
      // Chunks are 8 MiB, or 8,388,608 bytes, and the end of a range is inclusive. 20 MiB is
      // 20,971,520 bytes: two full chunks reach 16,777,216, and the last carries the remaining
      // 4,194,304, ending at 20,971,519.
      EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-8388607/20971520", "bytes 8388608-16777215/20971520",
                                                  "bytes 16777216-20971519/20971520"}));
    }
  }
}

// A 404 on the chunk means the session no longer exists, so there is no offset to continue from.
// The driver opens a second session and starts again at byte 0, and the hash must come out as if
// the file had been read once.
TEST(UploadDriverTest, ASessionThatEndedAtTheProviderIsReplacedAndTheFileSentFromItsStart) {
  UploadDriver driver(CloudProvider::GoogleDrive);
  const std::string bytes = noise(6 * kMiB, 11);
  driver.standin().script("PUT", "/www.googleapis.com/upload/drive/v3/files", Scripted{.status = 404, .body = "{}"});

  auto result = driver.upload("gone.mov", bytes);

  ASSERT_TRUE(result) << sentence_of(result);
  EXPECT_EQ(result->xxh3, xxh3_of(bytes));
  expect_stored_once(driver, "gone.mov", bytes);
  EXPECT_EQ(driver.resumable_opens(), 2u);
}

TEST(UploadDriverTest, AChunkTheProviderKeptOnlyPartOfContinuesFromTheOffsetItReports) {
  UploadDriver driver(CloudProvider::GoogleDrive);
  const std::string bytes = noise(6 * kMiB, 13);
  driver.standin().keep_only_next_drive_chunk(3 * kMiB);

  auto result = driver.upload("short.mov", bytes);

  ASSERT_TRUE(result) << sentence_of(result);
  // The second half of the file is sent twice, but it may enter the hash only once, or this value
  // would differ.
  EXPECT_EQ(result->xxh3, xxh3_of(bytes));
  expect_stored_once(driver, "short.mov", bytes);
  auto puts = driver.seen("PUT", "/www.googleapis.com/upload/drive/v3/files");
  // Exactly two requests: the full chunk, then the remainder. The check also guards puts[1].
  ASSERT_EQ(puts.size(), 2u);
  // The provider kept bytes 0 to 3,145,727, so the next range must read "bytes
  // 3145728-6291455/6291456".
  EXPECT_EQ(puts[1].header("content-range"), fmt::format("bytes {}-{}/{}", 3 * kMiB, 6 * kMiB - 1, 6 * kMiB));
  // Each byte is counted once: the kept part, then the rest.
  EXPECT_EQ(driver.progress(), bytes.size());
}

// The chunk arrives but its answer is lost, so the driver cannot know whether the offset moved. It
// asks with an empty append and goes on from the offset in the refusal.
TEST(UploadDriverTest, AChunkTakenWithoutAnAnswerIsLearnedFromTheProbeAndNotSentAgain) {
  UploadDriver driver(CloudProvider::Dropbox);
  const std::string bytes = noise(32 * kMiB + 10, 23);
  const std::string append = "/content.dropboxapi.com/2/files/upload_session/append_v2";
  driver.standin().script("POST", append, Scripted{.breaks = Scripted::Break::DropAfterStore});

  auto result = driver.upload("resync.mov", bytes);

  ASSERT_TRUE(result) << sentence_of(result);
  EXPECT_EQ(result->xxh3, xxh3_of(bytes));
  expect_stored_once(driver, "resync.mov", bytes);
  // The lost chunk, the empty probe that Dropbox refuses with the offset it holds, the rest.
  auto appends = driver.seen("POST", append);
  ASSERT_EQ(appends.size(), 3u);
  EXPECT_EQ(appends[1].body_size, 0u);
  // The file has 33,554,442 bytes and the provider already holds 33,554,432 of them, which leaves
  // 10. A driver that sent the lost chunk again would show a far larger body here.
  EXPECT_EQ(appends[2].body_size, 10u);
  EXPECT_EQ(driver.progress(), bytes.size());
}

// The refusal names an offset of 99,999,999,999 for a file of 33,554,442 bytes. No byte of the
// file lies there, so the driver cannot resume and must not take the file for complete; it starts
// a second session.
TEST(UploadDriverTest, AnOffsetBeyondTheFileGivesTheSessionUpForANewOne) {
  UploadDriver driver(CloudProvider::Dropbox);
  const std::string bytes = noise(32 * kMiB + 10, 29);
  driver.standin().script(
      "POST", "/content.dropboxapi.com/2/files/upload_session/append_v2",
      Scripted{.status = 409,
               .body = R"({"error_summary":"lookup_failed/incorrect_offset/..","error":{".tag":"lookup_failed",)"
                       R"("lookup_failed":{".tag":"incorrect_offset","correct_offset":99999999999}}})"});

  auto result = driver.upload("beyond.mov", bytes);

  ASSERT_TRUE(result) << sentence_of(result);
  expect_stored_once(driver, "beyond.mov", bytes);
  EXPECT_EQ(driver.seen("POST", "/content.dropboxapi.com/2/files/upload_session/start").size(), 2u);
}

TEST(UploadDriverTest, AFileOfTheSameContentAlreadyThereCountsAsUploadedAndADifferentOneFails) {
  for (CloudProvider provider : kAllProviders) {
    SCOPED_TRACE(provider_display_name(provider));
    UploadDriver driver(provider);
    const std::string bytes = noise(200'000, 3);
    const std::string parent(top_folder(provider));
    driver.standin().put_file(driver.provider(), parent, "same.jpg", bytes);
    driver.standin().put_file(driver.provider(), parent, "other.jpg", noise(200'000, 4));

    auto same = driver.upload("same.jpg", bytes);
    ASSERT_TRUE(same) << sentence_of(same);
    EXPECT_EQ(same->xxh3, xxh3_of(bytes));
    // A file found in place counts as fully done, so the progress reaches its size though no byte
    // was sent. This is read before the second upload, which shares the counter.
    EXPECT_EQ(driver.progress(), bytes.size());

    auto other = driver.upload("other.jpg", bytes);
    EXPECT_EQ(sentence_of(other), fmt::format("A different file named other.jpg is already in that {} folder. Move "
                                              "or rename it there, then retry.",
                                              provider_display_name(provider)));
    // Covers both uploads: the name is looked up before any content goes out, for the match as
    // well as for the conflict.
    EXPECT_TRUE(driver.seen("POST", single_upload_route(provider)).empty()) << "nothing is uploaded";
    EXPECT_EQ(driver.stored("same.jpg").size(), 1u);
  }
}

// A file in the way is taken away only when it is, by the provider's own record, the upload an
// earlier call refused: the same id, size and checksum. Any other is left as it is.
TEST(UploadDriverTest, OnlyTheRefusedUploadItselfIsReplaced) {
  for (CloudProvider provider : kAllProviders) {
    SCOPED_TRACE(provider_display_name(provider));
    UploadDriver driver(provider);
    const std::string bytes = noise(200'000, 8);
    // The file in the way is the first half of the real one, like an upload that was cut short.
    const std::string half = bytes.substr(0, 100'000);
    const std::string id = driver.standin().put_file(driver.provider(), std::string(top_folder(provider)), "a.jpg", half);
    const auto held = driver.stored("a.jpg");
    ASSERT_EQ(held.size(), 1u);
    // Taken from what the provider reports, so the checksum has that provider's own form and can
    // be compared directly.
    const RemoteFile record{.id = id, .checksum = held[0].checksum, .size = held[0].size};

    struct Unlike {
      const char* what;
      RemoteFile refused;
    };
    // Each entry departs from the true record in one field and agrees in the others, so each shows
    // that this field by itself is enough to keep the file from being replaced.
    const Unlike unlike[] = {
        {"another file", RemoteFile{.id = id + "0", .checksum = record.checksum, .size = record.size}},
        {"other bytes", RemoteFile{.id = id, .checksum = std::string(record.checksum->size(), '0'), .size = record.size}},
        {"another size", RemoteFile{.id = id, .checksum = record.checksum, .size = record.size + 1}},
        {"no checksum", RemoteFile{.id = id, .checksum = std::nullopt, .size = record.size}},
    };
    for (const Unlike& u : unlike) {
      SCOPED_TRACE(u.what);
      driver.remember_refused(u.refused);
      EXPECT_TRUE(sentence_of(driver.upload("a.jpg", bytes)).starts_with("A different file named a.jpg"));
      ASSERT_EQ(driver.stored("a.jpg").size(), 1u);
      // EXPECT_TRUE around the comparison keeps a failure short; EXPECT_EQ would print both byte
      // strings.
      EXPECT_TRUE(driver.standin().read(driver.provider(), id) == half) << "the file in the way was changed";
    }

    // This has to come after the loop: the matching record removes the file that the cases above
    // need to find untouched.
    driver.remember_refused(record);
    auto replaced = driver.upload("a.jpg", bytes);
    ASSERT_TRUE(replaced) << sentence_of(replaced);
    const auto now = driver.stored("a.jpg");
    ASSERT_EQ(now.size(), 1u);
    // A new id shows that the old file was taken away and another uploaded in its place.
    EXPECT_NE(now[0].id, id);
    EXPECT_TRUE(driver.standin().read(driver.provider(), now[0].id) == bytes) << "not the original's bytes";
  }
}

// The answer is a success with the right name and the right size, and only content_hash disagrees
// with the bytes sent. The upload must fail on the checksum alone.
TEST(UploadDriverTest, AProviderRecordWithAnotherChecksumFailsTheUpload) {
  UploadDriver driver(CloudProvider::Dropbox);
  const std::string bytes = noise(1000, 5);
  // Doubled braces are literal ones to fmt; the two single pairs take the size and the hash.
  const std::string record = fmt::format(
      R"({{".tag":"file","id":"id:forged","name":"a.jpg","path_display":"/a.jpg","size":{},"content_hash":"{}"}})",
      bytes.size(), std::string(64, '0'));
  driver.standin().script("POST", single_upload_route(CloudProvider::Dropbox), Scripted{.status = 200, .body = record});

  EXPECT_EQ(sentence_of(driver.upload("a.jpg", bytes)), "Checksum mismatch after upload to Dropbox");
}

// Chunks and probes both go out as PUT on this route, so one script covers them. The fiftieth
// failure ends the first session, and the second one finds the script used up and succeeds. If the
// driver allowed more failures, the first session would recover and only one opening would be
// seen.
TEST(UploadDriverTest, FiftyFailuresInARowGiveTheSessionUpForANewOne) {
  UploadDriver driver(CloudProvider::GoogleDrive);
  const std::string bytes = noise(6 * kMiB, 17);
  // Every chunk and every probe of the first session fails, fifty times in all.
  driver.standin().script("PUT", "/www.googleapis.com/upload/drive/v3/files",
                          cloud_standin::server_error(Provider::Drive, 503), 50);

  auto result = driver.upload("renewed.mov", bytes);

  ASSERT_TRUE(result) << sentence_of(result);
  expect_stored_once(driver, "renewed.mov", bytes);
  EXPECT_EQ(driver.resumable_opens(), 2u);
}

TEST(UploadDriverTest, AStopWhileTheDriverWaitsEndsTheCallAsStoppedWithoutSendingAgain) {
  UploadDriver driver(CloudProvider::GoogleDrive);
  driver.standin().script("POST", single_upload_route(CloudProvider::GoogleDrive),
                          cloud_standin::too_many_requests(Provider::Drive, 100));
  FakeClock clock;
  // A default std::expected holds a value, so the ASSERT_FALSE below passes only if the thread has
  // stored an error here.
  std::expected<Uploaded, UploadError> result;
  std::thread upload([&] { result = driver.upload("a.jpg", noise(1000), "root", clock); });

  // Waits until the driver sits in its delay after the refusal. The fake clock is never advanced,
  // so the delay cannot run out, and only the wake below can end it.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // The flag is set before the notify, so that a waiter that wakes finds the stop already there.
  driver.control().stopped.store(true);
  driver.control().wake.notify_all();
  // The result is written by the other thread and may be read only after the join.
  upload.join();

  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<UploadStopped>(result.error()));
  EXPECT_EQ(driver.seen("POST", single_upload_route(CloudProvider::GoogleDrive)).size(), 1u);
  EXPECT_TRUE(driver.stored("a.jpg").empty());
}

TEST(UploadDriverTest, AStoppedJobSendsNothing) {
  UploadDriver driver(CloudProvider::Box);
  driver.control().stopped.store(true);

  auto result = driver.upload("a.jpg", noise(100));

  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<UploadStopped>(result.error()));
  // The whole request log is empty, so not even the lookup of the name went out: the gate is asked
  // before the first request.
  EXPECT_TRUE(driver.standin().seen().empty());
}

}  // namespace
}  // namespace tarnwick
