#include "platform/loopback_door.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <deque>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "platform/asset_scope.h"
#include "platform/door_server.h"
#include "platform/web_files.h"
#include "util/json.h"
#include "util/path_names.h"
#include "util/random.h"

namespace tarnwick::platform {
namespace {

constexpr std::string_view kTokenHeader = "X-Tarnwick-Token";
// A page that stops reading its event stream is dropped rather than buffered without end.
constexpr std::size_t kMaxQueuedEvents = 10000;
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Workers that make answers: page files, assets, and commands up to the moment they are handed
// to the application (an asynchronous command's answer is written when it comes, by whichever
// worker is free). Event streams have workers of their own beyond these.
constexpr std::size_t kAnswerWorkers = 8;
// Test switch routes: queue the folder picker's next answer, and take it (the page asks before
// it opens its own folder chooser).
constexpr std::string_view kQueuePickRoute = "/test/pick-folder";
constexpr std::string_view kNextPickRoute = "/test/pick-folder/next";
// Test switch route: holds a command's calls unanswered, or lets them go, so a test can show what
// the page does while an answer does not come.
constexpr std::string_view kHoldRoute = "/test/hold";

// Sends `body` as it is. httplib compresses a plain body for every client that takes brotli, at
// brotli's highest quality, on every answer: seconds for a large cull view in a sanitizer build,
// and nothing gained on loopback. A body of known length given through a content provider goes
// out untouched.
void send_as_is(httplib::Response& res, std::string body, std::string content_type) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(shared->size(), std::move(content_type),
                           [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, length);
                           });
}

// Texts from outside (a command name, a file name, the parser's quote of a bad byte) need not be
// UTF-8; they are sent with U+FFFD in place of what is not, instead of failing the answer. Refusals
// stay plain bodies: the server's error handler gives a body only to a refusal that has none.
void answer_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  if (status < 400) return send_as_is(res, to_json_text(body), "application/json");
  res.set_content(to_json_text(body), "application/json");
}

void answer_error(httplib::Response& res, int status, std::string_view sentence) {
  answer_json(res, status, Json{{"error", sentence}});
}

// A command's answer: 200 with its value, or 400 with its sentence.
void answer_ipc(httplib::Response& res, const IpcAnswer& answer) {
  if (answer) return answer_json(res, 200, *answer);
  answer_error(res, 400, answer.error());
}

// One page listening on /events.
struct Listener {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> frames;
  bool closed = false;
};

}  // namespace

struct LoopbackDoor::Impl {
  LoopbackOptions options;
  AssetScope assets;
  std::string token = random_hex(32);
  std::string asset_token = random_hex(32);  // opens /events and /asset/ only
  DoorServer server;
  int port = 0;

  std::mutex handler_mutex;
  IpcHandler handler;

  // With the test switch: the folder picker's next answers, oldest first.
  std::mutex picks_mutex;
  std::deque<Json> queued_picks;

  // With the test switch: the commands whose calls are held, and the calls held so far, oldest
  // first. A held call has not reached the application yet.
  struct HeldCall {
    std::string name;
    IpcPayload payload;
    DoorServer::Later later;
  };
  std::mutex holds_mutex;
  std::set<std::string, std::less<>> held;
  std::vector<HeldCall> held_calls;

  std::atomic<bool> stop_requested{false};
  std::atomic<bool> serving{false};

  std::mutex listeners_mutex;
  std::list<std::shared_ptr<Listener>> listeners;
  bool stopping = false;

  explicit Impl(LoopbackOptions o)
      : options(std::move(o)),
        assets(options.asset_roots),
        server(options.connection_limits, kAnswerWorkers + options.max_event_streams) {}

  std::string bound_host() const { return fmt::format("127.0.0.1:{}", port); }
  std::string own_origin() const { return fmt::format("http://127.0.0.1:{}", port); }

  // Another site's page in the same browser, or a name that resolves to us (DNS rebinding),
  // must not reach the commands even if it guessed the port.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    // With two of either, a check of one and a browser or proxy heeding the other would differ.
    if (req.get_header_value_count("Host") > 1 || req.get_header_value_count("Origin") > 1) {
      answer_error(res, 400, "The request names more than one host or origin.");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.get_header_value("Host") != bound_host()) {
      answer_error(res, 403, "This address only answers requests for 127.0.0.1.");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != own_origin()) {
      answer_error(res, 403, "Requests from other sites are refused.");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Only the routes below take a body, and only from the page: anything else is answered
    // before its body is read, so no one without the token can make the door buffer a byte.
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    const bool takes_body =
        req.method == "POST" && (req.path.starts_with("/ipc/") || (options.test_hooks && is_test_post(req.path)));
    if (!takes_body) {
      answer_error(res, 404, "Not found.");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!header_token_ok(req)) {
      answer_error(res, 401, "Missing or wrong token.");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // The body of an answer the server made without a handler: the same shape as every other.
  static void fill_refusal(httplib::Response& res) {
    std::string_view sentence = "The request could not be read.";
    if (res.status == 413) sentence = "The request is too large.";
    if (res.status == 414) sentence = "The request's address is too long.";
    if (res.status == 431) sentence = "The request's headers are too large.";
    if (res.status >= 500) sentence = "Tarnwick could not answer this request.";
    answer_error(res, res.status, sentence);
  }

  bool header_token_ok(const httplib::Request& req) const {
    return req.has_header(std::string(kTokenHeader).c_str()) &&
           secret_equals(req.get_header_value(std::string(kTokenHeader).c_str()), token);
  }
  // The event stream's and the assets' token in the address's query: the asset token alone.
  bool query_token_ok(const httplib::Request& req) const {
    return req.has_param("token") && secret_equals(req.get_param_value("token"), asset_token);
  }

  void handle_post(const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/ipc/")) return handle_ipc(req, res);
    if (options.test_hooks && req.path == "/test/emit") return handle_test_emit(req, res);
    if (options.test_hooks && req.path == kQueuePickRoute) return handle_queue_pick(req, res);
    if (options.test_hooks && req.path == kNextPickRoute) return handle_next_pick(req, res);
    if (options.test_hooks && req.path == kHoldRoute) return handle_hold(req, res);
    answer_error(res, 404, "Not found.");
  }

  IpcHandler current_handler() {
    std::lock_guard lock(handler_mutex);
    return handler;
  }

  static IpcPayload payload_of(const httplib::Request& req) {
    return req.get_header_value("Content-Type").starts_with("application/octet-stream") ? IpcPayload(RawBytes{req.body})
                                                                                         : payload_from_text(req.body);
  }

  void handle_ipc(const httplib::Request& req, httplib::Response& res) {
    if (!header_token_ok(req)) return answer_error(res, 401, "Missing or wrong token.");
    if (options.test_hooks) {
      std::lock_guard lock(holds_mutex);
      if (std::string name = req.path.substr(5); held.contains(name)) {
        held_calls.push_back({std::move(name), payload_of(req), DoorServer::answer_later()});
        return;
      }
    }
    IpcHandler h = current_handler();
    // A synchronous command settles within the handler's call and is answered at once. Any
    // other settles later, from its task; the worker does not wait for it, and the answer is
    // written when it comes.
    struct Pending {
      std::mutex mutex;
      std::optional<IpcAnswer> answer;
      std::optional<DoorServer::Later> later;
    };
    auto pending = std::make_shared<Pending>();
    IpcCall call{req.path.substr(5), payload_of(req),
                 Responder([pending](IpcAnswer a) {
                   std::unique_lock lock(pending->mutex);
                   if (!pending->later) {
                     pending->answer = std::move(a);
                     return;
                   }
                   DoorServer::Later later = std::move(*pending->later);
                   pending->later.reset();
                   lock.unlock();
                   later.give([a = std::move(a)](httplib::Response& r) { answer_ipc(r, a); });
                 })};
    if (!h || !h(call)) {
      call.responder.release();
      return answer_error(res, 404, not_found_text(call.name));
    }
    std::lock_guard lock(pending->mutex);
    if (pending->answer) return answer_ipc(res, *pending->answer);
    pending->later.emplace(DoorServer::answer_later());
  }

  // A held call let go: it reaches the application now, and its answer goes to the page that is
  // still waiting for it, if any.
  void hand_on(HeldCall call) {
    auto later = std::make_shared<DoorServer::Later>(std::move(call.later));
    IpcCall ipc{call.name, std::move(call.payload), Responder([later](IpcAnswer a) {
                  later->give([a = std::move(a)](httplib::Response& r) { answer_ipc(r, a); });
                })};
    IpcHandler h = current_handler();
    if (!h || !h(ipc)) {
      ipc.responder.release();
      later->give([name = call.name](httplib::Response& r) { answer_error(r, 404, not_found_text(name)); });
    }
  }

  void handle_hold(const httplib::Request& req, httplib::Response& res) {
    if (!header_token_ok(req)) return answer_error(res, 401, "Missing or wrong token.");
    auto body = parse_json_strict(req.body);
    if (!body || !body->is_object() || !(*body)["command"].is_string() || !(*body)["held"].is_boolean())
      return answer_error(res, 400, "Give an object with the command's name and whether its calls are held.");
    const std::string name = (*body)["command"].get<std::string>();
    std::vector<HeldCall> going;
    {
      std::lock_guard lock(holds_mutex);
      if ((*body)["held"].get<bool>()) {
        held.insert(name);
      } else {
        held.erase(name);
        auto kept = std::stable_partition(held_calls.begin(), held_calls.end(),
                                          [&](const HeldCall& c) { return c.name != name; });
        std::move(kept, held_calls.end(), std::back_inserter(going));
        held_calls.erase(kept, held_calls.end());
      }
    }
    for (HeldCall& call : going) hand_on(std::move(call));
    res.status = 204;
  }

  void handle_test_emit(const httplib::Request& req, httplib::Response& res) {
    if (!header_token_ok(req)) return answer_error(res, 401, "Missing or wrong token.");
    auto body = parse_json_strict(req.body);
    if (!body || !body->is_object() || !(*body)["event"].is_string())
      return answer_error(res, 400, "Give an object with the event's name and payload.");
    emit((*body)["event"].get<std::string>(), body->value("payload", Json(nullptr)));
    res.status = 204;
  }

  static bool is_test_post(std::string_view path) {
    return path == "/test/emit" || path == kQueuePickRoute || path == kNextPickRoute || path == kHoldRoute;
  }

  void handle_queue_pick(const httplib::Request& req, httplib::Response& res) {
    if (!header_token_ok(req)) return answer_error(res, 401, "Missing or wrong token.");
    auto body = parse_json_strict(req.body);
    if (!body || !body->is_object() || !body->contains("path") ||
        !((*body)["path"].is_null() || ((*body)["path"].is_string() && is_local_path((*body)["path"].get<std::string>()))))
      return answer_error(res, 400, "Give an object with the full path the folder picker answers next, or null.");
    {
      std::lock_guard lock(picks_mutex);
      queued_picks.push_back((*body)["path"]);
    }
    res.status = 204;
  }

  void handle_next_pick(const httplib::Request& req, httplib::Response& res) {
    if (!header_token_ok(req)) return answer_error(res, 401, "Missing or wrong token.");
    Json answer{{"queued", false}, {"path", nullptr}};
    {
      std::lock_guard lock(picks_mutex);
      if (!queued_picks.empty()) {
        answer = Json{{"queued", true}, {"path", std::move(queued_picks.front())}};
        queued_picks.pop_front();
      }
    }
    res.set_header("Cache-Control", "no-store");
    answer_json(res, 200, answer);
  }

  void handle_test_opened(const httplib::Request& req, httplib::Response& res) {
    if (!header_token_ok(req)) return answer_error(res, 401, "Missing or wrong token.");
    Json opened = Json::array();
    if (options.opened) {
      for (auto& url : options.opened->opened()) opened.push_back(std::move(url));
    }
    res.set_header("Cache-Control", "no-store");
    answer_json(res, 200, opened);
  }

  void handle_test_opened_files(const httplib::Request& req, httplib::Response& res) {
    if (!header_token_ok(req)) return answer_error(res, 401, "Missing or wrong token.");
    Json files = Json::object();
    files["opened"] = Json::array();
    files["revealed"] = Json::array();
    if (options.opened) {
      for (auto& path : options.opened->opened_files()) files["opened"].push_back(std::move(path));
      for (auto& path : options.opened->revealed_files()) files["revealed"].push_back(std::move(path));
    }
    res.set_header("Cache-Control", "no-store");
    answer_json(res, 200, files);
  }

  void handle_get(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/events") return handle_events(req, res);
    if (req.path == "/door/asset-token") {
      if (!header_token_ok(req)) return answer_error(res, 401, "Missing or wrong token.");
      res.set_header("Cache-Control", "no-store");
      return answer_json(res, 200, Json{{"assetToken", asset_token}});
    }
    if (options.test_hooks && req.path == "/test/opened") return handle_test_opened(req, res);
    if (options.test_hooks && req.path == "/test/opened-files") return handle_test_opened_files(req, res);
    if (req.path.starts_with("/asset/")) return handle_asset(req, res);
    if (req.path == "/shell.js") {
      res.set_header("Cache-Control", "no-store");
      res.set_content(fmt::format("window.__TARNWICK_SHELL__ = Object.freeze({{door: \"loopback\", testHooks: {}}});\n",
                                  options.test_hooks),
                      "text/javascript; charset=utf-8");
      return;
    }
    auto stored = find_compressed_web_file(req.path);
    if (!stored) return answer_error(res, 404, "Not found.");
    if (stored->content_type.starts_with("text/html")) {
      res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
      res.set_header("Cache-Control", "no-cache");
    } else if (req.path.starts_with("/assets/")) {
      // The bundler names these files after their content: a name never changes its bytes.
      res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    }
    res.set_header("Vary", "Accept-Encoding");
    if (accepts_brotli(req.get_header_value("Accept-Encoding"))) {
      res.set_header("Content-Encoding", "br");
      return send_as_is(res, std::string(stored->brotli), std::string(stored->content_type));
    }
    auto file = find_web_file(req.path);
    if (!file) return answer_error(res, 404, "Not found.");
    send_as_is(res, std::move(file->body), std::string(file->content_type));
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) {
    if (!query_token_ok(req)) return answer_error(res, 401, "Missing or wrong token.");
    // httplib has URL-decoded the path once; the scope canonicalises it before matching.
    auto file = assets.resolve(std::string_view(req.path).substr(6));
    if (!file) return answer_error(res, 404, "Not found.");
    std::ifstream in(*file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    if (!in.good() && !in.eof()) return answer_error(res, 404, "Not found.");
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Content-Security-Policy", std::string(kAssetPolicy));
    send_as_is(res, std::move(body), std::string(kAssetContentType));
  }

  void handle_events(const httplib::Request& req, httplib::Response& res) {
    if (!query_token_ok(req)) return answer_error(res, 401, "Missing or wrong token.");
    auto listener = std::make_shared<Listener>();
    {
      std::lock_guard lock(listeners_mutex);
      if (stopping) return answer_error(res, 503, "Tarnwick is shutting down.");
      // Each open stream keeps one of the door's workers; past the cap the commands would wait.
      if (listeners.size() >= options.max_event_streams)
        return answer_error(res, 503, "Too many event streams are open; close another window of Tarnwick first.");
      listeners.push_back(listener);
    }
    res.set_header("Cache-Control", "no-store");
    DoorServer::write_through();
    res.set_chunked_content_provider(
        "text/event-stream",
        [listener, first = true](std::size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            // Lets the page know the stream is open before any event arrives.
            return sink.write(": open\n\n", 8);
          }
          std::unique_lock lock(listener->mutex);
          listener->wake.wait_for(lock, kKeepAlive, [&] { return listener->closed || !listener->frames.empty(); });
          if (listener->closed) {
            sink.done();
            return true;
          }
          if (listener->frames.empty()) return sink.write(": keep-alive\n\n", 14);
          std::string out;
          while (!listener->frames.empty()) {
            out += listener->frames.front();
            listener->frames.pop_front();
          }
          lock.unlock();
          return sink.write(out.data(), out.size());
        },
        [this, listener](bool) { forget(listener); });
  }

  void forget(const std::shared_ptr<Listener>& listener) {
    {
      std::lock_guard l(listener->mutex);
      listener->closed = true;
    }
    std::lock_guard lock(listeners_mutex);
    listeners.remove(listener);
  }

  void emit(std::string_view event, const Json& payload) {
    std::string frame = fmt::format("event: {}\ndata: {}\n\n", event, to_json_text(payload));
    std::lock_guard lock(listeners_mutex);
    for (auto& l : listeners) {
      std::lock_guard ll(l->mutex);
      if (l->closed) continue;
      if (l->frames.size() >= kMaxQueuedEvents) {
        l->closed = true;
      } else {
        l->frames.push_back(frame);
      }
      l->wake.notify_all();
    }
  }

  void close_listeners() {
    std::lock_guard lock(listeners_mutex);
    stopping = true;
    for (auto& l : listeners) {
      std::lock_guard ll(l->mutex);
      l->closed = true;
      l->wake.notify_all();
    }
  }
};

LoopbackDoor::LoopbackDoor(LoopbackOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& svr = impl_->server;
  // On every answer, refusals included: no type is guessed from the bytes, and the page's address,
  // whose fragment holds the token, is never sent on as a referrer.
  svr.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});
  svr.set_screen([this](const httplib::Request& req, httplib::Response& res) { return impl_->screen(req, res); });
  svr.set_refusal_body(&Impl::fill_refusal);
  svr.Get(R"([\s\S]*)", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle_get(req, res); });
  svr.Post(R"([\s\S]*)", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle_post(req, res); });
}

LoopbackDoor::~LoopbackDoor() { stop(); }

void LoopbackDoor::set_handler(IpcHandler handler) {
  std::lock_guard lock(impl_->handler_mutex);
  impl_->handler = std::move(handler);
}

Result<int> LoopbackDoor::bind() {
  int port = impl_->options.port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                                      : (impl_->server.bind_to_port("127.0.0.1", impl_->options.port)
                                             ? impl_->options.port
                                             : -1);
  if (port <= 0) {
    return fail(AppError::io(impl_->options.port == 0
                                 ? std::string("Couldn't listen on 127.0.0.1.")
                                 : fmt::format("Couldn't listen on 127.0.0.1:{}; is the port in use?", impl_->options.port)));
  }
  impl_->port = port;
  return port;
}

int LoopbackDoor::port() const { return impl_->port; }
const std::string& LoopbackDoor::token() const { return impl_->token; }
const std::string& LoopbackDoor::asset_token() const { return impl_->asset_token; }
std::string LoopbackDoor::address() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, impl_->token);
}

void LoopbackDoor::serve() {
  impl_->serving = true;
  if (!impl_->stop_requested) impl_->server.serve();
  impl_->serving = false;
}

void LoopbackDoor::stop() {
  impl_->stop_requested = true;
  impl_->close_listeners();
  // serve() may be between its check and the moment the server starts listening, when a stop
  // would be lost; keep asking until it has returned.
  while (impl_->serving) {
    impl_->server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl_->server.stop();
}

void LoopbackDoor::emit(std::string_view event, const Json& payload) { impl_->emit(event, payload); }

}  // namespace tarnwick::platform
