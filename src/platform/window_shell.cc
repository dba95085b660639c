// The window's toolkit side, built into libtarnwick-window.so: everything here that is GTK's or
// WebKit's, and nothing of the program's (see window_shell.h).
#include "platform/window_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <csignal>
#include <utility>

namespace tarnwick::platform {
namespace {

constexpr const char* kPageScheme = "tarnwick";
constexpr const char* kAssetScheme = "asset";
constexpr std::string_view kPageOrigin = "tarnwick://app/";
constexpr const char* kMessageHandler = "tarnwick";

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

// The context menu's actions that do something in the window: editing text and copying a
// selection. WebKit also offers a browser's actions (reload, which would drop the page's open
// job tabs; back and forward; saving or opening an image or link, which the window has nowhere
// to put), and those go. Names are for the self-test.
const char* kept_action_name(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return "paste-as-plain-text";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return "delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "select-all";
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS: return "spelling-guess";
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND: return "no-guesses-found";
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING: return "ignore-spelling";
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING: return "learn-spelling";
    default: return nullptr;
  }
}

// Takes out of `menu` every item that does not work in the window, and the separators that
// would then stand at an end or beside another; gives the names of what is left.
std::vector<std::string> keep_working_items(WebKitContextMenu* menu) {
  std::vector<std::string> kept;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool after_item = false;  // a separator is kept only between two kept items
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (after_item && pending_separator == nullptr) {
        pending_separator = item;
      } else {
        webkit_context_menu_remove(menu, item);
      }
      continue;
    }
    const char* name = kept_action_name(webkit_context_menu_item_get_stock_action(item));
    if (name == nullptr) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    kept.emplace_back(name);
    after_item = true;
    pending_separator = nullptr;
  }
  if (pending_separator != nullptr) webkit_context_menu_remove(menu, pending_separator);
  g_list_free(items);
  return kept;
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

void finish_with(WebKitURISchemeRequest* request, const ShellFile& file) {
  GBytes* bytes = g_bytes_new(file.body.data(), file.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once headers are given, WebKit reads the type from them rather than from set_content_type.
  soup_message_headers_append(headers, "Content-Type", file.content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  if (!file.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", file.content_security_policy.c_str());
  }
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

class GtkShell final : public WindowShell {
 public:
  explicit GtkShell(WindowShellHost& host);
  // The window is destroyed by close() or by its own close button; what is left goes with GTK.
  ~GtkShell() override { *alive_ = false; }

  void run_script(std::string script) override {
    // A script sent from a pool thread may arrive after the window is gone.
    on_main_thread([this, alive = alive_, script = std::move(script)] {
      if (!*alive || view_ == nullptr) return;  // late answers and events are dropped
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  void call_script(std::string_view body, ScriptDone done) override {
    if (view_ == nullptr) return done(std::unexpected(std::string("the window is gone")));
    webkit_web_view_call_async_javascript_function(
        view_, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::string why = error != nullptr ? error->message : "no answer";
            if (error != nullptr) g_error_free(error);
            return (*done)(std::unexpected(std::move(why)));
          }
          char* text = jsc_value_to_string(value);
          std::string answer = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
          (*done)(std::move(answer));
        },
        new ScriptDone(std::move(done)));
  }

  void choose_folder(std::int64_t id, const std::string& title) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    struct Pending {
      WindowShellHost* host;
      std::int64_t id;
    };
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer d) {
          auto* pending = static_cast<Pending*>(d);
          std::optional<std::string> path;
          if (response == GTK_RESPONSE_ACCEPT) {
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            path = name != nullptr ? name : "";
            g_free(name);
          }
          pending->host->folder_chosen(pending->id, std::move(path));
          g_object_unref(dialog);  // the reference from gtk_file_chooser_native_new
        }),
        new Pending{&host_, id}, +[](gpointer d, GClosure*) { delete static_cast<Pending*>(d); },
        static_cast<GConnectFlags>(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void present(std::string startup_id) override {
    on_main_thread([this, alive = alive_, startup_id = std::move(startup_id)] {
      if (!*alive || window_ == nullptr) return;
      GtkWindow* window = GTK_WINDOW(window_);
      guint32 time = GDK_CURRENT_TIME;
      if (!startup_id.empty()) {
        // Completes the launch's notification and takes its time as the window's last user time,
        // which present below then uses.
        gtk_window_set_startup_id(window, startup_id.c_str());
      }
#ifdef GDK_WINDOWING_X11
      // Without the launch's time, the present moment: the time of this window's own last input
      // is older than whatever took the focus since, and a desktop would refuse it.
      GdkWindow* gdk_window = gtk_widget_get_window(window_);
      if (startup_id.empty() && gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
        time = gdk_x11_get_server_time(gdk_window);
      }
#endif
      gtk_window_present_with_time(window, time);
    });
  }

  void after(unsigned seconds, std::function<void()> fire) override {
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, seconds,
        [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fire)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  }

  void run() override {
    auto quit = +[](gpointer d) -> gboolean {
      static_cast<GtkShell*>(d)->close();
      return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGINT, quit, this);
    g_unix_signal_add(SIGTERM, quit, this);
    webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "index.html").c_str());
    gtk_widget_show_all(window_);
    gtk_main();
  }

  void close() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  void right_click_for_test(double x, double y, MenuOffered offered) override {
    menu_offered_ = std::move(offered);
    GtkWidget* widget = GTK_WIDGET(view_);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      int root_x = 0, root_y = 0;
      gdk_window_get_root_coords(window, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
      event->button.x_root = root_x;
      event->button.y_root = root_y;
      event->button.button = GDK_BUTTON_SECONDARY;
      gdk_event_set_device(event, pointer);
      gtk_widget_event(widget, event);
      gdk_event_free(event);  // drops the window's reference
    }
  }

 private:
  // Outside drags of files are the window's: WebKit would hand the page files without their
  // paths, so the view's own handling is stopped and the page gets over, leave and drop, with
  // the pointer's place: the page decides which of its areas takes the drop.
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer d) {
    if (!is_outside_file_drag(context)) return FALSE;
    auto* self = static_cast<GtkShell*>(d);
    g_signal_stop_emission_by_name(widget, "drag-motion");
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    // GTK repeats motion while the pointer rests; the page hears only a move.
    const DragPoint at = self->page_point(x, y);
    if (!self->dragging_files_ || at.x != self->drag_point_.x || at.y != self->drag_point_.y) {
      self->dragging_files_ = true;
      self->drag_point_ = at;
      self->host_.files_dragged(DragStep::kOver, at, {});
    }
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer d) {
    if (!is_outside_file_drag(context)) return;
    auto* self = static_cast<GtkShell*>(d);
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK leaves before every drop too; the page then sees leave and drop, in that order.
    if (self->dragging_files_) {
      self->dragging_files_ = false;
      self->host_.files_dragged(DragStep::kLeave, {}, {});
    }
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer d) {
    if (!is_outside_file_drag(context)) return FALSE;
    auto* self = static_cast<GtkShell*>(d);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    self->drop_pending_ = true;
    self->drop_point_ = self->page_point(x, y);
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer d) {
    auto* self = static_cast<GtkShell*>(d);
    if (!self->drop_pending_ || !is_outside_file_drag(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    self->drop_pending_ = false;
    const guchar* bytes = gtk_selection_data_get_data(data);
    const gint length = gtk_selection_data_get_length(data);
    std::string_view text = bytes != nullptr && length > 0
                                ? std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))
                                : std::string_view{};
    gtk_drag_finish(context, TRUE, FALSE, time);
    self->host_.files_dragged(DragStep::kDrop, self->drop_point_, text);
  }

  void serve_page(WebKitURISchemeRequest* request) {
    auto file = host_.page_file(webkit_uri_scheme_request_get_path(request));
    if (!file) return finish_not_found(request);
    finish_with(request, *file);
  }

  void serve_asset(WebKitURISchemeRequest* request) {
    // asset://localhost/<percent-encoded absolute path>: decoded once here, then judged by the door.
    std::string_view raw = webkit_uri_scheme_request_get_path(request);
    if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
    char* decoded = g_uri_unescape_string(std::string(raw).c_str(), nullptr);
    if (decoded == nullptr) return finish_not_found(request);
    auto file = host_.asset_file(decoded);
    g_free(decoded);
    if (!file) return finish_not_found(request);
    finish_with(request, *file);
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

  // What is left of WebKit's context menu; no menu at all when nothing is.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer d) {
    auto* self = static_cast<GtkShell*>(d);
    std::vector<std::string> kept = keep_working_items(menu);
    if (self->menu_offered_) {
      auto offered = std::exchange(self->menu_offered_, nullptr);
      offered(std::move(kept));
      return TRUE;
    }
    return kept.empty() ? TRUE : FALSE;
  }

  WindowShellHost& host_;
  // The self-test's wait for the next context menu.
  MenuOffered menu_offered_;
  // Shared with the scripts still queued for the main thread, which must not reach a shell that
  // has gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // A place in the view's widget pixels as the page measures it: the page's zoom scales CSS
  // pixels (the screen's scale factor is GTK's and already out of widget pixels).
  DragPoint page_point(gint x, gint y) const {
    const double zoom = view_ != nullptr ? webkit_web_view_get_zoom_level(view_) : 1.0;
    return DragPoint{x / zoom, y / zoom};
  }

  // Whether an outside drag is over the view and where it was last, and whether its drop (at
  // drop_point_) is waiting for its data.
  bool dragging_files_ = false;
  DragPoint drag_point_;
  bool drop_pending_ = false;
  DragPoint drop_point_;
};

GtkShell::GtkShell(WindowShellHost& host) : host_(host) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, kPageScheme, [](WebKitURISchemeRequest* r, gpointer d) { static_cast<GtkShell*>(d)->serve_page(r); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context, kAssetScheme, [](WebKitURISchemeRequest* r, gpointer d) { static_cast<GtkShell*>(d)->serve_asset(r); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer d) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) return;
                     char* text = jsc_value_to_string(value);
                     static_cast<GtkShell*>(d)->host_.page_message(text != nullptr ? text : "");
                     g_free(text);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkShell::on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkShell*>(d)->host_.page_loaded();
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Tarnwick");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1120, 860);
  GdkGeometry minimum{};
  minimum.min_width = 880;
  minimum.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<GtkShell*>(d);
                     self->view_ = nullptr;
                     self->window_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
}

bool open_display(int& argc, char**& argv) { return gtk_init_check(&argc, &argv) == TRUE; }

std::unique_ptr<WindowShell> make_shell(WindowShellHost& host) { return std::make_unique<GtkShell>(host); }

const WindowToolkit kToolkit{kWindowToolkitVersion, &open_display, &make_shell};

}  // namespace
}  // namespace tarnwick::platform

extern "C" __attribute__((visibility("default"))) const tarnwick::platform::WindowToolkit* tarnwick_window_toolkit() {
  return &tarnwick::platform::kToolkit;
}
