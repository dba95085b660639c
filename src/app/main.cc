// The tarnwick program: the window when a display exists, or the loopback door with --serve.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/serve.h"
#include "app/window.h"
#include "face/engine_library.h"
#include "onnx/runtime.h"
#include "platform/block_devices.h"
#include "updater/apply.h"
#include "util/clock.h"
#include "util/allocator.h"
#include "util/masked_log.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: tarnwick [--serve [--port N]]\n"
    "  (no option)   open the Tarnwick window\n"
    "  --serve       serve Tarnwick to a browser on 127.0.0.1 and print its address\n"
    "  --port N      with --serve: listen on port N instead of a free one\n"
    "  --version     print the version\n"
    "  --commands    list the commands the page can call, one a line: the name, then its argument keys\n";

int usage_error(std::string_view what) {
  std::cerr << "tarnwick: " << what << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The update helper: started by the application it replaces, it must touch nothing of the
  // application (no display, no data folders), so it runs before anything else and exits.
  if (argc > 1 && std::string_view(argv[1]) == tarnwick::updater::kApplyModeArgument) {
    std::vector<std::string> args(argv, argv + argc);
    return tarnwick::updater::run_apply_mode(args, tarnwick::system_clock());
  }
  // Before anything can log: no line of the log carries a secret the app holds.
  tarnwick::mask_standard_error();
  tarnwick::onnx::disable_onnx_telemetry();
  tarnwick::keep_photo_buffers();
  tarnwick::face::keep_face_engine_products_on_face_threads();
  bool serve = false;
  bool self_test = false;
  std::optional<std::string> self_test_reveal;
  bool test_hooks = false;
  int port = 0;
  std::vector<std::filesystem::path> removable_mounts;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--serve") {
      serve = true;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || p < 1 || p > 65535) return usage_error("--port needs a number from 1 to 65535.");
      port = static_cast<int>(p);
    } else if (a == "--test-hooks") {
      // Test switch: exposes the bridge to tests and lets them emit events; addresses to open
      // are recorded instead of opened, and secrets kept in memory. Off by default.
      test_hooks = true;
    } else if (a == "--removable-mount" && i + 1 < argc) {
      // Test switch, with --test-hooks only: a mount point (a tmpfs standing in for a card) that
      // the application treats as removable media and may eject.
      std::filesystem::path mount_point = argv[++i];
      if (!mount_point.is_absolute()) return usage_error("--removable-mount needs a full path.");
      removable_mounts.push_back(std::move(mount_point));
    } else if (a == "--self-test") {
      // Test switch: opens the window, calls app_info through the page's bridge, prints the
      // answer and exits.
      self_test = true;
    } else if (a == "--self-test-reveal" && i + 1 < argc) {
      // Test switch: opens the window, has the page show the given path in its folder as
      // "Show folder" does, prints how that went and exits.
      self_test = true;
      self_test_reveal = argv[++i];
    } else if (a == "--version") {
      std::cout << "Tarnwick " << tarnwick::kVersion << "\n";
      return 0;
    } else if (a == "--commands") {
      // What the page may call, from the table the window and the loopback door both route by;
      // the page's bridge is held to this list by its tests.
      for (const auto& spec : tarnwick::app_commands()) {
        std::cout << spec.name;
        for (std::string_view key : spec.keys) {
          if (!key.empty()) std::cout << ' ' << key;
        }
        std::cout << '\n';
      }
      return 0;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      return usage_error("unknown option " + std::string(a) + ".");
    }
  }
  // Outside a test only the disk itself says what is removable: a mount named here could be
  // ejected from under a running system.
  if (!removable_mounts.empty() && !test_hooks) return usage_error("--removable-mount goes with --test-hooks.");
  tarnwick::platform::set_removable_mounts_for_tests(std::move(removable_mounts));
  if (serve) return tarnwick::run_serve({port, test_hooks});
  if (port != 0) return usage_error("--port goes with --serve.");

  int status = tarnwick::run_window(argc, argv, self_test, std::move(self_test_reveal));
  // Background work ends with the process; nothing else is awaited at exit.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
