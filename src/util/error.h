// The application's error: one user-facing sentence and the kind of failure behind it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarnwick {

enum class ErrorKind { Msg, Db, Image, Io };

class AppError {
 public:
  AppError(ErrorKind kind, std::string text, int os_error = 0)
      : kind_(kind), text_(std::move(text)), os_error_(os_error) {}

  static AppError msg(std::string text) { return {ErrorKind::Msg, std::move(text)}; }
  static AppError db(std::string text) { return {ErrorKind::Db, std::move(text)}; }
  static AppError image(std::string text) { return {ErrorKind::Image, std::move(text)}; }
  static AppError io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
  // A file error with the system's error number behind it, for callers that tell a full or
  // read-only drive from a failing file.
  static AppError io(std::string text, int os_error) { return {ErrorKind::Io, std::move(text), os_error}; }

  ErrorKind kind() const { return kind_; }
  // What the user sees: the carried text with no prefix.
  const std::string& text() const { return text_; }
  // The system's error number behind a file error (errno), 0 when none was kept.
  int os_error() const { return os_error_; }

  bool operator==(const AppError&) const = default;

 private:
  ErrorKind kind_;
  std::string text_;
  int os_error_ = 0;
};

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

}  // namespace tarnwick
