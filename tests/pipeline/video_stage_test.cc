// The video stage against the Plumeris stand-in and the real tus server (tests/tus/video_host.mjs)
// behind https, whose signature check the stand-in's credentials must pass.
#include "pipeline/video_stage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "db/jobs.h"
#include "gallery/service.h"
#include "testing/files.h"
#include "pipeline/video_peers.h"
#include "sources/source_open.h"
#include "testing/numbers.h"
#include "testing/store_fixture.h"
#include "tus/tus_client.h"

namespace tarnwick::pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick::testing::random_bytes;
using tarnwick::testing::read_text;
using tarnwick::testing::put_file;
using tarnwick::testing::xxh128_text;

using testing::kMiB;

TEST(VideoMimeType, ByTheLastExtensionWithoutCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"DCIM/A001.MOV", "video/quicktime"}, {"clip.MP4", "video/mp4"},       {"x.m2ts", "video/mp2t"},
      {"x.MTS", "video/mp2t"},              {"x.3GP", "video/3gpp"},         {"a/b.m4v", "video/x-m4v"},
      {"c\\d.AVI", "video/x-msvideo"},      {"e.mxf", "video/mxf"},          {"f.mkv", "video/x-matroska"},
      {"DCIM/.mts", "video/mp4"},           {"clip.", "video/mp4"},          {"noext", "video/mp4"},
      {"dir.mov/clip", "video/mp4"},        {"..", "video/mp4"},             {"", "video/mp4"},
      {"x.\xff\xfe", "video/mp4"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(video_mime_type(path), type) << path;
}

class VideoStageTest : public tarnwick::testing::StoreTest {
 protected:
  static tarnwick::testing::VideoHost& host() { return tarnwick::testing::video_host(); }

  void SetUp() override {
    StoreTest::SetUp();
    host().reset();
    tarnwick::testing::use_video_host_library(standin_);
    auto client = http::Client::build(host().client_settings(tus::job_upload_client_settings()));
    ASSERT_TRUE(client);
    uploader_.store = store_;
    uploader_.client = *client;
    uploader_.upload_host = host().upload_host();
    uploader_.clock = &clock_;
    access_ = gallery::GalleryAccess{standin_.address(), standin_.issue_token(), gallery::new_gallery_client()};
    add_job("j1");
    sql("UPDATE jobs SET gallery_id = '" + std::string(standin::kDemoGallery) + "', source = '" +
        (dir_ / "card").string() + "'");
  }

  // A video on the card, recorded as scanned and waiting for its upload.
  void add_video(std::int64_t id, const std::string& rel, const std::string& bytes) {
    put_file(dir_ / "card" / rel, bytes);
    sql("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, video_status) VALUES "
        "('j1', " + std::to_string(id) + ", '" + rel + "', " + std::to_string(bytes.size()) +
        ", 'video', 'n/a', 'n/a', 'pending')");
  }

  Result<VideoStep> attempt(std::int64_t id) {
    job_ = *db::load_job(*store_, "j1");
    return publish_video(task(), id, {}, clock_);
  }
  VideoTask task(std::function<bool()> signed_in = {}) {
    return VideoTask{access_, uploader_, job_, destinations_, control_, std::move(signed_in)};
  }

  std::vector<standin::Video> records() {
    std::vector<standin::Video> out;
    standin_.edit([&](standin::Data& d) { out = d.videos; });
    return out;
  }
  std::vector<std::string> create_keys() {
    std::vector<std::string> keys;
    for (const auto& seen : standin_.seen()) {
      if (seen.method == "POST" && seen.path.ends_with("/videos")) keys.push_back(json::parse(seen.body)["idempotencyKey"]);
    }
    return keys;
  }
  // "METHOD offset+bytes" of every tus request the host received.
  std::vector<std::string> host_requests() {
    std::vector<std::string> out;
    for (const auto& e : host().log()) {
      std::string line = e["method"];
      if (e["method"] == "PATCH") line += " " + e["uploadOffset"].get<std::string>() + "+" + std::to_string(e["bytes"].get<std::int64_t>());
      out.push_back(line);
    }
    return out;
  }

  FakeClock clock_;
  standin::PlumerisStandIn standin_{tarnwick::testing::video_standin_options()};
  tus::JobUploader uploader_;
  gallery::GalleryAccess access_;
  db::JobRecord job_;
  std::vector<std::string> destinations_;
  jobs::JobControl control_{0, "/card", std::nullopt};
};

TEST_F(VideoStageTest, VideosGoUpInChunksUnderTheirDigestsKeyAndAreHandedOverForProcessing) {
  struct Case {
    std::int64_t id;
    std::string rel;
    std::uint64_t size;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {1, "DCIM/MVI_0001.MP4", 9 * kMiB, {"POST", "PATCH 0+8388608", "PATCH 8388608+1048576"}},
      {2, "DCIM/MVI_0002.MOV", 0, {"POST"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    host().reset();
    const std::string bytes = random_bytes(c.size, static_cast<unsigned>(c.id));
    add_video(c.id, c.rel, bytes);
    const auto before = control_.upload_bytes.load();

    auto step = attempt(c.id);
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_EQ(*step, VideoStep::Next);
    EXPECT_EQ(host_requests(), c.requests);
    EXPECT_EQ(control_.upload_bytes.load() - before, c.size);

    const std::string where = " FROM files WHERE job_id = 'j1' AND id = " + std::to_string(c.id);
    EXPECT_EQ(one("SELECT video_status || ' ' || COALESCE(video_error, '-') || ' ' || video_sent" + where),
              "processing - " + std::to_string(c.size));
    EXPECT_EQ(one("SELECT source_hash" + where), xxh128_text(bytes));
    EXPECT_EQ(host().stored_bytes(one("SELECT video_upload_url" + where)), bytes);
    const auto record = records().back();
    EXPECT_EQ(record.status, "processing");
    EXPECT_EQ(record.idempotency_key, "tarnwick:" + std::string(standin::kDemoGallery) + ":unsorted:" + xxh128_text(bytes));
    EXPECT_EQ(record.content_type, video_mime_type(c.rel));
    EXPECT_EQ(one("SELECT video_id" + where), record.id);
  }
}

TEST_F(VideoStageTest, ThreeRefusedCredentialsWithoutProgressGetTwoRefreshesThenTheVideoWaits) {
  const std::string bytes = random_bytes(1000, 5);
  add_video(1, "DCIM/MVI_0005.MP4", bytes);
  host().script(json::array({{{"method", "PATCH"}, {"status", 403}},
                             {{"method", "PATCH"}, {"status", 403}},
                             {{"method", "PATCH"}, {"status", 401}}}));
  auto step = attempt(1);
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ(*step, VideoStep::RetryLater);
  // The first create and two refreshes, each with the same key; the upload made under the first
  // credentials is resumed under the refreshed ones (same videoId), never made again.
  ASSERT_EQ(create_keys().size(), 3u);
  EXPECT_EQ(create_keys()[1], create_keys()[0]);
  EXPECT_EQ(create_keys()[2], create_keys()[0]);
  EXPECT_EQ(host_requests(), (std::vector<std::string>{"POST", "PATCH 0+1000", "HEAD", "PATCH 0+1000", "HEAD", "PATCH 0+1000"}));
  EXPECT_EQ(one("SELECT video_status || ' ' || video_sent FROM files WHERE id = 1"), "uploading 0");

  // The next attempt sends the rest under the same key and hands the video over.
  host().reset();
  step = attempt(1);
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ(*step, VideoStep::Next);
  EXPECT_EQ(host_requests(), (std::vector<std::string>{"HEAD", "PATCH 0+1000"}));
  EXPECT_EQ(create_keys().size(), 4u);
  EXPECT_EQ(create_keys()[3], create_keys()[0]);
  EXPECT_EQ(one("SELECT video_status FROM files WHERE id = 1"), "processing");
  EXPECT_EQ(host().stored_bytes(one("SELECT video_upload_url FROM files WHERE id = 1")), bytes);
}

// A video host that answers the first 8 MiB chunk with the whole length: the video is not handed
// over as uploaded while the host holds only that chunk.
TEST_F(VideoStageTest, AHostClaimingBytesItWasNeverSentFailsTheVideoInsteadOfCompletingIt) {
  const std::string bytes = random_bytes(9 * kMiB, 11);
  add_video(1, "DCIM/MVI_0011.MP4", bytes);
  host().script(json::array({{{"method", "PATCH"}, {"forward", true}, {"offset", bytes.size()}}}));

  auto step = attempt(1);
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ(*step, VideoStep::Next);
  EXPECT_EQ(host_requests(), (std::vector<std::string>{"POST", "PATCH 0+8388608"}));
  EXPECT_EQ(one("SELECT video_status || ': ' || video_error || ' ' || video_sent FROM files WHERE id = 1"),
            "failed: " + std::string(tus::kOffsetBeyondSent) + " 0");
  EXPECT_EQ(host().stored_bytes(one("SELECT video_upload_url FROM files WHERE id = 1")).size(), 8 * kMiB);
  // The service was never told the upload had finished.
  for (const auto& seen : standin_.seen()) EXPECT_FALSE(seen.path.ends_with("/complete")) << seen.path;
  EXPECT_EQ(records().back().status, "uploading");
}

// The video is hashed as a task of the blocking pool. A task the pool drops (it is shutting down)
// ends the stage with one sentence; the video keeps its status and no record is made for it.
TEST_F(VideoStageTest, AHashingTaskThatNeverRanEndsTheAttemptAndLeavesTheVideoAsItWas) {
  add_video(1, "DCIM/MVI_0007.MP4", random_bytes(800, 7));
  uploader_.blocking = std::make_shared<ThreadPool>("test-hash", 1);
  uploader_.blocking->shutdown();
  auto step = attempt(1);
  ASSERT_FALSE(step);
  EXPECT_TRUE(step.error().text().starts_with("Checksum task crashed: ")) << step.error().text();
  EXPECT_GT(step.error().text().size(), std::string_view("Checksum task crashed: ").size());
  EXPECT_EQ(one("SELECT video_status || ' ' || COALESCE(source_hash, '-') FROM files WHERE id = 1"), "pending -");
  EXPECT_TRUE(create_keys().empty());

  // With a pool that runs it, the same video is hashed there and goes up.
  uploader_.blocking = std::make_shared<ThreadPool>("test-hash", 1);
  step = attempt(1);
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ(*step, VideoStep::Next);
  EXPECT_EQ(one("SELECT video_status FROM files WHERE id = 1"), "processing");
}

TEST_F(VideoStageTest, TheKeyUsesTheDigestTheStoreKeptNotTheOneThisAttemptComputed) {
  add_video(1, "DCIM/MVI_0006.MP4", random_bytes(500, 6));
  // Another reader of the file records its digest first: the store keeps that one.
  const std::string first(32, 'a');
  sql("CREATE TRIGGER first_reader BEFORE UPDATE OF source_hash ON files WHEN OLD.source_hash IS NULL AND "
      "NEW.source_hash <> '" + first + "' BEGIN "
      "UPDATE files SET source_hash = '" + first + "' WHERE job_id = NEW.job_id AND id = NEW.id; "
      "SELECT RAISE(IGNORE); END");
  auto step = attempt(1);
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ(*step, VideoStep::Next);
  EXPECT_EQ(create_keys(), std::vector<std::string>{"tarnwick:" + std::string(standin::kDemoGallery) + ":unsorted:" + first});
}

TEST_F(VideoStageTest, AFileShorterThanScannedOrGoneFailsTheVideoWithoutAnyRequest) {
  struct Case {
    std::int64_t id;
    bool from_copy;  // read from its verified copy on a destination, else from the card
    std::function<void(const fs::path&)> change;
    std::string sentence;
  };
  const Case cases[] = {
      {1, true, [](const fs::path& p) { fs::resize_file(p, 700); }, std::string(tus::kVideoFileShorter)},
      {2, false, [](const fs::path& p) { fs::remove(p); }, std::string(tus::kVideoFileGone)},
      // On the card, a shorter file is not the one the job listed.
      {3, false, [](const fs::path& p) { fs::resize_file(p, 700); },
       "MVI_1003.MP4 on the card is not the file this job listed (1,000 bytes then, 700 now), so it was not sent to "
       "the gallery."},
  };
  for (const Case& c : cases) {
    const std::string rel = "DCIM/MVI_100" + std::to_string(c.id) + ".MP4";
    const std::string bytes = random_bytes(1000, 7);
    add_video(c.id, rel, bytes);
    destinations_.clear();
    fs::path read_from = dir_ / "card" / rel;
    if (c.from_copy) {
      destinations_ = {(dir_ / "backup").string()};
      read_from = dir_ / "backup" / "Smith Wedding" / rel;
      put_file(read_from, bytes);
    }
    c.change(read_from);
    auto step = attempt(c.id);
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_EQ(*step, VideoStep::Next);
    EXPECT_EQ(one("SELECT video_status || ': ' || video_error FROM files WHERE id = " + std::to_string(c.id)),
              "failed: " + std::string(c.sentence));
  }
  EXPECT_TRUE(create_keys().empty());
  EXPECT_TRUE(host_requests().empty());
}

// A select-first job sends its videos from the card. Only the video the job listed goes: another
// card's video now at the same path, of another size or of the same size and another time, or a
// link to a file of the computer with the same size and time, is refused before anything is asked
// of the service, and its digest is not recorded as the video's.
TEST_F(VideoStageTest, ASelectFirstJobSendsOnlyTheVideoItListedFromTheCard) {
  sql("UPDATE jobs SET select_first = 1");
  destinations_ = {(dir_ / "backup").string()};
  constexpr std::int64_t kListedSeconds = 1717243496;
  struct Case {
    const char* what;
    std::size_t size;       // of the file now at the listed path
    std::int64_t seconds;   // its modification time
    std::string failure;    // the video's failure, empty when it goes up
    bool link = false;      // the other file is outside the card, and a link to it at the listed path
  };
  const Case cases[] = {
      {"another video of another size",
       1500,
       kListedSeconds,
       "MVI_2001.MP4 on the card is not the file this job listed (1,000 bytes then, 1,500 now), so it was not sent to "
       "the gallery."},
      {"another video of the same size and another time", 1000, kListedSeconds + 1, "modified"},
      {"a link to a file of the computer", 1000, kListedSeconds, std::string(kLeadsOutsideSource), true},
      {"the listed video", 1000, kListedSeconds, ""},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host().reset();
    ++id;
    const std::string rel = "DCIM/MVI_200" + std::to_string(id) + ".MP4";
    const fs::path card_file = dir_ / "card" / rel;
    const std::string listed = random_bytes(1000, static_cast<unsigned>(id));
    add_video(id, rel, listed);
    tarnwick::testing::set_mtime(card_file, kListedSeconds, 250);
    sql("UPDATE files SET modified_ns = " + std::to_string(kListedSeconds * 1'000'000'000 + 250) +
        " WHERE id = " + std::to_string(id));
    const std::string now = c.failure.empty() ? listed : random_bytes(c.size, static_cast<unsigned>(100 + id));
    if (!c.failure.empty()) {
      // Put in its place as a new file, the way another card's video comes to the same path.
      const fs::path other = dir_ / ("other-" + std::to_string(id) + ".MP4");
      put_file(other, now);
      tarnwick::testing::set_mtime(other, c.seconds, 250);
      if (c.link) {
        fs::remove(card_file);
        fs::create_symlink(other, card_file);
      } else {
        fs::rename(other, card_file);
      }
    }
    const auto keys_before = create_keys().size();

    auto step = attempt(id);
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_EQ(*step, VideoStep::Next);
    const std::string where = " FROM files WHERE id = " + std::to_string(id);
    if (c.failure.empty()) {
      EXPECT_EQ(one("SELECT video_status" + where), "processing");
      EXPECT_EQ(host().stored_bytes(one("SELECT video_upload_url" + where)), listed);
      continue;
    }
    EXPECT_EQ(one("SELECT video_status" + where), "failed");
    const std::string error = one("SELECT COALESCE(video_error, '-')" + where);
    if (c.failure == "modified") {
      EXPECT_TRUE(error.starts_with("MVI_2002.MP4 on the card is not the file this job listed (modified ") &&
                  error.ends_with(" now), so it was not sent to the gallery."))
          << error;
    } else {
      EXPECT_EQ(error, c.failure);
    }
    EXPECT_EQ(one("SELECT COALESCE(source_hash, '-')" + where), "-");
    EXPECT_EQ(create_keys().size(), keys_before);
    EXPECT_TRUE(host_requests().empty());
  }
}

TEST_F(VideoStageTest, AnUnreachableServiceIsTriedAgainWithGrowingWaitsWhileTheJobShowsOffline) {
  add_video(1, "DCIM/MVI_0009.MP4", random_bytes(100, 9));
  standin_.script("POST", "/api/publish/galleries/" + std::string(standin::kDemoGallery) + "/videos",
                  standin::Scripted{.status = 503}, 5);
  job_ = *db::load_job(*store_, "j1");
  auto [out, in] = make_channel<std::int64_t>();
  out.send(1);
  out = Sender<std::int64_t>();
  std::optional<Result<void>> ended;
  std::jthread stage([&, in = std::move(in)]() mutable { ended = video_publish_stage(task(), std::move(in), {}, clock_); });

  using std::chrono::seconds;
  for (const auto wait : {seconds(2), seconds(4), seconds(8), seconds(16), seconds(30)}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    EXPECT_TRUE(control_.offline.load());
    EXPECT_EQ(one("SELECT video_status FROM files WHERE id = 1"), "uploading");
    // Not a moment sooner.
    clock_.advance(wait - std::chrono::milliseconds(1));
    EXPECT_EQ(clock_.waiters(), 1u);
    clock_.advance(std::chrono::milliseconds(1));
  }
  stage.join();
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE(control_.offline.load());
  EXPECT_EQ(create_keys().size(), 6u);
  EXPECT_EQ(one("SELECT video_status FROM files WHERE id = 1"), "processing");
}

TEST_F(VideoStageTest, ASignOutOrADiscardLeavesTheVideosAsTheyAre) {
  add_video(1, "DCIM/MVI_0008.MP4", random_bytes(100, 8));
  for (const bool discarded : {false, true}) {
    SCOPED_TRACE(discarded ? "discarded" : "signed out");
    if (discarded) sql("UPDATE jobs SET status = 'discarded'");
    job_ = *db::load_job(*store_, "j1");
    auto [out, in] = make_channel<std::int64_t>();
    out.send(1);
    out = Sender<std::int64_t>();
    auto ended = video_publish_stage(task([discarded] { return discarded; }), std::move(in), {}, clock_);
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_EQ(one("SELECT video_status || ' ' || COALESCE(video_id, '-') FROM files WHERE id = 1"), "pending -");
  }
  EXPECT_TRUE(create_keys().empty());
  // Still signed in, the same queue uploads it.
  sql("UPDATE jobs SET status = 'running'");
  job_ = *db::load_job(*store_, "j1");
  auto [out, in] = make_channel<std::int64_t>();
  out.send(1);
  out = Sender<std::int64_t>();
  ASSERT_TRUE(video_publish_stage(task([] { return true; }), std::move(in), {}, clock_));
  EXPECT_EQ(one("SELECT video_status FROM files WHERE id = 1"), "processing");
}

}  // namespace
}  // namespace tarnwick::pipeline
