#include "platform/door_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace tarnwick::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One accepted connection, read and written with the limits of ConnectionLimits. Used by the
// one worker thread that serves the connection, and by nothing else.
class Connection final : public httplib::Stream {
 public:
  Connection(socket_t sock, const ConnectionLimits& limits, const std::atomic<socket_t>& listening)
      : sock_(sock), limits_(limits), listening_(listening) {}

  // Waits for the first byte of the next request and starts its header deadline. False when the
  // idle time passes, the page closes the connection, or the server stops.
  bool await_request() {
    if (start_ == end_ && !wait(POLLIN, SteadyClock::now() + limits_.idle_time)) return false;
    in_headers_ = true;
    used_ = 0;
    header_deadline_ = SteadyClock::now() + limits_.header_time;
    return true;
  }

  // The headers are in; what is read from now on is the body.
  void headers_read() {
    in_headers_ = false;
    used_ = 0;
  }

  // Reads and drops what the page still sends, for a moment, after our end is shut: closing
  // with unread bytes would reset the connection and could destroy the answer before the page
  // reads it.
  void drain() {
    ::shutdown(sock_, SHUT_WR);
    const auto until = SteadyClock::now() + std::chrono::milliseconds(200);
    std::size_t dropped = 0;
    while (dropped < 256 * 1024 && wait(POLLIN, until)) {
      const ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n <= 0) return;
      dropped += static_cast<std::size_t>(n);
    }
  }

  bool over_budget() const { return over_budget_; }
  bool must_close() const { return must_close_; }
  void close_after_answer() { must_close_ = true; }

  bool is_readable() const override { return start_ < end_ || wait(POLLIN, read_deadline()); }

  bool is_writable() const override { return wait(POLLOUT, SteadyClock::now() + limits_.write_time) && alive(); }

  ssize_t read(char* ptr, size_t size) override {
    const std::size_t budget = in_headers_ ? limits_.header_bytes : limits_.body_bytes;
    if (used_ >= budget) {
      // Whatever follows is never read, so the connection cannot carry another request.
      over_budget_ = true;
      must_close_ = true;
      return -1;
    }
    if (start_ == end_) {
      if (!wait(POLLIN, read_deadline())) {
        must_close_ = true;
        return -1;
      }
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        must_close_ = true;
        return n == 0 ? 0 : -1;
      }
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min({size, end_ - start_, budget - used_});
    std::memcpy(ptr, buffer_.data() + start_, n);
    start_ += n;
    used_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT, SteadyClock::now() + limits_.write_time)) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  SteadyClock::time_point read_deadline() const {
    return in_headers_ ? header_deadline_ : SteadyClock::now() + limits_.read_time;
  }

  // Polls in short slices so that a stopping server is noticed within one of them.
  bool wait(short events, SteadyClock::time_point deadline) const {
    for (;;) {
      if (listening_.load() == INVALID_SOCKET) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock_, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  // False once the page has closed its end: nothing more it sends, and a peek says so.
  bool alive() const {
    pollfd p{sock_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char byte;
    return ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  using AddressFn = int (*)(int, sockaddr*, socklen_t*);
  void address_of(AddressFn fn, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (fn(sock_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  socket_t sock_;
  const ConnectionLimits& limits_;
  const std::atomic<socket_t>& listening_;
  std::array<char, 4096> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool in_headers_ = true;
  std::size_t used_ = 0;  // bytes of the current part (headers or body) handed to the parser
  SteadyClock::time_point header_deadline_{};
  bool over_budget_ = false;
  bool must_close_ = false;
};

// The connection the calling worker is serving; the handlers below run on that worker.
thread_local Connection* serving = nullptr;

}  // namespace

DoorServer::DoorServer(ConnectionLimits limits) : limits_(limits) {
  set_payload_max_length(limits_.body_bytes);
  set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.read_time).count() + 1);
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (serving != nullptr) serving->headers_read();
    auto refuse = [&] {
      if (serving != nullptr) serving->close_after_answer();
      return HandlerResponse::Handled;
    };
    if (screen_ && screen_(req, res) == HandlerResponse::Handled) return refuse();
    // A declared body over the budget is refused before a byte of it is read.
    if (req.has_header("Content-Length")) {
      const std::string declared = req.get_header_value("Content-Length");
      unsigned long long length = 0;
      const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
      if (declared.empty() || end != declared.data() + declared.size() || ec == std::errc::invalid_argument) {
        res.status = 400;
        return refuse();
      }
      if (ec == std::errc::result_out_of_range || length > limits_.body_bytes) {
        res.status = 413;
        return refuse();
      }
    }
    return HandlerResponse::Unhandled;
  });
  set_error_handler(HandlerWithResponse([this](const httplib::Request&, httplib::Response& res) {
    if (serving != nullptr && serving->over_budget()) res.status = 413;
    if (!res.body.empty() || !fill_) return HandlerResponse::Unhandled;
    fill_(res);
    // Handled makes httplib frame the body it did not expect to send (Content-Length).
    return HandlerResponse::Handled;
  }));
}

void DoorServer::set_screen(HandlerWithResponse screen) { screen_ = std::move(screen); }

void DoorServer::set_refusal_body(std::function<void(httplib::Response&)> fill) { fill_ = std::move(fill); }

bool DoorServer::process_and_close_socket(socket_t sock) {
  bool answered = false;
  {
    Connection connection(sock, limits_, svr_sock_);
    serving = &connection;
    for (std::size_t left = keep_alive_max_count_; left > 0 && connection.await_request(); --left) {
      bool closed = false;
      answered = process_request(connection, left == 1, closed, nullptr);
      if (!answered || closed || connection.must_close()) break;
    }
    serving = nullptr;
    if (connection.must_close()) connection.drain();
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return answered;
}

}  // namespace tarnwick::platform
