// How a call from the page reaches the application, whichever door it came through.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.h"

namespace tarnwick::platform {

// Success is one JSON value; failure is one finished sentence.
using IpcAnswer = std::expected<Json, std::string>;

// Settles the page's pending call exactly once. Move-only. A responder destroyed unsettled
// (its task was dropped at shutdown, say) settles with a sentence, so a page never waits forever.
class Responder {
 public:
  using Fn = std::function<void(IpcAnswer)>;

  Responder() = default;
  explicit Responder(Fn fn) : fn_(std::move(fn)) {}
  Responder(Responder&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      settle(std::unexpected(std::string(kDropped)));
      fn_ = std::exchange(other.fn_, nullptr);
    }
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { settle(std::unexpected(std::string(kDropped))); }

  // Sends the answer; later calls do nothing.
  void settle(IpcAnswer answer) {
    if (auto fn = std::exchange(fn_, nullptr)) fn(std::move(answer));
  }
  // Gives up the call without answering it: the door answers it itself (a declined name).
  void release() { fn_ = nullptr; }

  static constexpr std::string_view kDropped = "The application stopped before this request finished.";

 private:
  Fn fn_;
};

// The arguments as the door received them: a JSON value (normally an object of camelCase keys),
// raw bytes (which no command accepts as arguments), or a body that was not acceptable JSON
// (a syntax error, or a key given twice), which fails the first argument a command reads.
struct RawBytes {
  std::string data;
};
struct MalformedJson {
  JsonParseError error;
};
using IpcPayload = std::variant<Json, RawBytes, MalformedJson>;

// Reads a request body as the arguments of a call.
inline IpcPayload payload_from_text(std::string_view body) {
  if (body.empty()) return Json::object();
  auto parsed = parse_json_strict(body);
  if (!parsed) return MalformedJson{std::move(parsed.error())};
  return std::move(*parsed);
}

struct IpcCall {
  std::string name;
  IpcPayload payload;
  Responder responder;
};

// Takes a call and gives true when it names a command: the call is then settled exactly once
// through its responder. False declines it untouched, and the door answers "not found".
using IpcHandler = std::function<bool(IpcCall&)>;

inline std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace tarnwick::platform
