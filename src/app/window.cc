/*
 * Runs the windowed application through to its exit status. It first tries to hand over to a
 * running start, then opens the display, builds the door and starts the application with it. The
 * door gets its handler only after that, because the handler calls into the application.
 */
#include "app/window.h"

#include <iostream>

#include "app/setup.h"
#include "platform/instance_lock.h"
#include "platform/window_door.h"

namespace tarnwick {

int run_window(int argc, char** argv, bool self_test, std::optional<std::string> self_test_reveal) {
  // Asked before the toolkit starts: a second click on the launcher shows no window of its own,
  // not even for a moment, and brings the running one forward.
  auto folders = app_folders();
  if (!folders) {
    std::cerr << "Tarnwick: " << folders.error().text() << "\n";
    return 1;
  }
  // A value is the exit status of a completed hand-over; none means this start goes on.
  if (auto handed = hand_over_to_running_start(*folders, true, false)) return *handed;
  auto display = platform::open_display(argc, argv);
  if (!display) {
    std::cerr << "Tarnwick: " << display.error().text() << "\n";
    return 1;
  }
  if (!*display) {
    std::cerr << "Tarnwick: no display to open a window on. Run `tarnwick --serve` and open the address it "
                 "prints in a browser.\n";
    return 1;
  }
  platform::WindowDoor door({asset_roots(*folders), nullptr, self_test, std::move(self_test_reveal)});
  auto app = Application::start(*folders, door);
  // Another start may have won since the check above; this one then hands over instead of
  // reporting an error.
  if (!app && app.error().text() == platform::kAlreadyRunning) {
    return *hand_over_to_running_start(*folders, true, true);
  }
  if (!app) {
    std::cerr << "Tarnwick: " << app.error().text() << "\n";
    return 1;
  }
  door.set_handler([&](platform::IpcCall& call) { return (*app)->handle(call, door); });
  (*app)->answer_second_starts([&door](const platform::SecondStart& ask) {
    if (ask.present) door.present(ask.startup_id);
    return platform::FirstStart{};
  });
  int status = door.run();
  // Set before exit(), so that the limit also covers a slow exit hook.
  end_process_within(kQuitLimit, status);
  (*app)->exit();
  return status;
}

}  // namespace tarnwick
