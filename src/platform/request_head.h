// The head of a request to the loopback door, read as strictly as HTTP/1.1's grammar (RFC 9112)
// writes it, before httplib parses it.
//
// httplib is lenient where leniency is dangerous: it trims white space before a field's colon,
// takes a folded line or a bare CR as part of a value, splits a request line at any run of
// spaces. Whatever stands between the page and the door (a proxy, a browser extension's relay)
// may read such a head another way, and then the two disagree on where this request ends and the
// next begins. The door refuses such a head instead of guessing, and closes the connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// How long a head may be, each bound counting the line ends.
struct HeadLimits {
  std::size_t request_line = 8192;
  std::size_t field_line = 8192;
  std::size_t head = 64 * 1024;
};

struct HeadVerdict {
  // 0 while nothing is wrong with what has come; else the status that refuses the request:
  // 400 for a malformed head or framing it cannot trust, 414 for a request line too long, 431
  // for a field line or the whole head too large, 501 for a transfer coding other than chunked,
  // 505 for an HTTP version other than 1.x.
  int refusal = 0;
  // The bytes of the head, its final empty line included, once that line has come and nothing
  // was refused; 0 until then.
  std::size_t length = 0;
};

// Judges one request's head as its bytes arrive. Every complete line is judged once, as it
// comes, so a bad request line is refused without waiting for the rest of the head, and a head
// that trickles in byte by byte costs no more than one that comes at once.
//
// What it takes: lines ended by CRLF (a bare LF or a CR elsewhere is refused); a request line of
// a token method, one space, a target of visible bytes, one space and "HTTP/1.1" or "HTTP/1.0";
// field lines of a token name, a colon right after it, and a value of visible bytes, bytes past
// ASCII, spaces and tabs (a line that starts with white space, a fold, is refused). Once the
// head is complete its framing is judged: every Content-Length a single run of digits, all
// equal; one Transfer-Encoding line, only on HTTP/1.1, never beside a Content-Length, saying
// "chunked" and nothing else (a list ending in it is a coding the door does not take, 501); a
// GET or a HEAD declares no body (no Transfer-Encoding, no length but zero); and an HTTP/1.1
// request names a host. Not safe from several threads at once.
class RequestHead {
 public:
  explicit RequestHead(HeadLimits limits) : limits_(limits) {}

  // `bytes` is the request from its first byte as far as it has come; each call passes what the
  // one before did and perhaps more. Once a verdict is final (a refusal, or the head's length)
  // every later call gives it again.
  HeadVerdict judge(std::string_view bytes);

  // For the next request on the connection: judges its bytes from their start.
  void restart() { *this = RequestHead(limits_); }

 private:
  int judge_line(std::string_view line);
  int judge_framing() const;

  HeadLimits limits_;
  HeadVerdict verdict_;
  std::size_t line_start_ = 0;  // where the first line not yet judged begins
  std::size_t searched_ = 0;    // how far its end has been looked for
  bool in_fields_ = false;      // the request line is behind
  // What the framing fields say, gathered line by line.
  bool http_1_0_ = false;
  bool bodiless_ = false;  // a GET or a HEAD
  bool has_host_ = false;
  bool has_length_ = false;
  bool length_bad_ = false;
  std::string length_;
  bool has_codings_ = false;
  bool codings_bad_ = false;  // more than one Transfer-Encoding line
  std::string codings_;
};

}  // namespace tarnwick::platform
