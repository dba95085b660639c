// Connection records, access tokens and the authorised send, against a token endpoint and an
// API endpoint served on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "cloud/auth.h"
#include "cloud/cloud_http.h"
#include "cloud/connections.h"
#include "db/settings.h"
#include "gallery/account.h"
#include "testing/serve_http.h"
#include "testing/temp_dir.h"
#include "util/clock.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// A provider counts as available when provider_config returns a value for the given client
// settings. The table tries blank and partial settings, and the check after it looks at the values
// that come out.
TEST(ProviderConfigTest, ClientSettingsDecideWhichProvidersAreAvailable) {
  struct Case {
    const char* what;
    ClientSettings clients;
    bool dropbox, box, gdrive;
  };
  const Case cases[] = {
      {"none", {}, false, false, false},
      {"white space only", {.dropbox_client_id = " \t\u3000", .box_client_id = " "}, false, false, false},
      {"Box without a secret", {.box_client_id = "box-id", .box_client_secret = " \n"}, false, false, false},
      {"all", {"abc123", "box-id", "box-secret", "drive-id", ""}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(provider_config(CloudProvider::Dropbox, c.clients).has_value(), c.dropbox);
    EXPECT_EQ(provider_config(CloudProvider::Box, c.clients).has_value(), c.box);
    EXPECT_EQ(provider_config(CloudProvider::GoogleDrive, c.clients).has_value(), c.gdrive);
  }
  auto drive = provider_config(CloudProvider::GoogleDrive, {.gdrive_client_id = " drive-id\n", .gdrive_client_secret = "  "});
  ASSERT_TRUE(drive);
  // The surrounding white space is trimmed from the id, so a value pasted with a line break still
  // works.
  EXPECT_EQ(drive->client_id, "drive-id");
  EXPECT_FALSE(drive->client_secret);  // an empty Drive secret is simply left out of token requests
  EXPECT_TRUE(drive->pkce);
}

// A token endpoint whose answers the test sets, recording the forms it was sent.
class TokenEndpoint {
 public:
  // Both routes are registered before the server starts to listen. The system picks a free port,
  // so url() gives a usable address only once this constructor has run. The handlers run on the
  // server's threads, hence the lock in each.
  TokenEndpoint() {
    server_.Post("/token", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      forms_.push_back(request.body);
      response.status = status_;
      response.set_content(body_, "application/json");
    });
    server_.Post("/api", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      bearers_.push_back(request.get_header_value("Authorization"));
      // The status is picked by the number of this request since the endpoint was built, counted
      // from 0. Requests beyond the end of the list get 200.
      const std::size_t i = bearers_.size() - 1;
      response.status = i < api_statuses_.size() ? api_statuses_[i] : 200;
      // The plus sign and spaces are deliberate: the tests expect this header to be read as 7
      // seconds.
      if (response.status == 429) response.set_header("Retry-After", " +7 ");
      response.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing::serve_in_background(server_);
  }
  // The server must be stopped before the join, because the thread runs until listening ends.
  // Joining here also keeps the handlers from touching members that are about to be destroyed.
  ~TokenEndpoint() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Applies to every later token request until it is called again; unlike the API statuses, it is
  // not a list to be worked through.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Replaces the list but does not restart the count of requests. A test that calls it again must
  // repeat one entry for each request already made and put the new statuses after those.
  void api_answers(std::vector<int> statuses) {
    std::lock_guard lock(mutex_);
    api_statuses_ = std::move(statuses);
  }
  // Returns a copy made under the lock, so the test can read it while the server is still taking
  // requests.
  std::vector<std::string> forms() {
    std::lock_guard lock(mutex_);
    return forms_;
  }
  std::vector<std::string> bearers() {
    std::lock_guard lock(mutex_);
    return bearers_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards the answers and the recordings declared below it, which the test's thread and the
  // server's threads share.
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::vector<int> api_statuses_;
  std::vector<std::string> forms_, bearers_;
};

class TokenTest : public ::testing::Test {
 protected:
  // Points the provider settings at the loopback endpoint and saves a refresh token under the same
  // key that tokens() hands to the provider. No client secret is set, so none appears in the
  // recorded forms.
  void SetUp() override {
    auto client = http::Client::build({.connect_limit = 5s, .whole_limit = 20s, .follow_redirects = false});
    ASSERT_TRUE(client);
    client_ = *client;
    settings_.token_url = endpoint_.url("/token");
    settings_.client_id = "app-key";
    settings_.provider = CloudProvider::Dropbox;
    ASSERT_TRUE(secrets_->save_secret("cloud:dropbox:k", "refresh-1"));
  }
  // Makes a new provider with no cached access token, so its first request goes to the endpoint.
  // The secret store is shared, so a refresh token rotated by one provider is what the next one
  // reads.
  std::shared_ptr<TokenProvider> tokens() {
    return std::make_shared<TokenProvider>("cloud:dropbox:k", settings_, secrets_, client_, CloudProvider::Dropbox, clock_);
  }
  // Reads the stored refresh token back, with "(none)" standing for an absent one so that a failed
  // comparison prints something readable.
  std::string saved() { return secrets_->read_saved_secret("cloud:dropbox:k").value().value_or("(none)"); }

  TokenEndpoint endpoint_;
  // Time moves only when a test advances it, which lets expiry be checked to the second without
  // waiting.
  FakeClock clock_;
  std::shared_ptr<http::Client> client_;
  ProviderConfig settings_;
  std::shared_ptr<SecretStore> secrets_ = credential_secret_store(platform::memory_credential_store());
};

// Each row sets the endpoint's answer, asks a new provider for a token, and then checks both the
// result and the refresh token left in the store.
TEST_F(TokenTest, TokenAnswersBecomeTokensOrTheRightError) {
  const std::string ended = "Your Dropbox connection has ended. Reconnect Dropbox in Settings \u2192 Connections, then retry.";
  struct Case {
    int status;
    std::string body;
    std::optional<CloudError::Kind> error;  // none: a token
    std::string saved_after;
  };
  // A refresh token in the answer replaces the saved one, as in the third row, and a null lifetime
  // does not spoil that. 503 and 429 are worth another try; the other failures end the connection.
  // The saved token stays in place in every failing row.
  const Case cases[] = {
      {200, R"({"access_token":"a1","expires_in":14400})", std::nullopt, "refresh-1"},
      {200, R"({"access_token":"a1","refresh_token":"refresh-1"})", std::nullopt, "refresh-1"},
      {200, R"({"access_token":"a1","refresh_token":"refresh-2","expires_in":null})", std::nullopt, "refresh-2"},
      {400, R"({"error":"invalid_grant"})", CloudError::Kind::Reconnect, "refresh-1"},
      {401, "not json", CloudError::Kind::Reconnect, "refresh-1"},
      {503, "", CloudError::Kind::Retry, "refresh-1"},
      {429, "", CloudError::Kind::Retry, "refresh-1"},
      // A 408 is the endpoint's refusal, and a 2xx without usable tokens may have used up a
      // rotating refresh token: the connection has ended, rather than every request of it
      // waiting and asking again for as long as the endpoint answers so.
      {408, R"({"error":"timeout"})", CloudError::Kind::Reconnect, "refresh-1"},
      {200, R"({"token_type":"bearer"})", CloudError::Kind::Reconnect, "refresh-1"},
      {200, R"({"access_token":"a1","expires_in":-5})", CloudError::Kind::Reconnect, "refresh-1"},
      {200, "", CloudError::Kind::Reconnect, "refresh-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    // Puts the first refresh token back, since the row that rotates it leaves "refresh-2" in the
    // store.
    ASSERT_TRUE(secrets_->save_secret("cloud:dropbox:k", "refresh-1"));
    endpoint_.answer(c.status, c.body);
    auto token = tokens()->access_token();
    if (c.error) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().kind, *c.error);
      // All the ended cases give the user the same message, whatever the endpoint said. The retry
      // cases carry no waiting time, as these answers have no Retry-After header.
      if (*c.error == CloudError::Kind::Reconnect) {
        EXPECT_EQ(token.error().message, ended);
      } else {
        EXPECT_FALSE(token.error().seconds);
      }
    } else {
      ASSERT_TRUE(token) << token.error().message;
      EXPECT_EQ(*token, "a1");
    }
    EXPECT_EQ(saved(), c.saved_after);
  }
  // Pins the exact form of the first request, including the order of its fields. There is no
  // client_secret because the settings hold none.
  EXPECT_EQ(endpoint_.forms().front(), "grant_type=refresh_token&refresh_token=refresh-1&client_id=app-key");
}

// Without a refresh token there is nothing to send, so the provider reports the ended connection
// and the endpoint sees no request at all.
TEST_F(TokenTest, NoSavedRefreshTokenMeansTheConnectionHasEnded) {
  ASSERT_TRUE(secrets_->remove_saved_secret("cloud:dropbox:k"));
  auto token = tokens()->access_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, CloudError::Kind::Reconnect);
  EXPECT_TRUE(endpoint_.forms().empty());
}

TEST_F(TokenTest, ACachedTokenLastsUntilAMinuteBeforeItsExpiry) {
  struct Case {
    std::string answer;
    Clock::Duration reused_for;  // the token is used again until just before this
  };
  // A token is given up 60 seconds early: 3600 - 60 = 3540. An answer without a lifetime is
  // treated like one of 3600 seconds. A lifetime of 60 leaves 0, so that token serves the call
  // that fetched it and is not reused.
  const Case cases[] = {
      {R"({"access_token":"t","expires_in":3600})", 3540s},
      {R"({"access_token":"t"})", 3540s},
      {R"({"access_token":"t","expires_in":60})", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    endpoint_.answer(200, c.answer);
    auto provider = tokens();
    // The recorded forms pile up over the cases, so each case counts from where it began.
    const std::size_t before = endpoint_.forms().size();
    ASSERT_TRUE(provider->access_token());
    // For 3540 seconds the clock first goes to 3539, where the cached token must still serve, and
    // then one second further, where the next call must fetch again. The case of 0 has no such
    // span and goes straight to the second fetch.
    if (c.reused_for > 0s) {
      clock_.advance(c.reused_for - 1s);
      ASSERT_TRUE(provider->access_token());
      EXPECT_EQ(endpoint_.forms().size(), before + 1);
      clock_.advance(1s);
    }
    ASSERT_TRUE(provider->access_token());
    EXPECT_EQ(endpoint_.forms().size(), before + 2);
  }
}

TEST_F(TokenTest, AHugeLifetimeDoesNotOverflowTheClock) {
  // The lifetime is the largest 64-bit unsigned number. Added to the clock unchecked it could wrap
  // round to a time in the past, and every call would then ask for a new token. A year later the
  // first token must still be in use, with one request recorded.
  endpoint_.answer(200, R"({"access_token":"t","expires_in":18446744073709551615})");
  auto provider = tokens();
  ASSERT_TRUE(provider->access_token());
  clock_.advance(24h * 365);
  ASSERT_TRUE(provider->access_token());
  EXPECT_EQ(endpoint_.forms().size(), 1u);
}

// One provider and one endpoint serve all the steps, so the cached token and the count of API
// requests carry over from each step to the next.
TEST_F(TokenTest, TheAuthorisedSendRefreshesOnceAfterA401) {
  endpoint_.answer(200, R"({"access_token":"fresh","expires_in":14400})");
  auto provider = tokens();
  CloudAuth auth{CloudProvider::Dropbox, {}, provider, client_};
  auto send = [&] { return authorised_send(auth, {.method = "POST", .url = endpoint_.url("/api"), .body = "{}"}); };

  // The first API request gets 401, which forces a refresh and one repeat, and the repeat gets
  // 200. Both bearers read the same only because the endpoint gives out the same token text each
  // time; the two forms prove the refresh.
  endpoint_.api_answers({401, 200});
  auto healed = send();
  ASSERT_TRUE(healed);
  EXPECT_EQ(healed->status, 200);
  EXPECT_EQ(endpoint_.forms().size(), 2u);  // the first token, then the forced refresh
  EXPECT_EQ(endpoint_.bearers(), (std::vector<std::string>{"Bearer fresh", "Bearer fresh"}));

  // The first two entries stand for the requests already made. The third and fourth are new: a
  // 401, a refresh, and a 401 again. There is no third attempt; the connection is reported as
  // ended.
  endpoint_.api_answers({401, 200, 401, 401});
  auto ended = send();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, CloudError::Kind::Reconnect);

  // Only the fifth entry is new. A 429 is handed back as a retry with the 7 seconds from the
  // Retry-After header, without a refresh.
  endpoint_.api_answers({401, 200, 401, 401, 429});
  auto busy = send();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), CloudError::retry(7));

  // A refresh that cannot reach the token endpoint is handed back as it is.
  endpoint_.api_answers({401, 200, 401, 401, 429, 401});
  // The sixth API request is refused with 401, and the refresh it forces gets 503. The result is a
  // retry without a waiting time and not an ended connection, since the refresh token may still be
  // good.
  endpoint_.answer(503, "");
  auto unreachable = send();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), CloudError::retry());

  CloudAuth nowhere{CloudProvider::Dropbox, {}, provider, client_};
  // The token endpoint works again, so the failure can only come from the API address, where
  // nothing is expected to listen on port 1. A failed connection becomes a retry too.
  endpoint_.answer(200, R"({"access_token":"fresh","expires_in":14400})");
  auto refused = authorised_send(nowhere, {.url = "http://127.0.0.1:1/api"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CloudError::retry());
}

TEST_F(TokenTest, ConcurrentRequestsRefreshOnce) {
  endpoint_.answer(200, R"({"access_token":"shared","expires_in":14400})");
  auto provider = tokens();
  std::vector<std::jthread> threads;
  // Eight threads ask at once with nothing cached. One of them fetches and the others must wait
  // for its result, or more than one form would be recorded.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(provider->access_token().value_or(""), "shared"); });
  // Destroying a jthread joins it, so clearing the vector waits for all the calls before the forms
  // are counted.
  threads.clear();
  EXPECT_EQ(endpoint_.forms().size(), 1u);
  // Requests refused with the same stale token: the first refreshes, the others use its token.
  endpoint_.answer(200, R"({"access_token":"newer","expires_in":14400})");
  // Each call names the token that was refused. Once the first call has replaced "shared", the
  // others find a different token in the cache and take it, so four calls add a single request.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(provider->force_refresh_access_token("shared").value_or(""), "newer"); });
  threads.clear();
  EXPECT_EQ(endpoint_.forms().size(), 2u);
}

TEST(RetryAfterTest, OnlyPlainSecondsCount) {
  // Spaces, tabs and one leading plus are accepted around plain digits. The largest 64-bit value
  // still fits, and one more is refused outright instead of being cut down to the limit. Signs
  // without digits, fractions, dates and control characters give no value.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},  {" +7 ", 7},  {"\t0\t", 0}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt}, {"1.5", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt}, {"", std::nullopt}, {"7\x01", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(read_retry_after(text), seconds) << text;
}

// The text shown to the user is taken from the provider's JSON, cleaned and shortened. Where
// nothing usable is found, the message ends after the status.
TEST(ProviderErrorMessageTest, TheFirstCandidatePresentDecides) {
  const std::string long_text(300, 'x');
  struct Case {
    CloudProvider provider;
    long status;
    std::string body;
    std::string expected;
  };
  // In the first row error_summary is a number, and it still ends the search, so "later" is not
  // used. Control characters are dropped, 300 characters are cut to 160, and text that is blank
  // after cleaning adds nothing. A body that is not JSON is never shown.
  const Case cases[] = {
      {CloudProvider::Dropbox, 409, R"({"error_summary":5,"message":"later"})", "Dropbox refused the request (409)"},
      {CloudProvider::Box, 403, R"({"error":{"message":"Access denied"}})", "Box refused the request (403): Access denied"},
      {CloudProvider::GoogleDrive, 400, R"({"error_description":"bad\u0007 grant\u0085"})",
       "Google Drive refused the request (400): bad grant"},
      {CloudProvider::Box, 400, R"({"message":")" + long_text + R"("})", "Box refused the request (400): " + long_text.substr(0, 160)},
      {CloudProvider::Box, 400, R"({"message":"\n\t"})", "Box refused the request (400)"},
      {CloudProvider::Dropbox, 500, "<html>secret page</html>", "Dropbox refused the request (500)"},
  };
  for (const Case& c : cases) {
    http::Response answer{.status = c.status, .body = c.body};
    EXPECT_EQ(provider_error_message(c.provider, answer), c.expected);
  }
}

TEST(PathSegmentTest, IdsStayOneSegment) {
  EXPECT_EQ(path_segment("12345"), "12345");
  // The slashes, the space, the question mark and the hash are encoded, so an id can't add a path
  // level or start a query. Dots within a longer segment stay as they are.
  EXPECT_EQ(path_segment("a/../b c?d#"), "a%2F..%2Fb%20c%3Fd%23");
  // A segment of nothing but two dots would mean the parent folder in a path, so here the dots
  // themselves are encoded.
  EXPECT_EQ(path_segment(".."), "%2E%2E");
}

class ConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TARNWICK_DROPBOX_CLIENT_ID", "abcdefghij12345", 1);
    ::setenv("TARNWICK_BOX_CLIENT_ID", "", 1);
    ::setenv("TARNWICK_GDRIVE_CLIENT_ID", "", 1);
    // The client ids are put in the environment before the store and the cloud state are built:
    // Dropbox has one, while Box and Google Drive are empty and so count as having none.
    auto s = db::open_store(dir_.path());
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
    auto cloud = build_cloud_client(credential_secret_store(platform::memory_credential_store()));
    ASSERT_TRUE(cloud);
    cloud_ = *cloud;
  }
  // The environment belongs to the whole process, so the Dropbox id is taken out again before
  // other tests run.
  void TearDown() override { ::unsetenv("TARNWICK_DROPBOX_CLIENT_ID"); }
  // Saves an account for the gallery, which cloud_auth_for requires before it looks for any
  // connection.
  void sign_in_to_gallery() {
    ASSERT_TRUE(gallery::save_account(*store_, {.server = "https://studio.example.com", .workspace = {"ws-9", "Hart Studio"}}));
  }
  // Writes the record as raw text, so a test can also store one that the app would not write
  // itself.
  void record(CloudProvider provider, std::string_view key, const char* value) {
    ASSERT_TRUE(db::set_setting(*store_, connection_settings_key(provider, key), value));
  }

  // Declared before the store, so the fixture lets go of the store before the folder is removed.
  testing::TempDir dir_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<CloudState> cloud_;
};

// The records are saved with Google Drive first, yet the rows come out as Dropbox, Box, Google
// Drive. Availability and connection are separate: Drive has no client here but does have a
// record, so it is connected and not available.
TEST_F(ConnectionsTest, TheListShowsThreeRowsInProviderOrder) {
  record(CloudProvider::GoogleDrive, "", R"({"account":"Ann","connectedAt":"2026-01-02T03:04:05Z"})");
  record(CloudProvider::Dropbox, "", R"({"account":"Ann","connectedAt":null})");  // unreadable: not connected
  Json rows = Json::array();
  for (const auto& row : list_cloud_connections(*store_, "")) rows.push_back(serialize_cloud_connection(row));
  // Comparing the dumped text also fixes the order of the members and requires absent values to
  // appear as null.
  EXPECT_EQ(rows.dump(),
            R"([{"provider":"dropbox","name":"Dropbox","available":true,"connected":false,"account":null,"connectedAt":null},)"
            R"({"provider":"box","name":"Box","available":false,"connected":false,"account":null,"connectedAt":null},)"
            R"({"provider":"googleDrive","name":"Google Drive","available":false,"connected":true,"account":"Ann","connectedAt":"2026-01-02T03:04:05Z"}])");
}

TEST_F(ConnectionsTest, HandlesShareOneTokenProviderUntilTheRecordGoes) {
  // The checks come in a set order: without a gallery account the user is told to sign in, and
  // only with one does the missing Dropbox record matter.
  EXPECT_EQ(cloud_auth_for(*cloud_, *store_, CloudProvider::Dropbox).error().text(), kSignInToPlumerisFirst);
  sign_in_to_gallery();
  EXPECT_EQ(cloud_auth_for(*cloud_, *store_, CloudProvider::Dropbox).error().text(),
            "Dropbox isn't connected. Connect Dropbox in Settings \u2192 Connections.");
  const std::string key = *gallery::account_key(*store_);
  // The settings key has a dot after "cloud", while the key of the stored secret, checked further
  // down, has a colon. The two must not be mixed up.
  EXPECT_EQ(connection_settings_key(CloudProvider::Dropbox, key), "cloud.dropbox:" + key);
  record(CloudProvider::Dropbox, key, R"({"account":"Ann","connectedAt":"2026-01-02T03:04:05Z"})");
  record(CloudProvider::Box, key, R"({"account":"Ann","connectedAt":"2026-01-02T03:04:05Z"})");

  // The vector gets its full size first, so each thread writes to a slot of its own and no slot
  // moves. The inner block ends by joining the threads, which makes the slots ready to read.
  std::vector<std::shared_ptr<TokenProvider>> seen(6);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&] { slot = cloud_auth_for(*cloud_, *store_, CloudProvider::Dropbox)->tokens; });
  }
  // Compares the pointers themselves. Separate providers would each refresh on their own, and the
  // guarantee of a single refresh holds only within one provider.
  for (const auto& tokens : seen) EXPECT_EQ(tokens, seen.front());
  EXPECT_EQ(seen.front()->connection_key(), "cloud:dropbox:" + key);
  EXPECT_EQ(cloud_->auths.size(), 1u);
  // Box has a record but no client in this build: not connected as far as requests go.
  EXPECT_FALSE(token_provider_for(*cloud_, *store_, CloudProvider::Box, key));

  // Setting the value to nullopt removes the record. The handle is refused from then on, although
  // a provider for it had been cached, so the record has to be consulted again on each request for
  // a handle.
  ASSERT_TRUE(db::set_setting(*store_, connection_settings_key(CloudProvider::Dropbox, key), std::nullopt));
  EXPECT_FALSE(cloud_auth_for(*cloud_, *store_, CloudProvider::Dropbox));
}

}  // namespace
}  // namespace tarnwick
