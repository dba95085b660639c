/*
 * Checks that commands waiting on a gallery service leave room for local ones to answer.
 * SilentService takes connections and sends nothing, so sign-ins pointed at it through
 * TARNWICK_SERVER hang until close() drops them. One test calls the application directly, the
 * other goes over HTTP through the loopback door. Both start the sign-ins, get a local answer,
 * check that the sign-ins are still waiting, and only then close the service, since their final
 * waits and joins have no time limit.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "platform/loopback_door.h"
#include "testing/app_fixture.h"
#include "testing/loopback_listener.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHandle;
using testing::TempDir;

// A gallery service that takes every connection and never answers, until it is closed.
class SilentService {
 public:
  SilentService() {
    const testing::LoopbackListener listener = testing::listen_on_loopback(64);
    EXPECT_GE(listener.fd, 0) << "the silent service could not listen";
    fd_ = listener.fd;
    port_ = listener.port;
    // The descriptor is stored before the thread starts and is changed again only after the thread
    // is joined, so the loop reads it without the lock.
    thread_ = std::thread([this] {
      for (;;) {
        // Shutting down the listening socket makes accept fail, which is how the loop ends.
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::lock_guard lock(mutex_);
        // The connection is kept open and never read from: closing it here would end the caller's
        // wait at once.
        clients_.push_back(client);
        changed_.notify_all();
      }
    });
  }
  ~SilentService() { close(); }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The condition is tested before waiting, so a connection taken earlier counts too. After 60
  // seconds it gives up and returns false.
  bool wait_for_connection() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return !clients_.empty(); });
  }

  // Ends every call in flight: their connections close.
  void close() {
    // A second call does nothing, so a test can close the service itself and the destructor can
    // still call this.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the descriptor is closed, so accept can't be left using a number that has been
    // given to something else. After it nothing adds to clients_, and the loop below needs no
    // lock.
    thread_.join();
    ::close(fd_);
    fd_ = -1;
    for (int client : clients_) ::close(client);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> clients_;
};

// The local command must answer while the eight sign-ins are still waiting, not merely answer in
// the end.
TEST(CommandPools, LocalCommandsAnswerWhileEightGalleryCallsHang) {
  SilentService service;
  ASSERT_EQ(::setenv("TARNWICK_SERVER", service.address().c_str(), 1), 0);
  TempDir dir;
  RecordingHandle handle;
  auto app = Application::start({dir / "data", dir / "cache", dir / "bin", dir / "bin"}, handle,
                                {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
  ASSERT_TRUE(app) << app.error().text();

  // The promise is shared because the responder outlives this lambda's call: the answer arrives
  // after the future has been returned.
  auto call = [&](std::string name, std::string payload) {
    auto answered = std::make_shared<std::promise<platform::IpcAnswer>>();
    auto future = answered->get_future();
    platform::IpcCall c{std::move(name), platform::payload_from_text(payload),
                        platform::Responder([answered](platform::IpcAnswer a) { answered->set_value(std::move(a)); })};
    EXPECT_TRUE((*app)->handle(c, handle));
    return future;
  };

  std::vector<std::future<platform::IpcAnswer>> hung;
  for (int i = 0; i < 8; ++i) hung.push_back(call("sign_in", R"({"email": "a@plumeris.test", "password": "p"})"));
  ASSERT_TRUE(service.wait_for_connection());

  // The job need not exist: an error is an answer as well, and what matters is that it arrives.
  auto snapshot = call("get_snapshot", R"({"jobId": "no-such-job"})");
  ASSERT_EQ(snapshot.wait_for(60s), std::future_status::ready) << "a local command waited behind the gallery calls";
  EXPECT_FALSE(snapshot.get().has_value());
  for (auto& h : hung) {
    // A wait of no length only looks at the state; a timeout means the sign-in is still pending.
    EXPECT_EQ(h.wait_for(0s), std::future_status::timeout) << "a gallery call ended before the local one answered";
  }

  // Closing first is what lets the waits below finish, and the application is reset only once each
  // sign-in has its answer.
  service.close();
  for (auto& h : hung) h.wait();
  app->reset();
  ::unsetenv("TARNWICK_SERVER");
}

// Through the loopback door, as a browser calls: sixty sign-ins (more than the door has workers)
// that wait on a gallery service that never answers take no door worker while they wait, so all
// of them reach the application and a local command is answered at once; and each sign-in still
// gets its own answer when the service goes away.
TEST(CommandPools, TheDoorAnswersLocalCommandsWhileSixtyGalleryCallsHang) {
  constexpr std::size_t kSignIns = 60;
  SilentService service;
  ASSERT_EQ(::setenv("TARNWICK_SERVER", service.address().c_str(), 1), 0);
  TempDir dir;
  platform::LoopbackDoor door(platform::LoopbackOptions{0, {}, false});
  auto app = Application::start({dir / "data", dir / "cache", dir / "bin", dir / "bin"}, door,
                                {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
  ASSERT_TRUE(app) << app.error().text();
  std::mutex mutex;
  std::condition_variable reached;
  std::size_t sign_ins_reached = 0;
  // Counts a sign-in when the door hands it over, before the application takes it, so the count
  // shows how many got past the door.
  door.set_handler([&](platform::IpcCall& call) {
    if (call.name == "sign_in") {
      std::lock_guard lock(mutex);
      ++sign_ins_reached;
      reached.notify_all();
    }
    return (*app)->handle(call, door);
  });
  auto port = door.bind();
  ASSERT_TRUE(port) << port.error().text();
  // serve() keeps its thread until stop(), so it gets one of its own.
  std::thread server([&] { door.serve(); });
  const httplib::Headers token{{"X-Tarnwick-Token", door.token()}};

  std::vector<std::thread> sign_ins;
  // One slot for each client thread, sized beforehand so that none moves; 0 means no response.
  std::vector<int> statuses(kSignIns, 0);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    sign_ins.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", *port);
      // Longer than the 30 seconds allowed for the sign-ins to arrive and for app_info, so a
      // client does not give up by itself meanwhile.
      client.set_read_timeout(120, 0);
      auto res = client.Post("/ipc/sign_in", token, R"({"email": "a@plumeris.test", "password": "p"})",
                             "application/json");
      if (res) statuses[i] = res->status;
    });
  }
  ASSERT_TRUE(service.wait_for_connection());
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(reached.wait_for(lock, 30s, [&] { return sign_ins_reached == kSignIns; }))
        << sign_ins_reached << " of " << kSignIns << " sign-ins reached the application";
  }

  httplib::Client client("127.0.0.1", *port);
  client.set_read_timeout(30, 0);
  auto info = client.Post("/ipc/app_info", token, "{}", "application/json");
  EXPECT_TRUE(info) << "app_info found no door worker";
  if (info) {
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(Json::parse(info->body).value("version", ""), kVersion);
  }
  for (int status : statuses) EXPECT_EQ(status, 0) << "a sign-in ended before app_info was answered";

  service.close();
  for (auto& t : sign_ins) t.join();
  // A dropped gallery call reaches the client as a 400 from the door, not as a broken connection.
  for (int status : statuses) EXPECT_EQ(status, 400);
  // The handler uses the application, so the door is stopped and its thread joined before the
  // application is reset.
  door.stop();
  server.join();
  app->reset();
  ::unsetenv("TARNWICK_SERVER");
}

}  // namespace
}  // namespace tarnwick
