// A loopback HTTP server whose answer to each method and path a test sets, recording every request
// it receives: for answers the Plumeris stand-in does not give on its own (odd statuses, broken
// bodies, redirects, pictures of a chosen type and size).
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/loopback_listener.h"
#include "testing/serve_http.h"

namespace tarnwick::gallery::testing {

struct Answer {
  int status = 200;
  std::string body;
  // Empty: a Content-Type header with an empty value (without one, the server would add its own).
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Received {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;
  std::string cookie;
};

class ScriptedService {
 public:
  // On a free port, or on `port` (to come back where an earlier one was).
  explicit ScriptedService(int port = 0) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Patch(".*", handle);
    // One request per connection: a kept-alive connection would hold the server's stop until its
    // idle time-out ends.
    server_.set_keep_alive_max_count(1);
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    thread_ = tarnwick::testing::serve_in_background(server_);
  }
  ~ScriptedService() {
    server_.stop();
    thread_.join();
  }
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every later request to `method` `path` gets `answer`; paths without one get 404.
  void on(const std::string& method, const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[{method, path}] = std::move(answer);
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : received()) out.push_back(r.method + " " + r.path);
    return out;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    received_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                         req.get_header_value("Cookie")});
    auto it = answers_.find({req.method, req.path});
    if (it == answers_.end()) {
      res.status = 404;
      return;
    }
    const Answer& a = it->second;
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    if (a.content_type.empty()) {
      res.set_header("Content-Type", "");
      res.body = a.body;
    } else {
      res.set_content(a.body, a.content_type);
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Answer> answers_;
  std::vector<Received> received_;
};

// Answers every connection with the same bytes, exactly as given, and closes it: for answers an
// HTTP server library would not write (a head without Content-Type, a header value with bytes
// outside visible ASCII).
class RawService {
 public:
  explicit RawService(std::string answer) : answer_(std::move(answer)) {
    const tarnwick::testing::LoopbackListener listener = tarnwick::testing::listen_on_loopback(8);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~RawService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      for (std::size_t sent = 0; sent < answer_.size();) {
        ssize_t n = ::send(client, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An address on which nothing listens: every request to it gets no answer.
inline std::string unreachable_address() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);  // bound but never listening, then closed: connections are refused
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace tarnwick::gallery::testing
