// The loopback door's HTTP server: cpp-httplib's parsing, routing and answers, with its own
// handling of connections so that no page, slow or idle or waiting, holds a worker.
//
// httplib alone gives each connection a worker for the connection's whole life: while the page
// sends its request byte by byte, while a kept-alive connection sits idle, while the body
// arrives, while a handler waits for a command to finish, and while the page reads the answer.
// A few dozen such connections then leave none for the page's next command.
//
// Here one waiting-room thread holds every connection while nothing is to be done for it: it
// reads each request in full (the headers within a deadline and a byte budget, each line judged
// by HTTP/1.1's strict grammar as it comes (request_head.h), a head that fails it refused there
// and its connection closed; the body only once the request has passed the screen, within its
// own budget, a chunked one read by the grammar as well (chunked_body.h), and httplib given the
// body it makes), and writes each answer out,
// without blocking on any one page. A worker takes a request only once it is all here, runs
// httplib's parser, the screen and the handler over the bytes in memory, and leaves the answer in
// memory for the waiting room to send. A handler whose answer comes later (a command still
// running) lets its worker go at once; when the answer is given, a worker writes it. Only an
// event stream, which writes as events come, keeps its worker while it lasts (the door caps them
// and gives them workers of their own).
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/connection_limits.h"

namespace tarnwick::platform {

class DoorServer : public httplib::Server {
 public:
  // `workers` make answers; see the file comment for what holds one.
  DoorServer(ConnectionLimits limits, std::size_t workers);
  ~DoorServer() override;

  // `screen` sees each request once its headers are in, before any of its body is read and
  // before a page that asked to be invited ("Expect: 100-continue") is told to send it. A
  // request it answers (Handled) is not routed, and its connection ends after the answer, which
  // says so ("Connection: close"), as every answer after which the door closes does.
  void set_screen(HandlerWithResponse screen);

  // Headers every answer carries, the door's own refusals of a malformed head among them. Hides
  // httplib's, which keeps them where the door cannot read them.
  DoorServer& set_default_headers(httplib::Headers headers);

  // `fill` gives a body to an answer of 400 or more that has none: a request the server itself
  // refused (malformed, too large, too slow) or a handler that failed. The status is final
  // when it is called (413 for a body over its budget).
  void set_refusal_body(std::function<void(httplib::Response&)> fill);

  // Serves on the calling thread until stop(); then ends every connection and joins the
  // door's threads. Call after binding.
  bool serve();

  // Fills the response of a request whose answer came later.
  using Fill = std::function<void(httplib::Response&)>;

  // The promise of an answer: give() it once, from any thread, when the answer is known. One
  // destroyed without being given answers 500. Giving after the server stopped does nothing.
  class Later {
   public:
    struct State;
    explicit Later(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Later(Later&&) noexcept = default;
    Later& operator=(Later&& other) noexcept;
    Later(const Later&) = delete;
    Later& operator=(const Later&) = delete;
    ~Later();

    void give(Fill fill);

   private:
    std::shared_ptr<State> state_;
  };

  // Only from a handler, on the worker that runs it: the request is answered later, through
  // the Later given back. The handler returns without filling its response, and its worker
  // goes on to other requests.
  static Later answer_later();

  // Only from a handler: its answer is written to the page as it is made (an event stream),
  // keeping this worker until the answer ends.
  static void write_through();

  struct Core;

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  HandlerWithResponse screen_;
  httplib::Headers default_headers_;
  std::function<void(httplib::Response&)> fill_;
  std::shared_ptr<Core> core_;
};

}  // namespace tarnwick::platform
