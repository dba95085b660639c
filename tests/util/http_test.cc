#include "util/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/settles.h"
#include "testing/loopback_listener.h"
#include "testing/peak_memory.h"
#include "testing/serve_http.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::kHang;

// An httplib server on 127.0.0.1 at a port the OS picks, serving on its own thread.
class Loopback {
 public:
  explicit Loopback(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarnwick::testing::serve_in_background(server_);
  }
  ~Loopback() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A TCP server that answers every connection, each on its own thread, with `answer(fd)` after
// reading the request head: for answers no well-behaved HTTP server would give.
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> answer) : answer_(std::move(answer)) {
    const tarnwick::testing::LoopbackListener listener = tarnwick::testing::listen_on_loopback(8);
    if (listener.fd < 0) ADD_FAILURE() << "raw server could not listen";
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] {
      for (;;) {
        int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        connections_.emplace_back([this, client] {
          std::string head;
          char c;
          while (!head.ends_with("\r\n\r\n") && read(client, &c, 1) == 1) head += c;
          answer_(client);
          close(client);
        });
      }
    });
  }
  ~RawServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (auto& connection : connections_) connection.join();
    close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  std::function<void(int)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched only by thread_ until it is joined
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::shared_ptr<Client> client(ClientSettings settings = {}) {
  auto built = Client::build(settings);
  EXPECT_TRUE(built.has_value()) << built.error().text();
  return *built;
}

TEST(HttpClient, SendsUserAgentAndReadsStatusHeadersAndBody) {
  std::string agent;
  Loopback server([&](httplib::Server& s) {
    s.Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
      agent = req.get_header_value("User-Agent");
      res.status = 201;
      res.set_header("X-Thing", "one");
      res.set_header("X-Twice", "first");
      res.headers.emplace("X-Twice", "second");
      res.set_content("hi there", "text/plain");
    });
  });
  auto outcome = client()->get(server.url("/hello"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
  EXPECT_EQ(agent, "Tarnwick/0.2.7");
  EXPECT_EQ(outcome->status, 201);
  EXPECT_TRUE(outcome->success());
  EXPECT_EQ(outcome->body, "hi there");
  EXPECT_FALSE(outcome->body_error);
  EXPECT_EQ(outcome->header("x-thing"), "one");
  EXPECT_EQ(outcome->header("X-TWICE"), "first");
  EXPECT_EQ(outcome->header("Content-Type"), "text/plain");
  EXPECT_EQ(outcome->header("X-Missing"), std::nullopt);
  bool name_as_sent = false;
  for (const auto& [name, value] : outcome->headers) name_as_sent |= name == "X-Thing" && value == "one";
  EXPECT_TRUE(name_as_sent);
}

TEST(HttpClient, ErrorStatusesAreAnswersNotFailures) {
  Loopback server([](httplib::Server& s) {
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"error\":\"nope\"}", "application/json");
    });
  });
  auto outcome = client()->get(server.url("/missing"));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 404);
  EXPECT_FALSE(outcome->success());
  EXPECT_EQ(outcome->body, "{\"error\":\"nope\"}");
}

TEST(HttpClient, SendsMethodBodyLengthAndOnlyTheContentTypeGiven) {
  struct Seen {
    std::string method, body, length, type;
    bool expect = false;
  };
  Seen seen;
  std::mutex mutex;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen = {req.method, req.body, req.get_header_value("Content-Length"), req.get_header_value("Content-Type"),
            req.has_header("Expect")};
    res.set_content("ok", "text/plain");
  };
  Loopback server([&](httplib::Server& s) {
    s.Post("/r", record);
    s.Put("/r", record);
    s.Patch("/r", record);
    s.Delete("/r", record);
    s.Get("/r", record);
  });
  struct Case {
    std::string method, body;
    Headers headers;
    std::string length, type;
  };
  const std::string big(2'000'000, 'x');  // large enough that libcurl would otherwise ask to continue
  const std::vector<Case> cases = {
      {"POST", "", {}, "0", ""},
      {"POST", "a=1", {{"Content-Type", "application/x-www-form-urlencoded"}}, "3", "application/x-www-form-urlencoded"},
      {"POST", big, {}, "2000000", ""},
      {"PUT", "", {}, "0", ""},
      {"PUT", "data", {{"content-type", "application/offset+octet-stream"}}, "4", "application/offset+octet-stream"},
      {"PATCH", "", {}, "0", ""},
      {"DELETE", "", {}, "", ""},
      {"GET", "", {}, "", ""},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    Request request;
    request.method = c.method;
    request.url = server.url("/r");
    request.body = c.body;
    request.headers = c.headers;
    auto outcome = http->send(request);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
    EXPECT_EQ(outcome->status, 200);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.length, c.length);
    EXPECT_EQ(seen.type, c.type);
    EXPECT_FALSE(seen.expect);
  }

  auto json = http->post_json(server.url("/r"), "{\"a\":1}");
  ASSERT_TRUE(json.has_value());
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.type, "application/json");
  EXPECT_EQ(seen.body, "{\"a\":1}");
}

TEST(HttpClient, HeadRequestReadsHeadersOnly) {
  Loopback server([](httplib::Server& s) {
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Size", "5");
      res.set_content("12345", "text/plain");
    });
  });
  Request request;
  request.method = "HEAD";
  request.url = server.url("/file");
  auto outcome = client()->send(request);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->header("x-size"), "5");
  EXPECT_EQ(outcome->body, "");
  EXPECT_FALSE(outcome->body_error);
}

// A redirect to another origin is followed only when nothing secret rides on the request.
TEST(HttpClient, RedirectsAreFollowedOnlyWithoutCredentials) {
  std::mutex mutex;
  std::vector<std::string> landed_with;  // the Authorization and Cookie seen by the other origin
  Loopback other([&](httplib::Server& s) {
    s.Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      landed_with.push_back(req.get_header_value("Authorization") + "|" + req.get_header_value("Cookie"));
      res.set_content("landed", "text/plain");
    });
  });
  Loopback origin([&](httplib::Server& s) {
    s.Get("/go", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", other.url("/landing"));
      res.set_header("Set-Cookie", "login=secret; Path=/");
      res.set_content("moved", "text/plain");  // never part of a followed answer
    });
  });

  struct Case {
    std::string name;
    ClientSettings settings;
    Headers headers;
    bool credentials;
    bool followed;
  };
  ClientSettings plain;
  ClientSettings with_cookies;
  with_cookies.cookies = true;
  ClientSettings not_following;
  not_following.follow_redirects = false;
  const std::vector<Case> cases = {
      {"plain GET", plain, {}, false, true},
      {"plain GET, other headers", plain, {{"X-Other", "1"}}, false, true},
      {"bearer token", plain, {bearer("tok-123")}, false, false},
      {"authorization in lower case", plain, {{"authorization", "Basic dXNlcjpwYXNz"}}, false, false},
      {"marked as carrying credentials", plain, {}, true, false},
      {"client with cookies", with_cookies, {}, false, false},
      {"client not following", not_following, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      landed_with.clear();
    }
    Request request;
    request.url = origin.url("/go");
    request.headers = c.headers;
    request.credentials = c.credentials;
    auto outcome = client(c.settings)->send(request);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
    std::lock_guard lock(mutex);
    if (c.followed) {
      EXPECT_EQ(outcome->status, 200);
      EXPECT_EQ(outcome->body, "landed");
      ASSERT_EQ(landed_with.size(), 1u);
      EXPECT_EQ(landed_with[0], "|");
    } else {
      EXPECT_EQ(outcome->status, 302);
      EXPECT_FALSE(outcome->success());
      EXPECT_EQ(outcome->body, "moved");
      EXPECT_EQ(outcome->header("location"), other.url("/landing"));
      EXPECT_TRUE(landed_with.empty());
    }
  }
}

TEST(HttpClient, CookiesAreKeptPerClientAndOnlyWhenEnabled) {
  Loopback server([](httplib::Server& s) {
    s.Get("/set", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=" + req.get_param_value("v") + "; Path=/");
    });
    s.Get("/clear", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=; Path=/; Max-Age=0");
    });
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
  });
  ClientSettings keeping;
  keeping.cookies = true;
  auto first = client(keeping);
  auto second = client(keeping);
  auto without = client();
  auto echo = [&](const Client& c) { return c.get(server.url("/echo")).value().body; };

  ASSERT_TRUE(first->get(server.url("/set?v=one")).has_value());
  ASSERT_TRUE(without->get(server.url("/set?v=three")).has_value());
  EXPECT_EQ(echo(*first), "session=one");
  EXPECT_EQ(echo(*second), "");
  EXPECT_EQ(echo(*without), "");

  ASSERT_TRUE(second->get(server.url("/set?v=two")).has_value());
  EXPECT_EQ(echo(*second), "session=two");
  EXPECT_EQ(echo(*first), "session=one");

  // A cookie the server removes is gone for later requests of that client only.
  ASSERT_TRUE(first->get(server.url("/clear")).has_value());
  EXPECT_EQ(echo(*first), "");
  EXPECT_EQ(echo(*second), "session=two");
}

TEST(HttpClient, CookiesSetOnOneThreadAreSentFromAnother) {
  Loopback server([](httplib::Server& s) {
    s.Get("/set", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Set-Cookie", req.get_param_value("n") + "=1; Path=/");
    });
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
  });
  ClientSettings keeping;
  keeping.cookies = true;
  auto http = client(keeping);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(http->get(server.url(fmt::format("/set?n=c{}", i))).has_value()); });
  }
  for (auto& t : threads) t.join();
  // Concurrent requests each add their own cookie; none undoes another's.
  std::string sent = http->get(server.url("/echo")).value().body;
  for (int i = 0; i < 4; ++i) EXPECT_NE(sent.find(fmt::format("c{}=1", i)), std::string::npos) << sent;
}

// A port on 127.0.0.1 whose socket is bound but not listening: connections to it are refused.
class RefusingPort {
 public:
  RefusingPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int port_ = 0;
};

TEST(HttpClient, NoAnswerIsAFailure) {
  RefusingPort refusing;
  const std::string refused = fmt::format("http://127.0.0.1:{}/", refusing.port());

  Loopback redirecting([&](httplib::Server& s) {
    s.Get("/go", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", refused);
    });
  });
  RawServer closes_at_once([](int) {});

  for (const std::string& url : {refused, redirecting.url("/go"), closes_at_once.url(), std::string("file:///etc/hostname")}) {
    SCOPED_TRACE(url);
    auto outcome = client()->get(url);
    ASSERT_FALSE(outcome.has_value()) << outcome->status;
    EXPECT_FALSE(outcome.error().description.empty());
    EXPECT_FALSE(outcome.error().timed_out);
    if (url == refused) {
      EXPECT_FALSE(outcome.error().reached);
    }
  }
}

// The address a failure is shown with never carries what could be a secret.
TEST(HttpClient, FailureNamesTheAddressWithoutCredentialsOrQuery) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"https://plumeris.com/api/publish/galleries", "https://plumeris.com/api/publish/galleries"},
      {"https://plumeris.com/api/x?token=abc&y=1", "https://plumeris.com/api/x"},
      {"https://plumeris.com/api/x#frag", "https://plumeris.com/api/x"},
      {"https://user:pass@plumeris.com:8443/a/b?t=1#f", "https://plumeris.com:8443/a/b"},
      {"https://user@plumeris.com", "https://plumeris.com"},
      {"https://plumeris.com/a/b@c", "https://plumeris.com/a/b@c"},  // an @ in the path is no user name
      {"https://plumeris.com?a@b", "https://plumeris.com"},
      {"not an address?secret", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_address(c.url), c.shown) << c.url;

  RefusingPort refusing;
  const std::string refused = fmt::format("127.0.0.1:{}/upload", refusing.port());
  auto outcome = client()->get("http://ann:s3cret@" + refused + "?signature=abc");
  ASSERT_FALSE(outcome.has_value()) << outcome->status;
  EXPECT_EQ(sending_failure(outcome.error()), "error sending request for url (http://" + refused + ")");
  EXPECT_EQ(sending_failure(Failure{"Couldn't connect to server"}), "error sending request");
}

TEST(HttpClient, WholeLimitEndsAWaitForTheAnswer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Loopback server([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      released.wait_for(kHang);
      res.set_content("late", "text/plain");
    });
  });
  ClientSettings settings;
  settings.whole_limit = 300ms;
  auto outcome = client(settings)->get(server.url("/slow"));
  release.set_value();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().timed_out);
  // The request went out and the peer was there: it answered too late.
  EXPECT_TRUE(outcome.error().reached);
  EXPECT_FALSE(outcome.error().description.empty());
}

// The head arrived but the body did not come whole: an answer with the problem described.
TEST(HttpClient, BodyThatBreaksOffIsAnAnswerWithABodyError) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Kind: short\r\n\r\n0123456789";
  RawServer truncates([&](int fd) { write_all(fd, head); });
  RawServer stalls([&](int fd) {
    write_all(fd, head);
    released.wait_for(kHang);
  });

  struct Case {
    std::string name, url;
    ClientSettings settings;
    bool timed_out;
  };
  ClientSettings whole;
  whole.whole_limit = 300ms;
  ClientSettings per_read;
  per_read.read_limit = 300ms;
  const std::vector<Case> cases = {
      {"connection closed early", truncates.url(), {}, false},
      {"whole limit while reading the body", stalls.url(), whole, true},
      {"no more data within the read limit", stalls.url(), per_read, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = client(c.settings)->get(c.url);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->header("x-kind"), "short");
    ASSERT_TRUE(outcome->body_error.has_value());
    EXPECT_FALSE(outcome->body_error->empty());
    EXPECT_EQ(outcome->timed_out, c.timed_out);
  }
  release.set_value();
}

TEST(HttpClient, ReadLimitWithoutHeadIsATimedOutFailure) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RawServer silent([&](int) { released.wait_for(kHang); });
  ClientSettings settings;
  settings.read_limit = 300ms;
  auto outcome = client(settings)->get(silent.url());
  release.set_value();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().timed_out);
  EXPECT_TRUE(outcome.error().reached);
}

TEST(HttpClient, HeadOnlyStopsOnceTheHeadIsIn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The body never comes: only stopping at the end of the head returns before the release.
  RawServer holds_body([&](int fd) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX-Kind: held\r\n\r\n");
    released.wait_for(kHang);
  });
  Loopback big([](httplib::Server& s) {
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4'000'000, 'b'), "application/octet-stream");
    });
  });
  for (const std::string& url : {holds_body.url(), big.url("/big")}) {
    SCOPED_TRACE(url);
    Request request;
    request.url = url;
    request.head_only = true;
    auto outcome = client()->send(request);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().description;
    EXPECT_EQ(outcome->status, 200);
    EXPECT_TRUE(outcome->header("Content-Length").has_value());
    EXPECT_EQ(outcome->body, "");
    EXPECT_FALSE(outcome->body_error) << *outcome->body_error;
  }
  release.set_value();
}

TEST(HttpClient, OnBodyReceivesPiecesAndCanStop) {
  const std::string content(4'000'000, 'p');
  Loopback server([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(content, "application/octet-stream");
    });
  });
  auto http = client();

  std::string collected;
  Request all;
  all.url = server.url("/big");
  all.on_body = [&](std::string_view piece) {
    collected += piece;
    return true;
  };
  auto whole = http->send(all);
  ASSERT_TRUE(whole.has_value()) << whole.error().description;
  EXPECT_EQ(collected.size(), content.size());
  EXPECT_EQ(collected, content);
  EXPECT_EQ(whole->body, "");
  EXPECT_FALSE(whole->body_error);

  int pieces = 0;
  Request first_piece = all;
  first_piece.on_body = [&](std::string_view) {
    ++pieces;
    return false;
  };
  auto stopped = http->send(first_piece);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().description;
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(pieces, 1);
  EXPECT_FALSE(stopped->body_error);

  // The handle that stopped early serves the next request normally.
  auto after = http->get(server.url("/big"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body.size(), content.size());
}

// Writes `head`, then `piece` again and again until `bytes` of it went out or the client closed
// the connection; gives how many went out.
std::uint64_t flood(int fd, std::string_view head, std::string_view piece, std::uint64_t bytes) {
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return 0;
  std::uint64_t sent = 0;
  while (sent < bytes) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), bytes - sent));
    const ssize_t wrote = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<std::uint64_t>(wrote);
  }
  return sent;
}

// A peer that goes on and on, as a broken service, a captive portal or a proxy may: the client
// stops reading at its limit and closes the connection, so the answer costs no more memory than
// the limit and the peer cannot finish sending.
TEST(HttpClient, AnAnswerPastItsLimitIsNotReadOn) {
  constexpr std::uint64_t kFlood = std::uint64_t{48} << 20;
  const std::string body_piece(64 * 1024, 'x');
  const std::string head_line = "X-Filler: " + std::string(1000, 'h') + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    const std::string& piece;
    long limit_kib;
    std::string description;
  };
  const Case cases[] = {
      {"a body of stated length", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kFlood), body_piece,
       8 * 1024, "the answer was larger than 8 MB"},
      {"a body that ends with the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", body_piece, 8 * 1024,
       "the answer was larger than 8 MB"},
      {"a refusal's page", "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n", body_piece, 64,
       "the answer was larger than 64 KB"},
      {"a head without end", "HTTP/1.1 200 OK\r\n", head_line, 256, "the answer was larger than 256 KB"},
  };
  auto http = client();
  Loopback ordinary([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"ok":true})", "application/json"); });
  });
  ASSERT_TRUE(http->get(ordinary.url("/")).has_value());  // what the client sets up once is not counted
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<std::uint64_t> sent{0};
    std::optional<Outcome> outcome;
    long grown = 0;
    {
      RawServer peer([&](int fd) { sent = flood(fd, c.head, c.piece, kFlood); });
      grown = tarnwick::testing::peak_growth_kib([&] { outcome = http->get(peer.url()); });
    }
    ASSERT_FALSE(outcome->has_value()) << (*outcome)->status;
    EXPECT_EQ(outcome->error().description, c.description);
    EXPECT_FALSE(outcome->error().timed_out);
    EXPECT_LT(sent.load(), kFlood) << "the connection stayed open to the end";
    EXPECT_LT(grown, c.limit_kib + 4 * 1024) << "KiB";
  }
  // The handle that cut a connection serves the next request normally.
  auto after = http->get(ordinary.url("/"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, R"({"ok":true})");
}

// Each request may set the bound that fits what it reads; a download that writes to a file sets
// none and bounds itself.
TEST(HttpClient, AnAnswerIsHeldToTheLimitItsRequestSets) {
  const std::string thousand(1000, 'k');
  RawServer stated([&](int fd) { flood(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", thousand + "!", 1001); });
  RawServer unstated([&](int fd) { flood(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", thousand + "!", 1001); });
  for (const RawServer* peer : {&stated, &unstated}) {
    Request request;
    request.url = peer->url();
    request.answer_limit = 1000;
    auto over = client()->send(request);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().too_large, 1000u);
    EXPECT_TRUE(over.error().reached);
    EXPECT_EQ(over.error().description, "the answer was larger than 1000 bytes");
    request.answer_limit = 1001;
    auto within = client()->send(request);
    ASSERT_TRUE(within.has_value()) << within.error().description;
    EXPECT_EQ(within->body, thousand + "!");
  }

  const std::uint64_t twelve_mb = std::uint64_t{12} << 20;
  const std::string piece(64 * 1024, 'd');
  RawServer download([&](int fd) {
    flood(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", twelve_mb), piece, twelve_mb);
  });
  std::uint64_t received = 0;
  Request request;
  request.url = download.url();
  request.answer_limit = std::nullopt;
  request.on_body = [&](std::string_view got) {
    received += got.size();
    return true;
  };
  auto whole = client()->send(request);
  ASSERT_TRUE(whole.has_value()) << whole.error().description;
  EXPECT_EQ(received, twelve_mb);

  EXPECT_EQ(too_large_sentence("Plumeris", kAnswerLimit),
            "Plumeris sent an answer too large to be one (over 8 MB); try again later.");
  EXPECT_EQ(shown_size(kRefusalLimit), "64 KB");
  EXPECT_EQ(shown_size(1536), "1536 bytes");
}

TEST(HttpClient, ServesManyThreadsAtOnce) {
  Loopback server([](httplib::Server& s) {
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("n") + req.get_header_value("X-Thread"), "text/plain");
    });
  });
  auto http = client();
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto outcome = http->get(server.url(fmt::format("/echo?n={}", i)), {{"X-Thread", std::to_string(t)}});
        if (outcome && outcome->status == 200 && outcome->body == fmt::format("{}{}", i, t)) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 8 * 25);
}

TEST(HttpReasonPhrase, RegisteredCodesHaveTheirPhrase) {
  const std::vector<std::pair<long, std::optional<std::string_view>>> cases = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {226, "IM Used"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {413, "Content Too Large"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {511, "Network Authentication Required"},
      {0, std::nullopt},
      {99, std::nullopt},
      {306, std::nullopt},
      {419, std::nullopt},
      {509, std::nullopt},
      {599, std::nullopt},
      {600, std::nullopt},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(HttpFormEncode, KeepsOnlyUnreservedBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a b*-._~é", "a+b*-._%7E%C3%A9"},
      {"AZaz09", "AZaz09"},
      {"user@example.com", "user%40example.com"},
      {"p&ss=w+rd/?%", "p%26ss%3Dw%2Brd%2F%3F%25"},
      {std::string("\0\n\xff", 3), "%00%0A%FF"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(form_encode(text), encoded) << text;
}

}  // namespace
}  // namespace tarnwick::http
