/*
 * Runs the speed commands against a small HTTP server on loopback, then against an address where
 * nothing answers. The commands find their service through TARNWICK_SPEEDTEST, so the variable is
 * set before each call and removed at the end.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "testing/app_fixture.h"
#include "testing/serve_http.h"

namespace tarnwick {
namespace {

// A speed-test service on loopback: "/__down?bytes=N" answers N bytes, "/__up" takes a body.
class LoopbackSpeedService {
 public:
  LoopbackSpeedService() {
    server_.Get("/__down", [](const httplib::Request& req, httplib::Response& res) {
      // The body is as long as the query asks: "bytes=1000" gives 1000 zero bytes.
      res.set_content(std::string(std::stoull(req.get_param_value("bytes")), '\0'), "application/octet-stream");
    });
    server_.Post("/__up", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    // The port is bound before the thread starts, so address() is right as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarnwick::testing::serve_in_background(server_);
  }
  // stop() ends the serving loop, which lets join() return; the thread must be joined before the
  // server it uses is destroyed.
  ~LoopbackSpeedService() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

using SpeedCommandsTest = testing::AppFixture;

TEST_F(SpeedCommandsTest, MeasureAgainstTheConfiguredServiceOrSayItIsUnreachable) {
  {
    LoopbackSpeedService service;
    ::setenv("TARNWICK_SPEEDTEST", service.address().c_str(), 1);

    auto full = call("speed_test");
    ASSERT_TRUE(full.accepted);
    ASSERT_TRUE(full.answer) << full.answer.error();
    const Json& figures = *full.answer;
    ASSERT_TRUE(figures.is_object());
    std::string keys;
    for (const auto& [key, value] : figures.items()) {
      keys += key + " ";
      EXPECT_TRUE(value.is_number()) << key;
    }
    // Each key adds itself and a space, so this checks the names, their order and that there are
    // no others.
    EXPECT_EQ(keys, "pingMs downloadMbps uploadMbps ");
    EXPECT_GT(figures["downloadMbps"].get<double>(), 0);
    EXPECT_GT(figures["uploadMbps"].get<double>(), 0);

    auto probe = call("upload_probe");
    ASSERT_TRUE(probe.answer) << probe.answer.error();
    ASSERT_TRUE(probe.answer->is_number());
    EXPECT_GT(probe.answer->get<double>(), 0);
  }

  // Nothing listens on port 1 of the loopback address.
  ::setenv("TARNWICK_SPEEDTEST", "http://127.0.0.1:1", 1);
  // The refused connection must come back as the command's error, not as a speed of zero.
  auto refused = call("upload_probe");
  ::unsetenv("TARNWICK_SPEEDTEST");
  ASSERT_FALSE(refused.answer);
  EXPECT_TRUE(refused.answer.error().starts_with("Speed test could not reach the internet: ")) << refused.answer.error();
}

}  // namespace
}  // namespace tarnwick
