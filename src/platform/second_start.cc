#include "platform/second_start.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "platform/instance_lock.h"
#include "util/task_set.h"

namespace tarnwick::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSocketName = "tarnwick.socket";
// A question or an answer is one short line; anything longer is not ours.
constexpr std::size_t kLineLimit = 1024;
// How long the first waits for a connected second start to say what it wants: a process that
// connects and says nothing must not keep the next one waiting.
constexpr int kQuestionWaitMs = 2000;

AppError system_error(std::string_view what, const fs::path& file, int err) {
  return AppError::io(std::string(what) + " " + file.string() + ": " + std::strerror(err), err);
}

// The socket's address. A data folder deep enough to overflow sun_path (108 bytes) is reached
// through its descriptor under /proc instead, which resolves to the same file; `folder` holds
// that descriptor for as long as the address is used.
bool socket_address(const fs::path& data_dir, sockaddr_un& address, OwnedFd& folder) {
  address = {};
  address.sun_family = AF_UNIX;
  std::string path = (data_dir / kSocketName).string();
  if (path.size() >= sizeof(address.sun_path)) {
    folder.reset(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return false;
    path = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + kSocketName;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Reads one line from `fd`, waiting at most `wait_ms` in all. Empty on silence, an early close or
// a line that is too long.
std::string read_line(int fd, int wait_ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (line.size() < kLineLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buffer[256];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    line.append(buffer, static_cast<std::size_t>(got));
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return {};
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t put = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Another user's process may reach the socket when the data folder lets it: it gets no answer.
bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

void answer_one(int connection, const SecondStartAnswers::Answer& answer) {
  if (!same_user(connection)) return;
  std::string question = read_line(connection, kQuestionWaitMs);
  SecondStart ask;
  if (question == "where") {
    ask.present = false;
  } else if (question.starts_with("present")) {
    ask.present = true;
    if (question.size() > 8 && question[7] == ' ') ask.startup_id = question.substr(8);
  } else {
    return;
  }
  FirstStart first = answer(ask);
  write_all(connection, first.serving.empty() ? std::string("window\n") : "serving " + first.serving + "\n");
}

// The process that holds the flock on `file`, from the system's table of locks, whose lines read
// "ID: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF" (hex device numbers; a process
// waiting for a lock has "->" before the kind). 0 when none is shown.
int flock_holder(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  std::ifstream table("/proc/locks");
  std::string line;
  int on_inode = 0;
  int inode_matches = 0;
  while (std::getline(table, line)) {
    char kind[16];
    long pid = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major_number, &minor_number,
                    &inode) != 5) {
      continue;
    }
    if (std::string_view(kind) != "FLOCK" || inode != st.st_ino || pid <= 0) continue;
    if (major_number == major(st.st_dev) && minor_number == minor(st.st_dev)) return static_cast<int>(pid);
    on_inode = static_cast<int>(pid);
    ++inode_matches;
  }
  // Where the table names another device than stat gives (a btrfs subvolume), the one lock on a
  // file of that inode number is this one.
  return inode_matches == 1 ? on_inode : 0;
}

// The state letter in a /proc/.../stat file ('R', 'S', 'D', 'Z', ...), after the command name,
// which is in parentheses and may itself hold any byte. '?' when there is none to read.
char task_state(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string text;
  std::getline(in, text);
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return '?';
  return text[name_end + 2];
}

}  // namespace

Result<OwnedFd> open_second_start_socket(const fs::path& data_dir) {
  sockaddr_un address;
  OwnedFd folder;
  if (!socket_address(data_dir, address, folder)) return fail(system_error("Couldn't open", data_dir, errno));
  const fs::path file = data_dir / kSocketName;
  // Whatever is there was left by a process that held the lock before this one and has ended.
  if (::unlink(address.sun_path) != 0 && errno != ENOENT) return fail(system_error("Couldn't remove", file, errno));
  // Close-on-exec, as the lock: a program this process starts must not take second starts' calls.
  OwnedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return fail(system_error("Couldn't make", file, errno));
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(system_error("Couldn't make", file, errno));
  }
  // Only this user may ask, whatever the folder's own permissions say.
  ::chmod(address.sun_path, 0600);
  if (::listen(socket.get(), 8) != 0) return fail(system_error("Couldn't listen on", file, errno));
  return socket;
}

SecondStartAnswers::SecondStartAnswers(const OwnedFd& socket, Answer answer)
    : thread_([fd = socket.get(), answer = std::move(answer)](std::stop_token stop) {
        set_current_thread_name("second-starts");
        while (!stop.stop_requested()) {
          // Woken now and then to see the stop: a second start is rare and can wait that long.
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 200) <= 0) continue;
          OwnedFd connection(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
          if (connection.get() >= 0) answer_one(connection.get(), answer);
        }
      }) {}

Result<std::optional<FirstStart>> ask_first_start(const fs::path& data_dir, const SecondStart& ask,
                                                  std::chrono::milliseconds wait) {
  sockaddr_un address;
  OwnedFd folder;
  if (!socket_address(data_dir, address, folder)) return std::optional<FirstStart>();
  // Connected without waiting: a first that takes no questions any more (stuck, or held in the
  // kernel while it ends) leaves the questions of earlier second starts in its socket's queue,
  // and once that is full a blocking connect would wait for room for good.
  OwnedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return fail(AppError::io(std::strerror(errno), errno));
  int r;
  do {
    r = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno == EAGAIN) return fail(AppError::io("no answer"));
  // No socket, or one whose process has ended: nobody holds the folder, or the one that does has
  // not opened its socket yet.
  if (r != 0) return std::optional<FirstStart>();
  // The exchange itself is bounded by read_line's wait.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(AppError::io(std::strerror(errno), errno));
  }
  const std::string question = ask.present ? "present " + ask.startup_id + "\n" : std::string("where\n");
  if (!write_all(socket.get(), question)) return fail(AppError::io("no answer"));
  std::string answer = read_line(socket.get(), static_cast<int>(wait.count()));
  if (answer == "window") return std::optional<FirstStart>(FirstStart{});
  if (answer.starts_with("serving ")) return std::optional<FirstStart>(FirstStart{answer.substr(8)});
  return fail(AppError::io("no answer"));
}

SilentFirst look_at_silent_first(const fs::path& data_dir) {
  SilentFirst first;
  first.pid = flock_holder(instance_lock_file(data_dir));
  if (first.pid <= 0) return {};
  const fs::path process = fs::path("/proc") / std::to_string(first.pid);
  const char leader = task_state(process / "stat");
  if (leader == '?') return {};
  // Its main thread has ended, which in this program ends the process as a whole: what is left
  // are threads the kernel has not let go of yet.
  first.ending = leader == 'Z' || leader == 'X';
  std::error_code error;
  for (fs::directory_iterator task(process / "task", error), end; !error && task != end; task.increment(error)) {
    if (task_state(task->path() / "stat") == 'D') first.waiting_in_kernel = true;
  }
  return first;
}

}  // namespace tarnwick::platform
