#include "platform/window_door.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

#include "platform/asset_scope.h"
#include "platform/dropped_paths.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "platform/own_library.h"
#include "platform/web_files.h"
#include "platform/window_shell.h"
#include "util/task_set.h"
#include "util/text.h"

namespace tarnwick::platform {
namespace fs = std::filesystem;
namespace {

// Calls the window answers itself rather than the command table: they need the window.
constexpr std::string_view kPickFolderCall = "shell.pick_folder";
// Shows a file or folder in the desktop's file manager: {"path": absolute path}.
constexpr std::string_view kRevealCall = "shell.reveal";
// The event by which drags of files from outside reach the page's bridge.
constexpr std::string_view kDragDropEvent = "shell.drag-drop";

// The loaded library's entry; set once, on the main thread, and never unloaded.
const WindowToolkit* toolkit = nullptr;

AppError cannot_open(const fs::path& library, std::string_view what) {
  return AppError::msg(fmt::format("The window couldn't open: {} {}; reinstall Tarnwick, or run `tarnwick --serve` "
                                   "and open the address it prints in a browser.",
                                   library.string(), what));
}

}  // namespace

Result<void> load_window_library(const fs::path& library) {
  if (toolkit != nullptr) return {};
  constexpr std::string_view kForeign = "couldn't be loaded (it is not the window library of this version of Tarnwick)";
  // Kept for the life of the process: the window and its callbacks are the library's code.
  auto found = load_own_library<WindowToolkit>(library, kWindowToolkitEntry);
  if (!found && found.error().kind == OwnLibraryFault::Missing) {
    return fail(cannot_open(library, "is missing from this install"));
  }
  if (!found && found.error().kind == OwnLibraryFault::Unloadable) {
    return fail(cannot_open(library, fmt::format("couldn't be loaded ({})", found.error().why)));
  }
  if (!found || (*found)->version != kWindowToolkitVersion || (*found)->open_display == nullptr ||
      (*found)->make_shell == nullptr) {
    return fail(cannot_open(library, kForeign));
  }
  toolkit = *found;
  return {};
}

fs::path window_library_path() {
  auto dir = resource_dir();
  return dir ? *dir / kWindowToolkitFile : fs::path(kWindowToolkitFile);
}

Result<bool> open_display(int& argc, char**& argv) {
  if (auto loaded = load_window_library(window_library_path()); !loaded) return fail(loaded.error());
  return toolkit->open_display(argc, argv);
}

struct WindowDoor::Impl final : WindowShellHost {
  WindowOptions options;
  AssetScope assets;
  std::unique_ptr<WindowShell> shell;
  int status = 0;
  bool page_ready = false;

  std::mutex handler_mutex;
  IpcHandler handler;
  // The file manager may take its time to answer (the opener waits up to 10 s for it), which the
  // main thread must not: each reveal runs on a thread of its own. Last, so that they are joined
  // before the shell they answer through goes.
  TaskSet reveals;

  explicit Impl(WindowOptions o) : options(std::move(o)), assets(options.asset_roots) {
    if (!options.opener) options.opener = system_opener();
  }

  // Safe from any thread: the shell runs it on the main thread, after what was sent before it.
  void send_to_page(const Json& message) {
    // JSON is a JavaScript expression, so the message goes into the call as it is.
    shell->run_script("window.__tarnwickReceive && window.__tarnwickReceive(" + to_json_text(message) + ");");
  }

  void reply(std::int64_t call_id, IpcAnswer answer) {
    send_to_page(answer ? Json{{"kind", "reply"}, {"id", call_id}, {"ok", true}, {"value", *answer}}
                        : Json{{"kind", "reply"}, {"id", call_id}, {"ok", false}, {"error", answer.error()}});
  }

  std::optional<ShellFile> page_file(std::string_view path) override {
    if (path == "/shell.js") {
      return ShellFile{
          fmt::format("window.__TARNWICK_SHELL__ = Object.freeze({{door: \"window\", testHooks: {}}});\n", options.self_test),
          "text/javascript; charset=utf-8", ""};
    }
    auto file = find_web_file(path);
    if (!file) return std::nullopt;
    bool html = file->content_type.starts_with("text/html");
    return ShellFile{std::move(file->body), std::string(file->content_type),
                     html ? std::string(kContentSecurityPolicy) : std::string()};
  }

  std::optional<ShellFile> asset_file(std::string_view path) override {
    auto file = assets.resolve(path);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    return ShellFile{std::move(body), std::string(kAssetContentType), std::string(kAssetPolicy)};
  }

  void page_message(std::string_view text) override {
    auto message = parse_json_strict(text);
    if (!message || !message->is_object()) return;
    auto id = message->find("id");
    auto cmd = message->find("cmd");
    if (id == message->end() || !id->is_number_integer() || cmd == message->end() || !cmd->is_string()) return;
    std::int64_t call_id = id->get<std::int64_t>();
    auto args = message->find("args");
    if (cmd->get<std::string>() == kPickFolderCall) {
      // The desktop's own folder chooser (a portal's where one runs), modal over the window.
      std::string title = "Choose a folder";
      if (args != message->end() && args->is_object() && args->contains("title") && (*args)["title"].is_string()) {
        title = (*args)["title"].get<std::string>();
      }
      return shell->choose_folder(call_id, title);
    }
    if (cmd->get<std::string>() == kRevealCall) {
      std::string path;
      if (args != message->end() && args->is_object() && args->contains("path") && (*args)["path"].is_string()) {
        path = (*args)["path"].get<std::string>();
      }
      return reveal(call_id, std::move(path));
    }
    IpcCall call{cmd->get<std::string>(), args == message->end() ? Json::object() : *args,
                 Responder([this, call_id](IpcAnswer answer) { reply(call_id, std::move(answer)); })};
    IpcHandler h;
    {
      std::lock_guard lock(handler_mutex);
      h = handler;
    }
    if (!h || !h(call)) {
      call.responder.release();
      send_to_page(Json{{"kind", "reply"}, {"id", call_id}, {"ok", false}, {"error", not_found_text(call.name)}});
    }
  }

  // Answered with null once the file manager shows it (or xdg-open opens its folder), else with
  // the sentence that says why not.
  void reveal(std::int64_t call_id, std::string path) {
    auto show = [this, call_id, path = std::move(path)](std::stop_token) {
      // Only a whole path: a relative one would be taken from wherever this process runs.
      auto shown = path.starts_with('/') ? options.opener->reveal_path(path)
                                         : Result<void>(fail(AppError::io("path doesn't exist")));
      reply(call_id, shown ? IpcAnswer(Json(nullptr))
                           : IpcAnswer(std::unexpected(fmt::format("Couldn't show the folder: {}.", shown.error().text()))));
    };
    if (!reveals.spawn("reveal", std::move(show))) reply(call_id, std::unexpected(std::string(Responder::kDropped)));
  }

  // The call is answered with the chosen path, or null when the person cancels.
  void folder_chosen(std::int64_t id, std::optional<std::string> path) override {
    IpcAnswer answer = Json(nullptr);
    if (path && path->empty()) {
      answer = std::unexpected(std::string("That folder is not on this computer; choose a local folder."));
    } else if (path && !is_valid_utf8(*path)) {
      answer = std::unexpected(
          std::string("Tarnwick can't use a folder whose name is not valid text; rename it or choose another."));
    } else if (path) {
      answer = Json(*path);
    }
    reply(id, std::move(answer));
  }

  void files_dragged(DragStep step, DragPoint at, std::string_view uri_list) override {
    Json payload = step == DragStep::kOver ? Json{{"type", "over"}, {"x", at.x}, {"y", at.y}}
                   : step == DragStep::kLeave
                       ? Json{{"type", "leave"}}
                       : Json{{"type", "drop"}, {"paths", paths_from_uri_list(uri_list)}, {"x", at.x}, {"y", at.y}};
    send_to_page(Json{{"kind", "event"}, {"name", kDragDropEvent}, {"payload", std::move(payload)}});
  }

  void page_loaded() override {
    if (!options.self_test || page_ready) return;
    page_ready = true;
    if (options.self_test_reveal) return run_reveal_test(*options.self_test_reveal);
    run_self_test();
  }

  // Shows the path in its folder as the hand-off's "Show folder" does, through the page's bridge.
  void run_reveal_test(const std::string& path) {
    const std::string script = fmt::format(
        "for (let i = 0; i < 200 && !window.__tarnwickBackend; i++) await new Promise((r) => setTimeout(r, 50));"
        "const backend = window.__tarnwickBackend;"
        "if (!backend) throw new Error(document.body.innerText || 'the page did not start');"
        "try {{ await backend.revealInFolder({}); return 'ok'; }} catch (e) {{ return String(e); }}",
        to_json_text(Json(path)));
    shell->call_script(script, [this](std::expected<std::string, std::string> result) {
      if (!result) return self_test_failed(result.error());
      std::cout << "self-test reveal: " << *result << std::endl;
      shell->close();
    });
  }

  void self_test_failed(std::string_view why) {
    std::cout << "self-test failed: " << why << std::endl;
    status = 1;
    shell->close();
  }

  // Calls app_info through the page's bridge, then tries to leave the app (a link to the web
  // and a new window), which must be refused: the page is still ours afterwards.
  void run_self_test() {
    static constexpr std::string_view kScript =
        "for (let i = 0; i < 200 && !window.__tarnwickBackend; i++) await new Promise((r) => setTimeout(r, 50));"
        "const backend = window.__tarnwickBackend;"
        "if (!backend) throw new Error(document.body.innerText || 'the page did not start');"
        "const info = await backend.appInfo();"
        "const popup = window.open('https://example.com/');"
        "window.location.href = 'https://example.com/';"
        "await new Promise((resolve) => setTimeout(resolve, 300));"
        // How the page's style draws a list and a slider here, where WebKit would otherwise
        // take the desktop's GTK theme for them.
        "const controls = ['select', 'input'].map((tag) => {"
        "  const el = document.body.appendChild(document.createElement(tag));"
        "  if (tag === 'input') el.type = 'range';"
        "  const style = getComputedStyle(el);"
        "  const drawn = `${tag}: ${style.appearance || style.webkitAppearance}, ${style.backgroundColor}`;"
        "  el.remove();"
        "  return drawn;"
        "});"
        "return JSON.stringify({info, stayed: window.location.protocol === 'tarnwick:' && !popup, controls});";
    shell->call_script(kScript, [this](std::expected<std::string, std::string> result) {
      if (!result) return self_test_failed(result.error());
      auto answer = parse_json_strict(*result);
      if (!answer || !answer->contains("info")) return self_test_failed("an answer that is not the expected JSON");
      std::cout << "self-test: " << (*answer)["info"].dump() << "\n"
                << "self-test navigation: " << ((*answer)["stayed"] == true ? "stayed in the app" : "left the app")
                << std::endl;
      for (const auto& drawn : (*answer).value("controls", Json::array()))
        std::cout << "self-test control " << (drawn.is_string() ? drawn.get<std::string>() : drawn.dump()) << std::endl;
      right_click_next(0);
    });
  }

  // Right-clicks, one after the other, what the sign-in screen shows (its picture, a text field,
  // a selection, an empty spot), each prepared by a script that answers the point to click, and
  // prints the context menu's actions each time.
  void right_click_next(std::size_t target) {
    struct Target {
      const char* name;
      const char* script;
    };
    static constexpr const char* kCentre =
        "const centre = (el) => { const r = el.getBoundingClientRect();"
        " return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2]); };";
    static const Target kTargets[] = {
        {"image", "return centre(document.querySelector('img'));"},
        {"text field", "const f = document.querySelector('input[type=email]'); f.focus(); return centre(f);"},
        {"selection",
         "const h = document.querySelector('h1'); document.activeElement.blur();"
         " window.getSelection().selectAllChildren(h); return centre(h);"},
        {"page", "window.getSelection().removeAllRanges(); return JSON.stringify([4, window.innerHeight - 4]);"},
    };
    if (target == std::size(kTargets)) return shell->close();
    const Target& t = kTargets[target];
    shell->call_script(std::string(kCentre) + t.script, [this, &t, target](std::expected<std::string, std::string> point) {
      if (!point) return self_test_failed(point.error());
      auto xy = parse_json_strict(*point);
      if (!xy || !xy->is_array() || xy->size() != 2) return self_test_failed("no point to right-click");
      shell->right_click_for_test((*xy)[0].get<double>(), (*xy)[1].get<double>(),
                                  [this, &t, target](std::vector<std::string> actions) {
                                    std::cout << "self-test context menu on the " << t.name << ": "
                                              << (actions.empty() ? std::string("none") : fmt::format("{}", fmt::join(actions, ", "))) << std::endl;
                                    right_click_next(target + 1);
                                  });
    });
  }
};

WindowDoor::WindowDoor(WindowOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->shell = toolkit->make_shell(*impl_);
}

WindowDoor::~WindowDoor() = default;

void WindowDoor::set_handler(IpcHandler handler) {
  std::lock_guard lock(impl_->handler_mutex);
  impl_->handler = std::move(handler);
}

int WindowDoor::run() {
  Impl* impl = impl_.get();
  if (impl->options.self_test) {
    impl->shell->after(60, [impl] { impl->self_test_failed("no answer within 60 seconds"); });
  }
  impl->shell->run();
  return impl->status;
}

void WindowDoor::present(std::string startup_id) { impl_->shell->present(std::move(startup_id)); }

void WindowDoor::emit(std::string_view event, const Json& payload) {
  impl_->send_to_page(Json{{"kind", "event"}, {"name", event}, {"payload", payload}});
}

}  // namespace tarnwick::platform
