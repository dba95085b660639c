#include "updater/apply.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/child_process.h"
#include "updater/config.h"
#include "updater/minisign.h"
#include "util/atomic_file.h"
#include "util/owned_fd.h"
#include "util/text.h"

namespace tarnwick::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackageOption = "--package";
constexpr std::string_view kInstallDirOption = "--install-dir";
constexpr std::string_view kWaitOption = "--wait-for-pid";
constexpr std::string_view kSignatureOption = "--signature";
constexpr std::string_view kVersionOption = "--version";
constexpr std::string_view kRestartMark = "--";

// How long the apply mode waits for the application to finish exiting before it gives up and
// leaves everything as it was.
constexpr auto kExitWaitLimit = std::chrono::minutes(2);
constexpr auto kExitWaitPoll = std::chrono::milliseconds(100);

// Two kinds of refusal, in the same words: one of this machine (the install folder, a write that
// failed), which may pass on another try, and one of the package itself (its form, what it holds,
// its size), which every try meets again.
AppError refused(std::string_view why) {
  return AppError::io(fmt::format("The update could not be installed: {}", why));
}
AppError package_refused(std::string_view why) {
  return AppError::msg(fmt::format("The update could not be installed: {}", why));
}
// A name the package gives twice, or a file where it puts a folder, fails the same way on every
// try; anything else that stops a folder or a file from being made is this machine's.
AppError made_refused(const std::error_code& ec, std::string_view why) {
  const bool the_package = ec == std::errc::file_exists || ec == std::errc::not_a_directory;
  return the_package ? package_refused(why) : refused(why);
}

// A name inside the package as a path below the staging folder, or nothing when it would leave
// it. "." parts are dropped; an empty result means the package's root itself.
std::optional<fs::path> inner_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path rel;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    rel /= part;
  }
  return rel;
}

bool has_dot_dot(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

AppError file_too_large(const std::string& name, std::uint64_t size) {
  return package_refused(fmt::format("\"{}\" would unpack to {}, more than the {} one file of an update may be.", name,
                             byte_size_text(size), byte_size_text(kUnpackFileLimit)));
}

AppError too_large_in_all() {
  return package_refused(fmt::format("the package would unpack to more than the {} an update may be.",
                             byte_size_text(kUnpackTotalLimit)));
}

// Writes the entry's data, `left` bytes at most (what its header said, which the headers'
// pass held to the limits): a reader that gave more would be past what was checked.
Result<void> write_entry_data(archive* a, int fd, const std::string& name, std::uint64_t left) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) return fail(package_refused(fmt::format("the package is damaged at \"{}\" ({}).", name, archive_error_string(a))));
    if (static_cast<std::uint64_t>(n) > left) return fail(package_refused(fmt::format("the package is damaged at \"{}\".", name)));
    left -= static_cast<std::uint64_t>(n);
    const char* p = buffer.data();
    while (n > 0) {
      ssize_t w = ::write(fd, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(refused(fmt::format("\"{}\" could not be written ({}).", name, std::strerror(errno))));
      }
      p += w;
      n -= w;
    }
  }
}

// The package file's bytes, read once through one descriptor; what is checked and unpacked is
// this copy, whatever happens to the file afterwards.
Result<std::string> read_package(const fs::path& package) {
  OwnedFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail(refused(fmt::format("the package could not be read ({}).", std::strerror(errno))));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(refused("the package is not a file."));
  if (static_cast<std::uint64_t>(st.st_size) > kApplyPackageLimit) return fail(refused("the package is too large."));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(refused(fmt::format("the package could not be read ({}).", std::strerror(errno))));
    }
    if (got == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(got) > kApplyPackageLimit) return fail(refused("the package is too large."));
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// Where the package is read from: bytes in memory (the apply mode's one read of the file, whose
// signature held), or a file read from the disk in pieces (the application's trial, which keeps
// no copy of a package of hundreds of megabytes).
struct PackageSource {
  std::string_view bytes;
  const fs::path* file = nullptr;
};

// A reader of the package as a gzipped tar file.
Result<std::unique_ptr<archive, ArchiveCloser>> open_package(const PackageSource& package) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return fail(refused("out of memory."));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  const int opened = package.file != nullptr
                         ? archive_read_open_filename(a.get(), package.file->c_str(), 64 * 1024)
                         : archive_read_open_memory(a.get(), package.bytes.data(), package.bytes.size());
  if (opened != ARCHIVE_OK) {
    return fail(package_refused(fmt::format("the package could not be read ({}).", archive_error_string(a.get()))));
  }
  return a;
}

// Holds the package to the unpack limits by its headers alone, so that a package past them is
// refused before a byte of it reaches the disk. Skipping an entry's data still inflates it,
// which costs time but no memory and no disk.
Result<void> check_unpack_limits(const PackageSource& package) {
  auto a = open_package(package);
  if (!a) return fail(a.error());
  std::uint64_t total = 0;
  std::size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return fail(package_refused(fmt::format("the package is damaged ({}).", archive_error_string(a->get()))));
    if (++entries > kUnpackEntryLimit) {
      return fail(package_refused(fmt::format("the package holds more than the {} entries an update may hold.", kUnpackEntryLimit)));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const la_int64_t size = archive_entry_size(entry);
    if (size > 0) {
      const auto bytes = static_cast<std::uint64_t>(size);
      if (bytes > kUnpackFileLimit) return fail(file_too_large(name, bytes));
      total += bytes;
      if (total > kUnpackTotalLimit) return fail(too_large_in_all());
    }
    if (archive_read_data_skip(a->get()) != ARCHIVE_OK) {
      return fail(package_refused(fmt::format("the package is damaged at \"{}\" ({}).", name, archive_error_string(a->get()))));
    }
  }
}

// Unpacks the package's bytes into `staging`, which exists and is empty. Only folders and
// regular files are made: a link could point the later writes (or the new version's own reads)
// outside the install folder, and a device or pipe has no business in an install tree.
Result<void> unpack(const PackageSource& package, const fs::path& staging) {
  if (auto within = check_unpack_limits(package); !within) return within;
  auto opened = open_package(package);
  if (!opened) return fail(opened.error());
  auto& a = *opened;
  bool first = true;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      // Warnings too: a header the reader only half understood is not installed.
      return fail(package_refused(fmt::format("the package is damaged ({}).", archive_error_string(a.get()))));
    }
    if (first) {
      first = false;
      if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return fail(package_refused("the package is not a .tar.gz file."));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name != nullptr ? raw_name : "";
    auto rel = inner_path(name);
    if (!rel) return fail(package_refused(fmt::format("the package holds an entry outside its folder (\"{}\").", name)));
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      return fail(package_refused(fmt::format("the package holds a link (\"{}\").", name)));
    }
    fs::path target = staging / *rel;
    auto type = archive_entry_filetype(entry);
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return fail(made_refused(ec, fmt::format("the folder \"{}\" could not be made ({}).", name, ec.message())));
      continue;
    }
    if (type != AE_IFREG) return fail(package_refused(fmt::format("the package holds a special entry (\"{}\").", name)));
    if (rel->empty()) return fail(package_refused("the package holds a file without a name."));
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(made_refused(ec, fmt::format("the folder of \"{}\" could not be made ({}).", name, ec.message())));
    // Only the executable bit is kept: no set-id bits, no files others may write.
    mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    // O_EXCL: a name given twice (or a file over a folder) is refused, not overwritten.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      const std::error_code why(errno, std::generic_category());
      return fail(made_refused(why, fmt::format("\"{}\" could not be written ({}).", name, why.message())));
    }
    const la_int64_t declared = archive_entry_size(entry);
    auto written = write_entry_data(a.get(), fd, name, declared > 0 ? static_cast<std::uint64_t>(declared) : 0);
    bool chmod_ok = ::fchmod(fd, mode) == 0;
    bool close_ok = ::close(fd) == 0;
    if (!written) return written;
    if (!chmod_ok || !close_ok) return fail(refused(fmt::format("\"{}\" could not be written.", name)));
  }
  if (first) return fail(package_refused("the package is empty."));
  return {};
}

// A name for a sibling of `install_dir` that does not exist yet.
fs::path free_sibling(const fs::path& install_dir, std::string_view what) {
  std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", std::chrono::floor<std::chrono::seconds>(system_clock().now()));
  fs::path base = install_dir;
  base += fmt::format(".{}-{}", what, stamp);
  fs::path candidate = base;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = base;
    candidate += fmt::format("-{}", n);
  }
  return candidate;
}

// Only the tree this update set aside is kept for going back; the ones earlier updates set aside
// would otherwise pile up beside the install folder, a whole application each. A tree that
// cannot be removed stays; it costs space, not safety.
void remove_older_trees(const fs::path& install_dir, const fs::path& kept) {
  const std::string prefix = install_dir.filename().string() + ".old-";
  std::error_code ec;
  std::vector<fs::path> older;
  for (fs::directory_iterator it(install_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p != kept && p.filename().string().starts_with(prefix) && it->is_directory(ec) && !it->is_symlink(ec)) {
      older.push_back(p);
    }
  }
  for (const auto& p : older) fs::remove_all(p, ec);
}

bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // An exited process whose parent has not reaped it still answers kill(); it is a zombie.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] == 'Z' || text[close + 2] == 'X';
}

}  // namespace

std::vector<std::string> apply_mode_arguments(const fs::path& executable, const ApplyRequest& request) {
  std::vector<std::string> args = {executable.string(),            std::string(kApplyModeArgument),
                                   std::string(kPackageOption),    request.package.string(),
                                   std::string(kInstallDirOption), request.install_dir.string(),
                                   std::string(kWaitOption),       std::to_string(request.wait_for_pid),
                                   std::string(kSignatureOption),  request.signature,
                                   std::string(kVersionOption),    request.version,
                                   std::string(kRestartMark)};
  args.insert(args.end(), request.restart.begin(), request.restart.end());
  return args;
}

Result<ApplyRequest> parse_apply_mode_arguments(std::span<const std::string> args) {
  if (args.size() < 2 || args[1] != kApplyModeArgument) return fail(AppError::msg("This is not an apply-mode argument list."));
  ApplyRequest request;
  bool have_package = false;
  bool have_install_dir = false;
  size_t i = 2;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kRestartMark) {
      ++i;
      break;
    }
    if (i + 1 >= args.size()) return fail(AppError::msg(fmt::format("{} needs a value.", a)));
    const std::string& value = args[++i];
    if (a == kPackageOption) {
      request.package = value;
      have_package = true;
    } else if (a == kInstallDirOption) {
      request.install_dir = value;
      have_install_dir = true;
    } else if (a == kSignatureOption) {
      request.signature = value;
    } else if (a == kVersionOption) {
      request.version = value;
    } else if (a == kWaitOption) {
      int pid = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
      if (ec != std::errc() || end != value.data() + value.size() || pid < 0) {
        return fail(AppError::msg(fmt::format("{} needs a process number, not \"{}\".", a, value)));
      }
      request.wait_for_pid = pid;
    } else {
      return fail(AppError::msg(fmt::format("Unknown apply-mode option \"{}\".", a)));
    }
  }
  request.restart.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  if (!have_package || !request.package.is_absolute()) return fail(AppError::msg("The apply mode needs the package's full path."));
  if (!have_install_dir || !request.install_dir.is_absolute() || !request.install_dir.has_filename()) {
    return fail(AppError::msg("The apply mode needs the install folder's full path."));
  }
  // The program to start again lives inside the install folder.
  if (!request.restart.empty()) {
    fs::path program = request.restart.front();
    if (program.empty() || program.is_absolute() || has_dot_dot(program)) {
      return fail(AppError::msg(fmt::format("The program to start must lie inside the install folder, not \"{}\".", program.string())));
    }
  }
  return request;
}

Result<void> start_detached(std::span<const std::string> args, const fs::path& working_dir) {
  if (args.empty()) return fail(AppError::msg("No program was given to start."));
  const std::string& program = args.front();
  // Everything the children need is prepared before fork: after fork in a threaded process
  // only async-signal-safe calls are allowed until exec.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string dir = working_dir.string();

  // The grandchild reports a failed exec (its errno) on this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(AppError::io(fmt::format("Could not start {}: {}.", program, std::strerror(errno))));
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(AppError::io(fmt::format("Could not start {}: {}.", program, std::strerror(err))));
  }
  if (child == 0) {
    ::close(report[0]);
    auto give_up = [&](int err) {
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    if (::setsid() < 0) give_up(errno);
    // A second fork: the program is then nobody's child here, so no one has to reap it, and as
    // a session member that is not its leader it never gets a controlling terminal.
    pid_t grandchild = ::fork();
    if (grandchild < 0) give_up(errno);
    if (grandchild > 0) ::_exit(0);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) give_up(errno);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    if (null_fd > STDOUT_FILENO) ::close(null_fd);
    if (::chdir(dir.c_str()) != 0) give_up(errno);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The installer outlives the application: it must not hold the application's sockets
    // (its listening port above all) or files open after it.
    platform::close_on_exec_above_stderr();
    ::execv(argv[0], argv.data());
    give_up(errno);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) return fail(AppError::io(fmt::format("Could not start {}: {}.", program, std::strerror(err))));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(AppError::io(fmt::format("Could not start {}.", program)));
  return {};
}

Result<void> wait_for_process_exit(int pid, const Clock& clock, Clock::Duration limit, Clock::Duration poll) {
  if (pid <= 0) return {};
  auto deadline = clock.deadline_after(limit);
  for (;;) {
    if (process_gone(pid)) return {};
    if (clock.steady_now() >= deadline) {
      return fail(AppError::msg(fmt::format("The application (process {}) did not exit; the update was not installed.", pid)));
    }
    clock.sleep_for(std::min(poll, deadline - clock.steady_now()), {});
  }
}

namespace {

// Unpacks the package's bytes into a new staging folder beside the install folder and checks
// that the tree holds `program` (relative to it; none when empty) as an executable file. Gives the
// staging folder; on a refusal nothing of it remains.
Result<fs::path> unpack_beside(const PackageSource& package, const fs::path& install_dir, const std::string& program) {
  std::error_code ec;
  // A name without a last part ("/opt/tarnwick/") would put the staging folder inside the tree.
  if (!install_dir.is_absolute() || !install_dir.has_filename() || !fs::is_directory(install_dir, ec)) {
    return fail(refused(fmt::format("the install folder {} does not exist.", install_dir.string())));
  }
  fs::path staging = free_sibling(install_dir, "staging");
  if (!fs::create_directory(staging, ec) || ec) {
    return fail(refused(fmt::format("the folder {} could not be made ({}).", staging.string(), ec.message())));
  }
  auto discard = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  auto unpacked = unpack(package, staging);
  if (!unpacked) {
    discard();
    return fail(unpacked.error());
  }
  if (!program.empty()) {
    // A tree without the program to start would leave nothing that runs.
    fs::path file = staging / program;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
      discard();
      return fail(package_refused(fmt::format("the package holds no program {}.", program)));
    }
  }
  return staging;
}

}  // namespace

Result<void> check_update_package(const fs::path& package, const fs::path& install_dir, const std::string& program) {
  auto staged = unpack_beside(PackageSource{.file = &package}, install_dir, program);
  if (!staged) return fail(staged.error());
  std::error_code ec;
  fs::remove_all(*staged, ec);
  return {};
}

fs::path apply_report_file(const fs::path& install_dir) {
  fs::path report = install_dir;
  report += ".update-refused";
  return report;
}

Result<void> apply_update_package(const ApplyRequest& request, std::string_view public_key) {
  const fs::path& install_dir = request.install_dir;
  std::error_code ec;
  // Only the bytes whose signature holds are unpacked: read once, checked, then used.
  auto package = read_package(request.package);
  if (package) {
    if (auto verified = verify_minisign(*package, request.signature, public_key, request.version); !verified) {
      package = fail(refused(fmt::format("its signature doesn't hold ({}).", verified.error().text())));
    }
  }
  if (!package) {
    fs::remove(request.package, ec);
    return fail(package.error());
  }
  auto staged = unpack_beside(PackageSource{.bytes = *package}, install_dir,
                              request.restart.empty() ? "" : request.restart.front());
  if (!staged) {
    fs::remove(request.package, ec);
    return fail(staged.error());
  }
  const fs::path staging = *staged;
  // Whatever happens from here, nothing of the package stays behind but the installed tree.
  auto discard = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    fs::remove(request.package, ignored);
  };
  fs::path old_tree = free_sibling(install_dir, "old");
  fs::rename(install_dir, old_tree, ec);
  if (ec) {
    discard();
    return fail(refused(fmt::format("the install folder could not be moved aside ({}).", ec.message())));
  }
  fs::rename(staging, install_dir, ec);
  if (ec) {
    std::error_code back;
    fs::rename(old_tree, install_dir, back);
    discard();
    if (back) {
      return fail(refused(fmt::format("the new version could not be put in place ({}), and the old one is at {}.", ec.message(),
                                      old_tree.string())));
    }
    return fail(refused(fmt::format("the new version could not be put in place ({}).", ec.message())));
  }
  fs::remove(request.package, ec);
  remove_older_trees(install_dir, old_tree);
  return {};
}

int run_apply_mode(std::span<const std::string> args, const Clock& clock) {
  auto request = parse_apply_mode_arguments(args);
  if (!request) {
    fmt::print(stderr, "tarnwick: {}\n", request.error().text());
    return 2;
  }
  if (auto waited = wait_for_process_exit(request->wait_for_pid, clock, kExitWaitLimit, kExitWaitPoll); !waited) {
    // The application still runs from the install folder: nothing is touched, nothing started.
    fmt::print(stderr, "tarnwick: {}\n", waited.error().text());
    return 1;
  }
  // The key is this build's own (or the one the application was started with), never one the
  // arguments could name.
  const auto updates = configure_updater();
  auto applied = updates->config ? apply_update_package(*request, updates->config->public_key)
                                 : Result<void>(fail(refused("this build has no update key.")));
  if (!applied) {
    fmt::print(stderr, "tarnwick: {}\n", applied.error().text());
    // The version started below reads it and tells the page why it is still the one running.
    const std::string& why = applied.error().text();
    (void)write_file_atomically(apply_report_file(request->install_dir), std::as_bytes(std::span(why.data(), why.size())),
                                FileReaders::owner_only);
  }
  int status = applied ? 0 : 1;
  if (!request->restart.empty()) {
    // Whichever version the install folder now holds is started again, so that a failed update
    // still leaves the person with a running application.
    std::vector<std::string> argv = request->restart;
    argv.front() = (request->install_dir / argv.front()).string();
    if (auto started = start_detached(argv, request->install_dir); !started) {
      fmt::print(stderr, "tarnwick: {}\n", started.error().text());
      status = 1;
    }
  }
  return status;
}

Result<void> start_apply_helper(const fs::path& executable, const ApplyRequest& request) {
  return start_detached(apply_mode_arguments(executable, request), "/");
}

}  // namespace tarnwick::updater
