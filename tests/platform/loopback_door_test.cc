#include "platform/loopback_door.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/web_files.h"
#include "testing/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::TempDir;

std::string encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A client that writes exactly the bytes a test gives: requests no HTTP library would send.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // How a request reaches the door: all at once; its head, then after a pause its body (the door
  // has read the head alone by then); or a byte at a time, each in a segment of its own.
  enum class Delivery { Whole, Split, ByteByByte };
  static constexpr Delivery kDeliveries[] = {Delivery::Whole, Delivery::Split, Delivery::ByteByByte};
  static const char* name_of(Delivery how) {
    return how == Delivery::Whole ? "whole" : how == Delivery::Split ? "head, then body" : "a byte at a time";
  }

  // False once the door has closed the connection.
  bool deliver(std::string_view bytes, Delivery how) {
    switch (how) {
      case Delivery::Whole:
        return send(bytes);
      case Delivery::Split: {
        const std::size_t blank_line = bytes.find("\r\n\r\n");
        const std::size_t head_end = blank_line == std::string_view::npos ? bytes.size() : blank_line + 4;
        if (!send(bytes.substr(0, head_end))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return send(bytes.substr(head_end));
      }
      case Delivery::ByteByByte: {
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (char byte : bytes) {
          if (!send(std::string_view(&byte, 1))) return false;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
      }
    }
    return false;
  }

  // False once the door has closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // True when the door has closed its end (checked without waiting); what it sent is kept.
  bool closed_by_door() {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  // True when the door has closed its end, or closes it within `wait`.
  bool closed_by_door_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(wait.count()));
    return closed_by_door();
  }

  struct Answer {
    int status = 0;  // 0: no answer within the wait
    std::string head;
    std::string body;
  };
  // Reads one answer: the head, then the body by its Content-Length.
  Answer answer(std::chrono::seconds wait = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string in = std::exchange(pending_, {});
    auto fill = [&] {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      in.append(buffer, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
    }
    Answer a;
    a.status = std::atoi(in.substr(9, 3).c_str());
    std::size_t length = 0;
    a.head = in.substr(0, head_end);
    if (auto at = a.head.find("Content-Length: "); at != std::string::npos) length = std::stoul(a.head.substr(at + 16));
    while (in.size() < head_end + 4 + length) {
      if (!fill()) break;
    }
    a.body = in.substr(head_end + 4, length);
    // What came after it is the next answer's start: two answers may arrive in one read.
    if (in.size() > head_end + 4 + length) pending_ = in.substr(head_end + 4 + length);
    return a;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// The "error" sentence of a refusal, or "" when the body is not {"error": text}.
std::string error_of(const std::string& body) {
  auto v = Json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object() || v.size() != 1 || !v.contains("error") || !v["error"].is_string()) return "";
  return v["error"].get<std::string>();
}

class LoopbackDoorTest : public ::testing::Test {
 protected:
  virtual LoopbackOptions options() const {
    return LoopbackOptions{0, {dir_ / "cache" / "previews", dir_ / "cache" / "search-thumbs"}, false};
  }

  void SetUp() override {
    fs::create_directories(dir_ / "cache" / "previews");
    door_ = std::make_unique<LoopbackDoor>(options());
    door_->set_handler([](IpcCall& call) {
      if (call.name == "echo") {
        // A body that is not acceptable JSON fails the call, as it fails a command's first argument.
        if (const auto* bad = std::get_if<MalformedJson>(&call.payload)) {
          call.responder.settle(std::unexpected(bad->error.message));
        } else {
          call.responder.settle(std::get<Json>(call.payload));
        }
        return true;
      }
      if (call.name == "refuse") {
        call.responder.settle(std::unexpected(std::string("This card is still being read.")));
        return true;
      }
      return false;
    });
    auto port = door_->bind();
    ASSERT_TRUE(port) << port.error().text();
    server_ = std::thread([this] { door_->serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }
  void TearDown() override {
    door_->stop();
    if (server_.joinable()) server_.join();
  }

  httplib::Headers with_token() const { return {{"X-Tarnwick-Token", door_->token()}}; }
  std::string host() const { return "127.0.0.1:" + std::to_string(door_->port()); }

  TempDir dir_;
  std::unique_ptr<LoopbackDoor> door_;
  std::thread server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(LoopbackDoorTest, PrintsItsAddressWithTheToken) {
  EXPECT_EQ(door_->address(), "http://" + host() + "/#token=" + door_->token());
  EXPECT_EQ(door_->token().size(), 64u);
}

TEST_F(LoopbackDoorTest, CommandsNeedTheTokenTheBoundHostAndNoForeignOrigin) {
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string body;
  };
  const std::string token = door_->token();
  const Case cases[] = {
      {"answered", "/ipc/echo", {{"X-Tarnwick-Token", token}}, 200, R"({"a":1})"},
      {"no token", "/ipc/echo", {}, 401, R"({"error":"Missing or wrong token."})"},
      {"wrong token", "/ipc/echo", {{"X-Tarnwick-Token", std::string(64, '0')}}, 401, ""},
      // Only the whole token opens the door: a part of it, or more than it, is a wrong token.
      {"the token's first character", "/ipc/echo", {{"X-Tarnwick-Token", token.substr(0, 1)}}, 401, ""},
      {"the token's first half", "/ipc/echo", {{"X-Tarnwick-Token", token.substr(0, 32)}}, 401, ""},
      {"the token and more", "/ipc/echo", {{"X-Tarnwick-Token", token + "0"}}, 401, ""},
      {"token in the query only", "/ipc/echo?token=" + token, {}, 401, ""},
      {"another host name", "/ipc/echo", {{"X-Tarnwick-Token", token}, {"Host", "localhost:" + std::to_string(door_->port())}}, 403, ""},
      {"a rebound name", "/ipc/echo", {{"X-Tarnwick-Token", token}, {"Host", "evil.example"}}, 403, ""},
      {"foreign origin", "/ipc/echo", {{"X-Tarnwick-Token", token}, {"Origin", "http://evil.example"}}, 403, ""},
      {"own origin", "/ipc/echo", {{"X-Tarnwick-Token", token}, {"Origin", "http://" + host()}}, 200, R"({"a":1})"},
      {"unknown command", "/ipc/nope", {{"X-Tarnwick-Token", token}}, 404, R"({"error":"Command nope not found"})"},
      {"failed command", "/ipc/refuse", {{"X-Tarnwick-Token", token}}, 400, R"({"error":"This card is still being read."})"},
      {"test hooks are off", "/test/emit", {{"X-Tarnwick-Token", token}}, 404, ""},
  };
  for (const auto& c : cases) {
    auto res = client_->Post(c.path, c.headers, R"({"a":1})", "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.what;
    }
  }
  auto foreign_page = client_->Get("/", {{"Host", "evil.example"}});
  ASSERT_TRUE(foreign_page);
  EXPECT_EQ(foreign_page->status, 403);
}

TEST_F(LoopbackDoorTest, ServesThePageWithItsPolicyAndTheShellGlobals) {
  auto page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // No other site may frame the page, re-base its links or take a form of it anywhere.
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; style-src 'self' 'unsafe-inline'; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), kContentSecurityPolicy);  // the window's too
  // The address holds the token after "#"; no answer lets a link or a load pass it on.
  auto answer = client_->Post("/ipc/echo", with_token(), "{}", "application/json");
  auto refused = client_->Post("/ipc/echo", "{}", "application/json");
  ASSERT_TRUE(answer && refused);
  EXPECT_EQ(refused->status, 401);
  for (const auto* res : {&*page, &*answer, &*refused}) {
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << res->status;
  }
  EXPECT_NE(page->body.find("<script src=\"/shell.js\"></script>"), std::string::npos);
  EXPECT_EQ(page->body.find(door_->token()), std::string::npos);  // the token never travels in the page

  auto globals = client_->Get("/shell.js");
  ASSERT_TRUE(globals);
  EXPECT_NE(globals->body.find("door: \"loopback\", testHooks: false"), std::string::npos);
  auto missing = client_->Get("/assets/none.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// The icon a browser asks for by itself is the app's mark: an icon file whose one image is the
// mark's PNG, carried as it is.
TEST_F(LoopbackDoorTest, TheFaviconIsTheAppsMark) {
  auto icon = client_->Get("/favicon.ico");
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/x-icon");
  const std::string& body = icon->body;
  ASSERT_GT(body.size(), 22u);
  EXPECT_EQ(body.substr(0, 6), std::string("\0\0\1\0\1\0", 6));  // an icon of one image
  const auto image_size = static_cast<unsigned char>(body[14]) | static_cast<unsigned char>(body[15]) << 8 |
                          static_cast<unsigned char>(body[16]) << 16 | static_cast<unsigned char>(body[17]) << 24;
  EXPECT_EQ(static_cast<unsigned char>(body[18]), 22);
  EXPECT_EQ(image_size, body.size() - 22);
  EXPECT_EQ(body.substr(22, 8), "\x89PNG\r\n\x1a\n");
}

// The page's files leave as the program carries them to a browser that takes brotli; nothing is
// compressed per request, since on loopback that only costs time (seconds for a large answer).
TEST_F(LoopbackDoorTest, PageFilesGoOutAsCarriedAndAnswersUncompressed) {
  httplib::Client raw("127.0.0.1", door_->port());
  raw.set_decompress(false);
  const auto stored = find_compressed_web_file("/");
  const auto plain = find_web_file("/");
  ASSERT_TRUE(stored && plain);

  auto brotli = raw.Get("/", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(brotli);
  EXPECT_EQ(brotli->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(brotli->get_header_value("Vary"), "Accept-Encoding");
  EXPECT_EQ(brotli->body, stored->brotli);

  auto refused = raw.Get("/", {{"Accept-Encoding", "gzip, br;q=0"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(refused->body, plain->body);

  auto answer = raw.Post("/ipc/echo", {{"X-Tarnwick-Token", door_->token()}, {"Accept-Encoding", "br, gzip"}},
                         R"({"a":1})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(answer->body, R"({"a":1})");
}

// An answer's floats leave in their shortest round-trip form, the form the cull view is written in,
// also those that nlohmann's own writer spells with a digit more.
TEST_F(LoopbackDoorTest, AnswersCarryFloatsInTheirShortestForm) {
  auto answer = client_->Post("/ipc/echo", with_token(), R"({"score":0.41645270271585477,"focalMm":16.601484586568102})",
                              "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"score":0.4164527027158548,"focalMm":16.6014845865681})");
}

TEST(AcceptsBrotli, ReadsTheListWithItsWeights) {
  const std::pair<const char*, bool> cases[] = {
      {"br", true},          {"gzip, deflate, br", true}, {" br ;q=0.5", true}, {"br;q=1", true},
      {"br;q=0", false},     {"br; q=0.000", false},      {"gzip", false},      {"", false},
      {"brotli", false},     {"x-br, gzip", false},       {"*", false},
  };
  for (const auto& [header, accepted] : cases) EXPECT_EQ(accepts_brotli(header), accepted) << header;
}

TEST_F(LoopbackDoorTest, AssetsComeOnlyFromTheAllowedFolders) {
  fs::path cache = dir_ / "cache";
  fs::create_directories(cache / "search-thumbs");
  fs::create_directories(cache / "other");
  fs::create_directories(cache / "previews-old");
  std::ofstream(cache / "previews" / "1.jpg") << "preview";
  std::ofstream(cache / "search-thumbs" / "7.jpg") << "thumb";
  std::ofstream(cache / "other" / "secret.txt") << "secret";
  std::ofstream(cache / "previews-old" / "2.jpg") << "old";
  fs::create_symlink(cache / "other" / "secret.txt", cache / "previews" / "link.jpg");
  // Planted among the previews: files that a browser would run as a page on the door's origin,
  // with the token in its address, were they served by their names.
  const std::string script = "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"fetch('/ipc/x')\"/>";
  std::ofstream(cache / "previews" / "page.svg") << script;
  std::ofstream(cache / "previews" / "page.html") << "<script>fetch('/ipc/x')</script>";
  std::ofstream(cache / "search-thumbs" / "page.xhtml") << script;
  std::ofstream(cache / "previews" / "p.png") << "png";
  fs::create_symlink(cache / "previews" / "page.svg", cache / "previews" / "svg.jpg");

  struct Case {
    std::string path;  // before percent-encoding
    int status;
  };
  const Case cases[] = {
      {(cache / "previews" / "1.jpg").string(), 200},
      {(cache / "search-thumbs" / "7.jpg").string(), 200},
      {(cache / "previews" / ".." / "other" / "secret.txt").string(), 404},
      {(cache / "previews" / "link.jpg").string(), 404},
      {(cache / "other" / "secret.txt").string(), 404},
      {(cache / "previews-old" / "2.jpg").string(), 404},
      {(cache / "previews").string(), 404},
      {"previews/1.jpg", 404},
      {(cache / "previews" / "page.svg").string(), 404},
      {(cache / "previews" / "page.html").string(), 404},
      {(cache / "search-thumbs" / "page.xhtml").string(), 404},
      {(cache / "previews" / "p.png").string(), 404},
      {(cache / "previews" / "svg.jpg").string(), 404},
  };
  for (const auto& c : cases) {
    auto res = client_->Get("/asset/" + encode(c.path) + "?token=" + door_->asset_token());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  auto allowed =
      client_->Get("/asset/" + encode((cache / "previews" / "1.jpg").string()) + "?token=" + door_->asset_token());
  EXPECT_EQ(allowed->body, "preview");
  EXPECT_EQ(allowed->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(allowed->get_header_value("X-Content-Type-Options"), "nosniff");
  // Opened on its own, an image still runs nothing and reaches nothing.
  EXPECT_EQ(allowed->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox");
  auto no_token = client_->Get("/asset/" + encode((cache / "previews" / "1.jpg").string()));
  EXPECT_EQ(no_token->status, 401);
  const std::string& asset_token = door_->asset_token();
  for (const std::string& part : {std::string(), asset_token.substr(0, 1), asset_token.substr(0, 32), asset_token + "0"}) {
    auto res = client_->Get("/asset/" + encode((cache / "previews" / "1.jpg").string()) + "?token=" + part);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << "token \"" << part << "\"";
  }
  // The command token opens no asset, and the asset token no command: an image address copied
  // from the page hands over no more than the assets.
  auto command_token =
      client_->Get("/asset/" + encode((cache / "previews" / "1.jpg").string()) + "?token=" + door_->token());
  EXPECT_EQ(command_token->status, 401);
  auto command = client_->Post("/ipc/echo", {{"X-Tarnwick-Token", door_->asset_token()}}, "{}", "application/json");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->status, 401);
  // The page asks for the asset token with the command token, and only with it.
  auto asked = client_->Get("/door/asset-token", {{"X-Tarnwick-Token", door_->token()}});
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 200);
  EXPECT_EQ(Json::parse(asked->body)["assetToken"], door_->asset_token());
  EXPECT_NE(door_->asset_token(), door_->token());
  auto refused = client_->Get("/door/asset-token", {{"X-Tarnwick-Token", door_->asset_token()}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST_F(LoopbackDoorTest, EventsReachAListeningPageInOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  std::string received;
  std::thread listener([&] {
    httplib::Client events("127.0.0.1", door_->port());
    events.set_read_timeout(10, 0);
    events.Get("/events?token=" + door_->asset_token(), [&](const char* data, std::size_t size) {
      std::lock_guard lock(mutex);
      received.append(data, size);
      changed.notify_all();
      return true;
    });
  });
  // Stopping the door ends the stream, so the listener returns: on every way out of the test, so
  // that a failed assertion fails this test instead of ending the program with a joinable thread.
  struct StopAndJoin {
    LoopbackDoor& door;
    std::thread& listener;
    ~StopAndJoin() {
      door.stop();
      if (listener.joinable()) listener.join();
    }
  } stop_and_join{*door_, listener};
  auto wait_for = [&](const std::string& text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return received.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(wait_for(": open"));
  door_->emit("cards-changed", Json::array({Json{{"path", "/media/EOS_DIGITAL"}, {"label", "EOS_DIGITAL"}}}));
  door_->emit("scan-progress", Json{{"stage", "reading"}, {"done", 1}, {"total", 2}});
  EXPECT_TRUE(wait_for("event: scan-progress\n"));
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(received.find("event: cards-changed\ndata: [{\"path\":\"/media/EOS_DIGITAL\",\"label\":\"EOS_DIGITAL\"}]\n\n"
                            "event: scan-progress\ndata: {\"stage\":\"reading\",\"done\":1,\"total\":2}\n\n"),
              std::string::npos)
        << received;
  }
  auto refused = httplib::Client("127.0.0.1", door_->port()).Get("/events");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

// A door serving on a thread of its own until the end of the scope; port 0 when it could not bind.
struct ServingDoor {
  LoopbackDoor door;
  int port = 0;
  std::thread server;
  explicit ServingDoor(LoopbackOptions options) : door(std::move(options)) {
    auto bound = door.bind();
    if (!bound) {
      ADD_FAILURE() << bound.error().text();
      return;
    }
    port = *bound;
    server = std::thread([this] { door.serve(); });
  }
  ~ServingDoor() {
    door.stop();
    if (server.joinable()) server.join();
  }
};

TEST(LoopbackDoorTestHooks, OpenedAddressesAreListedOnlyWithTheTestSwitchAndTheToken) {
  for (bool hooks : {true, false}) {
    SCOPED_TRACE(hooks ? "test switch on" : "test switch off");
    auto opener = std::make_shared<RecordingOpener>();
    ServingDoor serving(LoopbackOptions{0, {}, hooks, opener});
    ASSERT_NE(serving.port, 0);
    httplib::Client client("127.0.0.1", serving.port);
    const httplib::Headers token{{"X-Tarnwick-Token", serving.door.token()}};

    auto none = client.Get("/test/opened", token);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, hooks ? 200 : 404);
    if (hooks) {
      EXPECT_EQ(none->body, "[]");
    }

    ASSERT_TRUE(opener->open_url("https://plumeris.example/studio/lightroom/connect?code=AB12"));
    ASSERT_FALSE(opener->open_url("javascript:alert(1)"));
    ASSERT_TRUE(opener->open_url("mailto:a@b"));
    auto listed = client.Get("/test/opened", token);
    ASSERT_TRUE(listed);
    if (hooks) {
      EXPECT_EQ(listed->status, 200);
      EXPECT_EQ(listed->get_header_value("Content-Type"), "application/json");
      EXPECT_EQ(listed->body, R"(["https://plumeris.example/studio/lightroom/connect?code=AB12","mailto:a@b"])");
    } else {
      EXPECT_EQ(listed->status, 404);
    }
    auto no_token = client.Get("/test/opened");
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->status, hooks ? 401 : 404);
    auto query_token = client.Get("/test/opened?token=" + serving.door.token());
    ASSERT_TRUE(query_token);
    EXPECT_EQ(query_token->status, hooks ? 401 : 404);
  }
}

TEST(LoopbackDoorTestHooks, OpenedAndRevealedFilesAreListedOnlyWithTheTestSwitchAndTheToken) {
  TempDir temp;
  const auto& dir = temp.path();
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) std::ofstream(dir / name) << "jpeg";
  for (bool hooks : {true, false}) {
    SCOPED_TRACE(hooks ? "test switch on" : "test switch off");
    auto opener = std::make_shared<RecordingOpener>();
    ServingDoor serving(LoopbackOptions{0, {}, hooks, opener});
    ASSERT_NE(serving.port, 0);
    httplib::Client client("127.0.0.1", serving.port);
    const httplib::Headers token{{"X-Tarnwick-Token", serving.door.token()}};

    ASSERT_TRUE(opener->open_path(dir / "a.jpg"));
    ASSERT_TRUE(opener->reveal_path(dir / "b.jpg"));
    ASSERT_TRUE(opener->open_path(dir / "c.jpg"));
    auto listed = client.Get("/test/opened-files", token);
    ASSERT_TRUE(listed);
    if (hooks) {
      EXPECT_EQ(listed->status, 200);
      const Json want{{"opened", {(dir / "a.jpg").string(), (dir / "c.jpg").string()}},
                      {"revealed", {(dir / "b.jpg").string()}}};
      EXPECT_EQ(Json::parse(listed->body), want);
    } else {
      EXPECT_EQ(listed->status, 404);
    }
    auto no_token = client.Get("/test/opened-files");
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->status, hooks ? 401 : 404);
  }
}

TEST(LoopbackDoorTestHooks, QueuedFolderPicksComeBackInOrderOnlyWithTheTestSwitch) {
  for (bool hooks : {true, false}) {
    SCOPED_TRACE(hooks ? "test switch on" : "test switch off");
    ServingDoor serving(LoopbackOptions{0, {}, hooks, nullptr});
    ASSERT_NE(serving.port, 0);
    httplib::Client client("127.0.0.1", serving.port);
    const httplib::Headers token{{"X-Tarnwick-Token", serving.door.token()}};
    struct Step {
      const char* route;
      std::string body;
      int status;
      std::string answer;
    };
    const Step steps[] = {
        {"/test/pick-folder", R"({"path": "/media/anna/EOS_DIGITAL"})", 204, ""},
        {"/test/pick-folder", R"({"path": null})", 204, ""},
        {"/test/pick-folder", R"({"path": "DCIM"})", 400,
         R"({"error":"Give an object with the full path the folder picker answers next, or null."})"},
        {"/test/pick-folder", R"({})", 400, ""},
        {"/test/pick-folder/next", "{}", 200, R"({"queued":true,"path":"/media/anna/EOS_DIGITAL"})"},
        {"/test/pick-folder/next", "{}", 200, R"({"queued":true,"path":null})"},
        {"/test/pick-folder/next", "{}", 200, R"({"queued":false,"path":null})"},
    };
    for (const auto& step : steps) {
      auto res = client.Post(step.route, token, step.body, "application/json");
      ASSERT_TRUE(res) << step.route << " " << step.body;
      EXPECT_EQ(res->status, hooks ? step.status : 404) << step.route << " " << step.body;
      if (hooks && !step.answer.empty()) {
        EXPECT_EQ(res->body, step.answer) << step.route << " " << step.body;
      }
    }
    auto no_token = client.Post("/test/pick-folder/next", "{}", "application/json");
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->status, hooks ? 401 : 404);
  }
}

// A held command's calls wait before they reach the application, other commands answer
// meanwhile, and letting it go answers the waiting call and every later one.
TEST(LoopbackDoorTestHooks, HeldCallsWaitUnansweredUntilLetGoOnlyWithTheTestSwitch) {
  for (bool hooks : {true, false}) {
    SCOPED_TRACE(hooks ? "test switch on" : "test switch off");
    ServingDoor serving(LoopbackOptions{0, {}, hooks, nullptr});
    ASSERT_NE(serving.port, 0);
    std::atomic<int> reached{0};
    serving.door.set_handler([&](IpcCall& call) {
      if (call.name != "echo") return false;
      reached++;
      call.responder.settle(std::get<Json>(call.payload));
      return true;
    });
    httplib::Client client("127.0.0.1", serving.port);
    const httplib::Headers token{{"X-Tarnwick-Token", serving.door.token()}};
    auto hold = [&](const std::string& body) { return client.Post("/test/hold", token, body, "application/json"); };

    auto held = hold(R"({"command": "echo", "held": true})");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, hooks ? 204 : 404);
    for (const char* bad : {R"({"command": "echo"})", R"({"held": false})", R"({"command": 3, "held": true})"}) {
      auto refused = hold(bad);
      ASSERT_TRUE(refused) << bad;
      EXPECT_EQ(refused->status, hooks ? 400 : 404) << bad;
    }
    auto no_token = client.Post("/test/hold", R"({"command": "echo", "held": false})", "application/json");
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->status, hooks ? 401 : 404);

    const std::string body = R"({"n": 42})";
    const std::string request = "POST /ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serving.port) +
                                "\r\nX-Tarnwick-Token: " + serving.door.token() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    RawClient waiting(serving.port);
    ASSERT_TRUE(waiting.send(request));
    if (hooks) {
      EXPECT_EQ(waiting.answer(std::chrono::seconds(1)).status, 0) << "a held call was answered";
      EXPECT_EQ(reached.load(), 0) << "a held call reached the application";
      auto other = client.Post("/ipc/unknown", token, "{}", "application/json");
      ASSERT_TRUE(other);
      EXPECT_EQ(other->status, 404) << "another command waited with the held one";
      auto let_go = hold(R"({"command": "echo", "held": false})");
      ASSERT_TRUE(let_go);
      EXPECT_EQ(let_go->status, 204);
    }
    auto answered = waiting.answer();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, R"({"n":42})");
    auto later = client.Post("/ipc/echo", token, R"({"n": 7})", "application/json");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200);
    EXPECT_EQ(later->body, R"({"n":7})");
    EXPECT_EQ(reached.load(), 2);
  }
}


// Every refusal, whether a handler or the server itself made it, is {"error": sentence}.
TEST_F(LoopbackDoorTest, RefusalsAnswerInTheContractsShape) {
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string error;  // "" : any sentence
  };
  const std::string head = "Host: " + host() + "\r\nX-Tarnwick-Token: " + door_->token() + "\r\n";
  auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + head + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const Case cases[] = {
      {"invalid UTF-8 in the body", post("/ipc/echo", "{\"a\": \"\xff\xfe\"}"), 400, ""},
      {"invalid UTF-8 in the command name", post("/ipc/ech\xff", "{}"), 404, "Command ech\xEF\xBF\xBD not found"},
      {"nested too deep", post("/ipc/echo", std::string(60000, '[') + std::string(60000, ']')), 400,
       "JSON nested deeper than 256 levels is refused."},
      {"declared body over the limit", "POST /ipc/echo HTTP/1.1\r\n" + head + "Content-Length: 70000000\r\n\r\n", 413,
       "The request is too large."},
      {"broken chunk framing", "POST /ipc/echo HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
      {"no request line", "GARBAGE\r\n\r\n", 400, ""},
      {"no token", "POST /ipc/echo HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 2\r\n\r\n{}", 401,
       "Missing or wrong token."},
      {"another host", "POST /ipc/echo HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2\r\n\r\n{}", 403, ""},
      // A request that names two hosts or two origins is not judged by whichever comes first.
      {"two hosts, ours first", "GET / HTTP/1.1\r\nHost: " + host() + "\r\nHost: evil.example\r\n\r\n", 400,
       "The request names more than one host or origin."},
      {"two hosts, ours second", "GET / HTTP/1.1\r\nHost: evil.example\r\nHost: " + host() + "\r\n\r\n", 400, ""},
      {"two origins, ours first", "POST /ipc/echo HTTP/1.1\r\n" + head + "Origin: http://" + host() +
       "\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}", 400,
       "The request names more than one host or origin."},
  };
  for (const auto& c : cases) {
    RawClient client(door_->port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    auto a = client.answer();
    EXPECT_EQ(a.status, c.status) << c.what;
    const std::string error = error_of(a.body);
    EXPECT_FALSE(error.empty()) << c.what << ": " << a.body;
    EXPECT_NE(a.head.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos) << c.what << ": " << a.head;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
}

TEST_F(LoopbackDoorTest, ABodyWithoutTheTokenIsRefusedBeforeItIsRead) {
  for (const char* path : {"/ipc/echo", "/anything"}) {
    RawClient client(door_->port());
    ASSERT_TRUE(client.connected());
    // The body never ends: only an answer given before reading it can come back.
    client.send("POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host() +
                "\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(4096, 'x'));
    auto a = client.answer();
    EXPECT_EQ(a.status, std::string_view(path) == "/ipc/echo" ? 401 : 404) << path;
    EXPECT_FALSE(error_of(a.body).empty()) << path;
  }
}

// A request the door cannot read as one request is refused, and nothing after it on the
// connection is taken for a request: the door answers, then closes. A request line or headers
// over the budget get their own status before the close.
TEST_F(LoopbackDoorTest, AMalformedRequestIsRefusedAndItsConnectionClosed) {
  const std::string h = "Host: " + host();
  const std::string t = "X-Tarnwick-Token: " + door_->token();
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      // On a field line of a request nothing else is wrong with, so that the line's end alone
      // refuses it.
      {"a field line ended by a bare LF", "GET / HTTP/1.1\r\n" + h + "\r\nX-A: 1\nX-B: 2\r\n\r\n", 400},
      {"a garbage line", "GARBAGE\r\n\r\n", 400},
      {"a header line of 60 KB", "GET / HTTP/1.1\r\n" + h + "\r\nX-Long: " + std::string(60000, 'a') + "\r\n\r\n", 431},
      {"a request line over the budget", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n" + h + "\r\n\r\n", 414},
      {"two lengths that differ",
       "POST /ipc/echo HTTP/1.1\r\n" + h + "\r\n" + t + "\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\n{}", 400},
      {"a length beside chunks",
       "POST /ipc/echo HTTP/1.1\r\n" + h + "\r\n" + t +
           "\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      {"a chunk size that is no number",
       "POST /ipc/echo HTTP/1.1\r\n" + h + "\r\n" + t + "\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n", 400},
      // The request line: method, one space, target, one space, version, and nothing else.
      {"two spaces in the request line", "GET  / HTTP/1.1\r\n" + h + "\r\n\r\n", 400},
      {"a space after the version", "GET / HTTP/1.1 \r\n" + h + "\r\n\r\n", 400},
      {"no version, as HTTP/0.9 asked", "GET /\r\n", 400},
      {"a version that is no version", "GET / HTTP/1.1x\r\n" + h + "\r\n\r\n", 400},
      {"a version the door does not speak", "GET / HTTP/2.0\r\n" + h + "\r\n\r\n", 505},
      {"a method that is no token", "GE(T / HTTP/1.1\r\n" + h + "\r\n\r\n", 400},
      {"a control byte in the target", "GET /a\x01b HTTP/1.1\r\n" + h + "\r\n\r\n", 400},
      {"an HTTP/1.1 request that names no host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
      // Field lines: a token, a colon right after it, a value of visible bytes, spaces and tabs.
      {"a space before the colon, beside a length the door would take",
       "POST /ipc/echo HTTP/1.1\r\n" + h + "\r\n" + t + "\r\nContent-Length : 40\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"a field name that is no token", "GET / HTTP/1.1\r\n" + h + "\r\nX(A): 1\r\n\r\n", 400},
      {"an empty field name", "GET / HTTP/1.1\r\n" + h + "\r\n: 1\r\n\r\n", 400},
      {"a field line without a colon", "GET / HTTP/1.1\r\n" + h + "\r\nX-A\r\n\r\n", 400},
      {"a line folded onto the one before", "GET / HTTP/1.1\r\n" + h + "\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"white space before the first field", "GET / HTTP/1.1\r\n\t" + h + "\r\n\r\n", 400},
      {"a NUL in a value", "GET / HTTP/1.1\r\n" + h + "\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
      {"a bare CR in a value", "GET / HTTP/1.1\r\n" + h + "\r\nX-A: a\rb\r\n\r\n", 400},
      {"a DEL in a value", "GET / HTTP/1.1\r\n" + h + "\r\nX-A: a\x7f\r\n\r\n", 400},
      // Too much head, in one line or in all.
      {"a request line of 10 KB", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n" + h + "\r\n\r\n", 414},
      {"headers of 72 KB in lines of 8 KB",
       [&] {
         std::string r = "GET / HTTP/1.1\r\n" + h + "\r\n";
         for (int i = 0; i < 9; ++i) r += "X-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
         return r + "\r\n";
       }(),
       431},
      // Framing the door cannot be sure of.
      {"a list of lengths", "POST /ipc/echo HTTP/1.1\r\n" + h + "\r\n" + t + "\r\nContent-Length: 2, 2\r\n\r\n{}", 400},
      {"a signed length", "POST /ipc/echo HTTP/1.1\r\n" + h + "\r\n" + t + "\r\nContent-Length: +2\r\n\r\n{}", 400},
      {"a coding after the chunks",
       "POST /ipc/echo HTTP/1.1\r\n" + h + "\r\n" + t + "\r\nTransfer-Encoding: chunked, gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      {"chunks twice",
       "POST /ipc/echo HTTP/1.1\r\n" + h + "\r\n" + t +
           "\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      {"a coding the door does not know",
       "POST /ipc/echo HTTP/1.1\r\n" + h + "\r\n" + t + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       501},
      {"chunks in an HTTP/1.0 request",
       "POST /ipc/echo HTTP/1.0\r\n" + h + "\r\n" + t + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
  };
  const std::string next = "GET /shell.js HTTP/1.1\r\n" + h + "\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(door_->port());
    ASSERT_TRUE(client.connected());
    client.send(c.request + next);
    auto a = client.answer();
    EXPECT_EQ(a.status, c.status);
    EXPECT_FALSE(error_of(a.body).empty()) << a.body;
    EXPECT_NE(a.head.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos) << a.head;
    // The request after it is never answered: the door closed the connection.
    EXPECT_TRUE(client.closed_by_door_within(std::chrono::seconds(5)));
    EXPECT_EQ(client.answer(std::chrono::seconds(1)).status, 0);
  }
}

// An HTTP/0.9 client sends its one line and waits: it hears a refusal at once, not silence until
// the header time runs out.
TEST_F(LoopbackDoorTest, ARequestLineWithoutAVersionIsRefusedWithoutWaitingForMore) {
  RawClient client(door_->port());
  ASSERT_TRUE(client.connected());
  client.send("GET /\r\n");
  auto a = client.answer(std::chrono::seconds(3));
  EXPECT_EQ(a.status, 400);
  EXPECT_FALSE(error_of(a.body).empty()) << a.body;
  EXPECT_TRUE(client.closed_by_door_within(std::chrono::seconds(3)));
}

// What the grammar allows, however unusual, is served, and the request after it too.
TEST_F(LoopbackDoorTest, UnusualButWellFormedRequestsAreServed) {
  const std::string h = "Host: " + host();
  const std::string t = "X-Tarnwick-Token: " + door_->token();
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"the same length twice",
       "POST /ipc/echo HTTP/1.1\r\n" + h + "\r\n" + t + "\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 200},
      {"chunks named in capitals",
       "POST /ipc/echo HTTP/1.1\r\n" + h + "\r\n" + t + "\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200},
      {"tabs and spaces around values, and a value left empty",
       "GET / HTTP/1.1\r\n" + h + "\r\nX-A:\t a b \t\r\nX-B:\r\n\r\n", 200},
      {"bytes past ASCII in a value", "GET / HTTP/1.1\r\n" + h + "\r\nX-A: caf\xc3\xa9\r\n\r\n", 200},
      {"an HTTP/1.0 request without a host's name is judged by the host check", "GET / HTTP/1.0\r\n\r\n", 403},
  };
  const std::string next = "GET /shell.js HTTP/1.1\r\n" + h + "\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(door_->port());
    ASSERT_TRUE(client.connected());
    client.send(c.request + next);
    EXPECT_EQ(client.answer().status, c.status);
    if (c.status < 400) {
      EXPECT_EQ(client.answer().status, 200);
    }
  }
}

// A GET or a HEAD that declares a body is refused and its connection closed: httplib reads no
// body there, so the body would be taken for the next request, where every reader in front of the
// door sees the rest of this one.
TEST_F(LoopbackDoorTest, AGetOrHeadThatDeclaresABodyIsRefusedAndItsConnectionClosed) {
  const std::string h = "Host: " + host() + "\r\n";
  // The body is a request of its own: answered, it would be a second answer to one request.
  const std::string inner = "GET /shell.js HTTP/1.1\r\n" + h + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner;
  const std::string chunks = "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", inner.size()) + inner + "\r\n0\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"a GET with a length", "GET / HTTP/1.1\r\n" + h + length},
      {"a HEAD with a length", "HEAD / HTTP/1.1\r\n" + h + length},
      {"a GET with chunks", "GET / HTTP/1.1\r\n" + h + chunks},
      {"a HEAD with chunks", "HEAD /shell.js HTTP/1.1\r\n" + h + chunks},
      {"a GET with the token and a length", "GET /door/asset-token HTTP/1.1\r\n" + h + "X-Tarnwick-Token: " + door_->token() + "\r\n" + length},
  };
  for (const Case& c : cases) {
    for (const auto how : RawClient::kDeliveries) {
      SCOPED_TRACE(std::string(c.what) + ", " + RawClient::name_of(how));
      RawClient client(door_->port());
      ASSERT_TRUE(client.connected());
      client.deliver(c.request, how);
      auto a = client.answer();
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(error_of(a.body), "The request could not be read.") << a.body;
      EXPECT_TRUE(client.closed_by_door_within(std::chrono::seconds(5)));
      EXPECT_EQ(client.answer(std::chrono::seconds(1)).status, 0) << "a second answer to one request";
    }
  }
  // A length of zero declares no body: the page and the request after it are served.
  RawClient client(door_->port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n" + inner));
  EXPECT_EQ(client.answer().status, 200);
  EXPECT_EQ(client.answer().status, 200);
}

// Chunks are read as HTTP/1.1's grammar writes them. What it allows, extensions and trailer
// fields among it, is served and the connection kept for the next request; what it does not is
// refused and the connection closed, so that a reader in front of the door that ends the body
// elsewhere cannot have the door take the rest for a request.
TEST_F(LoopbackDoorTest, ChunksAreReadByTheGrammar) {
  const std::string head = "POST /ipc/echo HTTP/1.1\r\nHost: " + host() + "\r\nX-Tarnwick-Token: " + door_->token() +
                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string json = R"({"a":1})";
  const std::string chunk = "7\r\n" + json + "\r\n";
  const std::string padded = json + "   ";  // ten bytes, the same JSON
  struct Case {
    const char* what;
    std::string body;
    bool served;  // else refused as unreadable
  };
  const Case cases[] = {
      {"one chunk", chunk + "0\r\n\r\n", true},
      {"the data in two chunks", "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n", true},
      {"sizes in either case, with leading zeros", "00a\r\n" + padded + "\r\n0\r\n\r\n", true},
      {"a size in capitals", "A\r\n" + padded + "\r\n000\r\n\r\n", true},
      {"extensions with white space, tokens and quoted strings",
       "7 ; name ;n = v;q=\"a \\\" ;b\"\t;x\r\n" + json + "\r\n0;last=\"\"\r\n\r\n", true},
      {"trailer fields", chunk + "0\r\nX-Checksum: abc\r\nX-Empty:\r\nX-Tabs:\tb c\t\r\n\r\n", true},
      {"a size written as C writes it", "0x7\r\n" + json + "\r\n0\r\n\r\n", false},
      {"a space before the size", " 7\r\n" + json + "\r\n0\r\n\r\n", false},
      {"a signed size", "+7\r\n" + json + "\r\n0\r\n\r\n", false},
      {"no size", "\r\n" + json + "\r\n0\r\n\r\n", false},
      {"white space after the size", "7 \r\n" + json + "\r\n0\r\n\r\n", false},
      {"a bare CR in an extension", "7;a\rb\r\n" + json + "\r\n0\r\n\r\n", false},
      {"an extension without a name", "7;\r\n" + json + "\r\n0\r\n\r\n", false},
      {"an extension value of two words", "7;a=b c\r\n" + json + "\r\n0\r\n\r\n", false},
      {"a quoted string that does not end", "7;a=\"b\r\n" + json + "\r\n0\r\n\r\n", false},
      {"a bare LF after the size", "7\n" + json + "\r\n0\r\n\r\n", false},
      {"more data than the size says", "5\r\n" + json + "\r\n0\r\n\r\n", false},
      {"a bare LF after the data", "7\r\n" + json + "\n0\r\n\r\n", false},
      {"no line end after the data", "7\r\n" + json + "0\r\n\r\n", false},
      {"a line after the data that is not empty", "7\r\n" + json + "xx\r\n0\r\n\r\n", false},
      {"a trailer field with a space before its colon", chunk + "0\r\nX-A : b\r\n\r\n", false},
      {"a folded trailer field", chunk + "0\r\nX-A: b\r\n c\r\n\r\n", false},
      {"a bare CR in a trailer field", chunk + "0\r\nX-A: b\rc\r\n\r\n", false},
      {"a trailer line without a colon", chunk + "0\r\nX-A\r\n\r\n", false},
      {"a bare LF ending the body", chunk + "0\r\n\n", false},
  };
  const std::string next = "GET /shell.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  for (const Case& c : cases) {
    for (const auto how : RawClient::kDeliveries) {
      SCOPED_TRACE(std::string(c.what) + ", " + RawClient::name_of(how));
      RawClient client(door_->port());
      ASSERT_TRUE(client.connected());
      client.deliver(head + c.body + next, how);
      auto a = client.answer(std::chrono::seconds(10));
      if (c.served) {
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, json);
        EXPECT_EQ(client.answer(std::chrono::seconds(10)).status, 200) << "the request after the body";
      } else {
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(error_of(a.body), "The request could not be read.") << a.body;
        EXPECT_TRUE(client.closed_by_door_within(std::chrono::seconds(5)));
        EXPECT_EQ(client.answer(std::chrono::seconds(1)).status, 0) << "a second answer to one request";
      }
    }
  }
}

// An answer that announces keep-alive keeps the connection for the next request, however its
// request arrived; an answer after which the door closes says so. A page told that the
// connection is kept would send its next request into a closed socket.
TEST_F(LoopbackDoorTest, AnAnswerSaysWhetherItsConnectionIsKept) {
  const std::string h = "Host: " + host() + "\r\n";
  const std::string t = "X-Tarnwick-Token: " + door_->token() + "\r\n";
  const std::string json = "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool kept;
  };
  const Case cases[] = {
      {"a command", "POST /ipc/echo HTTP/1.1\r\n" + h + t + json, 200, true},
      {"a command in chunks", "POST /ipc/echo HTTP/1.1\r\n" + h + t + "Transfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n",
       200, true},
      // Neither a length nor chunks: no body, and what follows is the next request.
      {"a command that declares no body", "POST /ipc/refuse HTTP/1.1\r\n" + h + t + "\r\n", 400, true},
      {"the page", "GET / HTTP/1.1\r\n" + h + "\r\n", 200, true},
      {"a command without the token", "POST /ipc/echo HTTP/1.1\r\n" + h + json, 401, false},
      {"a command for another host", "POST /ipc/echo HTTP/1.1\r\nHost: evil.example\r\n" + t + json, 403, false},
      {"a body for a path that takes none", "POST /anything HTTP/1.1\r\n" + h + t + json, 404, false},
      {"a body over the limit", "POST /ipc/echo HTTP/1.1\r\n" + h + t + "Content-Length: 70000000\r\n\r\n", 413, false},
      {"a chunk that cannot be read", "POST /ipc/echo HTTP/1.1\r\n" + h + t + "Transfer-Encoding: chunked\r\n\r\n0x7\r\n", 400,
       false},
      {"a request that asks to close", "POST /ipc/echo HTTP/1.1\r\n" + h + t + "Connection: close\r\n" + json, 200, false},
  };
  const std::string next = "GET /shell.js HTTP/1.1\r\n" + h + "\r\n";
  for (const Case& c : cases) {
    for (const auto how : RawClient::kDeliveries) {
      SCOPED_TRACE(std::string(c.what) + ", " + RawClient::name_of(how));
      RawClient client(door_->port());
      ASSERT_TRUE(client.connected());
      client.deliver(c.request, how);
      auto a = client.answer(std::chrono::seconds(5));
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.head.find("\r\nKeep-Alive: ") != std::string::npos, c.kept) << a.head;
      EXPECT_EQ(a.head.find("\r\nConnection: close") != std::string::npos, !c.kept) << a.head;
      if (c.kept) {
        EXPECT_TRUE(client.send(next));
        EXPECT_EQ(client.answer(std::chrono::seconds(5)).status, 200) << "the connection was not kept";
      } else {
        EXPECT_TRUE(client.closed_by_door_within(std::chrono::seconds(5)));
      }
    }
  }
}

// A page that waits to be invited before it sends its body ("Expect: 100-continue") is invited
// only when the door will read the body: a request the door refuses hears its refusal at once,
// and is never told to send a body for nothing.
TEST_F(LoopbackDoorTest, OnlyARequestThatWillBeServedIsInvitedToSendItsBody) {
  const std::string h = "Host: " + host() + "\r\n";
  const std::string t = "X-Tarnwick-Token: " + door_->token() + "\r\n";
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string json = R"({"a":1})";
  const std::string length = "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"a command", "POST /ipc/echo HTTP/1.1\r\n" + h + t + expect + length, json, 200},
      {"a command in chunks", "POST /ipc/echo HTTP/1.1\r\n" + h + t + expect + "Transfer-Encoding: chunked\r\n\r\n",
       "7\r\n" + json + "\r\n0\r\n\r\n", 200},
      {"the expectation in other letters", "POST /ipc/echo HTTP/1.1\r\n" + h + t + "Expect: 100-Continue\r\n" + length, json,
       200},
      {"no token", "POST /ipc/echo HTTP/1.1\r\n" + h + expect + length, json, 401},
      {"a wrong token", "POST /ipc/echo HTTP/1.1\r\n" + h + "X-Tarnwick-Token: " + std::string(64, '0') + "\r\n" + expect + length,
       json, 401},
      {"another host", "POST /ipc/echo HTTP/1.1\r\nHost: evil.example\r\n" + t + expect + length, json, 403},
      {"a foreign origin", "POST /ipc/echo HTTP/1.1\r\n" + h + t + "Origin: http://evil.example\r\n" + expect + length, json, 403},
      {"a path that takes no body", "POST /anything HTTP/1.1\r\n" + h + t + expect + length, json, 404},
      {"a body over the limit", "POST /ipc/echo HTTP/1.1\r\n" + h + t + expect + "Content-Length: 70000000\r\n\r\n", "", 413},
  };
  for (const Case& c : cases) {
    for (const auto how : RawClient::kDeliveries) {
      SCOPED_TRACE(std::string(c.what) + ", " + RawClient::name_of(how));
      RawClient client(door_->port());
      ASSERT_TRUE(client.connected());
      const bool served = c.status < 400;
      if (how == RawClient::Delivery::Whole) {
        // A page that does not wait: the door need not invite what has come, and never before a
        // refusal.
        client.deliver(c.head + c.body, how);
        auto a = client.answer(std::chrono::seconds(5));
        if (served && a.status == 100) a = client.answer(std::chrono::seconds(5));
        EXPECT_EQ(a.status, c.status);
        if (served) {
          EXPECT_EQ(a.body, json);
        }
        continue;
      }
      // The head, then nothing until the door answers it, as such a page sends.
      const auto each = how == RawClient::Delivery::Split ? RawClient::Delivery::Whole : how;
      client.deliver(c.head, each);
      auto first = client.answer(std::chrono::seconds(5));
      if (!served) {
        EXPECT_EQ(first.status, c.status) << "invited before the refusal";
        EXPECT_FALSE(error_of(first.body).empty()) << first.body;
        EXPECT_TRUE(client.closed_by_door_within(std::chrono::seconds(5)));
        continue;
      }
      EXPECT_EQ(first.status, 100);
      client.deliver(c.body, each);
      auto a = client.answer(std::chrono::seconds(5));
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, json);
    }
  }
}

class LoopbackDoorLimitsTest : public LoopbackDoorTest {
 protected:
  LoopbackOptions options() const override {
    LoopbackOptions o = LoopbackDoorTest::options();
    o.connection_limits.body_bytes = 1024 * 1024;
    o.connection_limits.header_time = std::chrono::milliseconds(500);
    o.max_event_streams = 2;
    return o;
  }
};

TEST_F(LoopbackDoorLimitsTest, AChunkedBodyIsHeldToTheLimit) {
  RawClient client(door_->port());
  ASSERT_TRUE(client.connected());
  client.send("POST /ipc/echo HTTP/1.1\r\nHost: " + host() + "\r\nX-Tarnwick-Token: " + door_->token() +
              "\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  // A little over the limit, and no end: a door that read on would wait for more.
  for (int i = 0; i < 17; ++i) client.send(chunk);
  auto a = client.answer();
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(error_of(a.body), "The request is too large.");
}

TEST_F(LoopbackDoorLimitsTest, SlowHeadersAreCutOffAndDoNotStarveCommands) {
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawClient>(door_->port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("POST /ipc/echo HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<int> open{40};
  // One header byte per client every 100 ms, for as long as the door keeps the connection.
  std::thread trickle([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<bool> closed(slow.size(), false);
    while (open > 0 && std::chrono::steady_clock::now() < give_up) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (closed[i]) continue;
        if (slow[i]->closed_by_door() || !slow[i]->send("a")) {
          closed[i] = true;
          --open;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  httplib::Client client("127.0.0.1", door_->port());
  client.set_read_timeout(60, 0);
  auto res = client.Post("/ipc/echo", with_token(), R"({"a":1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  trickle.join();
  EXPECT_EQ(open.load(), 0) << "slow clients still held after a minute";
}

TEST_F(LoopbackDoorLimitsTest, EventStreamsAreCappedAndLeaveWorkersForCommands) {
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<RawClient>(door_->port()));
    ASSERT_TRUE(streams.back()->connected());
    streams.back()->send("GET /events?token=" + door_->asset_token() + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  }
  int open = 0;
  int refused = 0;
  for (auto& s : streams) {
    auto a = s->answer(std::chrono::seconds(60));
    if (a.status == 200) ++open;
    if (a.status == 503 && !error_of(a.body).empty()) ++refused;
  }
  EXPECT_EQ(open, 2);
  EXPECT_EQ(refused, 38);
  httplib::Client client("127.0.0.1", door_->port());
  client.set_read_timeout(60, 0);
  auto res = client.Post("/ipc/echo", with_token(), R"({"a":1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Limits so long that, were a waiting connection to hold a worker, it would hold it for the
// whole test.
class LoopbackDoorPatientTest : public LoopbackDoorTest {
 protected:
  LoopbackOptions options() const override {
    LoopbackOptions o = LoopbackDoorTest::options();
    o.connection_limits.header_time = std::chrono::minutes(10);
    o.connection_limits.idle_time = std::chrono::minutes(10);
    return o;
  }
};

// A page that sends its headers a byte at a time, or loads the page and then sits idle on its
// connection, needs no token; forty-five of each must still leave the door to the page's commands.
TEST_F(LoopbackDoorPatientTest, SlowAndIdleConnectionsLeaveTheDoorToCommands) {
  std::vector<std::unique_ptr<RawClient>> slow;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 45; ++i) {
    slow.push_back(std::make_unique<RawClient>(door_->port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: a"));
    idle.push_back(std::make_unique<RawClient>(door_->port()));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  }
  for (auto& c : idle) ASSERT_EQ(c->answer().status, 200);
  for (auto& c : slow) ASSERT_TRUE(c->send("b"));

  // A door that gave each of them a worker would keep this call waiting for ten minutes.
  httplib::Client client("127.0.0.1", door_->port());
  client.set_read_timeout(30, 0);
  auto res = client.Post("/ipc/echo", with_token(), R"({"a":1})", "application/json");
  ASSERT_TRUE(res) << "the command found no worker";
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"a":1})");

  // They were kept waiting, not dropped to make room.
  int open = 0;
  for (auto& c : slow) open += c->closed_by_door() ? 0 : 1;
  for (auto& c : idle) open += c->closed_by_door() ? 0 : 1;
  EXPECT_EQ(open, 90);
}

// Past the connection limit the connection that has waited longest for a request gives way to
// the newcomer, so a flood of them cannot lock the page out.
TEST_F(LoopbackDoorPatientTest, PastTheConnectionLimitTheLongestWaitingGivesWay) {
  const std::size_t limit = LoopbackOptions{}.connection_limits.max_connections;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < limit; ++i) {
    idle.push_back(std::make_unique<RawClient>(door_->port()));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(idle.back()->send("GET /shell.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    ASSERT_EQ(idle.back()->answer().status, 200) << i;
  }
  httplib::Client client("127.0.0.1", door_->port());
  client.set_read_timeout(30, 0);
  auto res = client.Post("/ipc/echo", with_token(), R"({"a":1})", "application/json");
  ASSERT_TRUE(res) << "the newcomer was turned away";
  EXPECT_EQ(res->status, 200);
  // The door closes it before it reads the newcomer's request, but the close may reach this end
  // after the answer does.
  EXPECT_TRUE(idle[0]->closed_by_door_within(std::chrono::seconds(5)));
  // It closes no other: each still answers a request of its own, which a connection closed a
  // moment late would not.
  std::vector<std::size_t> closed;
  for (std::size_t i = 1; i < idle.size(); ++i) {
    const bool sent = idle[i]->send("GET /shell.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    if (!sent || idle[i]->answer(std::chrono::seconds(10)).status != 200) closed.push_back(i);
  }
  EXPECT_EQ(closed, std::vector<std::size_t>{});
}

// Calls whose answers come later (a command waiting on the gallery service) hold no worker while
// they wait: more of them than the door has workers leave room for a quick call, and each gets
// its own answer on its own connection, which then carries the next request.
TEST(LoopbackDoorAnswersLater, WaitingCommandsHoldNoWorker) {
  constexpr int kWaiting = 60;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<int, Responder>> waiting;
  LoopbackDoor door(LoopbackOptions{0, {}, false});
  door.set_handler([&](IpcCall& call) {
    if (call.name == "echo") {
      call.responder.settle(std::get<Json>(call.payload));
      return true;
    }
    if (call.name != "gallery") return false;
    std::lock_guard lock(mutex);
    waiting.emplace_back(std::get<Json>(call.payload).at("n").get<int>(), std::move(call.responder));
    arrived.notify_all();
    return true;
  });
  auto port = door.bind();
  ASSERT_TRUE(port) << port.error().text();
  std::thread server([&] { door.serve(); });
  const std::string head = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\nX-Tarnwick-Token: " + door.token() +
                           "\r\nContent-Type: application/json\r\n";
  auto post = [&](const std::string& name, const std::string& body) {
    return "POST /ipc/" + name + " HTTP/1.1\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<RawClient>(*port));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send(post("gallery", R"({"n":)" + std::to_string(i) + "}")));
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return waiting.size() == kWaiting; }))
        << waiting.size() << " of " << kWaiting << " calls reached the application";
  }
  RawClient quick(*port);
  ASSERT_TRUE(quick.send(post("echo", R"({"quick":true})")));
  auto answer = quick.answer(std::chrono::seconds(30));
  EXPECT_EQ(answer.status, 200) << "the quick call found no worker";
  EXPECT_EQ(answer.body, R"({"quick":true})");

  {
    std::lock_guard lock(mutex);
    for (auto& [n, responder] : waiting) {
      if (n % 2 == 0) {
        responder.settle(Json{{"n", n}});
      } else {
        responder.settle(std::unexpected("Plumeris didn't answer call " + std::to_string(n) + "."));
      }
    }
  }
  for (int i = 0; i < kWaiting; ++i) {
    auto a = clients[static_cast<std::size_t>(i)]->answer(std::chrono::seconds(30));
    if (i % 2 == 0) {
      EXPECT_EQ(a.status, 200) << i;
      EXPECT_EQ(a.body, R"({"n":)" + std::to_string(i) + "}") << i;
    } else {
      EXPECT_EQ(a.status, 400) << i;
      EXPECT_EQ(error_of(a.body), "Plumeris didn't answer call " + std::to_string(i) + ".") << i;
    }
    ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->send(post("echo", R"({"again":)" + std::to_string(i) + "}")));
    auto again = clients[static_cast<std::size_t>(i)]->answer(std::chrono::seconds(30));
    EXPECT_EQ(again.status, 200) << i;
    EXPECT_EQ(again.body, R"({"again":)" + std::to_string(i) + "}") << i;
  }
  door.stop();
  server.join();
}

// The default limit: a body larger than any command takes is refused before a byte of it is
// read, however it is framed.
TEST_F(LoopbackDoorTest, ABodyOverTheDefaultLimitIsRefusedUnread) {
  const std::string head = "POST /ipc/echo HTTP/1.1\r\nHost: " + host() + "\r\nX-Tarnwick-Token: " + door_->token() + "\r\n";
  {
    RawClient client(door_->port());
    ASSERT_TRUE(client.send(head + "Content-Length: " + std::to_string(8 * 1024 * 1024) + "\r\n\r\n"));
    auto a = client.answer();
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(error_of(a.body), "The request is too large.");
  }
  {
    RawClient client(door_->port());
    ASSERT_TRUE(client.send(head + "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
    // Just past the limit, and no end: a door that read on would wait for more.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.send(chunk));
    ASSERT_TRUE(client.send("10\r\n" + std::string(16, ' ') + "\r\n"));
    auto a = client.answer();
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(error_of(a.body), "The request is too large.");
  }
}

}  // namespace
}  // namespace tarnwick::platform

namespace tarnwick::platform {
namespace {

// A card's file name need not be UTF-8; a JSON text cannot carry such bytes, and one odd name
// must not cost the page an answer or an event.
TEST(LoopbackDoorNames, NamesThatAreNotUtf8ReachThePageWithReplacementCharacters) {
  LoopbackDoor door(LoopbackOptions{0, {}, false});
  door.set_handler([](IpcCall& call) {
    if (call.name != "name") return false;
    call.responder.settle(Json{{"relPath", "DCIM/IMG_\xFF.JPG"}});
    return true;
  });
  auto port = door.bind();
  ASSERT_TRUE(port) << port.error().text();
  std::thread server([&] { door.serve(); });
  httplib::Client client("127.0.0.1", *port);
  auto answer = client.Post("/ipc/name", {{"X-Tarnwick-Token", door.token()}}, "{}", "application/json");
  EXPECT_NO_THROW(door.emit("job-progress", Json{{"relPath", "DCIM/IMG_\xFF.JPG"}}));
  door.stop();
  server.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"relPath\":\"DCIM/IMG_\xEF\xBF\xBD.JPG\"}");
}

}  // namespace
}  // namespace tarnwick::platform
