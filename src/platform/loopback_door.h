// The loopback door: the page served over HTTP on 127.0.0.1 for a browser, for machines
// without a display and for tests.
//
// Contract (tests and tools rely on it):
//  - binds 127.0.0.1 only, on the given port or a free one, with a random token per run;
//  - POST /ipc/<command> with header X-Tarnwick-Token and a JSON object of arguments answers
//    200 with the result, 400 {"error": sentence} for a failed command, 404 with the same shape
//    for an unknown one, 401 for a missing or wrong token;
//  - every request with a Host other than the bound address, or with a foreign Origin, gets 403;
//  - a request with a body (POST /ipc/..., and the /test/ posts under the test switch) without the
//    token gets 401 before its body is read; every other path with a body gets 404 the same way;
//    one that waits to be invited (Expect: 100-continue) hears that refusal, or the 403 below,
//    instead of "100 Continue", which goes only to a request that will be served;
//  - a body over the limit gets 413, a malformed request 400, each with {"error": sentence};
//    a head outside HTTP/1.1's strict grammar (request_head.h), a GET or HEAD that declares a
//    body, or a chunked body outside the grammar (chunked_body.h) gets 400, a head 414 or 431
//    when too long, 501 for a transfer coding other than chunked, 505 for a version other than
//    1.x, and the connection is closed; a request that declares neither a length nor chunks has
//    no body;
//  - an answer after which the door closes the connection says "Connection: close"; one that
//    announces keep-alive keeps it for the next request;
//    headers must arrive within the header time or the connection is dropped;
//  - at most max_event_streams event streams are open at once; one more gets 503;
//  - GET /events?token=TOKEN is a server-sent event stream ("event: <name>", "data: <json>");
//  - GET /asset/<percent-encoded absolute path>?token=TOKEN serves files of the asset scope;
//  - GET /shell.js gives the globals the page's bridge needs; everything else is the page.
//  - with the test switch only: POST /test/emit, and GET /test/opened answering the addresses the
//    recording opener took, as a JSON list of texts in order, and GET /test/opened-files the files
//    it was asked to open and to show in their folder, {"opened": [...], "revealed": [...]} in
//    order (header token required for both);
//    POST /test/pick-folder {"path": full path or null} queues the folder picker's next answer,
//    and POST /test/pick-folder/next takes the oldest, {"queued": true, "path": ...}, or answers
//    {"queued": false, "path": null} when none waits (header token required for both);
//    POST /test/hold {"command": name, "held": true} holds every later call of that command
//    unanswered, before it reaches the application, and {"held": false} hands the held calls on
//    (their answers go to whoever still waits) and lets later ones through (header token required).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "platform/connection_limits.h"
#include "platform/ipc.h"
#include "platform/opener.h"
#include "util/error.h"

namespace tarnwick::platform {

struct LoopbackOptions {
  int port = 0;  // 0: a free port picked by the system
  // Folders whose files the asset route may serve (canonicalised per request).
  std::vector<std::filesystem::path> asset_roots;
  // Test switch, off by default: exposes the bridge to the page's tests and the POST
  // /test/emit route ({"event", "payload"}, token required) through which a test emits an event.
  bool test_hooks = false;
  // With the test switch: the record of the addresses the application handed to the page to
  // open, which GET /test/opened lists, and of the files it opened or showed, which GET
  // /test/opened-files lists.
  std::shared_ptr<RecordingOpener> opened;
  // What one connection may cost: header deadline, header and body sizes, idle and read times.
  ConnectionLimits connection_limits;
  // Event streams open at once; one more is answered 503.
  std::size_t max_event_streams = 8;
};

class LoopbackDoor final : public AppHandle {
 public:
  explicit LoopbackDoor(LoopbackOptions options);
  ~LoopbackDoor() override;

  // Where calls go. Set before serve(); calls that arrive without a handler are declined.
  void set_handler(IpcHandler handler);

  // Binds the listening socket. Gives the port, or a sentence when the port is taken.
  Result<int> bind();
  int port() const;
  // The token every command takes in its X-Tarnwick-Token header.
  const std::string& token() const;
  // The token of this run that opens the event stream and the assets (previews, thumbnails) in
  // their addresses' query, and nothing else: an image address copied from the page hands over
  // one picture's worth of access, not the commands. The page asks for it with the command token
  // (GET /door/asset-token).
  const std::string& asset_token() const;
  // "http://127.0.0.1:PORT/#token=TOKEN": the address a person opens.
  std::string address() const;

  // Serves on the calling thread until stop().
  void serve();
  // Ends serve() and every event stream. Safe from any thread, also before serve().
  void stop();

  void emit(std::string_view event, const Json& payload) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::platform
