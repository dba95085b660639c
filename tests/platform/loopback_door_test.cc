#include "platform/loopback_door.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "platform/web_files.h"
#include "support/temp_dir.h"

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

class LoopbackDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "cache" / "previews");
    door_ = std::make_unique<LoopbackDoor>(
        LoopbackOptions{0, {dir_ / "cache" / "previews", dir_ / "cache" / "search-thumbs"}, false});
    door_->set_handler([](IpcCall& call) {
      if (call.name == "echo") {
        call.responder.settle(std::get<Json>(call.payload));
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
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_NE(page->body.find("<script src=\"/shell.js\"></script>"), std::string::npos);
  EXPECT_EQ(page->body.find(door_->token()), std::string::npos);  // the token never travels in the page

  auto globals = client_->Get("/shell.js");
  ASSERT_TRUE(globals);
  EXPECT_NE(globals->body.find("door: \"loopback\", testHooks: false"), std::string::npos);
  auto missing = client_->Get("/assets/none.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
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
  };
  for (const auto& c : cases) {
    auto res = client_->Get("/asset/" + encode(c.path) + "?token=" + door_->token());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  auto allowed = client_->Get("/asset/" + encode((cache / "previews" / "1.jpg").string()) + "?token=" + door_->token());
  EXPECT_EQ(allowed->body, "preview");
  EXPECT_EQ(allowed->get_header_value("Content-Type"), "image/jpeg");
  auto no_token = client_->Get("/asset/" + encode((cache / "previews" / "1.jpg").string()));
  EXPECT_EQ(no_token->status, 401);
}

TEST_F(LoopbackDoorTest, EventsReachAListeningPageInOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  std::string received;
  std::thread listener([&] {
    httplib::Client events("127.0.0.1", door_->port());
    events.set_read_timeout(10, 0);
    events.Get("/events?token=" + door_->token(), [&](const char* data, std::size_t size) {
      std::lock_guard lock(mutex);
      received.append(data, size);
      changed.notify_all();
      return true;
    });
  });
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

  door_->stop();  // ends the stream, so the listener returns
  listener.join();
}

TEST(LoopbackDoorTestHooks, OpenedAddressesAreListedOnlyWithTheTestSwitchAndTheToken) {
  for (bool hooks : {true, false}) {
    SCOPED_TRACE(hooks ? "test switch on" : "test switch off");
    auto opener = std::make_shared<RecordingOpener>();
    LoopbackDoor door(LoopbackOptions{0, {}, hooks, opener});
    auto port = door.bind();
    ASSERT_TRUE(port) << port.error().text();
    std::thread server([&] { door.serve(); });
    struct Stop {
      LoopbackDoor& door;
      std::thread& server;
      ~Stop() {
        door.stop();
        server.join();
      }
    } stop{door, server};
    httplib::Client client("127.0.0.1", *port);
    const httplib::Headers token{{"X-Tarnwick-Token", door.token()}};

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
    auto query_token = client.Get("/test/opened?token=" + door.token());
    ASSERT_TRUE(query_token);
    EXPECT_EQ(query_token->status, hooks ? 401 : 404);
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
