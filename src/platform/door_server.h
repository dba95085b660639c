// The loopback door's HTTP server: cpp-httplib's, with a bound on what one connection may cost.
//
// httplib alone reads the request line and headers with a time-out per byte, so a client that
// sends one byte a second holds a worker for ever; it reads a chunked body whole whatever its
// size; and it reads a body before any handler can refuse the request. Here every connection is
// read through a stream that gives the request line and headers a deadline and a byte budget,
// gives the body a byte budget, and ends the connection after a request the screen refused, so
// a body nobody wants is never read.
#pragma once

#include <httplib.h>

#include <functional>

#include "platform/connection_limits.h"

namespace tarnwick::platform {

class DoorServer : public httplib::Server {
 public:
  explicit DoorServer(ConnectionLimits limits);

  // `screen` sees each request once its headers are in, before any of its body is read. A
  // request it answers (Handled) is not routed, and its connection ends after the answer.
  void set_screen(HandlerWithResponse screen);

  // `fill` gives a body to an answer of 400 or more that has none: a request the server itself
  // refused (malformed, too large, too slow) or a handler that failed. The status is final
  // when it is called (413 for a body over its budget).
  void set_refusal_body(std::function<void(httplib::Response&)> fill);

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  HandlerWithResponse screen_;
  std::function<void(httplib::Response&)> fill_;
};

}  // namespace tarnwick::platform
