// The one HTTP client of the judge server: a request per fresh loopback connection, the answer
// read until the server closes it. Written for this one peer, not as a general client: it knows
// the server closes after each answer and may answer in chunks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "llama/llama_server.h"
#include "util/owned_fd.h"
#include "util/text.h"

namespace tarnwick {
namespace {

constexpr int kConnectMillis = 5000;
constexpr int kSendSeconds = 10;

// A socket time-out surfaces as EAGAIN, whose text ("Resource temporarily unavailable") would
// tell the user nothing; the time-out's own text says what happened.
std::string system_text(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) error = ETIMEDOUT;
  return std::strerror(error);
}

std::string lossy_text(std::string_view bytes) { return encode_utf8(decode_utf8_lossy(bytes)); }

// Connects within the limit; gives the socket, back in blocking mode, or the errno.
std::expected<int, int> connect_loopback(std::uint16_t port) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno);
    pollfd pending{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&pending, 1, kConnectMillis);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(errno);
    if (ready == 0) return std::unexpected(ETIMEDOUT);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::unexpected(errno);
    if (error != 0) return std::unexpected(error);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return fd.release();
}

// Writes every byte, repeating short writes. Gives the errno of a failed write.
std::optional<int> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return std::nullopt;
}

void set_time_limit(int fd, int option, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  (void)::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);  // a failure leaves no limit
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A decimal number with an optional leading "+" that fits 16 bits.
std::optional<std::uint16_t> parse_status(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The second white-space separated word of the head's first line.
std::optional<std::uint16_t> status_of(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  int index = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_ascii_space(line[at])) ++at;
    if (at == line.size()) break;
    std::size_t end = at;
    while (end < line.size() && !is_ascii_space(line[end])) ++end;
    if (index == 1) return parse_status(line.substr(at, end - at));
    ++index;
    at = end;
  }
  return std::nullopt;
}

bool is_chunked(std::string_view head) {
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string lower = ascii_lower(line);
    if (lower.size() >= 18 && lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos)
      return true;
  }
  return false;
}

// A chunk size: hexadecimal digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value, 16);
  if (error != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return value;
}

}  // namespace

bool LlamaExchanges::enter(int fd) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  open_.push_back(fd);
  return true;
}

void LlamaExchanges::leave(int fd) {
  std::lock_guard lock(mutex_);
  std::erase(open_, fd);
}

void LlamaExchanges::close_all() {
  // Shut down, not closed: the descriptors stay their owners' until they leave, so none can be
  // reused under them; a read waiting on a shut-down socket ends at once.
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (int fd : open_) (void)::shutdown(fd, SHUT_RDWR);
}

std::string dechunk_body(std::string_view chunked) {
  std::string body;
  while (chunked.size() >= 2) {
    const std::size_t line_end = chunked.find("\r\n");
    if (line_end == std::string_view::npos) break;
    const auto size = parse_chunk_size(chunked.substr(0, line_end));
    if (!size || *size == 0) break;
    chunked.remove_prefix(line_end + 2);
    if (chunked.size() < *size) break;
    body.append(chunked.substr(0, *size));
    chunked.remove_prefix(*size);
    chunked.remove_prefix(std::min<std::size_t>(2, chunked.size()));
  }
  return body;
}

Result<LlamaResponse> llama_http_request(const LlamaEndpoint& server, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body, int answer_seconds,
                                         LlamaExchanges* exchanges) {
  const std::uint16_t port = server.port;
  auto connected = connect_loopback(port);
  if (!connected) return fail(AppError::msg(fmt::format("llama-server didn't answer: {}", system_text(connected.error()))));
  const OwnedFd socket(*connected);
  const int fd = socket.get();
  if (exchanges != nullptr && !exchanges->enter(fd)) {
    return fail(AppError::msg("llama-server didn't answer: the photo judge has stopped"));
  }
  // Declared after the socket, so the record goes before the descriptor is closed.
  struct Leave {
    LlamaExchanges* exchanges;
    int fd;
    ~Leave() {
      if (exchanges != nullptr) exchanges->leave(fd);
    }
  } leave{exchanges, fd};
  set_time_limit(fd, SO_RCVTIMEO, answer_seconds);
  set_time_limit(fd, SO_SNDTIMEO, kSendSeconds);

  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, path, port);
  if (!server.key.empty()) head += fmt::format("Authorization: Bearer {}\r\n", server.key);
  if (body) head += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  head += "\r\n";
  if (auto error = send_all(fd, head)) return fail(AppError::msg(system_text(*error)));
  if (body) {
    if (auto error = send_all(fd, *body)) return fail(AppError::msg(system_text(*error)));
  }

  // The server's answers are a few kilobytes; a runaway answer is cut off rather than allowed to
  // grow until memory runs out.
  std::string answer;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::msg(fmt::format("llama-server didn't finish its answer: {}", system_text(errno))));
    }
    if (got == 0) break;
    if (answer.size() + static_cast<std::size_t>(got) > kLlamaAnswerLimit)
      return fail(AppError::msg("llama-server sent an answer larger than 4 MiB"));
    answer.append(buffer, static_cast<std::size_t>(got));
  }

  const std::size_t head_end = answer.size() < 4 ? std::string::npos : answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return fail(AppError::msg("llama-server sent a malformed answer"));
  const std::string answer_head = lossy_text(std::string_view(answer).substr(0, head_end));
  const auto status = status_of(answer_head);
  if (!status) return fail(AppError::msg("llama-server sent no HTTP status"));
  const std::string_view raw_body = std::string_view(answer).substr(head_end + 4);
  LlamaResponse response;
  response.status = *status;
  response.body = is_chunked(answer_head) ? lossy_text(dechunk_body(raw_body)) : lossy_text(raw_body);
  return response;
}

}  // namespace tarnwick
