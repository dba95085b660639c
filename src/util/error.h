// The application's error: one user-facing sentence and the kind of failure behind it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarnwick {

enum class ErrorKind { Msg, Db, Image, Io };

class AppError {
 public:
  AppError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static AppError msg(std::string text) { return {ErrorKind::Msg, std::move(text)}; }
  static AppError db(std::string text) { return {ErrorKind::Db, std::move(text)}; }
  static AppError image(std::string text) { return {ErrorKind::Image, std::move(text)}; }
  static AppError io(std::string text) { return {ErrorKind::Io, std::move(text)}; }

  ErrorKind kind() const { return kind_; }
  // What the user sees: the carried text with no prefix.
  const std::string& text() const { return text_; }

  bool operator==(const AppError&) const = default;

 private:
  ErrorKind kind_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

}  // namespace tarnwick
