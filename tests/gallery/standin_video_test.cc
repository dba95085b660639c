// The stand-in's video records as the video stage and follower meet them: credentials for the
// video host named by the stand-in's option and signed the way that host checks them, the same
// record for the same idempotency key, and processing that a test steers to ready or failed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gallery/photo_publish.h"
#include "gallery/standin_fetch.h"
#include "standin.h"
#include "standin_data.h"

namespace tarnwick::standin {
namespace {

using Json = nlohmann::json;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct VideoCalls {
  PlumerisStandIn& standin;
  std::string token = standin.issue_token();

  std::string videos() const { return standin.address() + "/api/publish/galleries/" + kDemoGallery + "/videos"; }
  Got post(const std::string& url, const std::string& body = {}) {
    return fetch("POST", url, {"Authorization: Bearer " + token, "Content-Type: application/json"}, body);
  }
  Got create(const std::string& key) {
    return post(videos(), Json{{"idempotencyKey", key}, {"filename", "MVI_0001.MP4"}, {"contentType", "video/mp4"},
                               {"bytes", 1234}}
                              .dump());
  }
};

TEST(StandInVideos, CredentialsNameTheVideoHostAndAreSignedForTheirVideo) {
  // The scheme itself, so a tus server written in another language can check it.
  const std::string joined = "lib-1key-742vid-9";
  EXPECT_EQ(video_signature("lib-1", "key-7", 42, "vid-9"),
            gallery::sha256_hex({reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()}));

  Options options;
  options.video_endpoint = "https://127.0.0.1:8443/files/";
  options.video_signing_key = "test-key";
  PlumerisStandIn standin(options);
  standin.edit([](Data& d) { d.video_lifetime = 600; });
  VideoCalls calls{standin};

  Got created = calls.create("tarnwick:g:unsorted:d1");
  ASSERT_EQ(created.status, 201) << created.body;
  Json upload = Json::parse(created.body)["upload"];
  EXPECT_EQ(upload["endpoint"], "https://127.0.0.1:8443/files/");
  const std::int64_t expire = upload["expire"];
  EXPECT_NEAR(static_cast<double>(expire), static_cast<double>(unix_now() + 600), 5.0);
  EXPECT_EQ(upload["signature"],
            video_signature(upload["libraryId"].get<std::string>(), "test-key", expire, upload["videoId"].get<std::string>()));

  // The same key answers the same record for the same host video; another key a new one.
  Got again = calls.create("tarnwick:g:unsorted:d1");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Json::parse(again.body)["video"], Json::parse(created.body)["video"]);
  EXPECT_EQ(Json::parse(again.body)["upload"]["videoId"], upload["videoId"]);
  Got other = calls.create("tarnwick:g:unsorted:d2");
  EXPECT_EQ(other.status, 201);
  EXPECT_NE(Json::parse(other.body)["upload"]["videoId"], upload["videoId"]);

  // Without a video host the service has no credentials to give.
  Options hostless;
  hostless.video_endpoint.clear();
  PlumerisStandIn bare(hostless);
  VideoCalls bare_calls{bare};
  Got without = bare_calls.create("tarnwick:g:unsorted:d1");
  EXPECT_EQ(without.status, 201);
  EXPECT_EQ(Json::parse(without.body)["upload"], nullptr);
  EXPECT_EQ(Json::parse(without.body)["video"]["status"], "uploading");
}

TEST(StandInVideos, ProcessingEndsTheWayTheTestSteersIt) {
  struct Case {
    int looks;
    std::optional<std::string> error;
    std::vector<std::string> seen;  // the status of three looks after complete
  };
  const Case cases[] = {
      {0, std::nullopt, {"ready", "ready", "ready"}},
      {2, std::nullopt, {"processing", "processing", "ready"}},
      {1, "The file isn't a video we can play.", {"processing", "failed", "failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.looks);
    PlumerisStandIn standin;
    VideoCalls calls{standin};
    const std::string id = Json::parse(calls.create("k").body)["video"]["id"];
    standin.edit([&](Data& d) {
      d.videos.back().processing_looks = c.looks;
      d.videos.back().processing_error = c.error;
    });
    Got completed = calls.post(calls.videos() + "/" + id + "/complete");
    EXPECT_EQ(Json::parse(completed.body)["video"]["status"], "processing");
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      Got look = fetch("GET", calls.videos() + "/" + id, {"Authorization: Bearer " + calls.token});
      Json video = Json::parse(look.body)["video"];
      seen.push_back(video["status"]);
      if (video["status"] == "failed") {
        EXPECT_EQ(video["error"], *c.error);
      }
    }
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace tarnwick::standin
