// The stand-in runs cpp-httplib's request handling on connections it accepts itself, as the
// Plumeris stand-in does. Owning the accept loop and the connection stream is what lets a scripted
// answer break the connection the way a failing provider does: a dropped answer writes nothing at
// all, and a drop after store carries the request out first. Every answer closes its connection;
// a client that reused a kept-alive connection would silently retry a dropped request on a fresh
// one and never see the drop.
#include "standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "world.h"

namespace tarnwick::cloud_standin {
namespace {

constexpr int kReadWaitMs = 30'000;
constexpr int kWriteWaitMs = 30'000;
constexpr int kLingerMs = 2'000;
constexpr std::size_t kSeenBodyBytes = 64 * 1024;
// Dropbox takes single uploads of up to 150 MiB; nothing else the app sends comes near it.
constexpr std::size_t kLargestBody = 160u << 20;

// ---------------------------------------------------------------------------------------------
// The connection: cpp-httplib reads the request from it and writes the answer to it. Every wait
// also watches the stop pipe, so shutting the stand-in down never waits for a slow client.

class Connection final : public httplib::Stream {
 public:
  Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  bool is_readable() const override { return pos_ < len_ || wait(POLLIN, kReadWaitMs); }
  bool is_writable() const override { return swallow || wait(POLLOUT, kWriteWaitMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!wait(POLLIN, kReadWaitMs)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    std::size_t take = std::min(size, len_ - pos_);
    std::memcpy(ptr, buffer_ + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (swallow) return static_cast<ssize_t>(size);
    std::size_t done = 0;
    while (done < size) {
      if (!wait(POLLOUT, kWriteWaitMs)) return -1;
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
  socket_t socket() const override { return fd_; }

  // Set by a handler that wants no answer written: whatever httplib writes after it is discarded,
  // and the connection is closed at once instead of gently.
  bool swallow = false;

  // Waits for `events` on the socket; false on time-out, on stop, or on a failed poll.
  bool wait(short events, int timeout_ms) const {
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (fds[1].revents != 0) return false;
      return fds[0].revents != 0;
    }
  }

 private:
  void address_of(bool local, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int rc = local ? ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                   : ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(addr.sin_port);
  }

  int fd_;
  int stop_fd_;
  char buffer_[16384];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

thread_local Connection* current_connection = nullptr;
thread_local bool length_added = false;  // the request came without a length; see serve()
thread_local std::optional<std::string> hidden_type;  // its content type, hidden from httplib

// cpp-httplib's server with the request processing opened up to our own accept loop.
class RequestHandling : public httplib::Server {
 public:
  bool serve(httplib::Stream& stream) {
    bool closed = false;
    return process_request(stream, /*close_connection=*/true, closed, [](httplib::Request& req) {
      // A request without Content-Length and without chunks has no body (a bodiless POST such as
      // a Dropbox revocation); httplib would otherwise wait for the client to close its side.
      length_added = !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
      if (length_added) req.set_header("Content-Length", "0");
      // httplib caps form bodies at 8 KiB and splits multipart forms into pieces of its own; the
      // stand-in reads both itself from the whole body.
      hidden_type.reset();
      auto it = req.headers.find("Content-Type");
      if (it != req.headers.end() && (it->second.rfind("application/x-www-form-urlencoded", 0) == 0 ||
                                      it->second.rfind("multipart/form-data", 0) == 0)) {
        hidden_type = it->second;
        req.headers.erase(it);
      }
    });
  }
};

// The path split into segments, each percent-decoded ("+" stays as it is in a path).
std::vector<std::string> split_path(std::string_view raw_path) {
  std::vector<std::string> parts;
  if (!raw_path.empty() && raw_path.front() == '/') raw_path.remove_prefix(1);
  while (true) {
    auto slash = raw_path.find('/');
    parts.push_back(percent_decode(raw_path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    raw_path.remove_prefix(slash + 1);
  }
  return parts;
}

Json json_error_body(Provider provider, int status, std::string_view dropbox_tag, std::string_view box_code,
                     std::string_view drive_reason, std::string_view message) {
  switch (provider) {
    case Provider::Dropbox:
      return Json{{"error_summary", fmt::format("{}/..", dropbox_tag)}, {"error", Json{{".tag", dropbox_tag}}}};
    case Provider::Box:
      return Json{{"type", "error"}, {"status", status}, {"code", box_code}, {"message", message}};
    case Provider::Drive:
      return Json{{"error", Json{{"code", status},
                                 {"message", message},
                                 {"errors", Json::array({Json{{"domain", "usageLimits"}, {"reason", drive_reason}, {"message", message}}})}}}};
  }
  return Json::object();
}

std::string_view provider_title(Provider provider) {
  switch (provider) {
    case Provider::Dropbox: return "Dropbox";
    case Provider::Box: return "Box";
    case Provider::Drive: return "Google Drive";
  }
  return "";
}

}  // namespace

Scripted too_many_requests(Provider provider, int retry_after_seconds) {
  Scripted answer;
  answer.status = 429;
  Json body = json_error_body(provider, 429, "too_many_requests", "rate_limit_exceeded", "rateLimitExceeded",
                              "Request rate limit exceeded, please try again later");
  if (provider == Provider::Dropbox) {
    body["error"] = Json{{"reason", Json{{".tag", "too_many_requests"}}}, {"retry_after", retry_after_seconds}};
  }
  answer.body = body.dump();
  answer.headers.emplace_back("Retry-After", std::to_string(retry_after_seconds));
  return answer;
}

Scripted server_error(Provider provider, int status) {
  Scripted answer;
  answer.status = status;
  answer.body = json_error_body(provider, status, "internal_error", "internal_server_error", "backendError",
                                "The service had a problem; try again")
                    .dump();
  return answer;
}

std::string Seen::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

struct CloudStandIn::Impl {
  mutable std::mutex mutex;
  World world;
  int port = 0;
  std::vector<Seen> seen;
  std::map<std::string, std::deque<std::pair<Scripted, int>>> scripts;  // "METHOD route" → answers

  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  RequestHandling http;

  // ----- set-up and connections

  void start() {
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cloud stand-in: pipe failed");
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) throw std::runtime_error("cloud stand-in: socket failed");
    int on = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(world.options.port));
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 64) != 0) {
      std::string why = std::strerror(errno);
      close_fds();
      throw std::runtime_error(fmt::format("cloud stand-in: cannot listen on 127.0.0.1:{}: {}", world.options.port, why));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    world.address = fmt::format("http://127.0.0.1:{}", port);

    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    http.set_payload_max_length(kLargestBody);
    const std::string any = "[\\s\\S]*";
    http.Get(any, handler);
    http.Post(any, handler);
    http.Put(any, handler);
    http.Patch(any, handler);
    http.Delete(any, handler);
    http.Options(any, handler);
    acceptor = std::thread([this] { accept_loop(); });
  }

  void stop() {
    stopping = true;
    if (stop_pipe[1] >= 0) {
      char byte = 1;
      [[maybe_unused]] auto n = ::write(stop_pipe[1], &byte, 1);
    }
    if (acceptor.joinable()) acceptor.join();
    for (auto& worker : workers) worker.thread.join();
    workers.clear();
    close_fds();
  }

  void close_fds() {
    for (int* fd : {&listen_fd, &stop_pipe[0], &stop_pipe[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  void accept_loop() {
    while (!stopping) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[1].revents != 0) break;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers.remove_if([](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([this, fd, done] {
                           serve_connection(fd);
                           done->store(true);
                         }),
                         done});
    }
  }

  void serve_connection(int fd) {
    Connection connection(fd, stop_pipe[0]);
    current_connection = &connection;
    bool answered = http.serve(connection);
    current_connection = nullptr;
    if (answered && !connection.swallow) {
      // Close gently: stop sending, then let the client read the answer and hang up first, so
      // the close never turns into a reset that could eat the answer.
      ::shutdown(fd, SHUT_WR);
      char sink[1024];
      while (connection.wait(POLLIN, kLingerMs)) {
        ssize_t got = ::recv(fd, sink, sizeof sink, 0);
        if (got <= 0) break;
      }
    }
    ::close(fd);
  }

  // ----- requests

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::string raw_path = req.target.substr(0, req.target.find('?'));
    std::string query = req.target.find('?') == std::string::npos ? std::string{} : req.target.substr(req.target.find('?') + 1);
    std::string body = req.body;
    // httplib reads no body for OPTIONS; Box's upload preflight carries one.
    if (req.method == "OPTIONS" && body.empty() && current_connection != nullptr && !length_added) {
      std::size_t length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      if (length <= kLargestBody) {
        body.resize(length);
        std::size_t got = 0;
        while (got < length) {
          ssize_t n = current_connection->read(body.data() + got, length - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        body.resize(got);
      }
    }

    Call call;
    call.method = req.method;
    auto segments = split_path(raw_path);
    call.host = segments.front();
    call.segments.assign(segments.begin() + 1, segments.end());
    call.query = parse_form(query);
    for (const auto& [name, value] : req.headers) {
      // httplib files the peer's and our own address among the headers; they were not sent.
      std::string key = lower_ascii(name);
      if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port") continue;
      if (key == "content-length" && length_added) continue;
      call.headers.emplace_back(std::move(key), value);
    }
    if (hidden_type) call.headers.emplace_back("content-type", *hidden_type);
    call.body = std::move(body);

    std::optional<Scripted> scripted;
    Reply reply;
    {
      std::lock_guard lock(mutex);
      Seen request{call.method, call.host, raw_path.substr(std::min(raw_path.size(), call.host.size() + 1)), query,
                   call.headers, call.body.size(), call.body.substr(0, kSeenBodyBytes)};
      seen.push_back(std::move(request));
      scripted = take_script(call.method, raw_path);
      if (!scripted || scripted->breaks == Scripted::Break::DropAfterStore) reply = route(call);
    }
    if (scripted && scripted->breaks != Scripted::Break::None) {
      if (current_connection != nullptr) current_connection->swallow = true;
      return;
    }
    if (scripted) reply = Reply{scripted->status, scripted->body, scripted->content_type, scripted->headers};
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.status != 204 && reply.status != 304) res.set_content(reply.body, reply.content_type);
  }

  std::optional<Scripted> take_script(const std::string& method, const std::string& raw_path) {
    auto it = scripts.find(method + " " + raw_path);
    if (it == scripts.end()) it = scripts.find(method + " " + percent_decode(raw_path));
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    auto& [answer, left] = it->second.front();
    Scripted taken = answer;
    if (--left <= 0) it->second.pop_front();
    if (it->second.empty()) scripts.erase(it);
    return taken;
  }

  // Runs under `mutex`.
  Reply route(const Call& call) {
    if (call.host.empty() && call.method == "GET") return index_page();
    for (auto answer : {oauth_answer, dropbox_answer, box_answer, drive_answer}) {
      if (auto reply = answer(world, call)) return *reply;
    }
    return Reply{404, "Not Found", "text/plain; charset=utf-8", {}};
  }

  // What each provider holds, for a person watching backups arrive.
  Reply index_page() {
    std::string html =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Cloud stand-in</title>"
        "<style>body{font-family:sans-serif;max-width:52rem;margin:2rem auto;padding:0 1rem;color:#222}"
        "td{padding:.1rem .8rem .1rem 0}</style></head><body><h1>Cloud stand-in</h1>\n";
    for (Provider provider : {Provider::Dropbox, Provider::Box, Provider::Drive}) {
      html += fmt::format("<h2>{}</h2>\n<table>", provider_title(provider));
      for (const auto& item : stored(provider)) {
        html += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>", item.folder ? "folder" : "file",
                            html_escape(provider == Provider::Dropbox ? item.path : item.name),
                            item.folder ? std::string{} : fmt::format("{} bytes", item.size));
      }
      html += "</table>\n";
    }
    html += "</body></html>\n";
    return {200, std::move(html), "text/html; charset=utf-8", {}};
  }

  std::vector<StoredItem> stored(Provider provider) {
    std::vector<StoredItem> out;
    Store& store = world.store(provider);
    for (const Item* item : store.all()) {
      StoredItem view;
      view.id = item->id;
      view.name = item->name;
      view.folder = item->folder;
      view.trashed = item->trashed;
      view.size = item->bytes.size();
      if (provider == Provider::Dropbox) {
        view.path = dropbox_display_path(world, *item);
        const Item* parent = store.find(item->parent);
        view.parent = parent == nullptr ? std::string{} : dropbox_display_path(world, *parent);
      } else {
        view.parent = item->parent;
      }
      if (!item->folder) {
        view.checksum = checksum_of(provider, *item);
      }
      out.push_back(std::move(view));
    }
    return out;
  }

  // The folder `parent` names in the app's form, or a throw.
  Item& parent_folder(Provider provider, std::string_view parent) {
    Item* folder = nullptr;
    if (provider == Provider::Dropbox) {
      folder = dropbox_folder_at(world, parent);
    } else {
      folder = world.store(provider).find(provider == Provider::Drive && parent == "root" ? world.drive.root_id : std::string(parent));
    }
    if (folder == nullptr || !folder->folder) throw std::invalid_argument(fmt::format("no folder {}", parent));
    return *folder;
  }
};

CloudStandIn::CloudStandIn(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->world.options = std::move(options);
  impl_->start();
}

CloudStandIn::~CloudStandIn() { impl_->stop(); }

std::string CloudStandIn::address() const { return impl_->world.address; }
int CloudStandIn::port() const { return impl_->port; }
const Options& CloudStandIn::options() const { return impl_->world.options; }

void CloudStandIn::script(std::string method, std::string route, Scripted answer, int times) {
  if (times <= 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[method + " " + route].emplace_back(std::move(answer), times);
}

std::vector<Seen> CloudStandIn::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

void CloudStandIn::clear_seen() {
  std::lock_guard lock(impl_->mutex);
  impl_->seen.clear();
}

std::vector<StoredItem> CloudStandIn::items(Provider provider) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stored(provider);
}

std::optional<std::string> CloudStandIn::read(Provider provider, std::string_view id) const {
  std::lock_guard lock(impl_->mutex);
  const Item* item = impl_->world.store(provider).find(id);
  if (item == nullptr || item->folder) return std::nullopt;
  return item->bytes;
}

std::string CloudStandIn::put_folder(Provider provider, std::string_view parent, std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  Item& folder = impl_->parent_folder(provider, parent);
  Item& made = impl_->world.add(provider, folder.id, std::string(name), true);
  if (provider == Provider::Drive) made.mime = "application/vnd.google-apps.folder";
  return provider == Provider::Dropbox ? dropbox_display_path(impl_->world, made) : made.id;
}

std::string CloudStandIn::put_file(Provider provider, std::string_view parent, std::string_view name, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  Item& folder = impl_->parent_folder(provider, parent);
  Item& made = impl_->world.add(provider, folder.id, std::string(name), false, std::move(bytes));
  if (provider == Provider::Drive) made.mime = "application/octet-stream";
  return made.id;
}

void CloudStandIn::trash(std::string_view drive_id) {
  std::lock_guard lock(impl_->mutex);
  if (Item* item = impl_->world.drive.find(drive_id)) item->trashed = true;
}

Tokens CloudStandIn::issue_tokens(Provider provider) {
  std::lock_guard lock(impl_->mutex);
  std::size_t grant = impl_->world.new_grant(provider, true);
  return Tokens{impl_->world.issue_access(grant).first, impl_->world.grants[grant].refresh_token};
}

std::vector<Grant> CloudStandIn::grants() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->world.grants;
}

void CloudStandIn::expire_access_tokens() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [value, token] : impl_->world.access_tokens) token.expired = true;
}

void CloudStandIn::rotate_refresh_tokens(Provider provider, bool rotate) {
  std::lock_guard lock(impl_->mutex);
  impl_->world.rotate[static_cast<int>(provider)] = rotate;
}

void CloudStandIn::expire_upload_sessions(Provider provider) {
  std::lock_guard lock(impl_->mutex);
  switch (provider) {
    case Provider::Dropbox: impl_->world.dropbox_sessions.clear(); break;
    case Provider::Box: impl_->world.box_sessions.clear(); break;
    case Provider::Drive: impl_->world.drive_sessions.clear(); break;
  }
}

void CloudStandIn::keep_only_next_drive_chunk(std::uint64_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->world.keep_only_next_drive_chunk = bytes;
}

}  // namespace tarnwick::cloud_standin
