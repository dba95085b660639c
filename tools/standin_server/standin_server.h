// The loopback HTTP server under our stand-ins of remote services, and the text helpers they share.
//
// The server runs cpp-httplib's request handling on connections it accepts itself, one thread per
// connection. Owning the accept loop and the connection stream is what lets a stand-in break a
// connection the way a failing service does: a dropped answer writes nothing at all, and a handler
// may write its answer itself (a truncated one, an endless download) or carry a request out and
// then drop the answer. By default every answer closes its connection, so a client sees each drop
// as it happens. With keep_alive a connection serves one request after another, as the real
// services do; a client that reuses it may then silently send a dropped request again, which is
// what tests of that client check it never does with a request that must go once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib.h>
#include <httplib.h>

namespace tarnwick::standin_server {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One accepted connection: cpp-httplib reads the request from it and writes the answer to it.
// Every wait also watches the server's stop pipe, so shutting down never waits for a slow client.
// A connection belongs to the one thread that serves it.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // Writes all of it to the socket, whatever `swallow` says; false when the socket fails.
  bool send_all(const char* ptr, std::size_t size);
  bool send_all(std::string_view bytes) { return send_all(bytes.data(), bytes.size()); }

  // Waits for `events` on the socket; false on time-out, on stop, or on a failed poll.
  bool wait(short events, int timeout_ms) const;

  // Set by a handler that wrote its answer itself, or wants none written: whatever httplib
  // writes after it is discarded. `abrupt` closes the connection at once instead of gently.
  bool swallow = false;
  bool abrupt = false;
  // Writes no answer and closes the connection at once, as a service that died mid-request.
  void drop() { swallow = abrupt = true; }

  // The request came without Content-Length and without chunks; the server read it as bodiless
  // and added "Content-Length: 0", which was never sent.
  bool length_added = false;
  // The request's content type when the server hid it from httplib (see ServerOptions).
  std::optional<std::string> hidden_content_type;

 private:
  void address_of(bool local, std::string& ip, int& port) const;

  int fd_;
  int stop_fd_;
  char buffer_[16384];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct ServerOptions {
  int port = 0;  // 0: a free port
  std::string name = "stand-in";  // starts the messages of the errors the constructor throws
  std::size_t largest_body = std::size_t{64} << 20;
  // Requests whose Content-Type starts with one of these keep it hidden from httplib, which caps
  // form bodies at 8 KiB and splits multipart bodies into pieces of its own; the stand-in reads
  // the whole body itself and finds the type in Connection::hidden_content_type.
  std::vector<std::string> hidden_content_types = {"application/x-www-form-urlencoded"};
  // Keep a connection open after an answer for the client's next request.
  bool keep_alive = false;
};

// Serves GET, POST, PUT, PATCH, DELETE and OPTIONS on 127.0.0.1 to `handler`, on a thread per
// connection, from construction until destruction. The handler runs on the connection's thread,
// several at a time, and sees the connection it was called on.
class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, Connection&)>;

  // Listens before it returns; throws std::runtime_error when it cannot.
  LoopbackServer(ServerOptions options, Handler handler);
  // Stops accepting, cuts every wait of every connection short and joins their threads. The
  // owner calls it before anything its handler reads goes away; calling it again does nothing.
  void stop();
  ~LoopbackServer();  // stops
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  std::string address() const;  // "http://127.0.0.1:PORT"
  bool stopping() const;
  // Waits `delay`, or less when the server stops meanwhile.
  void pause(std::chrono::milliseconds delay) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes an answer itself: the head, `body`, then `padding` bytes of JSON white space (so a JSON
// body stays the same value), piece by piece, so that an answer of any length costs the stand-in
// no memory: a service, portal or proxy sending far more than any real answer holds. Without
// `stated_length` the head states no length and the answer ends when the connection closes. Stops
// early when the client closes the connection or the server stops; the connection then closes
// abruptly.
void send_padded_answer(const LoopbackServer& server, Connection& connection, int status,
                        std::string_view content_type, std::string_view body, std::uint64_t padding,
                        bool stated_length);

// The path and the query (without "?") of a request target.
std::pair<std::string, std::string> split_target(std::string_view target);
// The request's headers as the client sent them, names in lower case: without the addresses
// httplib files among them, without a length the server added, with a hidden content type.
Headers headers_as_sent(const httplib::Request& req, const Connection& connection);

// Scripted answers that replace a stand-in's own, by method and path, each for a number of
// requests. Not locked: the stand-in keeps it under its own lock.
template <class Answer>
class Scripts {
 public:
  void add(const std::string& method, const std::string& path, Answer answer, int times) {
    if (times <= 0) return;
    queue_[method + " " + path].emplace_back(std::move(answer), times);
  }

  // The next answer for `method` at `raw_path` (as sent), failing that at `decoded_path`.
  std::optional<Answer> take(const std::string& method, const std::string& raw_path, const std::string& decoded_path) {
    auto it = queue_.find(method + " " + raw_path);
    if (it == queue_.end()) it = queue_.find(method + " " + decoded_path);
    if (it == queue_.end() || it->second.empty()) return std::nullopt;
    auto& [answer, left] = it->second.front();
    Answer taken = answer;
    if (--left <= 0) it->second.pop_front();
    if (it->second.empty()) queue_.erase(it);
    return taken;
  }

 private:
  std::map<std::string, std::deque<std::pair<Answer, int>>> queue_;
};

// Blocks SIGINT and SIGTERM before any thread starts, runs `start` (which makes the stand-in and
// prints where it listens) and keeps what it answers alive until one of the two signals arrives.
// Answers the program's exit status: 0, or 1 after printing "<program>: <why>" when start throws.
int serve_until_stopped(std::string_view program, const std::function<std::shared_ptr<void>()>& start);
// Reads the command line as "--flag value" pairs, handing each to `take`; false when a flag has no
// value or `take` refuses one (an unknown flag, a bad value).
bool read_flags(int argc, char** argv, const std::function<bool(std::string_view flag, const std::string& value)>& take);
// A --port value: 0 to 65535 in decimal (strtol's reading), nothing else.
std::optional<int> parse_port(std::string_view text);

// ----- text

std::string lower_ascii(std::string_view text);
std::string html_escape(std::string_view text);
// The form encoding: letters, digits and "*-._" stay, a space turns "+", the rest "%XX".
std::string form_encode(std::string_view text);
// The inverse of form_encode; a "%" without two hexadecimal digits stays as it is.
std::string form_decode(std::string_view text);
std::string percent_decode(std::string_view text);  // like form_decode, but "+" stays "+"
// Name=value pairs, form-decoded; the first of a repeated name.
std::map<std::string, std::string> parse_form(std::string_view text);
enum class PlusInPath { Plus, Space };
// The path split at "/" (a leading "/" dropped), each segment decoded.
std::vector<std::string> split_path(std::string_view raw_path, PlusInPath plus);
// True when `segments` are exactly `want`, "*" matching any one segment.
bool segments_match(const std::vector<std::string>& segments, std::initializer_list<std::string_view> want);
std::string hex(std::string_view bytes);  // lower case
std::string base64(std::string_view bytes);
std::string digest(GChecksumType type, std::string_view bytes);  // raw

}  // namespace tarnwick::standin_server
