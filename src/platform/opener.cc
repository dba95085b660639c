#include "platform/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/text.h"

extern char** environ;

namespace tarnwick::platform {
namespace {

constexpr std::string_view kRefusal = "Only web and e-mail addresses can be opened.";

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The host of "scheme://[user@]host[:port]..." after the scheme, or nothing.
bool has_host(std::string_view after_scheme) {
  std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close != std::string_view::npos && close > 1;
  }
  return !authority.substr(0, authority.find(':')).empty();
}

class XdgOpener final : public Opener {
 public:
  Result<void> open_url(std::string_view url) override {
    if (auto refusal = refuse_unopenable(url); !refusal.empty()) return fail(AppError::msg(refusal));
    std::string program = "xdg-open";
    std::string address(url);
    char* argv[] = {program.data(), address.data(), nullptr};

    // The child gets a session of its own, so the browser that xdg-open may become is not
    // ended with the terminal or the process group of Tarnwick, and the signal state Tarnwick's
    // threads run with (stop signals blocked) is not passed on.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Standard output stays clear of whatever the browser prints: the loopback door's first line
    // there is read by tools.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    pid_t pid = -1;
    int error = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return fail(AppError::io(fmt::format("Couldn't start {}: {}", program, std::strerror(error))));

    // Nobody waits for the browser; the child is only reaped when it ends, so it leaves no zombie.
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

}  // namespace

std::string refuse_unopenable(std::string_view url) {
  // A control character or a space has no place in an address and could make a handler read
  // it as two.
  for (char32_t c : decode_utf8_lossy(url)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_unicode_white_space(c)) return std::string(kRefusal);
  }
  if (starts_with_ignoring_case(url, "mailto:")) return "";
  if (starts_with_ignoring_case(url, "http://")) return has_host(url.substr(7)) ? "" : std::string(kRefusal);
  if (starts_with_ignoring_case(url, "https://")) return has_host(url.substr(8)) ? "" : std::string(kRefusal);
  return std::string(kRefusal);
}

std::shared_ptr<Opener> system_opener() { return std::make_shared<XdgOpener>(); }

Result<void> RecordingOpener::open_url(std::string_view url) {
  if (auto refusal = refuse_unopenable(url); !refusal.empty()) return fail(AppError::msg(refusal));
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return {};
}

PageOpener::PageOpener(AppHandle& page, std::shared_ptr<RecordingOpener> record)
    : page_(page), record_(std::move(record)) {}

Result<void> PageOpener::open_url(std::string_view url) {
  if (auto refusal = refuse_unopenable(url); !refusal.empty()) return fail(AppError::msg(refusal));
  page_.emit("open-address", Json{{"url", std::string(url)}});
  if (record_) return record_->open_url(url);
  return {};
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace tarnwick::platform
