#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <thread>

extern char** environ;

namespace tarnwick::platform {
namespace {

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return raw;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool is_named(std::string_view name, std::span<const std::string_view> patterns) {
  for (std::string_view pattern : patterns) {
    if (pattern.ends_with('*') ? name.starts_with(pattern.substr(0, pattern.size() - 1)) : name == pattern) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> child_environment(const ChildOptions& options, char* const* parent) {
  const std::vector<std::string_view> asked(options.inherit.begin(), options.inherit.end());
  std::map<std::string, std::string, std::less<>> chosen;
  for (char* const* e = parent; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    if (!is_named(name, kBasicVariables) && !is_named(name, asked)) continue;
    // The first of two entries of one name is the one getenv reads.
    chosen.emplace(std::string(name), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : options.env) chosen.insert_or_assign(name, value);
  std::vector<std::string> entries;
  entries.reserve(chosen.size());
  for (const auto& [name, value] : chosen) entries.push_back(name + "=" + value);
  return entries;
}

void close_on_exec_above_stderr() noexcept {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without close_range's flag (before 5.11): each descriptor in turn.
  const long most = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (most > 0 ? most : 1024); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

Result<ChildProcess> ChildProcess::spawn(const ChildOptions& options) {
  if (options.argv.empty()) return fail(AppError::msg("No program was given to start."));
  const std::string& program = options.argv.front();

  // Everything the child needs is prepared before fork: after fork in a threaded process only
  // async-signal-safe calls are allowed until exec.
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_strings = child_environment(options, environ);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string cwd = options.working_dir ? options.working_dir->string() : std::string();

  int out_pipe[2] = {-1, -1};
  if (options.capture_output && ::pipe2(out_pipe, O_CLOEXEC) != 0)
    return fail(AppError::io(std::string("Couldn't start ") + program + ": " + std::strerror(errno)));
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return fail(AppError::io(std::string("Couldn't start ") + program + ": " + std::strerror(errno)));
  }
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[0]);
    close_fd(err_pipe[1]);
    return fail(AppError::io(std::string("Couldn't start ") + program + ": " + std::strerror(e)));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl; then nobody would stop us.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    if (out_pipe[1] >= 0) {
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::dup2(out_pipe[1], STDERR_FILENO);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(err_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    close_on_exec_above_stderr();
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }

  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(out_pipe[0]);
    return fail(AppError::io(std::string("Couldn't start ") + program + ": " + std::strerror(child_errno)));
  }
  return ChildProcess(pid, out_pipe[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      signal_(std::exchange(other.signal_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    output_fd_ = std::exchange(other.output_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    signal_ = std::exchange(other.signal_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !status_) {
    kill();
    (void)wait();
  }
  close_fd(output_fd_);
  pid_ = -1;
}

void ChildProcess::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);  // the whole group: the child and whatever it started
  ::kill(pid_, SIGKILL);   // in case it left its group
}

Result<int> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(AppError::msg("No child process to wait for."));
  int raw;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return fail(AppError::io(std::string("Couldn't wait for a child process: ") + std::strerror(errno)));
  }
  record_end(raw);
  return *status_;
}

std::optional<int> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int raw;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) record_end(raw);
  return status_;
}

void ChildProcess::record_end(int raw) {
  status_ = decode_status(raw);
  if (WIFSIGNALED(raw)) signal_ = WTERMSIG(raw);
}

namespace {

// The thread behind spawn_lasting: it takes start requests one at a time and hands each result
// back through a promise. It ends at process exit, when static destruction stops and joins it;
// the kernel then ends the children it started, as it would at any exit.
class LastingSpawner {
 public:
  LastingSpawner()
      : thread_([this](std::stop_token stop) {
          pthread_setname_np(pthread_self(), "child-spawner");
          run(stop);
        }) {}

  Result<ChildProcess> spawn(const ChildOptions& options) {
    Request request{&options, {}};
    auto answer = request.result.get_future();
    {
      std::lock_guard lock(mu_);
      // At static destruction nobody takes requests any more: start from this thread instead.
      if (stopping_) return ChildProcess::spawn(options);
      queue_.push_back(&request);
    }
    cv_.notify_all();
    return answer.get();
  }

 private:
  struct Request {
    const ChildOptions* options;
    std::promise<Result<ChildProcess>> result;
  };

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (queue_.empty()) break;  // stopped, with every request served
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      request->result.set_value(ChildProcess::spawn(*request->options));
      lock.lock();
    }
    // The queue is empty and stays so: later callers start their children themselves.
    stopping_ = true;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Request*> queue_;
  bool stopping_ = false;
  std::jthread thread_;  // last: it starts once the members above exist
};

}  // namespace

Result<ChildProcess> spawn_lasting(const ChildOptions& options) {
  static LastingSpawner spawner;
  return spawner.spawn(options);
}

}  // namespace tarnwick::platform
