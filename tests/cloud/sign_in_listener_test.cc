// The loopback side of the browser sign-in: the port list, the callback request, the answer page
// and the wait, with a client on loopback playing the browser.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/oauth.h"
#include "util/clock.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(SignInPortsTest, ReadsTheListAndSkipsWhatIsNoPort) {
  struct Case {
    std::string_view text;
    std::vector<std::uint16_t> ports;
  };
  const Case cases[] = {
      {kSignInPorts, {53682, 53683, 53684}},
      {"  53682 , 53683\t,53684 ", {53682, 53683, 53684}},
      {"53682,,x,65536,-1,+5,53684", {53682, 53684}},
      {"", {}},
      {"0", {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sign_in_ports(c.text), c.ports) << c.text;
}

TEST(QueryParamTest, FirstPairOfThatNameFormDecoded) {
  struct Case {
    std::string_view address, name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"http://h/p?code=abc&state=s", "code", "abc"},
      {"/p?code=a%2Bb+c&code=second", "code", "a+b c"},
      {"/p?co%64e=x", "code", "x"},             // the key is decoded before it is compared
      {"/p?code", "code", ""},                  // a key without "=" has the empty value
      {"/p?code=&state=s", "code", ""},
      {"/p?state=s#code=frag", "code", std::nullopt},
      {"/p?error=access_denied&state=s", "code", std::nullopt},
      {"/p?code=%zz%4", "code", "%zz%4"},       // escapes that are none stay as written
      {"/p?code=%FF", "code", "\xEF\xBF\xBD"},  // a byte that is no UTF-8 becomes U+FFFD
      {"/p", "code", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.address, c.name), c.value) << c.address;
}

TEST(CallbackRequestTest, OnlyTheCallbackWithTheStateCounts) {
  using Kind = CallbackOutcome::Kind;
  const std::string state = "S7tate-_x";
  struct Case {
    std::string request;
    Kind kind;
    std::string code;
  };
  const Case cases[] = {
      {"GET /oauth/callback?code=c0de&state=S7tate-_x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Kind::Code, "c0de"},
      {"GET /oauth/callback?state=S7tate-_x&code= HTTP/1.1\r\n", Kind::Code, ""},
      {"GET /oauth/callback?error=access_denied&state=S7tate-_x HTTP/1.1\r\n", Kind::Refused, ""},
      {"GET /oauth/callback?code=c0de&state=other HTTP/1.1\r\n", Kind::NotFound, ""},
      {"GET /oauth/callback?code=c0de HTTP/1.1\r\n", Kind::NotFound, ""},
      {"GET /favicon.ico HTTP/1.1\r\n", Kind::NotFound, ""},
      {"GET /oauth/callback/?code=c&state=S7tate-_x HTTP/1.1\r\n", Kind::NotFound, ""},
      {"POST /oauth/callback?code=c&state=S7tate-_x HTTP/1.1\r\n", Kind::NotFound, ""},
      {"get /oauth/callback?code=c&state=S7tate-_x HTTP/1.1\r\n", Kind::NotFound, ""},
      {"GET http://evil/oauth/callback?code=c&state=S7tate-_x HTTP/1.1\r\n", Kind::NotFound, ""},
      {"GET /oauth/cal", Kind::NotFound, ""},  // a request line cut short is judged as it came
      {"GET", Kind::NotFound, ""},
      {"", Kind::NotFound, ""},
  };
  for (const auto& c : cases) {
    CallbackOutcome outcome = judge_callback_request(c.request, state);
    EXPECT_EQ(outcome.kind, c.kind) << c.request;
    EXPECT_EQ(outcome.code, c.code) << c.request;
  }
}

TEST(ResultPageTest, ShowsTitleAndMessageAsTextNeverAsMarkup) {
  const std::string page = oauth_result_page("Not connected", "Dropbox refused the sign-in (<img src=x onerror=alert(1)>)", false);
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=en>"));
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_NE(page.find("Dropbox refused the sign-in (&lt;img src=x onerror=alert(1)&gt;)"), std::string::npos);
  EXPECT_NE(page.find("background:var(--vorn-color-warning-text)"), std::string::npos);
  EXPECT_NE(oauth_result_page("Connected", "ok", true).find("background:var(--vorn-color-success-text)"), std::string::npos);
  EXPECT_NE(page.find("<script>history.replaceState(null,'','/')</script>"), std::string::npos);
}

TEST(SignInSecretTest, FortyThreeBase64UrlCharactersEachTime) {
  const std::string a = sign_in_secret(), b = sign_in_secret();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // SHA-256 of the verifier, base64url without padding (value computed with another
  // implementation).
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mJ92ZE3kVGgYLnlFy5dMrRwVSMUXRJ8"), "zxi2Ga4NkqQC2KaY20CHr1aXMlCvmK-zBYeiB7uzoxQ");
}

// A browser on loopback: connects to the listener's port, sends bytes, reads the answer.
class Browser {
 public:
  explicit Browser(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Everything until the listener closes the connection; gives up after 20 s of real time.
  std::string answer() {
    std::string all;
    char buffer[4096];
    while (true) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return all + "<no close>";
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Whether anything (data or the close) has come within `limit` of real time.
  bool heard_within(std::chrono::milliseconds limit) {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  OwnedFd fd_;
  bool connected_ = false;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class CallbackWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::uint16_t any[] = {0};
    auto bound = bind_sign_in_listener(any);
    ASSERT_TRUE(bound) << bound.error().text();
    listener_ = std::move(*bound);
  }
  std::future<Result<CallbackWait>> wait() {
    return std::async(std::launch::async, [this] { return wait_for_callback(listener_, state_, cancel_.get_token(), clock_); });
  }

  // Ends a wait that a broken listener would keep going, so the test fails instead of hanging.
  struct CancelAtEnd {
    std::stop_source& cancel;
    ~CancelAtEnd() { cancel.request_stop(); }
  };

  FakeClock clock_;
  SignInListener listener_;
  std::stop_source cancel_;
  const std::string state_ = sign_in_secret();
};

TEST_F(CallbackWaitTest, OtherRequestsGetTheNotFoundPageAndTheCodeIsAnsweredOnlyWhenTheSignInSaysSo) {
  auto waited = wait();
  Browser favicon(listener_.port);
  favicon.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string not_found = favicon.answer();
  EXPECT_EQ(status_line(not_found), "HTTP/1.1 404 Not Found");
  EXPECT_NE(not_found.find("This address is only used while Tarnwick connects an account."), std::string::npos);
  EXPECT_NE(not_found.find("\r\nConnection: close\r\n"), std::string::npos);

  Browser wrong_state(listener_.port);
  wrong_state.send("GET /oauth/callback?code=stolen&state=guess HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(wrong_state.answer()), "HTTP/1.1 404 Not Found");

  Browser callback(listener_.port);
  callback.send("GET /oauth/callback?code=the%20code&state=" + state_ + " HTTP/1.1\r\n\r\n");
  auto result = waited.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->outcome.kind, CallbackOutcome::Kind::Code);
  EXPECT_EQ(result->outcome.code, "the code");
  // Nothing is said to the browser until the exchange and the save have gone through.
  EXPECT_FALSE(callback.heard_within(200ms));
  result->reply.answer("Connected", "You can close this tab and return to Tarnwick.", true);
  const std::string page = callback.answer();
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("<span></span>Connected</h1>"), std::string::npos);
}

TEST_F(CallbackWaitTest, ARefusalIsAnsweredAtOnce) {
  auto waited = wait();
  Browser browser(listener_.port);
  browser.send("GET /oauth/callback?error=access_denied&state=" + state_ + " HTTP/1.1\r\n\r\n");
  const std::string page = browser.answer();
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("The connection wasn&apos;t approved. You can close this tab."), std::string::npos);
  auto result = waited.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome.kind, CallbackOutcome::Kind::Refused);
}

TEST_F(CallbackWaitTest, ASilentClientIsDroppedAfterFiveSecondsAndTheDeadlineStillCountsFromTheStart) {
  auto waited = wait();
  ASSERT_TRUE(clock_.wait_for_waiters(1));  // the 300 s deadline
  Browser silent(listener_.port);
  ASSERT_TRUE(clock_.wait_for_waiters(2));  // and the connection's 5 s
  clock_.advance(5s);
  EXPECT_EQ(silent.answer(), "");  // closed without an answer

  Browser favicon(listener_.port);
  favicon.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(favicon.answer()), "HTTP/1.1 404 Not Found");

  clock_.advance(294s);
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  clock_.advance(1s);
  auto result = waited.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kSignInTimedOut);
}

// Connections are read side by side: a silent one, and one whose request line never ends, do not
// hold up the browser's callback that comes after them, and no time passes on the clock for it.
// Those still open when the wait ends are closed unanswered. (The guard ends a wait that a broken
// listener would keep going, so the test fails instead of hanging.)
TEST_F(CallbackWaitTest, ConnectionsThatSayNothingDoNotHoldUpTheCallback) {
  auto waited = wait();
  const CancelAtEnd guard{cancel_};
  Browser silent(listener_.port);
  Browser slow(listener_.port);
  slow.send("GET /oauth/callback?code=slow");
  Browser callback(listener_.port);
  callback.send("GET /oauth/callback?code=c0de&state=" + state_ + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  auto result = waited.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->outcome.code, "c0de");
  EXPECT_EQ(silent.answer(), "");
  EXPECT_EQ(slow.answer(), "");
}

// More silent connections than are read at once: each one past 16 makes the oldest go, and the
// callback still gets in.
TEST_F(CallbackWaitTest, ASeventeenthSilentConnectionMakesTheOldestGo) {
  auto waited = wait();
  const CancelAtEnd guard{cancel_};
  std::vector<std::unique_ptr<Browser>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<Browser>(listener_.port));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(silent[i]->answer(), "") << i;  // closed, oldest first
  // The other sixteen are still being read: each holds its limit on the clock, beside the deadline.
  // (A reader that wakes to read a byte leaves the count for a moment: only more than 17 is wrong.)
  ASSERT_TRUE(clock_.wait_for_waiters(17));
  EXPECT_LE(clock_.waiters(), 17u);
  Browser callback(listener_.port);
  callback.send("GET /oauth/callback?code=c0de&state=" + state_ + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  auto result = waited.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->outcome.code, "c0de");
}

TEST_F(CallbackWaitTest, ACancelEndsTheWaitAlsoWhileAConnectionIsBeingRead) {
  auto waited = wait();
  Browser slow(listener_.port);
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  cancel_.request_stop();
  auto result = waited.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kSignInCancelled);
}

TEST(SignInListenerTest, TakesTheFirstPortThatIsFreeAndSaysWhenNoneIs) {
  const std::uint16_t any[] = {0};
  auto taken = bind_sign_in_listener(any);
  ASSERT_TRUE(taken);
  auto other = bind_sign_in_listener(any);
  ASSERT_TRUE(other);
  const std::uint16_t free_port = other->port;
  other->fd.reset();

  const std::uint16_t ports[] = {taken->port, free_port};
  auto bound = bind_sign_in_listener(ports);
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->port, free_port);
  EXPECT_EQ(bound->redirect_uri(), "http://127.0.0.1:" + std::to_string(free_port) + "/oauth/callback");

  const std::uint16_t busy[] = {taken->port, bound->port};
  auto none = bind_sign_in_listener(busy);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Couldn't start the browser sign-in: every sign-in port is in use by another app");
}

}  // namespace
}  // namespace tarnwick
