#include "platform/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/text.h"

extern char** environ;

namespace tarnwick::platform {
namespace {

constexpr std::string_view kRefusal = "Only web and e-mail addresses can be opened.";
constexpr std::string_view kNoDesktop = "no desktop is running on this computer";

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

// The environment of the desktop's programs. What xdg-open hands the address to (a browser, a
// file manager) belongs to the user's session and needs its variables, which differ with every
// desktop, so it gets the whole environment but the application's own variables, whose names
// begin with "TARNWICK_": they carry this application's configuration and its client secrets.
std::vector<std::string> desktop_environment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TARNWICK_")) entries.emplace_back(*e);
  }
  return entries;
}

// Starts `argv` (the program looked up on PATH, no shell) with standard input and output on
// /dev/null, and standard error too when `quiet`. The child gets a session of its own, so the
// application it may become is not ended with the terminal or the process group of Tarnwick,
// and the signal state Tarnwick's threads run with (stop signals blocked) is not passed on.
// Standard output stays clear of whatever the child prints: the loopback door's first line there
// is read by tools.
Result<pid_t> start_program(std::vector<std::string> argv, bool quiet) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> environment = desktop_environment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  pid_t pid = -1;
  int error = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail(AppError::io(fmt::format("Couldn't start {}: {}", argv[0], std::strerror(error))));
  return pid;
}

// Starts the program and leaves it: nobody waits for the application it starts; the child is
// only reaped when it ends, so it leaves no zombie.
Result<void> start_detached(std::vector<std::string> argv) {
  auto pid = start_program(std::move(argv), false);
  if (!pid) return fail(pid.error());
  std::thread([pid = *pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Runs the program to its end; true when it exited with status 0.
bool run_succeeds(std::vector<std::string> argv) {
  auto pid = start_program(std::move(argv), true);
  if (!pid) return false;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class XdgOpener final : public Opener {
 public:
  Result<void> open_url(std::string_view url) override {
    if (auto refusal = refuse_unopenable(url); !refusal.empty()) return fail(AppError::msg(refusal));
    return start_detached({"xdg-open", std::string(url)});
  }

  Result<void> open_path(const std::filesystem::path& path) override {
    auto absolute = path_to_open(path);
    if (!absolute) return fail(absolute.error());
    // Absolute, so it begins with "/" and can never be read as an option.
    return start_detached({"xdg-open", absolute->string()});
  }

  Result<void> reveal_path(const std::filesystem::path& path) override {
    auto absolute = path_to_reveal(path);
    if (!absolute) return fail(absolute.error());
    // --print-reply makes dbus-send wait for the file manager's answer, so a bus without a file
    // manager that offers the call shows as a failure here and not as silence.
    const bool shown = run_succeeds({"dbus-send", "--session", "--print-reply", "--reply-timeout=10000",
                                     "--dest=org.freedesktop.FileManager1", "--type=method_call",
                                     "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                     "array:string:" + file_uri(*absolute), "string:"});
    if (shown) return {};
    // Without the file manager's call nothing can be selected: a file's folder opens, and a
    // folder opens itself, which is what was asked to be seen (its parent would show everything
    // beside it and not what is in it).
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(*absolute, ec);
    return start_detached({"xdg-open", (folder ? *absolute : absolute->parent_path()).string()});
  }
};

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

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

Result<std::filesystem::path> path_to_open(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = path.empty() ? std::filesystem::path() : std::filesystem::absolute(path, ec);
  struct stat st {};
  if (absolute.empty() || ec) return fail(AppError::io(std::strerror(ENOENT)));
  if (::stat(absolute.c_str(), &st) != 0) return fail(AppError::io(std::strerror(errno)));
  return absolute;
}

Result<std::filesystem::path> path_to_reveal(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = path.empty() ? std::filesystem::path() : std::filesystem::absolute(path, ec);
  if (absolute.empty() || ec || !std::filesystem::exists(absolute, ec)) {
    return fail(AppError::io("path doesn't exist"));
  }
  return absolute;
}

std::string file_uri(const std::filesystem::path& absolute) {
  std::string uri = "file://";
  for (unsigned char c : absolute.native()) {
    if (is_unreserved(c) || c == '/') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

std::shared_ptr<Opener> system_opener() { return std::make_shared<XdgOpener>(); }

Result<void> RecordingOpener::open_url(std::string_view url) {
  if (auto refusal = refuse_unopenable(url); !refusal.empty()) return fail(AppError::msg(refusal));
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return {};
}

Result<void> RecordingOpener::open_path(const std::filesystem::path& path) {
  auto absolute = path_to_open(path);
  if (!absolute) return fail(absolute.error());
  std::lock_guard lock(mutex_);
  opened_files_.push_back(absolute->string());
  return {};
}

Result<void> RecordingOpener::reveal_path(const std::filesystem::path& path) {
  auto absolute = path_to_reveal(path);
  if (!absolute) return fail(absolute.error());
  std::lock_guard lock(mutex_);
  revealed_files_.push_back(absolute->string());
  return {};
}

std::vector<std::string> RecordingOpener::opened_files() const {
  std::lock_guard lock(mutex_);
  return opened_files_;
}

std::vector<std::string> RecordingOpener::revealed_files() const {
  std::lock_guard lock(mutex_);
  return revealed_files_;
}

PageOpener::PageOpener(AppHandle& page, std::shared_ptr<RecordingOpener> record, std::shared_ptr<Opener> files,
                       bool desktop)
    : page_(page), record_(std::move(record)), files_(std::move(files)), desktop_(desktop) {
  if (!files_) files_ = system_opener();
}

Opener& PageOpener::files() { return record_ ? static_cast<Opener&>(*record_) : *files_; }

Result<void> PageOpener::open_path(const std::filesystem::path& path) {
  auto absolute = path_to_open(path);
  if (!absolute) return fail(absolute.error());
  // xdg-open would start, find nothing to show the file on and end, and the page would hear that
  // all went well: the person is told where the file is instead.
  if (!desktop_) return fail(AppError::msg(fmt::format("{} to open it with. It is {}.", kNoDesktop, absolute->string())));
  return files().open_path(*absolute);
}

Result<void> PageOpener::reveal_path(const std::filesystem::path& path) {
  auto absolute = path_to_reveal(path);
  if (!absolute) return fail(absolute.error());
  if (!desktop_) {
    return fail(AppError::msg(fmt::format("{} to show it in. It is in {}.", kNoDesktop, absolute->parent_path().string())));
  }
  return files().reveal_path(*absolute);
}

bool desktop_session_here() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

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
