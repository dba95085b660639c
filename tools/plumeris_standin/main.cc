// plumeris-standin [--port N] [--email E] [--password P] [--video-endpoint URL]
//
// Runs the Plumeris stand-in until SIGINT or SIGTERM, so a person can point Tarnwick at it
// (TARNWICK_SERVER, and TARNWICK_SPEEDTEST for the speed test) and try the whole app on one
// machine. Prints one line with its address and the demo sign-in. The password comes from
// --password, else PLUMERIS_STANDIN_PASSWORD, else the one of the last run; the port from --port,
// else the last run's. The first run picks a free port and makes a password up, and keeps both in
// $XDG_DATA_HOME/plumeris-standin/standin.json, so the app finds the stand-in where it signed in.
//
// No video host runs beside the stand-in on its own, so by default a created video comes without
// upload credentials and the app marks it failed with its own sentence for that, rather than
// retrying an address nobody serves. --video-endpoint names the tus creation address of a video
// host that does run (the signature key is the library's default, see standin.h).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "remembered.h"
#include "standin.h"
#include "standin_server.h"

namespace {

int usage() {
  std::fputs("usage: plumeris-standin [--port N] [--email E] [--password P] [--video-endpoint URL]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::standin::Options options;
  options.video_endpoint.clear();
  tarnwick::standin::Given given;
  if (const char* password = std::getenv("PLUMERIS_STANDIN_PASSWORD")) {
    options.demo_password = password;
    given.password = true;
  }
  bool understood = tarnwick::standin_server::read_flags(argc, argv, [&](std::string_view flag, const std::string& value) {
    if (flag == "--port") {
      auto port = tarnwick::standin_server::parse_port(value);
      if (!port) return false;
      options.port = *port;
      given.port = true;
    } else if (flag == "--video-endpoint") {
      options.video_endpoint = value;
    } else if (flag == "--email") {
      options.demo_email = value;
    } else if (flag == "--password") {
      options.demo_password = value;
      given.password = true;
    } else {
      return false;
    }
    return true;
  });
  if (!understood) return usage();

  return tarnwick::standin_server::serve_until_stopped("plumeris-standin", [&]() -> std::shared_ptr<void> {
    std::shared_ptr<tarnwick::standin::PlumerisStandIn> standin =
        tarnwick::standin::start_remembered(options, given, tarnwick::standin::remembered_folder());
    fmt::print("Plumeris stand-in at {} (sign in as {} / {})\n", standin->address(), standin->demo_email(),
               standin->demo_password());
    return standin;
  });
}
