// cloud-standin [--port N] [--dropbox-client-id ID] [--box-client-id ID] [--box-client-secret S]
//               [--gdrive-client-id ID] [--gdrive-client-secret S]
//
// Runs the cloud stand-in until SIGINT or SIGTERM, so a person can connect Dropbox, Box and
// Google Drive in Tarnwick and back jobs up to them on one machine. The first line it prints is
// "Cloud stand-in at http://127.0.0.1:PORT", the value for TARNWICK_CLOUD_HOSTS; each line after
// it is one TARNWICK_*_CLIENT_ID or _SECRET setting the app needs to sign in to the stand-in, in
// the form NAME=VALUE. Folders and files live in memory and are gone when it stops.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "standin.h"

namespace {

int usage() {
  std::fputs(
      "usage: cloud-standin [--port N] [--dropbox-client-id ID] [--box-client-id ID] [--box-client-secret S]\n"
      "                     [--gdrive-client-id ID] [--gdrive-client-secret S]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::cloud_standin::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<int>(port);
    } else if (arg == "--dropbox-client-id") {
      options.dropbox_client_id = value;
    } else if (arg == "--box-client-id") {
      options.box_client_id = value;
    } else if (arg == "--box-client-secret") {
      options.box_client_secret = value;
    } else if (arg == "--gdrive-client-id") {
      options.gdrive_client_id = value;
    } else if (arg == "--gdrive-client-secret") {
      options.gdrive_client_secret = value;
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
    tarnwick::cloud_standin::CloudStandIn standin(options);
    fmt::print("Cloud stand-in at {}\n", standin.address());
    fmt::print("TARNWICK_DROPBOX_CLIENT_ID={}\n", options.dropbox_client_id);
    fmt::print("TARNWICK_BOX_CLIENT_ID={}\n", options.box_client_id);
    fmt::print("TARNWICK_BOX_CLIENT_SECRET={}\n", options.box_client_secret);
    fmt::print("TARNWICK_GDRIVE_CLIENT_ID={}\n", options.gdrive_client_id);
    fmt::print("TARNWICK_GDRIVE_CLIENT_SECRET={}\n", options.gdrive_client_secret);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    fmt::print(stderr, "cloud-standin: {}\n", e.what());
    return 1;
  }
  return 0;
}
