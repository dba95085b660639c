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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "remembered.h"
#include "standin.h"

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
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<int>(port);
      given.port = true;
    } else if (arg == "--video-endpoint") {
      options.video_endpoint = value;
    } else if (arg == "--email") {
      options.demo_email = value;
    } else if (arg == "--password") {
      options.demo_password = value;
      given.password = true;
    } else {
      return usage();
    }
  }

  // Block the stop signals before the server's threads exist, so they all inherit the mask and
  // only the sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    auto standin = tarnwick::standin::start_remembered(options, given, tarnwick::standin::remembered_folder());
    fmt::print("Plumeris stand-in at {} (sign in as {} / {})\n", standin->address(), standin->demo_email(),
               standin->demo_password());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    fmt::print(stderr, "plumeris-standin: {}\n", e.what());
    return 1;
  }
  return 0;
}
