#include "tus/tus_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "db/publish.h"
#include "gallery/video_states.h"
#include "testing/numbers.h"
#include "testing/store_fixture.h"
#include "tus/video_host.h"
#include "util/owned_fd.h"
#include "util/text.h"

namespace tarnwick::tus {
namespace {

using nlohmann::json;

constexpr std::string_view kHost = "video.bunnycdn.com";
using testing::kMiB;

TusFailure message(std::string_view text) { return TusFailure::text(text); }
TusFailure kind(TusFailureKind k) { return TusFailure::of(k); }

std::string describe(const TusFailure& f) {
  return "kind " + std::to_string(static_cast<int>(f.kind)) + " [" + f.message + "]";
}

TEST(TusEndpoint, OnlyHttpsOnTheUploadHostWithoutPortOrUser) {
  struct Case {
    std::string endpoint;
    std::optional<TusFailure> want;  // none: accepted
  };
  const Case cases[] = {
      {"https://video.bunnycdn.com/tusupload", std::nullopt},
      {"https://VIDEO.bunnycdn.com:443/tusupload", std::nullopt},
      {"https://video.bunnycdn.com:8443/tusupload", message(kNotVideoHost)},
      {"http://video.bunnycdn.com/tusupload", message(kNotVideoHost)},
      {"https://user@video.bunnycdn.com/tusupload", message(kNotVideoHost)},
      {"https://:secret@video.bunnycdn.com/tusupload", message(kNotVideoHost)},
      {"https://video.bunnycdn.com.evil.test/tusupload", message(kNotVideoHost)},
      {"https://video.bunnycdn.com\\@evil.test/tusupload", message(kNotVideoHost)},
      {"https://evil.test/tusupload", message(kNotVideoHost)},
      {"/tusupload", message(kInvalidEndpoint)},
      {"", message(kInvalidEndpoint)},
  };
  for (const auto& c : cases) {
    auto r = check_tus_endpoint(c.endpoint, kHost);
    if (!c.want) {
      EXPECT_TRUE(r) << c.endpoint << ": " << describe(r.error());
    } else {
      ASSERT_FALSE(r) << c.endpoint;
      EXPECT_EQ(r.error(), *c.want) << c.endpoint;
    }
  }
  // A stand-in host names its port, and then only that port passes.
  EXPECT_TRUE(check_tus_endpoint("https://127.0.0.1:8443/tusupload", "127.0.0.1:8443"));
  EXPECT_FALSE(check_tus_endpoint("https://127.0.0.1/tusupload", "127.0.0.1:8443"));
}

TEST(TusLocation, StaysOnTheEndpointsOrigin) {
  const std::string endpoint = "https://video.bunnycdn.com/tusupload";
  struct Case {
    std::string endpoint, location;
    TusResult<std::string> want;
  };
  const Case cases[] = {
      {endpoint, "/tusupload/abc", "https://video.bunnycdn.com/tusupload/abc"},
      {endpoint, "tusupload/abc", "https://video.bunnycdn.com/tusupload/abc"},
      {endpoint, "https://video.bunnycdn.com:443/tusupload/abc", "https://video.bunnycdn.com/tusupload/abc"},
      {endpoint, "https://video.bunnycdn.com/tusupload/../abc", "https://video.bunnycdn.com/abc"},
      {endpoint, "https://other.bunnycdn.com/tusupload/abc", std::unexpected(message(kForeignLocation))},
      {endpoint, "//evil.test/tusupload/abc", std::unexpected(message(kForeignLocation))},
      {endpoint, "http://video.bunnycdn.com/tusupload/abc", std::unexpected(message(kForeignLocation))},
      {endpoint, "https://video.bunnycdn.com:8443/tusupload/abc", std::unexpected(message(kForeignLocation))},
      {endpoint, "https://me@video.bunnycdn.com/tusupload/abc", std::unexpected(message(kForeignLocation))},
      {endpoint, "https://video.bunnycdn.com\\@evil.test/tusupload/abc", std::unexpected(message(kForeignLocation))},
      {endpoint, "/tusupload/a:b@c", "https://video.bunnycdn.com/tusupload/a:b@c"},
      {endpoint, "https://video.bunnycdn.com:99999/abc", std::unexpected(message(kInvalidLocation))},
      {"http://video.bunnycdn.com/tusupload", "/tusupload/abc", std::unexpected(message(kNotVideoHost))},
  };
  for (const auto& c : cases) {
    auto r = resolve_tus_location(c.endpoint, c.location, kHost);
    if (c.want) {
      ASSERT_TRUE(r) << c.location << ": " << describe(r.error());
      EXPECT_EQ(*r, *c.want) << c.location;
    } else {
      ASSERT_FALSE(r) << c.location << " gave " << *r;
      EXPECT_EQ(r.error(), c.want.error()) << c.location;
    }
  }
}

TEST(TusAnswers, StatusClassesAndOffsets) {
  const std::pair<long, TusFailure> statuses[] = {
      {200, message("Bunny Stream refused the upload (HTTP 200)")},
      {301, message(kRedirected)},
      {307, message(kRedirected)},
      {400, message("Bunny Stream refused the upload (HTTP 400)")},
      {401, kind(TusFailureKind::StaleCredentials)},
      {403, kind(TusFailureKind::StaleCredentials)},
      {404, kind(TusFailureKind::Gone)},
      {410, kind(TusFailureKind::Gone)},
      {408, kind(TusFailureKind::Transient)},
      {429, kind(TusFailureKind::Transient)},
      {500, kind(TusFailureKind::Transient)},
      {599, kind(TusFailureKind::Transient)},
      {409, kind(TusFailureKind::Conflict)},
      {412, message("Bunny Stream refused the upload (HTTP 412)")},
  };
  for (const auto& [status, want] : statuses) EXPECT_EQ(classify_tus_status(status), want) << status;

  const std::pair<std::string, std::optional<std::uint64_t>> offsets[] = {
      {" 42 ", 42},
      {"\t+42", 42},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"4x", std::nullopt},
      {"4 2", std::nullopt},
      {"4\x01", std::nullopt},
  };
  for (const auto& [text, want] : offsets) {
    auto r = read_upload_offset({{"Tus-Resumable", "1.0.0"}, {"UPLOAD-OFFSET", text}});
    if (want) {
      ASSERT_TRUE(r) << text;
      EXPECT_EQ(*r, *want) << text;
    } else {
      ASSERT_FALSE(r) << text << " gave " << *r;
      EXPECT_EQ(r.error(), message(kNoOffset)) << text;
    }
  }
  EXPECT_EQ(read_upload_offset({{"Tus-Resumable", "1.0.0"}}).error(), message(kNoOffset));
}

TEST(TusRequest, CarriesTheFiveHeadersInOrderAndNeverFollowsARedirect) {
  const gallery::Credentials credentials{"https://video.bunnycdn.com/tusupload", "lib", "vid", "sig", -5};
  const auto request = tus_request("HEAD", "https://video.bunnycdn.com/tusupload/x", credentials);
  const http::Headers want = {{"Tus-Resumable", "1.0.0"},
                              {"AuthorizationSignature", "sig"},
                              {"AuthorizationExpire", "-5"},
                              {"VideoId", "vid"},
                              {"LibraryId", "lib"}};
  EXPECT_EQ(request.headers, want);
  EXPECT_TRUE(request.credentials);
  EXPECT_FALSE(job_upload_client_settings().follow_redirects);
  EXPECT_FALSE(job_upload_client_settings().whole_limit);
  EXPECT_EQ(tus_file_name(std::string("Smith/Smith-0004.MP4"), "DCIM/MVI_0004.MP4"), "Smith-0004.MP4");
  EXPECT_EQ(tus_file_name(std::nullopt, "DCIM/MVI_0004.MP4"), "MVI_0004.MP4");
  EXPECT_EQ(tus_file_name(std::nullopt, "DCIM/"), "DCIM/");
}

class JobUploaderTest : public tarnwick::testing::StoreTest {};

TEST_F(JobUploaderTest, CapabilitiesAreReadOnlyForAJobWithAGalleryAndTheUploadHostCanBeMoved) {
  sql(R"(INSERT INTO settings (key, value) VALUES ('account', '{"server":"https://studio.example.com",)"
      R"("workspace":{"id":"ws","name":"S"},"galleries":[],"profile":{"name":"N","email":"e",)"
      R"("capabilities":["face_count"]},"offline":false,"manage":true,"plan":null}'))");
  ::unsetenv(std::string(kVideoUploadHostVariable).c_str());
  auto with_gallery = new_job_uploader(store_, "https://studio.example.com", "token", false);
  ASSERT_TRUE(with_gallery) << with_gallery.error().text();
  EXPECT_TRUE((*with_gallery)->face_count);
  EXPECT_FALSE((*with_gallery)->eyes_state);
  EXPECT_EQ((*with_gallery)->upload_host, kVideoUploadHost);
  EXPECT_EQ((*with_gallery)->tus_chunk_size, 8u * kMiB);

  ::setenv(std::string(kVideoUploadHostVariable).c_str(), " 127.0.0.1:8443 ", 1);
  auto without = new_job_uploader(store_, "", "", true);
  ::unsetenv(std::string(kVideoUploadHostVariable).c_str());
  ASSERT_TRUE(without);
  EXPECT_FALSE((*without)->face_count);
  EXPECT_EQ((*without)->upload_host, "127.0.0.1:8443");
}

// Uploads against the local video host, with the video's files row in a real store.
class TusUploadTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    std::string problem;
    host_ = testing::VideoHost::shared(problem);
    ASSERT_NE(host_, nullptr) << problem;
    StoreTest::SetUp();
    host_->reset();
    add_job("j");
    sql("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, video_status) "
        "VALUES ('j', 7, 'DCIM/MVI_0007.MP4', 0, 'video', 'n/a', 'n/a', 'uploading')");
    clock_.set_now(std::chrono::system_clock::now());
    uploader_.store = store_;
    auto client = http::Client::build(host_->client_settings(job_upload_client_settings()));
    ASSERT_TRUE(client) << client.error().text();
    uploader_.client = std::move(*client);
    uploader_.upload_host = host_->upload_host();
    uploader_.clock = &clock_;
  }

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  }

  // A video of `size` bytes that differ from chunk to chunk.
  TusVideo video(std::uint64_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(size);
    for (auto& b : bytes) b = static_cast<char>(random());
    const auto path = dir_ / "MVI_0007.MP4";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    content_ = bytes;
    return TusVideo{"j", 7, path, size, "video/mp4", "MVI_0007.MP4"};
  }

  TusResult<TusEnd> attempt(const TusVideo& v, const gallery::Credentials& c, const StoredTusUpload& stored = {},
                            bool short_lived = false) {
    return tus_upload_video(uploader_, v, c, short_lived, stored, gate_, progress_);
  }

  // What the files row keeps of the upload.
  StoredTusUpload stored() {
    auto info = db::video_upload_info(*store_, "j", 7);
    EXPECT_TRUE(info);
    StoredTusUpload s{info->video_upload_url, info->video_upload_stream, std::nullopt,
                      static_cast<std::uint64_t>(info->video_sent)};
    if (info->video_upload_length) s.length = static_cast<std::uint64_t>(*info->video_upload_length);
    if (info->video_reach) s.reach = static_cast<std::uint64_t>(*info->video_reach);
    return s;
  }
  std::int64_t video_sent() { return count("SELECT video_sent FROM files WHERE id = 7"); }

  // "METHOD bytes" of every tus request the host saw, and the offsets the PATCHes sent.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& e : host_->log())
      out.push_back(e.at("method").get<std::string>() +
                    (e.at("method") == "PATCH" ? " " + e.at("uploadOffset").get<std::string>() + "+" +
                                                     std::to_string(e.at("bytes").get<std::uint64_t>())
                                               : ""));
    return out;
  }

  testing::VideoHost* host_ = nullptr;
  JobUploader uploader_;
  FakeClock clock_;
  std::string content_;
  std::atomic<std::uint64_t> progress_{0};
  int gate_calls_ = 0;
  int stop_at_gate_call_ = -1;  // the gate call that answers "stopped"
  std::vector<Clock::Duration> waits_;
  TusGate gate_{[this] { return ++gate_calls_ != stop_at_gate_call_; },
                [this](Clock::Duration d) { waits_.push_back(d); }};
};

TEST_F(TusUploadTest, SendsEightMebibyteChunksAndRecordsWhatTheHostConfirmed) {
  const auto v = video(9 * kMiB);
  const auto c = host_->credentials("video-9", now() + 3600);
  auto r = attempt(v, c);
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(*r, TusEnd::Finished);
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST", "PATCH 0+8388608", "PATCH 8388608+1048576"}));

  const auto log = host_->log();
  EXPECT_EQ(log[0].at("uploadLength"), "9437184");
  EXPECT_EQ(log[0].at("uploadMetadata"),
            "filetype " + base64_encode("video/mp4") + ",title " + base64_encode("MVI_0007.MP4"));
  // The signature headers follow Tus-Resumable in the order the video host documents.
  for (const auto& e : log) {
    std::vector<std::string> names = e.at("headerNames");
    auto at = std::find(names.begin(), names.end(), "Tus-Resumable");
    ASSERT_LE(at - names.begin() + 5, static_cast<std::ptrdiff_t>(names.size()));
    EXPECT_EQ(std::vector<std::string>(at, at + 5),
              (std::vector<std::string>{"Tus-Resumable", "AuthorizationSignature", "AuthorizationExpire", "VideoId",
                                        "LibraryId"}));
  }

  const auto kept = stored();
  ASSERT_TRUE(kept.url);
  EXPECT_EQ(kept.url->rfind("https://" + host_->upload_host() + "/tusupload/", 0), 0u) << *kept.url;
  EXPECT_EQ(kept.stream, "video-9");
  EXPECT_EQ(kept.length, 9 * kMiB);
  EXPECT_EQ(video_sent(), static_cast<std::int64_t>(9 * kMiB));
  EXPECT_EQ(progress_.load(), 9 * kMiB);
  EXPECT_TRUE(host_->stored_bytes(*kept.url) == content_);
}

TEST_F(TusUploadTest, AnEmptyVideoIsCreatedAndFinishesWithoutAChunk) {
  const auto v = video(0);
  auto r = attempt(v, host_->credentials("video-0", now() + 3600));
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(*r, TusEnd::Finished);
  EXPECT_EQ(requests(), std::vector<std::string>{"POST"});
  EXPECT_EQ(host_->log()[0].at("uploadLength"), "0");
  EXPECT_EQ(stored().length, 0u);
}

TEST_F(TusUploadTest, AStoppedJobLeavesTheUploadWhereTheHostHasIt) {
  uploader_.tus_chunk_size = 1 * kMiB;
  const auto v = video(3 * kMiB + 5);
  stop_at_gate_call_ = 3;  // two chunks go, then the job is stopped
  auto r = attempt(v, host_->credentials("video-r", now() + 3600));
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(*r, TusEnd::Unfinished);
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST", "PATCH 0+1048576", "PATCH 1048576+1048576"}));
  const auto kept = stored();
  EXPECT_EQ(kept.stream, "video-r");
  EXPECT_EQ(video_sent(), static_cast<std::int64_t>(2 * kMiB));
  EXPECT_EQ(progress_.load(), 2 * kMiB);
  EXPECT_EQ(host_->stored_bytes(*kept.url).size(), 2 * kMiB);
}

// A process killed between two chunks leaves in its files row what the host had confirmed; the
// next process resumes from the host's offset with one HEAD.
TEST_F(TusUploadTest, AnUploadResumesAfterTheProcessWasKilled) {
  uploader_.tus_chunk_size = 1 * kMiB;
  const auto v = video(3 * kMiB + 5);
  const auto c = host_->credentials("video-k", now() + 3600);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Two chunks go, then the process dies at the gate without any chance to tidy up.
    gate_.go_on = [this] {
      if (++gate_calls_ == 3) ::raise(SIGKILL);
      return true;
    };
    (void)attempt(v, c);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  const auto kept = stored();
  ASSERT_TRUE(kept.url);
  EXPECT_EQ(video_sent(), static_cast<std::int64_t>(2 * kMiB));
  host_->reset();
  auto r = attempt(v, c, kept);
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(*r, TusEnd::Finished);
  EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD", "PATCH 2097152+1048576", "PATCH 3145728+5"}));
  EXPECT_EQ(video_sent(), static_cast<std::int64_t>(3 * kMiB + 5));
  EXPECT_TRUE(host_->stored_bytes(*kept.url) == content_);
}

// A stored address is used only when the host still has that upload and it is this file's.
TEST_F(TusUploadTest, AStoredUploadThatIsGoneOrNotThisFilesStartsANewOne) {
  uploader_.tus_chunk_size = 1 * kMiB;
  const auto v = video(2 * kMiB);
  const auto c = host_->credentials("video-s", now() + 3600);
  stop_at_gate_call_ = 2;
  ASSERT_TRUE(attempt(v, c));
  const auto half_done = stored();  // the host has 1 MiB of it
  ASSERT_EQ(video_sent(), static_cast<std::int64_t>(kMiB));
  stop_at_gate_call_ = -1;

  struct Case {
    std::string name;
    StoredTusUpload stored;
    json script;
    std::vector<std::string> want;
  };
  auto with_length = [&](std::optional<std::uint64_t> length) {
    auto s = half_done;
    s.length = length;
    return s;
  };
  // The address was made for another video of the gallery (the video was made again, under a
  // new id): its bytes would land in that one.
  auto other_video = half_done;
  other_video.stream = "video-other";
  auto elsewhere = half_done;
  elsewhere.url = *half_done.url + "0000";  // an upload the host never had: a real 404
  const Case cases[] = {
      {"404 from the host", elsewhere, json::array(), {"HEAD", "POST", "PATCH 0+1048576", "PATCH 1048576+1048576"}},
      {"410 from the host", half_done, json::array({{{"method", "HEAD"}, {"status", 410}}}),
       {"HEAD", "POST", "PATCH 0+1048576", "PATCH 1048576+1048576"}},
      {"offset beyond the length", half_done,
       json::array({{{"method", "HEAD"}, {"forward", true}, {"offset", 2 * kMiB + 1}}}),
       {"HEAD", "POST", "PATCH 0+1048576", "PATCH 1048576+1048576"}},
      // The host holds an upload of another length at the stored address: another file's.
      {"another length at the host", half_done,
       json::array({{{"method", "HEAD"}, {"forward", true}, {"length", 2 * kMiB + 1}}}),
       {"HEAD", "POST", "PATCH 0+1048576", "PATCH 1048576+1048576"}},
      {"created for another size", with_length(3 * kMiB), json::array(),
       {"POST", "PATCH 0+1048576", "PATCH 1048576+1048576"}},
      {"stored without a size", with_length(std::nullopt), json::array(),
       {"POST", "PATCH 0+1048576", "PATCH 1048576+1048576"}},
      {"created for another video", other_video, json::array(), {"POST", "PATCH 0+1048576", "PATCH 1048576+1048576"}},
      {"the same upload", half_done, json::array(), {"HEAD", "PATCH 1048576+1048576"}},
  };
  std::optional<std::string> last_url = half_done.url;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    host_->reset();
    host_->script(k.script);
    auto r = attempt(v, c, k.stored);
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_EQ(*r, TusEnd::Finished);
    EXPECT_EQ(requests(), k.want);
    EXPECT_EQ(video_sent(), static_cast<std::int64_t>(2 * kMiB));
    // Completed in place, or under a new address that this attempt stored.
    const bool resumed = k.want[0] == "HEAD" && k.want[1] != "POST";
    const auto now_kept = stored();
    if (resumed) {
      EXPECT_TRUE(host_->stored_bytes(*half_done.url) == content_);
    } else {
      EXPECT_NE(now_kept.url, half_done.url);
      EXPECT_NE(now_kept.url, last_url);
      EXPECT_TRUE(host_->stored_bytes(*now_kept.url) == content_);
    }
    last_url = now_kept.url;
  }
}

TEST_F(TusUploadTest, CreateAnswersAreCheckedBeforeAnyByteIsSent) {
  const auto v = video(1000);
  const auto c = host_->credentials("video-c", now() + 3600);
  struct Case {
    std::string name;
    json script;
    TusResult<TusEnd> want;
  };
  const Case cases[] = {
      {"relative location", json::array({{{"method", "POST"}, {"forward", true}, {"location", "relative"}}}),
       TusEnd::Finished},
      {"foreign location", json::array({{{"method", "POST"}, {"forward", true}, {"location", "foreign"}}}),
       std::unexpected(message(kForeignLocation))},
      {"no location", json::array({{{"method", "POST"}, {"forward", true}, {"location", "drop"}}}),
       std::unexpected(message(kNoLocation))},
      {"redirect", json::array({{{"method", "POST"}, {"status", 307}, {"headers", {{"location", c.endpoint}}}}}),
       std::unexpected(message(kRedirected))},
      {"200 instead of 201", json::array({{{"method", "POST"}, {"status", 200}}}),
       std::unexpected(message("Bunny Stream refused the upload (HTTP 200)"))},
      {"503", json::array({{{"method", "POST"}, {"status", 503}}}), std::unexpected(kind(TusFailureKind::Transient))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    host_->reset();
    host_->script(k.script);
    auto r = attempt(v, c);
    ASSERT_EQ(r.has_value(), k.want.has_value()) << (r ? "finished" : describe(r.error()));
    if (!r) {
      EXPECT_EQ(r.error(), k.want.error());
    }
    const auto sent = requests();
    // Only the one POST when it failed: no redirect was followed, no byte went anywhere.
    if (!r) {
      EXPECT_EQ(sent, std::vector<std::string>{"POST"});
    }
    if (r) {
      EXPECT_EQ(sent, (std::vector<std::string>{"POST", "PATCH 0+1000"}));
      EXPECT_EQ(stored().url->rfind("https://" + host_->upload_host() + "/tusupload/", 0), 0u);
    }
  }
}

TEST_F(TusUploadTest, OffsetsThatWillNotAgreeEndTheAttemptAfterThreeResyncs) {
  const auto v = video(4096);
  const auto c = host_->credentials("video-m", now() + 3600);
  // A 409, an offset that did not move, another 409, and one that did not move again.
  host_->script(json::array({{{"method", "PATCH"}, {"status", 409}},
                             {{"method", "PATCH"}, {"status", 204}, {"sameOffset", true}},
                             {{"method", "PATCH"}, {"status", 409}},
                             {{"method", "PATCH"}, {"status", 204}, {"sameOffset", true}}}));
  auto r = attempt(v, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kind(TusFailureKind::Transient));
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST", "PATCH 0+4096", "HEAD", "PATCH 0+4096", "HEAD",
                                                  "PATCH 0+4096", "HEAD", "PATCH 0+4096"}));
  using std::chrono::seconds;
  EXPECT_EQ(waits_, (std::vector<Clock::Duration>{seconds(2), seconds(4), seconds(6)}));
  EXPECT_EQ(progress_.load(), 0u);
  EXPECT_EQ(video_sent(), 0);

  // After a disagreement the host's word is taken: the next run goes on from it.
  host_->reset();
  waits_.clear();
  host_->script(json::array({{{"method", "PATCH"}, {"status", 204}, {"sameOffset", true}}}));
  r = attempt(v, c, stored());
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD", "PATCH 0+4096", "HEAD", "PATCH 0+4096"}));
  EXPECT_EQ(waits_.size(), 1u);
  EXPECT_TRUE(host_->stored_bytes(*stored().url) == content_);
}

// A host that claims more than our bytes can have brought it: the video never counts as sent on
// its word. A 3 MiB + 5 byte video in 1 MiB chunks; the lying answer is forwarded to the real tus
// server, which holds only what was really sent.
TEST_F(TusUploadTest, AnOffsetBeyondTheBytesSentIsNeverBelieved) {
  uploader_.tus_chunk_size = 1 * kMiB;
  const auto v = video(3 * kMiB + 5);
  const auto c = host_->credentials("video-l", now() + 3600);
  const auto lie = [](std::uint64_t offset, std::string method = "PATCH") {
    return json{{"method", method}, {"forward", true}, {"offset", offset}};
  };
  struct Case {
    std::string name;
    bool resume;  // from a stored upload that has its first chunk
    json script;
    TusResult<TusEnd> want;
    std::vector<std::string> requests;
    bool reach_unknown = false;  // the resumed upload was stored before reaches were kept
  };
  const Case cases[] = {
      {"PATCH answer past its chunk", false, json::array({lie(2 * kMiB)}), std::unexpected(message(kOffsetBeyondSent)),
       {"POST", "PATCH 0+1048576"}},
      {"PATCH answer of the whole length", false, json::array({lie(3 * kMiB + 5)}),
       std::unexpected(message(kOffsetBeyondSent)), {"POST", "PATCH 0+1048576"}},
      {"PATCH answer past the length", false, json::array({lie(3 * kMiB + 6)}),
       std::unexpected(message(kOffsetBeyondSent)), {"POST", "PATCH 0+1048576"}},
      {"HEAD after a conflict past the chunk sent", false,
       json::array({{{"method", "PATCH"}, {"status", 409}}, lie(2 * kMiB, "HEAD")}),
       std::unexpected(message(kOffsetBeyondSent)), {"POST", "PATCH 0+1048576", "HEAD"}},
      // Resumed with 1 MiB confirmed: one more chunk may have reached the host, not the whole file.
      {"resume HEAD of the whole length", true, json::array({lie(3 * kMiB + 5, "HEAD")}), TusEnd::Finished,
       {"HEAD", "POST", "PATCH 0+1048576", "PATCH 1048576+1048576", "PATCH 2097152+1048576", "PATCH 3145728+5"}},
      {"resume HEAD with the chunk in flight", true, json::array({lie(2 * kMiB, "HEAD")}), TusEnd::Finished,
       {"HEAD", "PATCH 2097152+1048576", "PATCH 3145728+5"}},
      {"resume HEAD of the whole length, reach not kept", true, json::array({lie(3 * kMiB + 5, "HEAD")}),
       TusEnd::Finished,
       {"HEAD", "POST", "PATCH 0+1048576", "PATCH 1048576+1048576", "PATCH 2097152+1048576", "PATCH 3145728+5"},
       true},
      {"resume HEAD with the chunk in flight, reach not kept", true, json::array({lie(2 * kMiB, "HEAD")}),
       TusEnd::Finished, {"HEAD", "PATCH 2097152+1048576", "PATCH 3145728+5"}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    host_->reset();
    StoredTusUpload from;
    if (k.resume) {
      // A first run sends two chunks and is stopped; the files row has only the first confirmed,
      // as after a crash between the second PATCH and its answer.
      gate_calls_ = 0;
      stop_at_gate_call_ = 3;
      ASSERT_TRUE(attempt(v, c));
      stop_at_gate_call_ = -1;
      ASSERT_TRUE(save_video_sent(*store_, "j", 7, 1 * kMiB));
      if (k.reach_unknown) sql("UPDATE files SET video_reach = NULL WHERE id = 7");
      from = stored();
      host_->reset();
    }
    host_->script(k.script);
    auto r = attempt(v, c, from);
    if (r.has_value() != k.want.has_value()) {
      ADD_FAILURE() << (r ? "finished" : describe(r.error()));
      continue;
    }
    if (!r) {
      EXPECT_EQ(r.error(), k.want.error());
    }
    EXPECT_EQ(requests(), k.requests);
    // Whatever the host claimed, what is called finished is the whole file at the host.
    if (r) {
      EXPECT_TRUE(host_->stored_bytes(*stored().url) == content_);
    } else {
      EXPECT_LT(host_->stored_bytes(*stored().url).size(), v.total);
      EXPECT_LT(video_sent(), static_cast<std::int64_t>(v.total));
    }
  }
}

// What a host may claim at a resume is bounded by the chunks actually sent to it, not by what it
// claimed before: a job paused right after each resume must not let a host that holds one chunk
// talk its way, a chunk per resume, to the whole length. 3 MiB + 5 bytes in 1 MiB chunks; the
// claims are forwarded to the real tus server, which holds only what was really sent.
TEST_F(TusUploadTest, ResumesThatEndBeforeAChunkDoNotWidenWhatTheHostMayClaim) {
  uploader_.tus_chunk_size = 1 * kMiB;
  const auto v = video(3 * kMiB + 5);
  const auto c = host_->credentials("video-p", now() + 3600);
  stop_at_gate_call_ = 2;  // one chunk goes, then the job is stopped
  ASSERT_TRUE(attempt(v, c));
  ASSERT_EQ(video_sent(), static_cast<std::int64_t>(kMiB));

  for (const std::uint64_t claim : {2 * kMiB, 3 * kMiB}) {
    SCOPED_TRACE(claim);
    host_->script(json::array({{{"method", "HEAD"}, {"forward", true}, {"offset", claim}}}));
    gate_calls_ = 0;
    stop_at_gate_call_ = 1;  // stopped again before any chunk of this run
    auto r = attempt(v, c, stored());
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_EQ(*r, TusEnd::Unfinished);
  }
  host_->script(json::array({{{"method", "HEAD"}, {"forward", true}, {"offset", 3 * kMiB + 5}}}));
  stop_at_gate_call_ = -1;
  auto r = attempt(v, c, stored());
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(*r, TusEnd::Finished);
  // Finished means the host holds the whole file, every byte of it sent from here.
  EXPECT_TRUE(host_->stored_bytes(*stored().url) == content_);
  EXPECT_EQ(video_sent(), static_cast<std::int64_t>(v.total));
}

// A resume HEAD that claims less than the host holds: the PATCH from there is refused by the real
// tus server with a 409 before its chunk is in (a job's 8 MiB chunk is far more than a socket
// takes at once), and the attempt goes on from the host's true offset.
TEST_F(TusUploadTest, AConflictAnsweredBeforeTheChunkIsInResyncsAndFinishes) {
  const auto v = video(16 * kMiB + 5);
  const auto c = host_->credentials("video-e", now() + 3600);
  stop_at_gate_call_ = 2;  // one chunk goes, then the job is stopped
  ASSERT_TRUE(attempt(v, c));
  ASSERT_EQ(video_sent(), static_cast<std::int64_t>(8 * kMiB));
  stop_at_gate_call_ = -1;
  host_->reset();
  host_->script(json::array({{{"method", "HEAD"}, {"forward", true}, {"offset", 0}}}));
  auto r = attempt(v, c, stored());
  // The refusal and the host's closing of the connection may reach the client before it could
  // read the answer, as the kernel's timing has it on a busy machine: no answer, which the job
  // meets with its next attempt, and that one asks the host again just as the first would have.
  if (!r && r.error() == TusFailure::of(TusFailureKind::Transient)) r = attempt(v, c, stored());
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(*r, TusEnd::Finished);
  auto sent = requests();
  // How much of the refused chunk went out before the refusal came back is up to the client's
  // and the kernel's timing; only that it went from the offset the HEAD claimed counts.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[1].rfind("PATCH 0+", 0), 0u) << sent[1];
  sent[1] = "PATCH 0+...";
  EXPECT_EQ(sent, (std::vector<std::string>{"HEAD", "PATCH 0+...", "HEAD", "PATCH 8388608+8388608",
                                            "PATCH 16777216+5"}));
  EXPECT_TRUE(host_->stored_bytes(*stored().url) == content_);
}

TEST_F(TusUploadTest, HostRefusalsEndTheAttemptWithTheirClass) {
  const auto v = video(2048);
  const auto good = host_->credentials("video-f", now() + 3600);
  auto forged = good;
  forged.signature = std::string(64, '0');
  struct Case {
    std::string name;
    gallery::Credentials credentials;
    json script;
    TusFailure want;
  };
  const Case cases[] = {
      {"signature refused by the host", forged, json::array(), kind(TusFailureKind::StaleCredentials)},
      {"PATCH 503", good, json::array({{{"method", "PATCH"}, {"status", 503}}}), kind(TusFailureKind::Transient)},
      {"PATCH 410", good, json::array({{{"method", "PATCH"}, {"status", 410}}}), kind(TusFailureKind::Gone)},
      {"PATCH redirect", good,
       json::array({{{"method", "PATCH"}, {"status", 308}, {"headers", {{"location", good.endpoint}}}}}),
       message(kRedirected)},
      {"PATCH without offset", good, json::array({{{"method", "PATCH"}, {"status", 204}}}), message(kNoOffset)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    host_->reset();
    host_->script(k.script);
    auto r = attempt(v, k.credentials);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.want) << describe(r.error());
  }
  // A HEAD answered 409 ends the attempt: the stage tries again later.
  host_->reset();
  ASSERT_TRUE(attempt(v, good));
  host_->script(json::array({{{"method", "HEAD"}, {"status", 409}}}));
  auto r = attempt(v, good, stored());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kind(TusFailureKind::Conflict));
}

TEST_F(TusUploadTest, CredentialsCloseToExpiryAreNotUsedUnlessMarkedShortLived) {
  const auto v = video(100);
  auto r = attempt(v, host_->credentials("video-e", now() + 299));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kind(TusFailureKind::StaleCredentials));
  EXPECT_TRUE(requests().empty());

  EXPECT_TRUE(attempt(v, host_->credentials("video-e", now() + 300)));
  EXPECT_TRUE(attempt(v, host_->credentials("video-e", now() + 299), {}, true));

  // Credentials that run out between two chunks stop the upload before the next one.
  host_->reset();
  uploader_.tus_chunk_size = 50;
  gate_calls_ = 0;
  gate_.go_on = [this] {
    if (++gate_calls_ == 2) clock_.advance(std::chrono::seconds(3400));
    return true;
  };
  r = attempt(v, host_->credentials("video-e", now() + 3600));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kind(TusFailureKind::StaleCredentials));
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST", "PATCH 0+50"}));
}

// An endpoint whose host ends at a backslash for the check ("127.0.0.1:PORT\@127.0.0.2:PORT2"),
// where libcurl would read on to the host after the "@": the video and its signature must go to
// neither. A listener on 127.0.0.2 shows whether anything tried to reach the other host.
TEST_F(TusUploadTest, AnEndpointThatNamesTwoHostsIsRefusedBeforeAnyConnection) {
  OwnedFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr), 1);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(other.get(), 4), 0);
  ASSERT_EQ(::getsockname(other.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  const auto v = video(1000);
  auto c = host_->credentials("video-two", now() + 3600);
  c.endpoint = "https://" + host_->upload_host() + "\\@127.0.0.2:" + std::to_string(ntohs(address.sin_port)) +
               "/tusupload";
  auto r = attempt(v, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), message(kNotVideoHost)) << describe(r.error());
  EXPECT_TRUE(requests().empty());
  // A connection that came would be waiting in the listener's queue by now: the attempt has
  // returned, and a client only returns after its connection was made or refused.
  OwnedFd came(::accept4(other.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  EXPECT_LT(came.get(), 0) << "something connected to 127.0.0.2";
}

TEST_F(TusUploadTest, AMissingFileFailsTheVideoAndKeepsTheUpload) {
  const auto v = video(100);
  const auto c = host_->credentials("video-g", now() + 3600);
  std::filesystem::remove(v.path);
  auto r = attempt(v, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), message(kVideoFileGone));
  EXPECT_TRUE(stored().url);
}

TEST_F(TusUploadTest, AFileNowShorterThanItsRecordedSizeFailsTheVideoInsteadOfRetrying) {
  auto v = video(100);
  std::filesystem::resize_file(v.path, 60);
  auto r = attempt(v, host_->credentials("video-s", now() + 3600));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), message(kVideoFileShorter));
}

}  // namespace
}  // namespace tarnwick::tus
