// The window's toolkit side: GTK and WebKitGTK, built into a library of its own
// (libtarnwick-window.so beside the program) that the program loads only when it opens the
// window. Those libraries and the hundred and more they pull in are most of a start's time, and
// the loopback door and the updater's apply mode need none of them.
//
// The shell only carries bytes between the toolkit and the window door (window_door.h), which
// keeps every rule of the page's bridge: what a message means, what a reply holds, which files
// the page may load. The library links nothing of the program, so this header is all the two
// share; a library of another version is refused by its version number.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// One answer of the page's or the asset scheme: the body, its type, and its content security
// policy (empty: none sent). Every answer also goes with nosniff and no referrer.
struct ShellFile {
  std::string body;
  std::string content_type;
  std::string content_security_policy;
};

// An outside drag of files over the view (a file manager's), as the page's bridge hears of it.
enum class DragStep { kOver, kLeave, kDrop };

// Where the pointer is in the page: CSS pixels from the top left of the view, as the page's
// document.elementFromPoint takes them.
struct DragPoint {
  double x = 0;
  double y = 0;
};

// What the shell asks of the door. Every call comes on the main thread (GTK's), which the
// callee must not block for long.
class WindowShellHost {
 public:
  virtual ~WindowShellHost() = default;
  // The answer of tarnwick://app/<path> (`path` starts with "/"); none: not found.
  virtual std::optional<ShellFile> page_file(std::string_view path) = 0;
  // The answer of asset://localhost/<path>, with `path` percent-decoded once; none: not found.
  virtual std::optional<ShellFile> asset_file(std::string_view path) = 0;
  // A message the page posted to the script message handler, as its text (never a non-string).
  virtual void page_message(std::string_view text) = 0;
  // The folder chooser opened by WindowShell::choose_folder(id, ...) closed: the chosen folder's
  // path; an empty path when the choice is not a local folder; none when the person cancelled.
  virtual void folder_chosen(std::int64_t id, std::optional<std::string> path) = 0;
  // An outside drag of files: over each time the pointer moves over the view, leave as it goes,
  // and a drop with the text/uri-list it carries (empty for the other steps); `at` is the
  // pointer's place (none meaningful for leave).
  virtual void files_dragged(DragStep step, DragPoint at, std::string_view uri_list) = 0;
  // The page finished loading (once per load).
  virtual void page_loaded() = 0;
};

// The window: one GTK window whose WebKit view shows the page of the tarnwick:// scheme.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Runs `script` in the page. Safe from any thread: it runs on the main thread, in the order of
  // the calls; dropped once the window is gone.
  virtual void run_script(std::string script) = 0;
  // Runs `body` as the body of an async function in the page and calls `done` on the main
  // thread with its result as text, or the page's error. Main thread only.
  using ScriptDone = std::function<void(std::expected<std::string, std::string> result)>;
  virtual void call_script(std::string_view body, ScriptDone done) = 0;
  // Opens the desktop's own folder chooser, modal over the window, titled `title`; its answer
  // goes to WindowShellHost::folder_chosen(id, ...). Main thread only.
  virtual void choose_folder(std::int64_t id, const std::string& title) = 0;
  // Shows the window, raises it and gives it the focus, as for a second click on the launcher.
  // `startup_id` is the startup-notification id that launch came with (empty: none): it tells
  // the desktop that the launch is done, and lends the window the click's time, without which a
  // desktop that guards the focus may only flag the window. Safe from any thread; dropped once
  // the window is gone.
  virtual void present(std::string startup_id) = 0;
  // Calls `fire` on the main thread once `seconds` have passed. Main thread only.
  virtual void after(unsigned seconds, std::function<void()> fire) = 0;
  // Shows the window, loads the page and runs the event loop until the window closes or
  // SIGINT/SIGTERM arrives. Main thread only.
  virtual void run() = 0;
  // Closes the window, which ends run(). Main thread only.
  virtual void close() = 0;
  // For the self-test: presses and releases the right button at (x, y) of the view, in CSS
  // pixels, as a pointer would. `offered` gets the actions of the context menu the view then
  // offers, by the names window_shell.cc gives them, in their order (empty: no menu), and the
  // menu is not shown. Main thread only.
  using MenuOffered = std::function<void(std::vector<std::string> actions)>;
  virtual void right_click_for_test(double x, double y, MenuOffered offered) = 0;
};

// The library's one entry, tarnwick_window_toolkit(): its version and its two functions.
inline constexpr int kWindowToolkitVersion = 2;
inline constexpr const char* kWindowToolkitEntry = "tarnwick_window_toolkit";
inline constexpr const char* kWindowToolkitFile = "libtarnwick-window.so";

struct WindowToolkit {
  int version = 0;
  // Initialises GTK on the main thread; false when there is no display to open a window on.
  bool (*open_display)(int& argc, char**& argv) = nullptr;
  // Builds the window (not shown until run) whose requests go to `host`, which must outlive it.
  // Main thread only, after open_display.
  std::unique_ptr<WindowShell> (*make_shell)(WindowShellHost& host) = nullptr;
};

}  // namespace tarnwick::platform

extern "C" const tarnwick::platform::WindowToolkit* tarnwick_window_toolkit();
