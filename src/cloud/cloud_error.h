// The error of every request to a cloud provider, sorted by what the caller can do about it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tarnwick {

struct CloudError {
  enum class Kind {
    Retry,            // transient: try again later, after `seconds` when the provider named a delay
    IncorrectOffset,  // the upload session stands at another offset (`offset` when known)
    SessionGone,      // the upload session no longer exists
    Reconnect,        // the connection's tokens are no longer accepted; `message` says so
    Failed,           // permanent; `message` is one sentence for the user
  };
  Kind kind = Kind::Failed;
  std::optional<std::uint64_t> seconds;  // Retry only
  std::optional<std::uint64_t> offset;   // IncorrectOffset only
  std::string message;                   // Reconnect and Failed only

  static CloudError retry(std::optional<std::uint64_t> seconds = std::nullopt) {
    return {.kind = Kind::Retry, .seconds = seconds};
  }
  static CloudError incorrect_offset(std::optional<std::uint64_t> offset = std::nullopt) {
    return {.kind = Kind::IncorrectOffset, .offset = offset};
  }
  static CloudError session_gone() { return {.kind = Kind::SessionGone}; }
  static CloudError reconnect(std::string message) { return {.kind = Kind::Reconnect, .message = std::move(message)}; }
  static CloudError failed(std::string message) { return {.kind = Kind::Failed, .message = std::move(message)}; }

  // Retry, IncorrectOffset and SessionGone: waiting and trying again may help.
  bool transient() const { return kind == Kind::Retry || kind == Kind::IncorrectOffset || kind == Kind::SessionGone; }
  bool operator==(const CloudError&) const = default;
};

template <class T>
using CloudResult = std::expected<T, CloudError>;

}  // namespace tarnwick
