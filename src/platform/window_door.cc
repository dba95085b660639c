#include "platform/window_door.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/asset_scope.h"
#include "platform/dropped_paths.h"
#include "platform/web_files.h"
#include "util/text.h"

namespace tarnwick::platform {
namespace {

constexpr const char* kPageScheme = "tarnwick";
constexpr const char* kAssetScheme = "asset";
constexpr std::string_view kPageOrigin = "tarnwick://app/";
constexpr const char* kMessageHandler = "tarnwick";
// Calls the window answers itself rather than the command table: they need the window.
constexpr std::string_view kPickFolderCall = "shell.pick_folder";
// The event by which drags of files from outside reach the page's bridge.
constexpr std::string_view kDragDropEvent = "shell.drag-drop";

// A drag from another program (a file manager) that carries files; drags inside the page (the
// template editor's tags) have the view itself as their source and stay WebKit's.
bool is_outside_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

// Runs fn on the main thread (at once when already there).
template <class F>
void on_main_thread(F fn) {
  auto* boxed = new F(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

void finish_with(WebKitURISchemeRequest* request, std::string body, std::string_view content_type,
                 std::string_view policy = {}) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once headers are given, WebKit reads the type from them rather than from set_content_type.
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", std::string(policy).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found.");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

struct WindowDoor::Impl {
  WindowOptions options;
  AssetScope assets;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int status = 0;
  bool page_ready = false;

  std::mutex handler_mutex;
  IpcHandler handler;

  // Whether an outside drag is over the view, and whether its drop is waiting for its data.
  bool dragging_files = false;
  bool drop_pending = false;

  explicit Impl(WindowOptions o) : options(std::move(o)), assets(options.asset_roots) {}

  void send_to_page(const Json& message) {
    if (view == nullptr) return;  // the window is gone; late answers and events are dropped
    // JSON is a JavaScript expression, so the message goes into the call as it is.
    std::string script = "window.__tarnwickReceive && window.__tarnwickReceive(" + to_json_text(message) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void reply(std::int64_t call_id, IpcAnswer answer) {
    send_to_page(answer ? Json{{"kind", "reply"}, {"id", call_id}, {"ok", true}, {"value", *answer}}
                        : Json{{"kind", "reply"}, {"id", call_id}, {"ok", false}, {"error", answer.error()}});
  }

  void send_drag(Json payload) {
    send_to_page(Json{{"kind", "event"}, {"name", kDragDropEvent}, {"payload", std::move(payload)}});
  }

  // The desktop's own folder chooser (a portal's where one runs), modal over the window; the
  // call is answered with the chosen path, or null when the person cancels.
  void pick_folder(std::int64_t call_id, const Json& args) {
    std::string title = "Choose a folder";
    if (args.is_object() && args.contains("title") && args["title"].is_string()) title = args["title"].get<std::string>();
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    struct Pending {
      Impl* self;
      std::int64_t call_id;
    };
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer d) {
          auto* pending = static_cast<Pending*>(d);
          IpcAnswer answer = Json(nullptr);
          if (response == GTK_RESPONSE_ACCEPT) {
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            std::string path = name != nullptr ? name : "";
            g_free(name);
            if (path.empty()) {
              answer = std::unexpected(std::string("That folder is not on this computer; choose a local folder."));
            } else if (!is_valid_utf8(path)) {
              answer = std::unexpected(std::string(
                  "Tarnwick can't use a folder whose name is not valid text; rename it or choose another."));
            } else {
              answer = Json(path);
            }
          }
          pending->self->reply(pending->call_id, std::move(answer));
          g_object_unref(dialog);  // the reference from gtk_file_chooser_native_new
        }),
        new Pending{this, call_id}, +[](gpointer d, GClosure*) { delete static_cast<Pending*>(d); },
        static_cast<GConnectFlags>(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // Outside drags of files are the window's: WebKit would hand the page files without their
  // paths, so the view's own handling is stopped and the page gets over, leave and drop.
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer d) {
    if (!is_outside_file_drag(context)) return FALSE;
    auto* self = static_cast<Impl*>(d);
    g_signal_stop_emission_by_name(widget, "drag-motion");
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    if (!self->dragging_files) {
      self->dragging_files = true;
      self->send_drag(Json{{"type", "over"}});
    }
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer d) {
    if (!is_outside_file_drag(context)) return;
    auto* self = static_cast<Impl*>(d);
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK leaves before every drop too; the page then sees leave and drop, in that order.
    if (self->dragging_files) {
      self->dragging_files = false;
      self->send_drag(Json{{"type", "leave"}});
    }
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer d) {
    if (!is_outside_file_drag(context)) return FALSE;
    auto* self = static_cast<Impl*>(d);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    self->drop_pending = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer d) {
    auto* self = static_cast<Impl*>(d);
    if (!self->drop_pending || !is_outside_file_drag(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    self->drop_pending = false;
    const guchar* bytes = gtk_selection_data_get_data(data);
    const gint length = gtk_selection_data_get_length(data);
    std::string_view text = bytes != nullptr && length > 0
                                ? std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))
                                : std::string_view{};
    gtk_drag_finish(context, TRUE, FALSE, time);
    self->send_drag(Json{{"type", "drop"}, {"paths", paths_from_uri_list(text)}});
  }

  void serve_page(WebKitURISchemeRequest* request) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/shell.js") {
      return finish_with(request,
                         fmt::format("window.__TARNWICK_SHELL__ = Object.freeze({{door: \"window\", testHooks: {}}});\n",
                                     options.self_test),
                         "text/javascript; charset=utf-8");
    }
    auto file = find_web_file(path);
    if (!file) return finish_not_found(request);
    const bool html = file->content_type.starts_with("text/html");
    finish_with(request, std::move(file->body), file->content_type, html ? kContentSecurityPolicy : std::string_view{});
  }

  void serve_asset(WebKitURISchemeRequest* request) {
    // asset://localhost/<percent-encoded absolute path>: decoded once, then canonicalised by the scope.
    std::string_view raw = webkit_uri_scheme_request_get_path(request);
    if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
    char* decoded = g_uri_unescape_string(std::string(raw).c_str(), nullptr);
    if (decoded == nullptr) return finish_not_found(request);
    auto file = assets.resolve(decoded);
    g_free(decoded);
    if (!file) return finish_not_found(request);
    std::ifstream in(*file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    finish_with(request, std::move(body), kAssetContentType, kAssetPolicy);
  }

  void on_message(JSCValue* value) {
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto message = parse_json_strict(text);
    g_free(text);
    if (!message || !message->is_object()) return;
    auto id = message->find("id");
    auto cmd = message->find("cmd");
    if (id == message->end() || !id->is_number_integer() || cmd == message->end() || !cmd->is_string()) return;
    std::int64_t call_id = id->get<std::int64_t>();
    auto args = message->find("args");
    if (cmd->get<std::string>() == kPickFolderCall) {
      return pick_folder(call_id, args == message->end() ? Json::object() : *args);
    }
    IpcCall call{cmd->get<std::string>(), args == message->end() ? Json::object() : *args,
                 Responder([this, call_id](IpcAnswer answer) {
                   on_main_thread([this, call_id, answer = std::move(answer)]() mutable { reply(call_id, std::move(answer)); });
                 })};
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

  // The window shows only the app's own page: links and redirects elsewhere are refused
  // (the page opens web addresses in the browser through the opener instead).
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kPageOrigin)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  void close() {
    if (window != nullptr) gtk_widget_destroy(window);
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
        "return JSON.stringify({info, stayed: window.location.protocol === 'tarnwick:' && !popup});";
    webkit_web_view_call_async_javascript_function(
        view, kScript.data(), static_cast<gssize>(kScript.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::cout << "self-test failed: " << (error != nullptr ? error->message : "no answer") << std::endl;
            if (error != nullptr) g_error_free(error);
            self->status = 1;
          } else {
            char* text = jsc_value_to_string(value);
            auto answer = parse_json_strict(text);
            g_free(text);
            g_object_unref(value);
            if (!answer || !answer->contains("info")) {
              std::cout << "self-test failed: an answer that is not the expected JSON" << std::endl;
              self->status = 1;
            } else {
              std::cout << "self-test: " << (*answer)["info"].dump() << "\n"
                        << "self-test navigation: " << ((*answer)["stayed"] == true ? "stayed in the app" : "left the app")
                        << std::endl;
            }
          }
          self->close();
        },
        this);
  }
};

bool open_display(int& argc, char**& argv) { return gtk_init_check(&argc, &argv) == TRUE; }

WindowDoor::WindowDoor(WindowOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl* impl = impl_.get();
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, kPageScheme, [](WebKitURISchemeRequest* r, gpointer d) { static_cast<Impl*>(d)->serve_page(r); }, impl,
      nullptr);
  webkit_web_context_register_uri_scheme(
      context, kAssetScheme, [](WebKitURISchemeRequest* r, gpointer d) { static_cast<Impl*>(d)->serve_asset(r); },
      impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer d) {
                     static_cast<Impl*>(d)->on_message(webkit_javascript_result_get_js_value(result));
                   }),
                   impl);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  impl->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);


  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl);
  g_signal_connect(impl->view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), impl);
  g_signal_connect(impl->view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), impl);
  g_signal_connect(impl->view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), impl);
  g_signal_connect(impl->view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data), impl);
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     if (event == WEBKIT_LOAD_FINISHED && self->options.self_test && !self->page_ready) {
                       self->page_ready = true;
                       self->run_self_test();
                     }
                   }),
                   impl);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), "Tarnwick");
  gtk_window_set_default_size(GTK_WINDOW(impl->window), 1120, 860);
  GdkGeometry minimum{};
  minimum.min_width = 880;
  minimum.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl->window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     self->view = nullptr;
                     self->window = nullptr;
                     gtk_main_quit();
                   }),
                   impl);
}

WindowDoor::~WindowDoor() = default;

void WindowDoor::set_handler(IpcHandler handler) {
  std::lock_guard lock(impl_->handler_mutex);
  impl_->handler = std::move(handler);
}

int WindowDoor::run() {
  Impl* impl = impl_.get();
  auto quit = +[](gpointer d) -> gboolean {
    static_cast<Impl*>(d)->close();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, quit, impl);
  g_unix_signal_add(SIGTERM, quit, impl);
  if (impl->options.self_test) {
    g_timeout_add_seconds(60, +[](gpointer d) -> gboolean {
      auto* self = static_cast<Impl*>(d);
      std::cout << "self-test failed: no answer within 60 seconds" << std::endl;
      self->status = 1;
      self->close();
      return G_SOURCE_REMOVE;
    }, impl);
  }
  webkit_web_view_load_uri(impl->view, (std::string(kPageOrigin) + "index.html").c_str());
  gtk_widget_show_all(impl->window);
  gtk_main();
  return impl->status;
}

void WindowDoor::emit(std::string_view event, const Json& payload) {
  Json message{{"kind", "event"}, {"name", event}, {"payload", payload}};
  Impl* impl = impl_.get();
  on_main_thread([impl, message = std::move(message)] { impl->send_to_page(message); });
}

}  // namespace tarnwick::platform
