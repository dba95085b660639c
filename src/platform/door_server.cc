#include "platform/door_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/chunked_body.h"
#include "platform/request_head.h"
#include "util/allocator.h"
#include "util/pool.h"

namespace tarnwick::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// After a refused request, what the page still sends is read and dropped for this long (and up
// to this much), so that closing with unread bytes does not reset the connection and destroy the
// answer before the page reads it.
constexpr auto kDrainTime = std::chrono::milliseconds(200);
constexpr std::size_t kDrainBytes = 256 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;

// Whether a line of the request's head, as far as it was read, is longer than httplib takes a
// header line: its refusal is then of the headers' size, not of their form.
bool head_line_too_long(const std::string& in, std::size_t upto) {
  const std::size_t end = std::min(upto, in.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (in[i] != '\n') continue;
    if (i - start >= CPPHTTPLIB_HEADER_MAX_LENGTH) return true;
    start = i + 1;
  }
  return end - start >= CPPHTTPLIB_HEADER_MAX_LENGTH;
}

// Whether the request line ended within the head's budget (so the headers are what is too long).
bool request_line_ends(const std::string& in, std::size_t budget) { return in.find('\n') < std::min(budget, in.size()); }
constexpr std::size_t kLargeRequest = 1024 * 1024;

// httplib announces keep-alive by what it knew when the request began; the door may have decided
// since to end the connection after this answer (a refusal, a body it could not read, a request
// that asked to close). The answer's head, which starts at `head_at` in `out`, then says so:
// a page told to keep a connection the door closes would send its next request into the void.
void announce_close(std::string& out, std::size_t head_at) {
  const std::size_t head_end = out.find("\r\n\r\n", head_at);
  const std::size_t line = out.find("\r\nKeep-Alive: ", head_at);
  if (head_end == std::string::npos || line == std::string::npos || line > head_end) return;
  const std::size_t value_end = out.find("\r\n", line + 2);
  out.replace(line + 2, value_end - (line + 2), "Connection: close");
}

// Whether the page waits to be invited before it sends its body. An HTTP/1.0 client cannot
// mean it (RFC 9110 has the expectation ignored there).
bool expects_continue(const httplib::Request& req) {
  return req.version == "HTTP/1.1" && ::strcasecmp(req.get_header_value("Expect").c_str(), "100-continue") == 0;
}

}  // namespace

// How the body of the request in hand ends. A request that declares neither a length nor chunks
// has none, whatever its method, as RFC 9112 reads it; httplib would read a POST's body until
// the page closes, and take the next request for it.
enum class Framing { None, Length, Chunked };

namespace {

thread_local struct Pass* current_pass = nullptr;

}  // namespace

// One page's connection. The waiting room and the workers hand it to each other; whoever holds
// it is the only one that touches it, except the fields of an answer given later (later_mutex).
struct Connection {
  enum class Phase {
    Idle,      // waiting for the next request
    Head,      // its headers are arriving
    Body,      // its body is arriving (the request passed the screen)
    Busy,      // a worker has it
    Parked,    // waiting for an answer given later
    Writing,   // its answer is going out
    Draining,  // ending: reading and dropping what the page still sends
    Closed,    // done; the waiting room lets it go
  };

  Connection(int socket, std::size_t requests, HeadLimits limits, std::size_t body_budget,
             std::atomic<std::size_t>& live)
      : fd(socket), requests_left(requests), head(limits), chunks(body_budget), live_(live) {
    ++live_;
  }
  ~Connection() {
    ::close(fd);
    --live_;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const int fd;
  Phase phase = Phase::Idle;
  TimePoint deadline{};
  TimePoint waiting_since{};  // for choosing which connection gives way when too many are open

  std::string in;  // received bytes from the start of the request in hand
  std::size_t requests_left;
  RequestHead head;  // judges `in` as the head arrives

  // The request in hand, as the last pass left it.
  bool screened = false;      // it passed the screen, so its body may be read
  bool continue_sent = false; // the page was invited to send its body ("100 Continue")
  std::size_t body_start = 0; // where its body starts in `in`, once screened
  Framing framing = Framing::None;
  std::uint64_t body_length = 0;
  ChunkedBody chunks;         // judges a chunked body as it arrives
  std::size_t handed_at = 0;  // in.size() when last given to a worker
  bool peer_done = false;     // the page will send nothing more
  bool stalled = false;       // the body stopped coming for longer than the read time
  bool over_budget = false;   // more bytes came than the head or body may have

  std::string out;  // the answer, while it goes out
  std::size_t sent = 0;
  bool close_after = false;  // end the connection once `out` is written
  bool drain = false;        // read what the page still sends for a moment before closing
  std::size_t drained = 0;
  bool streaming = false;

  // An answer given later.
  std::mutex later_mutex;
  bool first_pass_done = false;
  bool given = false;
  DoorServer::Fill fill;
  bool replaying = false;
  std::size_t request_end = 0;

  bool has_output() const { return sent < out.size(); }

  // A request or an answer of megabytes leaves its buffer that large; a connection that waits
  // for its next request keeps no more than one read's worth of each.
  void let_go_of_large_buffers() {
    if (in.capacity() > kReadSize && in.size() <= kReadSize) in.shrink_to_fit();
    if (out.capacity() > kReadSize && !has_output()) {
      std::string().swap(out);
      sent = 0;
    }
  }

  void next_request(std::size_t taken) {
    in.erase(0, taken);
    head.restart();
    screened = false;
    continue_sent = false;
    body_start = 0;
    framing = Framing::None;
    body_length = 0;
    chunks.restart();
    handed_at = 0;
    stalled = false;
    over_budget = false;
    first_pass_done = false;
    given = false;
    fill = nullptr;
    replaying = false;
    request_end = 0;
  }

 private:
  std::atomic<std::size_t>& live_;
};

struct DoorServer::Later::State {
  std::shared_ptr<DoorServer::Core> core;
  std::shared_ptr<Connection> connection;
};

struct DoorServer::Core : std::enable_shared_from_this<DoorServer::Core> {
  Core(DoorServer& server, const ConnectionLimits& limits, std::size_t workers)
      : server(server), limits(limits), worker_count(workers) {}

  DoorServer& server;  // reached only while serving: by the waiting room and the workers
  const ConnectionLimits limits;
  const std::size_t worker_count;

  std::unique_ptr<ThreadPool> workers;
  std::thread room;
  int wake_fd = -1;

  std::mutex mutex;  // guards the fields below
  bool stopped = false;
  std::vector<int> arrived;
  std::vector<std::shared_ptr<Connection>> returned;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> parked;

  std::atomic<std::size_t> live{0};

  // ---- Start and stop ---------------------------------------------------------------------

  void start() {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    workers = std::make_unique<ThreadPool>("door", worker_count);
    room = std::thread([this] {
      pthread_setname_np(pthread_self(), "door-waiting");
      room_loop();
    });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      // Pages still waiting for a command's answer hear that none is coming.
      for (auto& [_, weak] : parked) {
        if (auto c = weak.lock()) ::shutdown(c->fd, SHUT_RDWR);
      }
      parked.clear();
    }
    wake();
    if (room.joinable()) room.join();
    if (workers) workers->shutdown();
    std::lock_guard lock(mutex);
    for (int fd : arrived) ::close(fd);
    arrived.clear();
    returned.clear();
    if (wake_fd >= 0) ::close(wake_fd);
    wake_fd = -1;
  }

  void wake() {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // From the accepting thread.
  void admit(int fd) {
    {
      std::lock_guard lock(mutex);
      if (!stopped) {
        arrived.push_back(fd);
        fd = -1;
      }
    }
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    wake();
  }

  // From a worker: the connection goes back to the waiting room.
  void give_back(std::shared_ptr<Connection> c) {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      returned.push_back(std::move(c));
    }
    wake();
  }

  void hand_to_worker(std::shared_ptr<Connection> c) {
    c->phase = Connection::Phase::Busy;
    c->handed_at = c->in.size();
    workers->post([this, c = std::move(c)]() mutable { serve_request(std::move(c)); });
  }

  // ---- The answer given later -------------------------------------------------------------

  void answered_later(const std::shared_ptr<Connection>& c, Fill fill) {
    bool now = false;
    {
      std::lock_guard lock(c->later_mutex);
      c->fill = std::move(fill);
      c->given = true;
      now = c->first_pass_done;
    }
    if (!now) return;  // the worker still in the first pass writes it when that pass ends
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      parked.erase(c.get());
    }
    workers->post([this, c]() mutable { serve_request(std::move(c)); });
  }

  // ---- A worker's pass over one request ---------------------------------------------------

  void serve_request(std::shared_ptr<Connection> c);

  // The door's word on a request whose head is in, before any of its body is read: the screen,
  // then how its body is framed and whether all of it has come. Handled: refused, with `res`
  // filled and the connection to end after the answer.
  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res, Pass& pass);

  // ---- The waiting room (its own thread's) -------------------------------------------------

  std::vector<std::shared_ptr<Connection>> waiting;

  void room_loop();
  void admit_here(int fd, TimePoint now);
  bool make_room();
  void settle(Connection& c, TimePoint now);
  std::size_t room_to_read(const Connection& c) const;
  void read_from(Connection& c, TimePoint now);
  void write_to(Connection& c, TimePoint now);
  void after_answer(Connection& c, TimePoint now);
  void expire(Connection& c);
  bool ready_for_worker(Connection& c, TimePoint now);
  void refuse_head(Connection& c, int status, TimePoint now);

  // ---- Refusals the door makes itself ------------------------------------------------------

  // What a head httplib never sees is judged by: httplib's own line bounds, and the budget.
  HeadLimits head_limits() const {
    return HeadLimits{CPPHTTPLIB_REQUEST_URI_MAX_LENGTH, CPPHTTPLIB_HEADER_MAX_LENGTH, limits.header_bytes};
  }

  static std::string_view reason_of(int status) {
    switch (status) {
      case 413: return "Payload Too Large";
      case 414: return "URI Too Long";
      case 431: return "Request Header Fields Too Large";
      case 501: return "Not Implemented";
      case 505: return "HTTP Version Not Supported";
      default: return "Bad Request";
    }
  }

  // The whole answer to a request refused before httplib read it, in the shape of every other
  // refusal: the default headers, the refusal's body, and the word that the connection ends.
  std::string refusal_answer(int status) const {
    httplib::Response res;
    res.status = status;
    if (server.fill_) server.fill_(res);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_of(status));
    for (const auto& [name, value] : server.default_headers_) out += fmt::format("{}: {}\r\n", name, value);
    const std::string type = res.get_header_value("Content-Type");
    out += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                       type.empty() ? "application/json" : type, res.body.size());
    out += res.body;
    return out;
  }
};

namespace {

// The stream a worker hands httplib: the request's bytes as received, and the answer kept in
// memory for the waiting room to send (or, for a stream, sent at once).
struct Pass final : httplib::Stream {
  Pass(DoorServer::Core& core, std::shared_ptr<Connection> connection, const std::atomic<socket_t>& listening)
      : core(core), c(std::move(connection)), listening(listening), out_mark(c->out.size()) {}

  DoorServer::Core& core;
  std::shared_ptr<Connection> c;
  const std::atomic<socket_t>& listening;
  std::size_t pos = 0;
  std::size_t out_mark;          // `out` as it was before this pass
  bool screen_ran = false;       // in this pass
  bool starved = false;          // the request needs bytes that have not come yet
  bool deferred = false;         // the handler answers later
  // What this pass wrote that goes out even when the pass is abandoned: the invitation to send
  // the body.
  std::size_t kept = 0;
  bool drop_interim = false;     // the next write is httplib's own "100 Continue"
  std::size_t answer_at = std::string::npos;  // where the answer's head starts in `out`

  // A body the door read itself, as httplib reads it: a chunked body as its data in one chunk
  // (which every reader of chunks reads alike), or nothing for a request that declares no body.
  std::string size_line;
  std::array<std::string_view, 3> found{};
  std::size_t found_at = 0;

  void screen_reached() {
    screen_ran = true;
    kept = c->out.size();
  }

  void reframe(const std::string& data) {
    if (data.empty()) {
      found = {"0\r\n\r\n", {}, {}};
      return;
    }
    size_line = fmt::format("{:x}\r\n", data.size());
    found = {size_line, data, "\r\n0\r\n\r\n"};
  }

  bool is_readable() const override { return true; }

  bool is_writable() const override {
    if (!c->streaming) return true;
    return wait(POLLOUT, SteadyClock::now() + core.limits.write_time) && alive();
  }

  ssize_t read(char* ptr, size_t size) override {
    if (screen_ran && c->framing != Framing::Length) return read_found(ptr, size);
    const bool in_body = screen_ran;
    const std::size_t start = in_body ? c->body_start : 0;
    const std::size_t budget = in_body ? core.limits.body_bytes : core.limits.header_bytes;
    if (pos - start >= budget) {
      // Whatever follows is never read, so the connection cannot carry another request.
      c->over_budget = true;
      c->close_after = true;
      c->drain = true;
      return -1;
    }
    if (pos >= c->in.size()) {
      if (c->peer_done) {
        c->close_after = true;
        return 0;
      }
      if (c->stalled) {
        c->close_after = true;
        c->drain = true;
        return -1;
      }
      starved = true;
      return -1;
    }
    const std::size_t n = std::min({size, c->in.size() - pos, budget - (pos - start)});
    std::memcpy(ptr, c->in.data() + pos, n);
    pos += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // httplib invites the body before the screen has judged the request; the door invites it
    // itself, once the request is admitted (admit()).
    if (std::exchange(drop_interim, false)) return static_cast<ssize_t>(size);
    // A pass that waits for the rest of the body, or leaves its answer for later, sends nothing.
    if (starved || deferred) return static_cast<ssize_t>(size);
    if (!c->streaming) {
      if (answer_at == std::string::npos) answer_at = c->out.size();
      c->out.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!flush()) return -1;
    return send_now(ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
  socket_t socket() const override { return c->fd; }

  ssize_t read_found(char* ptr, size_t size) {
    while (found_at < found.size() && found[found_at].empty()) ++found_at;
    if (found_at == found.size()) return 0;
    std::string_view& piece = found[found_at];
    const std::size_t n = std::min(size, piece.size());
    std::memcpy(ptr, piece.data(), n);
    piece.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }

  // Sends what the answer so far left in memory, before a stream writes directly.
  bool flush() {
    while (c->has_output()) {
      const ssize_t n = send_now(c->out.data() + c->sent, c->out.size() - c->sent);
      if (n <= 0) return false;
      c->sent += static_cast<std::size_t>(n);
    }
    c->out.clear();
    c->sent = 0;
    return true;
  }

 private:
  ssize_t send_now(const char* ptr, size_t size) const {
    if (!wait(POLLOUT, SteadyClock::now() + core.limits.write_time)) return -1;
    ssize_t n;
    do {
      n = ::send(c->fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // Polls in short slices so that a stopping server is noticed within one of them.
  bool wait(short events, TimePoint deadline) const {
    for (;;) {
      if (listening.load() == INVALID_SOCKET) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      pollfd p{c->fd, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  // False once the page has closed its end: nothing more it sends, and a peek says so.
  bool alive() const {
    pollfd p{c->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char byte;
    return ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  using AddressFn = int (*)(int, sockaddr*, socklen_t*);
  void address_of(AddressFn fn, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (fn(c->fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return;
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
};

// Runs every accepted connection's hand-over on the accepting thread: handing it to the waiting
// room takes no time, and no worker is taken before a request has come.
class HandOver final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

httplib::Server::HandlerResponse DoorServer::Core::admit(const httplib::Request& req, httplib::Response& res,
                                                        Pass& pass) {
  using HandlerResponse = httplib::Server::HandlerResponse;
  Connection& c = *pass.c;
  pass.screen_reached();
  auto refuse = [&] {
    c.close_after = true;
    c.drain = true;
    return HandlerResponse::Handled;
  };
  if (server.screen_ && server.screen_(req, res) == HandlerResponse::Handled) return refuse();
  // The head's framing passed its judge (RequestHead): one length, or chunks alone.
  Framing framing = Framing::None;
  std::uint64_t length = 0;
  if (::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0) {
    framing = Framing::Chunked;
  } else if (req.has_header("Content-Length")) {
    // A declared body over the budget is refused before a byte of it is read.
    const std::string declared = req.get_header_value("Content-Length");
    const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    if (declared.empty() || end != declared.data() + declared.size() || ec == std::errc::invalid_argument) {
      res.status = 400;
      return refuse();
    }
    if (ec == std::errc::result_out_of_range || length > limits.body_bytes) {
      res.status = 413;
      return refuse();
    }
    framing = Framing::Length;
  }
  c.screened = true;
  c.body_start = pass.pos;
  c.framing = framing;
  c.body_length = length;

  bool all_here = true;
  if (framing == Framing::Length) {
    all_here = c.in.size() - pass.pos >= length;
  } else if (framing == Framing::Chunked) {
    // The door reads the chunks itself, by the grammar; httplib reads only the body they make.
    const ChunkedVerdict verdict = c.chunks.judge(std::string_view(c.in).substr(pass.pos));
    if (verdict.refusal != 0) {
      res.status = verdict.refusal;
      return refuse();
    }
    if (verdict.length == 0) {
      if (c.stalled || c.peer_done) {
        res.status = 400;  // the body stopped before its end
        return refuse();
      }
      all_here = false;
      pass.starved = true;
    } else {
      pass.reframe(c.chunks.data());
      pass.pos += verdict.length;
    }
  }
  // The page that waits to be invited is invited only now that the door will read its body, and
  // only while some of it has still to come.
  if (!all_here && !c.continue_sent && expects_continue(req)) {
    c.out += "HTTP/1.1 100 Continue\r\n\r\n";
    c.continue_sent = true;
    pass.kept = c.out.size();
  }
  return HandlerResponse::Unhandled;
}

void DoorServer::Core::serve_request(std::shared_ptr<Connection> c) {
  for (;;) {
    const bool last = c->requests_left <= 1;
    Pass pass(*this, c, server.svr_sock_);
    current_pass = &pass;
    bool closed = false;
    const bool ok = server.process_request(pass, last, closed, nullptr);
    current_pass = nullptr;

    if (pass.starved) {
      // Its headers (as httplib reads them) or its body are not all here: wait for more. The
      // invitation to send the body ("100 Continue"), once the request was admitted, still goes out.
      c->out.resize(pass.screen_ran ? pass.kept : pass.out_mark);
      c->phase = pass.screen_ran ? Connection::Phase::Body : Connection::Phase::Head;
      give_back(std::move(c));
      return;
    }
    if (pass.deferred) {
      c->out.resize(pass.kept);
      {
        std::lock_guard lock(c->later_mutex);
        c->first_pass_done = true;
        c->request_end = pass.pos;
        c->replaying = true;
        if (!c->given) {
          std::lock_guard core_lock(mutex);
          if (stopped) return;
          c->phase = Connection::Phase::Parked;
          parked.emplace(c.get(), c);
          return;
        }
      }
      continue;  // the answer came while this pass ran: write it now
    }

    // A request line or headers over the budget: httplib stops reading and answers nothing; the
    // door says why before it closes. (The head's judge refuses these first; this is for a head
    // that httplib reads further than the judge did.)
    if (!ok && !pass.screen_ran && c->over_budget && !c->has_output()) {
      c->out += refusal_answer(request_line_ends(c->in, limits.header_bytes) ? 431 : 414);
    }
    const std::size_t taken = c->replaying ? c->request_end : pass.pos;
    c->next_request(taken);
    if (c->requests_left > 0) --c->requests_left;
    if (!ok || closed || last) c->close_after = true;
    if (c->close_after && pass.answer_at != std::string::npos) announce_close(c->out, pass.answer_at);
    c->streaming = false;
    c->phase = Connection::Phase::Writing;
    give_back(std::move(c));
    // What a large request was read into (its body, the arguments parsed from it) is free now,
    // but the heap keeps freed blocks for reuse: hand them back rather than keep the peak.
    if (taken >= kLargeRequest) release_free_memory();
    return;
  }
}

// ---- The waiting room -----------------------------------------------------------------------

void DoorServer::Core::room_loop() {
  using Phase = Connection::Phase;
  std::vector<pollfd> polled;
  for (;;) {
    auto now = SteadyClock::now();
    std::vector<std::shared_ptr<Connection>> back;
    std::vector<int> fresh;
    {
      std::lock_guard lock(mutex);
      if (stopped) break;
      back.swap(returned);
      fresh.swap(arrived);
    }
    for (auto& c : back) {
      settle(*c, now);
      waiting.push_back(std::move(c));
    }
    for (int fd : fresh) admit_here(fd, now);

    // A connection leaves the list before it is handed over: from then on only its worker may
    // touch it, and the worker may park it or give it back before this loop reads it again.
    std::vector<std::shared_ptr<Connection>> to_hand;
    std::erase_if(waiting, [&](const std::shared_ptr<Connection>& c) {
      if (c->phase == Phase::Closed) return true;
      if (!ready_for_worker(*c, now)) return c->phase == Phase::Closed;
      to_hand.push_back(c);
      return true;
    });
    for (auto& c : to_hand) hand_to_worker(std::move(c));

    polled.clear();
    polled.push_back({wake_fd, POLLIN, 0});
    TimePoint next = now + std::chrono::seconds(1);
    for (auto& c : waiting) {
      short events = 0;
      if (room_to_read(*c) > 0) events |= POLLIN;
      if (c->has_output() && c->phase != Phase::Draining) events |= POLLOUT;
      polled.push_back({c->fd, events, 0});
      next = std::min(next, c->deadline);
    }
    const auto wait_ms =
        std::clamp<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1, 0, 1000);
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait_ms));
    if (ready < 0 && errno != EINTR) break;
    if (polled[0].revents & POLLIN) {
      std::uint64_t count;
      (void)!::read(wake_fd, &count, sizeof count);
    }

    now = SteadyClock::now();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Connection& c = *waiting[i];
      const short revents = ready > 0 ? polled[i + 1].revents : 0;
      if (revents & (POLLOUT | POLLERR | POLLHUP)) write_to(c, now);
      if (c.phase != Phase::Closed && (revents & (POLLIN | POLLERR | POLLHUP))) read_from(c, now);
      if (c.phase != Phase::Closed && now >= c.deadline) expire(c);
    }
    std::erase_if(waiting, [](const auto& c) { return c->phase == Phase::Closed; });
  }
  waiting.clear();
}

void DoorServer::Core::admit_here(int fd, TimePoint now) {
  // Too many open: the connection that has waited longest for a request of its own gives way
  // (idle ones first); when none waits, the newcomer is turned away.
  if (live.load() >= limits.max_connections && !make_room()) {
    ::close(fd);
    return;
  }
  auto c = std::make_shared<Connection>(fd, server.keep_alive_max_count_, head_limits(), limits.body_bytes, live);
  c->phase = Connection::Phase::Idle;
  c->waiting_since = now;
  c->deadline = now + limits.idle_time;
  waiting.push_back(std::move(c));
}

bool DoorServer::Core::make_room() {
  using Phase = Connection::Phase;
  for (Phase phase : {Phase::Idle, Phase::Head}) {
    auto oldest = waiting.end();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if ((*it)->phase == phase && (oldest == waiting.end() || (*it)->waiting_since < (*oldest)->waiting_since)) oldest = it;
    }
    if (oldest != waiting.end()) {
      waiting.erase(oldest);
      return true;
    }
  }
  return false;
}

void DoorServer::Core::settle(Connection& c, TimePoint now) {
  using Phase = Connection::Phase;
  switch (c.phase) {
    case Phase::Writing:
      c.deadline = now + limits.write_time;
      if (!c.has_output()) after_answer(c, now);
      break;
    case Phase::Body:
      c.deadline = now + limits.read_time;
      break;
    default:  // Head keeps the deadline it had
      break;
  }
}

std::size_t DoorServer::Core::room_to_read(const Connection& c) const {
  using Phase = Connection::Phase;
  switch (c.phase) {
    case Phase::Idle:
    case Phase::Head: {
      const std::size_t cap = limits.header_bytes + 1;
      return c.in.size() < cap ? std::min(kReadSize, cap - c.in.size()) : 0;
    }
    case Phase::Body: {
      if (c.peer_done || c.stalled) return 0;
      const std::size_t cap = c.body_start + limits.body_bytes + 1;
      return c.in.size() < cap ? std::min(kReadSize, cap - c.in.size()) : 0;
    }
    case Phase::Draining:
      return kReadSize;
    default:
      return 0;
  }
}

void DoorServer::Core::read_from(Connection& c, TimePoint now) {
  using Phase = Connection::Phase;
  const std::size_t room = room_to_read(c);
  if (room == 0) return;
  const std::size_t had = c.in.size();
  c.in.resize(had + room);
  ssize_t n;
  do {
    n = ::recv(c.fd, c.in.data() + had, room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  c.in.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n < 0) {
    c.phase = Phase::Closed;
    return;
  }
  if (c.phase == Phase::Draining) {
    c.drained += static_cast<std::size_t>(n);
    c.in.clear();
    if (n == 0 || c.drained >= kDrainBytes) c.phase = Phase::Closed;
    return;
  }
  if (n == 0) c.peer_done = true;
  switch (c.phase) {
    case Phase::Idle:
      if (c.in.empty()) {
        if (c.peer_done) c.phase = Phase::Closed;
        break;
      }
      c.phase = Phase::Head;
      c.waiting_since = now;
      c.deadline = now + limits.header_time;
      [[fallthrough]];
    case Phase::Head:
      break;  // its head is judged before the next poll
    case Phase::Body:
      if (n > 0) c.deadline = now + limits.read_time;
      break;
    default:
      break;
  }
}

void DoorServer::Core::write_to(Connection& c, TimePoint now) {
  using Phase = Connection::Phase;
  if (!c.has_output()) return;
  ssize_t n;
  do {
    n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    c.phase = Phase::Closed;
    return;
  }
  if (n > 0) {
    c.sent += static_cast<std::size_t>(n);
    if (c.phase == Phase::Writing) c.deadline = now + limits.write_time;
  }
  if (c.has_output()) return;
  c.out.clear();
  c.sent = 0;
  if (c.phase == Phase::Writing) after_answer(c, now);
}

void DoorServer::Core::after_answer(Connection& c, TimePoint now) {
  using Phase = Connection::Phase;
  c.out.clear();
  c.sent = 0;
  c.let_go_of_large_buffers();
  if (c.close_after) {
    if (!c.drain) {
      c.phase = Phase::Closed;
      return;
    }
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::Draining;
    c.deadline = now + kDrainTime;
    return;
  }
  c.waiting_since = now;
  if (c.in.empty()) {
    c.phase = c.peer_done ? Phase::Closed : Phase::Idle;
    c.deadline = now + limits.idle_time;
  } else {
    // The page sent its next request before this answer went out.
    c.phase = Phase::Head;
    c.deadline = now + limits.header_time;
  }
}

void DoorServer::Core::expire(Connection& c) {
  if (c.phase == Connection::Phase::Body) {
    // The body stopped coming: a worker answers that the request could not be read.
    c.stalled = true;
    return;
  }
  c.phase = Connection::Phase::Closed;
}

bool DoorServer::Core::ready_for_worker(Connection& c, TimePoint now) {
  using Phase = Connection::Phase;
  if (c.phase == Phase::Head) {
    if (c.in.size() <= c.handed_at && !c.peer_done) return false;  // nothing new since a worker last looked
    const HeadVerdict verdict = c.head.judge(c.in);
    if (verdict.refusal != 0) {
      refuse_head(c, verdict.refusal, now);
      return false;
    }
    if (verdict.length > 0) return true;
    // A page that stops before its head ends has asked nothing to answer.
    if (c.peer_done) c.phase = Phase::Closed;
    return false;
  }
  if (c.phase != Phase::Body) return false;
  if (c.stalled || c.peer_done) return true;
  if (c.in.size() <= c.handed_at) return false;
  const std::string_view body = std::string_view(c.in).substr(c.body_start);
  if (body.size() > limits.body_bytes) return true;
  switch (c.framing) {
    case Framing::Length:
      return body.size() >= c.body_length;
    case Framing::Chunked: {
      // Handed over once the body has ended, or once its framing is refused.
      const ChunkedVerdict verdict = c.chunks.judge(body);
      return verdict.refusal != 0 || verdict.length != 0;
    }
    case Framing::None:
      return true;
  }
  return true;
}

void DoorServer::Core::refuse_head(Connection& c, int status, TimePoint now) {
  // httplib never sees the head: neither the request refused nor anything after it on the
  // connection is read as a request.
  c.out += refusal_answer(status);
  c.in.clear();
  c.close_after = true;
  c.drain = true;
  c.phase = Connection::Phase::Writing;
  c.deadline = now + limits.write_time;
}

// ---- The server -----------------------------------------------------------------------------

DoorServer::DoorServer(ConnectionLimits limits, std::size_t workers)
    : limits_(limits), core_(std::make_shared<Core>(*this, limits_, workers)) {
  new_task_queue = [] { return new HandOver; };
  set_payload_max_length(limits_.body_bytes);
  // httplib asks this before it sends "100 Continue". A request the screen refuses hears its
  // refusal instead; one it admits is invited by admit(), not by httplib.
  set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    Pass* pass = current_pass;
    if (pass == nullptr) return 100;
    if (!pass->c->replaying && core_->admit(req, res, *pass) == HandlerResponse::Handled) return res.status;
    pass->drop_interim = true;
    return 100;
  });
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    Pass* pass = current_pass;
    if (pass == nullptr) return screen_ ? screen_(req, res) : HandlerResponse::Unhandled;
    if (pass->c->replaying) {
      // The answer given later: write it for the request it belongs to.
      pass->screen_reached();
      Fill fill;
      {
        std::lock_guard lock(pass->c->later_mutex);
        fill = std::move(pass->c->fill);
      }
      if (fill) {
        fill(res);
      } else {
        res.status = 500;
      }
      return HandlerResponse::Handled;
    }
    if (!pass->screen_ran && core_->admit(req, res, *pass) == HandlerResponse::Handled) return HandlerResponse::Handled;
    // The body is not all here: this pass is dropped, and the one that has it all answers.
    if (pass->starved) return HandlerResponse::Handled;
    return HandlerResponse::Unhandled;
  });
  set_error_handler(HandlerWithResponse([this](const httplib::Request&, httplib::Response& res) {
    // A pass that waits for the rest of the body sends nothing and decides nothing about the
    // connection: the pass that has the whole request answers it.
    if (current_pass != nullptr && current_pass->starved) return HandlerResponse::Unhandled;
    if (current_pass != nullptr && current_pass->c->over_budget) res.status = 413;
    // A handler's own answer, or the screen's: Handled makes httplib frame it (Content-Length)
    // also where it answers before routing (a refusal instead of "100 Continue").
    if (!res.body.empty()) return HandlerResponse::Handled;
    // A request the server itself refused (malformed, its framing unreadable, too large): what
    // follows it on the connection cannot be told apart from its rest, so nothing more is read.
    if (current_pass != nullptr) {
      if (!current_pass->screen_ran && res.status == 400 && head_line_too_long(current_pass->c->in, current_pass->pos)) {
        res.status = 431;
      }
      current_pass->c->close_after = true;
      current_pass->c->drain = true;
    }
    if (!fill_) return HandlerResponse::Unhandled;
    fill_(res);
    // Handled makes httplib frame the body it did not expect to send (Content-Length).
    return HandlerResponse::Handled;
  }));
}

DoorServer::~DoorServer() { core_->stop(); }

void DoorServer::set_screen(HandlerWithResponse screen) { screen_ = std::move(screen); }

DoorServer& DoorServer::set_default_headers(httplib::Headers headers) {
  default_headers_ = headers;
  httplib::Server::set_default_headers(std::move(headers));
  return *this;
}

void DoorServer::set_refusal_body(std::function<void(httplib::Response&)> fill) { fill_ = std::move(fill); }

bool DoorServer::serve() {
  // httplib listens with a backlog of five. A page that opens many connections at once (a
  // window's commands and event streams, several windows) then overflows the kernel's queue
  // before the accepting thread takes them, and the connections left over are dropped or reset
  // without a word: the waiting room, not the kernel, is where connections wait their turn, so
  // the queue is as deep as the room. Listening again on a listening socket only changes its
  // backlog.
  if (const socket_t sock = svr_sock_; sock != INVALID_SOCKET) ::listen(sock, static_cast<int>(limits_.max_connections));
  core_->start();
  const bool served = listen_after_bind();
  core_->stop();
  return served;
}

bool DoorServer::process_and_close_socket(socket_t sock) {
  // The library accepts without close-on-exec; children close what they inherit anyway, this
  // only narrows the moment between the accept and here.
  if (const int flags = ::fcntl(sock, F_GETFD); flags >= 0) (void)::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
  core_->admit(sock);
  return true;
}

DoorServer::Later DoorServer::answer_later() {
  Pass* pass = current_pass;
  if (pass == nullptr) throw std::logic_error("answer_later outside a door worker");
  pass->deferred = true;
  return Later(std::make_shared<Later::State>(Later::State{pass->core.shared_from_this(), pass->c}));
}

void DoorServer::write_through() {
  if (current_pass != nullptr) current_pass->c->streaming = true;
}

DoorServer::Later& DoorServer::Later::operator=(Later&& other) noexcept {
  if (this != &other) {
    if (state_) give(nullptr);
    state_ = std::move(other.state_);
  }
  return *this;
}

DoorServer::Later::~Later() {
  if (state_) give(nullptr);
}

void DoorServer::Later::give(Fill fill) {
  auto state = std::move(state_);
  state_.reset();
  if (state) state->core->answered_later(state->connection, std::move(fill));
}

}  // namespace tarnwick::platform
