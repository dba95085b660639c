/*
 * Runs an HTTP server on the loopback address whose handlers can replace, cut short or drop an
 * answer, with helpers for targets, headers, forms and digests. An acceptor thread gives each
 * accepted socket to a worker thread, which wraps it in a Connection and passes that to httplib
 * for parsing and routing; the handler gets the same Connection through a thread-local pointer.
 * Its swallow and abrupt flags tell the worker afterwards how to close. One byte left unread in a
 * pipe signals shutdown to the polling threads, and stop() joins the acceptor before it touches
 * the worker list.
 */
#include "standin_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace tarnwick::standin_server {
namespace {

// Limits in milliseconds for one poll, not for a whole request: each new wait starts the count
// again, so a slow client that keeps sending is not cut off.
constexpr int kReadWaitMs = 30'000;
constexpr int kWriteWaitMs = 30'000;
constexpr int kLingerMs = 2'000;

// httplib's handler signature has no room for the connection, so serve_connection leaves it here.
// This works because httplib calls the handler on the thread that called serve().
thread_local Connection* current_connection = nullptr;

// cpp-httplib's server with the request processing opened up to our own accept loop.
class RequestHandling : public httplib::Server {
 public:
  explicit RequestHandling(std::vector<std::string> hidden_types) : hidden_types_(std::move(hidden_types)) {}

  // One request and its answer; `closed` tells whether the answer closed the connection.
  bool serve(Connection& connection, bool close_connection, bool& closed) {
    // The callback runs after the headers are parsed and before the body is read, so the headers
    // it leaves in place decide how httplib treats the body.
    return process_request(connection, close_connection, closed, [&](httplib::Request& req) {
      // A request without Content-Length and without chunks has no body (a bodiless POST such as
      // a logout or a revocation); httplib would otherwise wait for the client to close its side.
      connection.length_added = !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
      if (connection.length_added) req.set_header("Content-Length", "0");
      // The Connection outlives a request under keep-alive, so this must be cleared before the
      // early return below, or a request without a type would inherit the previous one's.
      connection.hidden_content_type.reset();
      auto it = req.headers.find("Content-Type");
      if (it == req.headers.end()) return;
      for (const auto& type : hidden_types_) {
        // A prefix test, so parameters do not matter: "application/x-www-form-urlencoded;
        // charset=utf-8" matches the bare type. The comparison is case-sensitive.
        if (it->second.rfind(type, 0) == 0) {
          // The value is copied first because the erase invalidates the iterator. headers_as_sent
          // puts the type back for the handler.
          connection.hidden_content_type = it->second;
          req.headers.erase(it);
          return;
        }
      }
    });
  }

 private:
  std::vector<std::string> hidden_types_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

bool Connection::is_readable() const { return pos_ < len_ || wait(POLLIN, kReadWaitMs); }
bool Connection::is_writable() const { return swallow || wait(POLLOUT, kWriteWaitMs); }

// Serves httplib's small reads from a buffer and goes to the socket only when that is used up. If
// recv delivers 300 bytes, three reads of 100 move pos_ to 300 and the fourth waits for more.
// Returns 0 when the client has closed its side and -1 on time-out, stop or error; it may return
// fewer bytes than asked.
ssize_t Connection::read(char* ptr, size_t size) {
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

ssize_t Connection::write(const char* ptr, size_t size) {
  // Claims full success so that httplib finishes the request normally although nothing goes out.
  if (swallow) return static_cast<ssize_t>(size);
  return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
}

bool Connection::send_all(const char* ptr, std::size_t size) {
  std::size_t done = 0;
  // send may take only part of the bytes, so the loop continues from `done`. A size of 0 succeeds
  // without touching the socket.
  while (done < size) {
    if (!wait(POLLOUT, kWriteWaitMs)) return false;
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which by default ends the whole process.
    ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Connection::wait(short events, int timeout_ms) const {
  pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Stop wins even when the socket is ready too, so a busy connection cannot hold up the
    // shutdown by having more data.
    if (fds[1].revents != 0) return false;
    // Hang-ups and errors count as ready as well, since poll reports them unasked; the recv or
    // send that follows then returns the actual outcome.
    return fds[0].revents != 0;
  }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const { address_of(false, ip, port); }
void Connection::get_local_ip_and_port(std::string& ip, int& port) const { address_of(true, ip, port); }

void Connection::address_of(bool local, std::string& ip, int& port) const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int rc = local ? ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // On failure `ip` and `port` keep whatever the caller put in them.
  if (rc != 0) return;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------------------------
// The server

struct LoopbackServer::Impl {
  Handler handler;
  RequestHandling http;
  bool keep_alive = false;
  int port = 0;

  // Shutdown: the stop pipe's read end turns readable once and stays so; every poll watches it.
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  // `done` turns true as the thread's last step, so the acceptor can join a finished worker
  // without waiting on a running one. It is shared because both the thread and the list entry hold
  // it.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;  // the acceptor's own until it has been joined

  // Moves only the hidden types out of `options`; start() still reads the name, port and body
  // limit from the same object afterwards.
  Impl(ServerOptions& options, Handler h)
      : handler(std::move(h)), http(std::move(options.hidden_content_types)), keep_alive(options.keep_alive) {}

  // Each failure path closes the descriptors itself: a throw here leaves the LoopbackServer
  // constructor, so its destructor, and with it stop(), does not run.
  void start(const ServerOptions& options) {
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error(fmt::format("{}: pipe failed", options.name));
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
      close_fds();
      throw std::runtime_error(fmt::format("{}: socket failed", options.name));
    }
    // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
    int on = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(options.port));
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 64) != 0) {
      // The text is taken before close_fds, whose close calls may overwrite errno.
      std::string why = std::strerror(errno);
      close_fds();
      throw std::runtime_error(fmt::format("{}: cannot listen on 127.0.0.1:{}: {}", options.name, options.port, why));
    }
    // With port 0 the system picks the port, so the real number has to be read back from the
    // socket.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);

    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      handler(req, res, *current_connection);
    };
    http.set_payload_max_length(options.largest_body);
    // In this regex dialect "." does not match line breaks; the class matches every character, so
    // a path holding a decoded "%0A" still reaches the handler.
    const std::string any = "[\\s\\S]*";
    http.Get(any, handle);
    http.Post(any, handle);
    http.Put(any, handle);
    http.Patch(any, handle);
    http.Delete(any, handle);
    http.Options(any, handle);
    // Started last, because from here on other threads use the routes, the port and the
    // descriptors set up above.
    acceptor = std::thread([this] { accept_loop(); });
  }

  // A second call finds the pipe closed, the acceptor joined and the list empty, so it has nothing
  // left to do. It must not run on a handler's thread, since it joins those threads.
  void stop() {
    stopping = true;
    if (stop_pipe[1] >= 0) {
      char byte = 1;
      // Nobody reads this byte, so the pipe stays readable and a single write wakes every poll
      // that watches it, including those that start later.
      [[maybe_unused]] auto n = ::write(stop_pipe[1], &byte, 1);
    }
    // Only after this join is the list free of the acceptor, which adds and removes entries
    // without a lock.
    if (acceptor.joinable()) acceptor.join();
    for (auto& worker : workers) worker.thread.join();
    workers.clear();
    // The descriptors go last because the workers poll the pipe until they end.
    close_fds();
  }

  void close_fds() {
    for (int* fd : {&listen_fd, &stop_pipe[0], &stop_pipe[1]}) {
      // The -1 written afterwards keeps a repeated call from closing a number the system may have
      // given to another file by then.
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
      // Finished threads are collected only when a new connection arrives; those left over are
      // joined in stop().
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
    bool answered = false;
    for (;;) {
      bool closed = false;
      answered = http.serve(connection, !keep_alive, closed);
      // A handler that wrote its own answer, or none, leaves the connection in no state for another.
      if (!answered || closed || !keep_alive || connection.swallow) break;
      // Waits for the next request; a client that hangs up instead ends the loop at its read.
      if (!connection.is_readable()) break;
    }
    current_connection = nullptr;
    if (answered && !connection.abrupt) {
      // Close gently: stop sending, then let the client read the answer and hang up first, so
      // the close never turns into a reset that could eat the answer.
      ::shutdown(fd, SHUT_WR);
      char sink[1024];
      // What arrives here is thrown away. The loop ends when the client closes, when nothing comes
      // for kLingerMs, or when the server stops.
      while (connection.wait(POLLIN, kLingerMs)) {
        ssize_t got = ::recv(fd, sink, sizeof sink, 0);
        if (got <= 0) break;
      }
    }
    ::close(fd);
  }
};

LoopbackServer::LoopbackServer(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(options, std::move(handler))) {
  impl_->start(options);
}

void LoopbackServer::stop() { impl_->stop(); }
LoopbackServer::~LoopbackServer() { impl_->stop(); }

int LoopbackServer::port() const { return impl_->port; }
std::string LoopbackServer::address() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
bool LoopbackServer::stopping() const { return impl_->stopping.load(); }

void LoopbackServer::pause(std::chrono::milliseconds delay) const {
  auto until = std::chrono::steady_clock::now() + delay;
  while (!stopping()) {
    // Rounding up keeps the pause from ending early: with 0.4 ms left this gives 1 and polls once
    // more, where rounding down would give 0 and return.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd fd = {impl_->stop_pipe[0], POLLIN, 0};
    // poll takes an int, so a delay beyond INT_MAX milliseconds, about 24.8 days, is waited out in
    // several rounds.
    int n = ::poll(&fd, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
    if (n > 0) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Requests

std::pair<std::string, std::string> split_target(std::string_view target) {
  // Only the first "?" splits: "/a?b?c" gives "/a" and "b?c". "/a" and "/a?" both give an empty
  // query.
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, mark)), std::string(target.substr(mark + 1))};
}

Headers headers_as_sent(const httplib::Request& req, const Connection& connection) {
  Headers out;
  for (const auto& [name, value] : req.headers) {
    // httplib files the peer's and our own address among the headers; they were not sent.
    std::string key = lower_ascii(name);
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port") continue;
    if (key == "content-length" && connection.length_added) continue;
    out.emplace_back(std::move(key), value);
  }
  // Appended at the end, so a hidden type does not keep its original place among the headers.
  if (connection.hidden_content_type) out.emplace_back("content-type", *connection.hidden_content_type);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The programs

int serve_until_stopped(std::string_view program, const std::function<std::shared_ptr<void>()>& start) {
  // Block the stop signals before the server's threads exist, so they all inherit the mask and
  // only the sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    std::shared_ptr<void> running = start();
    // sigwait may block for a long time, and output to a pipe is buffered; without the flush a
    // parent process would not see the listening address.
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: {}\n", program, e.what());
    return 1;
  }
  return 0;
}

namespace {

// Clients read the code, not the phrase; these are the phrases of the answers tests pad.
std::string_view phrase_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Answer";
  }
}

}  // namespace

void send_padded_answer(const LoopbackServer& server, Connection& connection, int status,
                        std::string_view content_type, std::string_view body, std::uint64_t padding,
                        bool stated_length) {
  // Set before the first byte, so that httplib's own response is discarded and serve_connection
  // takes no further request here.
  connection.swallow = true;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", status, phrase_of(status),
                                 content_type);
  if (stated_length) head += fmt::format("Content-Length: {}\r\n", body.size() + padding);
  head += "Connection: close\r\n\r\n";
  if (!connection.send_all(head) || !connection.send_all(body)) {
    connection.abrupt = true;
    return;
  }
  // Built once and shared read-only by all connections. A padding of 150000 goes out as 65536,
  // 65536 and 18928 bytes.
  static const std::string blanks(64 * 1024, ' ');
  std::uint64_t left = padding;
  while (left > 0 && !server.stopping()) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, blanks.size()));
    if (!connection.send_all(blanks.data(), piece)) break;
    left -= piece;
  }
  // Zero left means the whole answer was written, and the gentle close then gives the client time
  // to read it.
  connection.abrupt = left > 0;
}

bool read_flags(int argc, char** argv, const std::function<bool(std::string_view flag, const std::string& value)>& take) {
  for (int i = 1; i < argc; i += 2) {
    // Pairs before a bad one have already been handed to `take` when this returns false.
    if (i + 1 >= argc || !take(argv[i], argv[i + 1])) return false;
  }
  return true;
}

std::optional<int> parse_port(std::string_view text) {
  std::string value(text);
  char* end = nullptr;
  long port = std::strtol(value.c_str(), &end, 10);
  // strtol stops at the first character it cannot use, so "80x" fails on `*end`. An empty text
  // would pass that test as 0 and needs its own check; a number too large for long is clamped and
  // fails the range check.
  if (value.empty() || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
  return static_cast<int>(port);
}

// ---------------------------------------------------------------------------------------------
// Text

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass that does not look at its own output: with plus_is_space, "a%2Bb+c" becomes "a+b c", as
// %2B is 2*16+11 = 43, the plus sign, and is not turned into a space. An incomplete escape such as
// the end of "100%" is copied as it stands.
std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // Bytes outside A to Z stay untouched whatever the locale, so UTF-8 text survives.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up format as two digits: the UTF-8 bytes C3 A9 become
  // "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) { return decode(text, true); }
std::string percent_decode(std::string_view text) { return decode(text, false); }

// Splits before decoding, so an encoded "%26" or "%3D" stays inside its name or value.
// "a=1&&b&a=2" gives a as "1" and b as empty: the empty pair is skipped, and emplace leaves the
// first a in place.
std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

std::vector<std::string> split_path(std::string_view raw_path, PlusInPath plus) {
  std::vector<std::string> parts;
  if (!raw_path.empty() && raw_path.front() == '/') raw_path.remove_prefix(1);
  while (true) {
    auto slash = raw_path.find('/');
    // Decoded after the split, so "/a%2Fb/c" gives "a/b" and "c". The result has at least one
    // segment: both "" and "/" give a single empty one, and "/a/" ends with an empty one.
    parts.push_back(decode(raw_path.substr(0, slash), plus == PlusInPath::Space));
    if (slash == std::string_view::npos) break;
    raw_path.remove_prefix(slash + 1);
  }
  return parts;
}

bool segments_match(const std::vector<std::string>& segments, std::initializer_list<std::string_view> want) {
  // The equal sizes keep the index below in range. A "*" also accepts an empty segment.
  if (segments.size() != want.size()) return false;
  std::size_t i = 0;
  for (auto w : want) {
    if (w != "*" && segments[i] != w) return false;
    ++i;
  }
  return true;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string base64(std::string_view bytes) {
  // GLib allocates the text and the caller owns it, hence the copy and the g_free.
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

std::string digest(GChecksumType type, std::string_view bytes) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(g_checksum_new(type), &g_checksum_free);
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  // 64 bytes hold the longest GChecksum digest, SHA-512. `length` goes in as the room available
  // and comes back as the size written, 32 for SHA-256.
  guint8 out[64];
  gsize length = sizeof out;
  g_checksum_get_digest(checksum.get(), out, &length);
  // Built with an explicit length because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace tarnwick::standin_server
