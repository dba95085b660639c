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
#include "platform/web_files.h"

namespace tarnwick::platform {
namespace {

constexpr const char* kPageScheme = "tarnwick";
constexpr const char* kAssetScheme = "asset";
constexpr std::string_view kPageOrigin = "tarnwick://app/";
constexpr const char* kMessageHandler = "tarnwick";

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
                 bool with_policy) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once headers are given, WebKit reads the type from them rather than from set_content_type.
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (with_policy) soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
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

  explicit Impl(WindowOptions o) : options(std::move(o)), assets(options.asset_roots) {}

  void send_to_page(const Json& message) {
    if (view == nullptr) return;  // the window is gone; late answers and events are dropped
    // JSON is a JavaScript expression, so the message goes into the call as it is.
    std::string script = "window.__tarnwickReceive && window.__tarnwickReceive(" + to_json_text(message) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void serve_page(WebKitURISchemeRequest* request) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/shell.js") {
      return finish_with(request,
                         fmt::format("window.__TARNWICK_SHELL__ = Object.freeze({{door: \"window\", testHooks: {}}});\n",
                                     options.self_test),
                         "text/javascript; charset=utf-8", false);
    }
    auto file = find_web_file(path);
    if (!file) return finish_not_found(request);
    bool html = file->content_type.starts_with("text/html");
    finish_with(request, std::move(file->body), file->content_type, html);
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
    finish_with(request, std::move(body), content_type_for(file->string()), false);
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
    IpcCall call{cmd->get<std::string>(), args == message->end() ? Json::object() : *args,
                 Responder([this, call_id](IpcAnswer answer) {
                   Json reply = answer ? Json{{"kind", "reply"}, {"id", call_id}, {"ok", true}, {"value", *answer}}
                                       : Json{{"kind", "reply"}, {"id", call_id}, {"ok", false}, {"error", answer.error()}};
                   on_main_thread([this, reply = std::move(reply)] { send_to_page(reply); });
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
