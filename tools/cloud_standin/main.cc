// cloud-standin [--port N] [--dropbox-client-id ID] [--box-client-id ID] [--box-client-secret S]
//               [--gdrive-client-id ID] [--gdrive-client-secret S]
//
// Runs the cloud stand-in until SIGINT or SIGTERM, so a person can connect Dropbox, Box and
// Google Drive in Tarnwick and back jobs up to them on one machine. The first line it prints is
// "Cloud stand-in at http://127.0.0.1:PORT", the value for TARNWICK_CLOUD_HOSTS; each line after
// it is one TARNWICK_*_CLIENT_ID or _SECRET setting the app needs to sign in to the stand-in, in
// the form NAME=VALUE. Folders and files live in memory and are gone when it stops.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "standin.h"
#include "standin_server.h"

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
  bool understood = tarnwick::standin_server::read_flags(argc, argv, [&](std::string_view flag, const std::string& value) {
    if (flag == "--port") {
      auto port = tarnwick::standin_server::parse_port(value);
      if (port) options.port = *port;
      return port.has_value();
    }
    std::string* setting = flag == "--dropbox-client-id"      ? &options.dropbox_client_id
                           : flag == "--box-client-id"        ? &options.box_client_id
                           : flag == "--box-client-secret"    ? &options.box_client_secret
                           : flag == "--gdrive-client-id"     ? &options.gdrive_client_id
                           : flag == "--gdrive-client-secret" ? &options.gdrive_client_secret
                                                              : nullptr;
    if (setting != nullptr) *setting = value;
    return setting != nullptr;
  });
  if (!understood) return usage();

  return tarnwick::standin_server::serve_until_stopped("cloud-standin", [&]() -> std::shared_ptr<void> {
    auto standin = std::make_shared<tarnwick::cloud_standin::CloudStandIn>(options);
    fmt::print("Cloud stand-in at {}\n", standin->address());
    fmt::print("TARNWICK_DROPBOX_CLIENT_ID={}\n", options.dropbox_client_id);
    fmt::print("TARNWICK_BOX_CLIENT_ID={}\n", options.box_client_id);
    fmt::print("TARNWICK_BOX_CLIENT_SECRET={}\n", options.box_client_secret);
    fmt::print("TARNWICK_GDRIVE_CLIENT_ID={}\n", options.gdrive_client_id);
    fmt::print("TARNWICK_GDRIVE_CLIENT_SECRET={}\n", options.gdrive_client_secret);
    return standin;
  });
}
