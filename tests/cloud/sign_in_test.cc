// The browser sign-in and the disconnect against the provider stand-in: the test reads the
// authorize address the opener was given and plays the browser that approves (or denies) it and
// follows the provider's redirect to our loopback listener.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include "cloud/auth.h"
#include "cloud/disconnect.h"
#include "cloud/oauth.h"
#include "db/settings.h"
#include "gallery/account.h"
#include "platform/credentials.h"
#include "standin.h"
#include "standin_connection.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using cloud_standin::CloudStandIn;
using cloud_standin::Provider;

using testing::standin_provider;

// A port that nothing listens on when the test uses it: bound and let go.
std::uint16_t free_port() {
  const std::uint16_t any[] = {0};
  auto listener = bind_sign_in_listener(any);
  EXPECT_TRUE(listener);
  return listener ? listener->port : 0;
}

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& clients = standin_.options();
    ::setenv("TARNWICK_CLOUD_HOSTS", standin_.address().c_str(), 1);
    ::setenv("TARNWICK_DROPBOX_CLIENT_ID", clients.dropbox_client_id.c_str(), 1);
    ::setenv("TARNWICK_BOX_CLIENT_ID", clients.box_client_id.c_str(), 1);
    ::setenv("TARNWICK_BOX_CLIENT_SECRET", clients.box_client_secret.c_str(), 1);
    ::setenv("TARNWICK_GDRIVE_CLIENT_ID", clients.gdrive_client_id.c_str(), 1);
    ::setenv("TARNWICK_GDRIVE_CLIENT_SECRET", clients.gdrive_client_secret.c_str(), 1);
    auto store = db::open_store(dir_ / "data");
    ASSERT_TRUE(store) << store.error().text();
    store_ = *store;
    ASSERT_TRUE(gallery::save_account(*store_, {.server = "https://studio.example.com", .workspace = {"ws-9", "Hart Studio"}}));
    account_key_ = gallery::account_key(*store_).value_or("");
    ASSERT_FALSE(account_key_.empty());
    auto cloud = build_cloud_client(credential_secret_store(credentials_));
    ASSERT_TRUE(cloud) << cloud.error().text();
    cloud_ = *cloud;
    auto browser = http::Client::build({.connect_limit = 5s, .whole_limit = 30s, .follow_redirects = true});
    ASSERT_TRUE(browser);
    browser_ = *browser;
  }
  void TearDown() override {
    for (const char* name : {"TARNWICK_CLOUD_HOSTS", "TARNWICK_DROPBOX_CLIENT_ID", "TARNWICK_BOX_CLIENT_ID",
                             "TARNWICK_BOX_CLIENT_SECRET", "TARNWICK_GDRIVE_CLIENT_ID", "TARNWICK_GDRIVE_CLIENT_SECRET"}) {
      ::unsetenv(name);
    }
  }

  std::future<Result<CloudConnection>> sign_in(CloudProvider provider, std::vector<std::uint16_t> ports) {
    return std::async(std::launch::async, [this, provider, ports = std::move(ports)] {
      return oauth_sign_in(opener_, *cloud_, *store_, provider, account_key_, ports, clock_);
    });
  }
  std::future<Result<CloudConnection>> sign_in(CloudProvider provider) { return sign_in(provider, {0}); }

  // The `n`th address handed to the opener (0 is the first), once it has been.
  std::string opened(std::size_t n = 0) {
    for (int i = 0; i < 2000; ++i) {
      auto all = opener_.opened();
      if (all.size() > n) return all[n];
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "nothing was opened";
    return "";
  }
  // The browser's visit: the provider's page with the user's answer, the redirect followed.
  http::Response visit(const std::string& authorize, std::string_view choice) {
    auto answer = browser_->get(authorize + "&" + std::string(choice) + "=1");
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().description);
    return answer ? *answer : http::Response{};
  }

  std::optional<std::string> saved_secret(CloudProvider provider) {
    auto secret = credentials_->read(connection_key(provider, account_key_));
    EXPECT_TRUE(secret);
    return secret ? *secret : std::nullopt;
  }
  std::optional<std::string> record_text(CloudProvider provider) {
    return db::get_setting(*store_, connection_settings_key(provider, account_key_)).value_or(std::nullopt);
  }
  bool in_auths(CloudProvider provider) {
    std::lock_guard lock(cloud_->auths_mutex);
    return cloud_->auths.contains(connection_key(provider, account_key_));
  }
  bool pending() {
    std::lock_guard lock(cloud_->pending_mutex);
    return cloud_->pending.has_value();
  }
  // A connection made earlier: the stand-in's tokens, the refresh token saved, the Record written.
  std::string connect_directly(CloudProvider provider) {
    auto tokens = standin_.issue_tokens(standin_provider(provider));
    EXPECT_TRUE(credentials_->save(connection_key(provider, account_key_), tokens.refresh_token));
    EXPECT_TRUE(db::set_setting(*store_, connection_settings_key(provider, account_key_),
                                R"({"account":"a@b.c","connectedAt":"2024-01-01T00:00:00+00:00"})"));
    return tokens.refresh_token;
  }

  CloudStandIn standin_;
  // Time stands still, so no wait here ends by the 300 s limit.
  FakeClock clock_;
  testing::TempDir dir_;
  std::shared_ptr<db::Store> store_;
  std::string account_key_;
  std::shared_ptr<platform::CredentialStore> credentials_ = platform::memory_credential_store();
  std::shared_ptr<CloudState> cloud_;
  platform::RecordingOpener opener_;
  std::shared_ptr<http::Client> browser_;
};

TEST_F(SignInTest, AnApprovedSignInKeepsTheConnectionAtEachProvider) {
  for (CloudProvider provider : kCloudProviders) {
    SCOPED_TRACE(provider_display_name(provider));
    const std::size_t visits = opener_.opened().size();
    auto signing_in = sign_in(provider);
    const std::string authorize = opened(visits);

    // The address carries what the provider needs to bind the code to this sign-in.
    const auto redirect = query_param(authorize, "redirect_uri");
    ASSERT_TRUE(redirect);
    EXPECT_TRUE(redirect->starts_with("http://127.0.0.1:")) << *redirect;
    EXPECT_TRUE(redirect->ends_with("/oauth/callback")) << *redirect;
    EXPECT_EQ(query_param(authorize, "state").value_or("").size(), 43u);
    EXPECT_EQ(query_param(authorize, "code_challenge_method"),
              provider == CloudProvider::Box ? std::nullopt : std::optional<std::string>("S256"));

    const http::Response page = visit(authorize, "approve");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<span></span>Connected</h1>"), std::string::npos);

    auto row = signing_in.get();
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_TRUE(row->connected);
    EXPECT_TRUE(row->available);
    EXPECT_EQ(row->provider, provider);
    EXPECT_EQ(row->account, standin_.options().account_email);

    // The refresh token is in the credential store and nowhere else.
    const auto grants = standin_.grants();
    ASSERT_FALSE(grants.empty());
    EXPECT_EQ(saved_secret(provider), grants.back().refresh_token);
    const auto stored = parse_record(record_text(provider).value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->account, standin_.options().account_email);
    EXPECT_EQ(row->connected_at, stored->connected_at);
    EXPECT_TRUE(stored->connected_at.ends_with("+00:00")) << stored->connected_at;
    EXPECT_EQ(record_text(provider)->find(grants.back().refresh_token), std::string::npos);

    // The connection's token provider is ready with the exchanged token: no refresh is needed.
    EXPECT_TRUE(in_auths(provider));
    auto auth = token_provider_for(*cloud_, *store_, provider, account_key_);
    ASSERT_TRUE(auth);
    auto token = auth->tokens->access_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, grants.back().access_tokens.front());
    EXPECT_EQ(standin_.grants().back().access_tokens.size(), 1u);

    EXPECT_FALSE(pending());
    // The listener is closed: its port can be bound again.
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(redirect->substr(17)));
    const std::uint16_t same[] = {port};
    EXPECT_TRUE(bind_sign_in_listener(same));
  }
}

TEST_F(SignInTest, WithTheFirstPortTakenTheNextOneServesTheRedirectAndTheExchange) {
  const std::uint16_t any[] = {0};
  auto taken = bind_sign_in_listener(any);
  ASSERT_TRUE(taken);
  const std::uint16_t next = free_port();
  auto signing_in = sign_in(CloudProvider::Dropbox, {taken->port, next});
  const std::string authorize = opened();
  EXPECT_EQ(query_param(authorize, "redirect_uri"), "http://127.0.0.1:" + std::to_string(next) + "/oauth/callback");
  visit(authorize, "approve");
  auto row = signing_in.get();  // the provider refuses a code whose redirect address differs
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_TRUE(row->connected);
}

TEST_F(SignInTest, ADeniedSignInStoresNothing) {
  auto signing_in = sign_in(CloudProvider::Dropbox);
  const http::Response page = visit(opened(), "deny");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("The connection wasn&apos;t approved. You can close this tab."), std::string::npos);
  auto row = signing_in.get();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().text(), "Dropbox access wasn't approved");
  EXPECT_EQ(saved_secret(CloudProvider::Dropbox), std::nullopt);
  EXPECT_EQ(record_text(CloudProvider::Dropbox), std::nullopt);
  EXPECT_FALSE(in_auths(CloudProvider::Dropbox));
  EXPECT_FALSE(pending());
}

TEST_F(SignInTest, AnExchangeTheProviderRefusesIsNeverShownAsConnected) {
  standin_.script("POST", "/api.dropboxapi.com/oauth2/token",
                  {.status = 400, .body = "{\"error\": \"invalid_grant\\u0007\\u001b[31m\"}"});
  auto signing_in = sign_in(CloudProvider::Dropbox);
  const http::Response page = visit(opened(), "approve");
  EXPECT_EQ(page.body.find("<span></span>Connected</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("Dropbox refused the sign-in (invalid_grant[31m)"), std::string::npos) << page.body;
  auto row = signing_in.get();
  ASSERT_FALSE(row);
  // The provider's text reaches the user without its control characters.
  EXPECT_EQ(row.error().text(), "Dropbox refused the sign-in (invalid_grant[31m)");
  EXPECT_EQ(saved_secret(CloudProvider::Dropbox), std::nullopt);
  EXPECT_EQ(record_text(CloudProvider::Dropbox), std::nullopt);
}

TEST_F(SignInTest, ACancelOrANewerSignInEndsTheOneThatWaitsAndFreesItsPort) {
  auto first = sign_in(CloudProvider::Dropbox);
  const auto first_redirect = query_param(opened(0), "redirect_uri").value_or("");
  auto second = sign_in(CloudProvider::Box);
  const std::string second_authorize = opened(1);
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "Sign-in cancelled");
  EXPECT_TRUE(pending());  // the second one still waits

  cancel_sign_in(*cloud_);
  auto cancelled = second.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "Sign-in cancelled");
  EXPECT_FALSE(pending());
  for (const auto& redirect : {first_redirect, query_param(second_authorize, "redirect_uri").value_or("")}) {
    const std::uint16_t port[] = {static_cast<std::uint16_t>(std::stoi(redirect.substr(17)))};
    EXPECT_TRUE(bind_sign_in_listener(port)) << redirect;
  }
  cancel_sign_in(*cloud_);  // nothing waits: nothing happens
  EXPECT_EQ(record_text(CloudProvider::Box), std::nullopt);
}

TEST_F(SignInTest, TheAccountNameIsTheProvidersTextCleanedOrTheFallback) {
  auto settings = provider_config(CloudProvider::Dropbox);
  ASSERT_TRUE(settings);
  TokenProvider tokens("cloud:dropbox:k", settings, cloud_->secrets, cloud_->client, CloudProvider::Dropbox, clock_);
  tokens.cache({.access_token = standin_.issue_tokens(Provider::Dropbox).access_token});
  const std::string long_name(200, 'n');
  struct Case {
    int status;
    std::string body, name;
  };
  const Case cases[] = {
      {200, R"({"email": "ann@example.com", "name": {"display_name": "Ann Lee"}})", "ann@example.com"},
      {200, R"({"name": {"display_name": "Ann\u0007 Lee\u009b"}})", "Ann Lee"},
      {200, R"({"email": 5, "name": {"display_name": "Ann"}})", "Ann"},
      {200, R"({"email": ""})", ""},
      {200, R"({"email": ")" + long_name + R"("})", long_name.substr(0, 120)},
      {200, R"({"name": {}})", "Dropbox account"},
      {200, "not json", "Dropbox account"},
      {500, R"({"email": "ann@example.com"})", "Dropbox account"},
  };
  for (const auto& c : cases) {
    standin_.script("POST", "/api.dropboxapi.com/2/users/get_current_account", {.status = c.status, .body = c.body});
    EXPECT_EQ(fetch_account_name(*cloud_, tokens, CloudProvider::Dropbox), c.name) << c.body;
  }
}

// ---- Disconnect ----

TEST_F(SignInTest, DisconnectRevokesAtTheProviderAndForgetsTheConnection) {
  for (CloudProvider provider : kCloudProviders) {
    SCOPED_TRACE(provider_display_name(provider));
    const std::string refresh = connect_directly(provider);
    // A live token provider, as requests of the connection leave one in "auths".
    ASSERT_TRUE(token_provider_for(*cloud_, *store_, provider, account_key_));
    ASSERT_TRUE(in_auths(provider));
    standin_.clear_seen();

    auto done = cloud_disconnect(*cloud_, *store_, provider, account_key_, {});
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(standin_.grants().back().revoked);
    EXPECT_EQ(saved_secret(provider), std::nullopt);
    EXPECT_EQ(record_text(provider), std::nullopt);
    EXPECT_FALSE(in_auths(provider));
    EXPECT_FALSE(token_provider_for(*cloud_, *store_, provider, account_key_));

    const auto seen = standin_.seen();
    ASSERT_FALSE(seen.empty());
    const auto& revocation = seen.back();
    EXPECT_EQ(revocation.method, "POST");
    if (provider == CloudProvider::Dropbox) {
      // A bearer access token (fetched with the refresh token first); the refresh token itself
      // never travels to the revocation address.
      EXPECT_TRUE(revocation.header("authorization").starts_with("Bearer ")) << revocation.header("authorization");
      EXPECT_EQ(revocation.body.find(refresh), std::string::npos);
    } else if (provider == CloudProvider::Box) {
      const auto& clients = standin_.options();
      EXPECT_EQ(revocation.body, "client_id=" + clients.box_client_id + "&token=" + refresh +
                                     "&client_secret=" + clients.box_client_secret);
      EXPECT_EQ(revocation.header("authorization"), "");
    } else {
      EXPECT_EQ(revocation.body, "token=" + refresh);
      EXPECT_EQ(revocation.header("authorization"), "");
    }
  }
}

// Box's token endpoint carries the next refresh out (rotating its refresh token) and holds the
// answer until released, at the latest when this goes. Declare it after the futures of the
// threads that wait for that answer, so that it is released before they are waited for.
class HeldBoxRefresh {
 public:
  explicit HeldBoxRefresh(CloudStandIn& standin) {
    cloud_standin::Scripted held;
    held.hold = [this] {
      arrived_.set_value();
      released_.wait();
    };
    standin.script("POST", "/api.box.com/oauth2/token", held);
  }
  HeldBoxRefresh(const HeldBoxRefresh&) = delete;
  HeldBoxRefresh& operator=(const HeldBoxRefresh&) = delete;
  ~HeldBoxRefresh() { release(); }

  bool arrived() { return arrival_.wait_for(30s) == std::future_status::ready; }
  void release() {
    if (!std::exchange(let_go_, true)) released_.count_down();
  }

 private:
  std::promise<void> arrived_;
  std::future<void> arrival_ = arrived_.get_future();
  std::latch released_{1};
  bool let_go_ = false;
};

// A refresh under way while the connection is ended: Box hands it a new refresh token, whose
// answer arrives after the disconnect removed the saved one. The refreshing token provider is one
// the disconnect does not find in "auths" (a request's, made while an earlier disconnect of the
// connection was revoking, say), so nothing makes the disconnect wait for it.
TEST_F(SignInTest, ARefreshAnsweredAfterADisconnectDoesNotSaveItsTokenAgain) {
  const CloudProvider provider = CloudProvider::Box;
  const std::string first = connect_directly(provider);
  auto tokens = std::make_shared<TokenProvider>(connection_key(provider, account_key_), provider_config(provider),
                                                cloud_->secrets, cloud_->client, provider);
  std::future<CloudResult<std::string>> refresh;
  HeldBoxRefresh held(standin_);
  refresh = std::async(std::launch::async, [&] { return tokens->access_token(); });
  ASSERT_TRUE(held.arrived()) << "the refresh never reached Box";
  ASSERT_NE(standin_.grants().back().refresh_token, first);  // rotated at Box

  auto done = cloud_disconnect(*cloud_, *store_, provider, account_key_, {});
  held.release();
  ASSERT_TRUE(done) << done.error().text();
  auto token = refresh.get();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, CloudError::Kind::Reconnect);
  EXPECT_EQ(saved_secret(provider), std::nullopt);
  EXPECT_EQ(record_text(provider), std::nullopt);
}

// The connection's own token provider refreshing when the disconnect comes: the disconnect waits
// for that refresh and revokes the refresh token Box rotated to, not the dead one it replaced.
TEST_F(SignInTest, ADisconnectDuringARefreshRevokesTheTokenItRotatedTo) {
  const CloudProvider provider = CloudProvider::Box;
  const std::string first = connect_directly(provider);
  auto auth = token_provider_for(*cloud_, *store_, provider, account_key_);
  ASSERT_TRUE(auth);
  (void)auth->tokens->take_cached_token();
  std::future<CloudResult<std::string>> refresh;
  std::future<Result<void>> disconnect;
  HeldBoxRefresh held(standin_);
  refresh = std::async(std::launch::async, [&] { return auth->tokens->access_token(); });
  ASSERT_TRUE(held.arrived()) << "the refresh never reached Box";
  const std::string rotated = standin_.grants().back().refresh_token;
  ASSERT_NE(rotated, first);
  standin_.clear_seen();

  disconnect = std::async(std::launch::async, [&] { return cloud_disconnect(*cloud_, *store_, provider, account_key_, {}); });
  // The disconnect takes the token provider out of "auths" first. It has nothing to wait for but
  // the refresh after that; a moment lets it read whatever it reads before the refresh ends.
  for (int i = 0; i < 3000 && in_auths(provider); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(in_auths(provider));
  std::this_thread::sleep_for(200ms);
  held.release();

  ASSERT_TRUE(refresh.get());
  auto done = disconnect.get();
  ASSERT_TRUE(done) << done.error().text();
  const auto seen = standin_.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().body.find("&token=" + rotated + "&"), std::string::npos) << seen.back().body;
  EXPECT_TRUE(standin_.grants().back().revoked);
  EXPECT_EQ(saved_secret(provider), std::nullopt);
  EXPECT_EQ(record_text(provider), std::nullopt);
}

TEST_F(SignInTest, DisconnectIsRefusedOnlyWhileARunningJobBacksUpToThatProvider) {
  connect_directly(CloudProvider::Dropbox);
  connect_directly(CloudProvider::Box);
  auto inserted = store_->with_conn([](db::Connection& c) {
    return c.exec(
        "INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
        "preview_long_edge, preview_quality) VALUES ('job-1', '2024-01-01T00:00:00Z', '/card', 'Card', 'Wedding', '', "
        "'', 'running', 2048, 80);"
        "INSERT INTO destinations (job_id, idx, path) VALUES ('job-1', 0, '/backup'), "
        "('job-1', 1, 'cloud:dropbox?folder=%2FWeddings&label=Weddings');");
  });
  ASSERT_TRUE(inserted) << inserted.error().text();
  const std::string running[] = {"job-1"};

  auto refused = cloud_disconnect(*cloud_, *store_, CloudProvider::Dropbox, account_key_, running);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "A running job is backing up to Dropbox. Stop it first.");
  EXPECT_TRUE(saved_secret(CloudProvider::Dropbox));
  EXPECT_TRUE(record_text(CloudProvider::Dropbox));

  EXPECT_TRUE(cloud_disconnect(*cloud_, *store_, CloudProvider::Box, account_key_, running));
  EXPECT_EQ(record_text(CloudProvider::Box), std::nullopt);
  // Once the job no longer runs, Dropbox goes too.
  EXPECT_TRUE(cloud_disconnect(*cloud_, *store_, CloudProvider::Dropbox, account_key_, {}));
  EXPECT_EQ(record_text(CloudProvider::Dropbox), std::nullopt);
}

TEST_F(SignInTest, AnUnconfirmedRevocationIsSaidButTheConnectionIsForgottenAllTheSame) {
  connect_directly(CloudProvider::GoogleDrive);
  standin_.script("POST", "/oauth2.googleapis.com/revoke", {.status = 503, .body = "{}"});
  auto done = cloud_disconnect(*cloud_, *store_, CloudProvider::GoogleDrive, account_key_, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "Disconnected on this computer, but Google Drive couldn't be reached to revoke access. Remove Tarnwick from "
            "your Google Drive account's connected apps.");
  EXPECT_EQ(saved_secret(CloudProvider::GoogleDrive), std::nullopt);
  EXPECT_EQ(record_text(CloudProvider::GoogleDrive), std::nullopt);

  // A provider never connected: nothing to revoke, nothing sent, no error.
  standin_.clear_seen();
  EXPECT_TRUE(cloud_disconnect(*cloud_, *store_, CloudProvider::Box, account_key_, {}));
  EXPECT_TRUE(standin_.seen().empty());
}

}  // namespace
}  // namespace tarnwick
