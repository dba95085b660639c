#include "originals/part_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "originals/addresses.h"
#include "originals/storage_service.h"

namespace tarnwick::originals {
namespace {

using PartKind = PartFailure::Kind;
using std::chrono::milliseconds;
using testing::StorageAnswer;
using testing::StorageService;

using tarnwick::testing::kServer;

struct Sent {
  std::expected<std::string, PartFailure> result;
  milliseconds waited{0};  // time spent in put_part's own waits, on its clock
};

class PartTransfer : public ::testing::Test {
 protected:
  // The part client trusting the test authority, with a stall limit short enough for a test.
  std::shared_ptr<http::Client> client(milliseconds stall_limit = std::chrono::seconds(90)) {
    http::ClientSettings settings = part_client_settings(stall_limit);
    settings.ca_file = testing::Certificates::shared().authority;
    return http::Client::build(settings).value();
  }

  // Runs put_part on a fake clock that moves only while put_part waits on it, in steps of
  // 100 ms, so its waits are counted exactly without taking real time.
  Sent put(const http::Client& client, const std::string& url, std::string body = "part bytes",
           const std::string& server = kServer) {
    FakeClock clock;
    std::atomic<bool> done = false;
    Sent sent{std::unexpected(PartFailure{})};
    std::thread sender([&] {
      sent.result = put_part(client, server, url, std::move(body), clock);
      done = true;
    });
    while (!done) {
      if (clock.wait_for_waiters(1, milliseconds(20))) {
        clock.advance(milliseconds(100));
        sent.waited += milliseconds(100);
      }
    }
    sender.join();
    return sent;
  }

  StorageService storage_;
};

TEST_F(PartTransfer, EachStorageAnswerEndsAsTheCallerNeedsIt) {
  const StorageAnswer etag{200, {{"ETag", "\"abc\""}}};
  struct Case {
    std::string name;
    std::vector<StorageAnswer> answers;
    std::expected<std::string, PartFailure> expected;
    std::size_t requests;
    milliseconds waited;
  };
  const Case cases[] = {
      {"accepted", {etag}, "\"abc\"", 1, milliseconds(0)},
      {"busy once", {{503}, etag}, "\"abc\"", 2, milliseconds(200)},
      {"busy throughout", {{503}, {500}, {599}}, std::unexpected(PartFailure{PartKind::Retry}), 3, milliseconds(600)},
      {"slow down", {{408}, {429}, etag}, "\"abc\"", 3, milliseconds(600)},
      {"address expired", {{403}}, std::unexpected(PartFailure{PartKind::Expired}), 1, milliseconds(0)},
      {"not found", {{404}}, std::unexpected(PartFailure{PartKind::Refused, "Storage refused the part (HTTP 404)"}), 1,
       milliseconds(0)},
      {"unauthorised", {{401}}, std::unexpected(PartFailure{PartKind::Refused, "Storage refused the part (HTTP 401)"}), 1,
       milliseconds(0)},
      {"no etag", {{200}}, std::unexpected(PartFailure{PartKind::Refused, std::string(kNoEtag)}), 1, milliseconds(0)},
      {"empty etag", {{204, {{"ETag", ""}}}}, "", 1, milliseconds(0)},
  };
  auto part_client = client();
  for (const auto& c : cases) {
    storage_.script(c.answers);
    Sent sent = put(*part_client, storage_.address() + "/bucket/part?X-Signature=s%2Fig", "bytes of " + c.name);
    EXPECT_EQ(sent.result, c.expected) << c.name;
    EXPECT_EQ(sent.waited, c.waited) << c.name;
    auto received = storage_.received();
    ASSERT_EQ(received.size(), c.requests) << c.name;
    for (const auto& r : received) {
      EXPECT_EQ(r.method, "PUT");
      EXPECT_EQ(r.path, "/bucket/part");
      EXPECT_EQ(r.body, "bytes of " + c.name);
      // The pre-signed address is the authorisation; nothing of ours goes with it.
      EXPECT_EQ(r.authorization, "");
      EXPECT_EQ(r.content_type, "");
    }
  }
}

TEST_F(PartTransfer, ARedirectIsRefusedNotFollowed) {
  storage_.script({{307, {{"Location", storage_.address() + "/elsewhere"}}}});
  Sent sent = put(*client(), storage_.address() + "/part");
  EXPECT_EQ(sent.result, std::unexpected(PartFailure{PartKind::Refused, "Storage refused the part (HTTP 307)"}));
  ASSERT_EQ(storage_.received().size(), 1u);
  EXPECT_EQ(storage_.received()[0].path, "/part");
}

TEST_F(PartTransfer, PlainHttpAddressesAreRefusedUnlessTheServiceIsLocal) {
  const std::string plain = "http://127.0.0.1:9/part";
  Sent sent = put(*client(), plain);
  EXPECT_EQ(sent.result, std::unexpected(PartFailure{PartKind::Refused, std::string(kPartAddressNotHttps)}));
  EXPECT_EQ(sent.waited, milliseconds(0));

  struct Case {
    std::string server, url;
    bool allowed;
  };
  const Case cases[] = {
      {kServer, "https://storage.example/p?sig=1", true},
      {kServer, "http://storage.example/p", false},
      {kServer, "http://127.0.0.1:9/p", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/p", true},
      {"http://localhost:8080", "http://localhost:9/p", true},
      {"http://127.0.0.1:8080", "http://storage.example/p", false},
      {"http://plumeris.example", "http://127.0.0.1:9/p", false},
      {"", "http://127.0.0.1:9/p", false},
      {kServer, "ftp://storage.example/p", false},
  };
  for (const auto& c : cases) EXPECT_EQ(part_address_allowed(c.server, c.url), c.allowed) << c.server << " " << c.url;
}

// A part goes to the address as it was checked, written back whole; an authority that a browser
// and libcurl would read as different servers, or that carries a user name, sends nothing.
TEST_F(PartTransfer, APartGoesWhereItsAddressWasCheckedOrNowhere) {
  const std::string at = storage_.address();  // https://127.0.0.1:PORT
  const std::string port = at.substr(at.rfind(':') + 1);
  struct Case {
    std::string url;
    std::optional<std::string> path;  // where storage received it; none: refused, nothing sent
  };
  const Case cases[] = {
      {at + "/bucket\\part?X-Sig=a", "/bucket/part"},
      {at + "/bucket/./x/../part", "/bucket/part"},
      {"https://127.0.0.1\\@127.0.0.2:" + port + "/p", std::nullopt},
      {at + "\\@127.0.0.2:" + port + "/p", std::nullopt},
      {"https://me@127.0.0.1:" + port + "/p", std::nullopt},
      {"https://127.0.0.1:" + port + "@127.0.0.2:" + port + "/p", std::nullopt},
      {at + "/bucket/a@b?c=d@e", "/bucket/a@b"},
  };
  auto part_client = client();
  for (const auto& c : cases) {
    storage_.script({});
    Sent sent = put(*part_client, c.url);
    const auto received = storage_.received();
    if (c.path) {
      EXPECT_EQ(sent.result, "\"final\"") << c.url;
      ASSERT_EQ(received.size(), 1u) << c.url;
      EXPECT_EQ(received[0].path, *c.path) << c.url;
    } else {
      EXPECT_EQ(sent.result, std::unexpected(PartFailure{PartKind::Refused, std::string(kPartAddressAmbiguous)}))
          << c.url;
      EXPECT_TRUE(received.empty()) << c.url;
      EXPECT_EQ(sent.waited, milliseconds(0)) << c.url;
    }
  }
}

TEST_F(PartTransfer, AnUnusableAddressIsTriedThreeTimes) {
  Sent sent = put(*client(), "not an address");
  EXPECT_EQ(sent.result, std::unexpected(PartFailure{PartKind::Retry}));
  EXPECT_EQ(sent.waited, milliseconds(600));
}

TEST_F(PartTransfer, AStalledStorageIsLeftAfterTheStallLimitAndTriedAgain) {
  // Storage takes the whole part and then says nothing: the stall limit, not a limit on the
  // whole request, ends that attempt, and the next one goes through.
  storage_.script({{.stall = true}, {200, {{"ETag", "e2"}}}});
  Sent sent = put(*client(milliseconds(1000)), storage_.address() + "/part", std::string(256 * 1024, 'x'));
  EXPECT_EQ(sent.result, "e2");
  EXPECT_EQ(sent.waited, milliseconds(200));
  ASSERT_EQ(storage_.received().size(), 2u);
  EXPECT_EQ(storage_.received()[0].body.size(), 256u * 1024);
}

}  // namespace
}  // namespace tarnwick::originals
