// The window door: one GTK window whose WebKit view shows the page from inside the executable.
// Commands arrive through a script message handler; answers and events go back by running a
// call of the bridge's receiver in the page. The toolkit itself lives in the window library
// (window_shell.h), loaded by open_display: a process that never opens the window never loads
// GTK or WebKit.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "platform/ipc.h"
#include "util/error.h"

namespace tarnwick::platform {

class Opener;

struct WindowOptions {
  std::vector<std::filesystem::path> asset_roots;
  // What shows the page's folders in the desktop's file manager (the hand-off's "Show folder");
  // none: the system's (system_opener).
  std::shared_ptr<Opener> opener;
  // Test switch: once the page has loaded, call app_info through the page's bridge, print
  // "self-test: <answer>", try to navigate away, right-click what the page shows and print each
  // context menu's actions, and close (exit status 0, or 1 on failure or after 60 s).
  bool self_test = false;
  // Test switch, with self_test: instead of app_info, have the page show this path in its folder
  // through the bridge, print "self-test reveal: ok" or "self-test reveal: <sentence>" and close.
  std::optional<std::string> self_test_reveal;
};

// Loads the window library `library` (that path alone) once per process and checks its version.
// Fails with "The window couldn't open: {library} is missing from this install; reinstall
// Tarnwick, or run `tarnwick --serve` and open the address it prints in a browser." when there
// is no such file, and with "... {library} couldn't be loaded ({reason}); reinstall ..." when it,
// or a library it needs (GTK, WebKitGTK), cannot be loaded or is of another version. A failed
// load is not kept: the next call tries again. Main thread only.
Result<void> load_window_library(const std::filesystem::path& library);

// The window library of this installation: libtarnwick-window.so beside the executable.
std::filesystem::path window_library_path();

// Loads the installation's window library (load_window_library) and initialises GTK on the main
// thread. False when there is no display to open a window on.
Result<bool> open_display(int& argc, char**& argv);

class WindowDoor final : public AppHandle {
 public:
  // Builds the window (not shown until run). Call on the main thread after open_display.
  explicit WindowDoor(WindowOptions options);
  ~WindowDoor() override;

  // Where calls go. Set before run().
  void set_handler(IpcHandler handler);
  // Shows the window, loads the page and runs the event loop until the window closes or
  // SIGINT/SIGTERM arrives. Gives the exit status.
  int run();

  // Brings the window forward (shown, raised, focused) for a second start; `startup_id` is that
  // start's startup-notification id, or empty. Safe from any thread.
  void present(std::string startup_id);

  // Safe from any thread: the page is reached on the main thread.
  void emit(std::string_view event, const Json& payload) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::platform
