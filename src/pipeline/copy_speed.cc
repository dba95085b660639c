#include "pipeline/copy_speed.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/verified_copy.h"
#include "sources/speed.h"
#include "util/file_error.h"
#include "util/random.h"
#include "util/task_set.h"

namespace tarnwick::pipeline {
namespace fs = std::filesystem;

namespace {

// The test's source: a file of random bytes (so no filesystem can shrink its copies) that is
// removed when this goes.
class ScratchSource {
 public:
  static Result<ScratchSource> make(std::uintmax_t size) {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (ec) return fail(AppError::io("The system's temporary folder could not be found"));
    ScratchSource out(folder / (".tarnwick-speedsource-" + random_hex(16)));
    const int fd = ::open(out.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(file_error("create", out.path_, errno));
    out.made_ = true;
    std::vector<char> block(1 << 20);
    std::mt19937_64 bits{std::random_device{}()};
    for (std::uintmax_t left = size; left > 0;) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const std::uint64_t v = bits();
        std::copy_n(reinterpret_cast<const char*>(&v), 8, block.data() + i);
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, block.size()));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
        const int err = errno;
        ::close(fd);
        return fail(file_error("write", out.path_, err));
      }
      left -= n;
    }
    ::close(fd);
    return out;
  }
  ScratchSource(ScratchSource&& other) noexcept : path_(std::move(other.path_)), made_(std::exchange(other.made_, false)) {}
  ScratchSource& operator=(ScratchSource&&) = delete;
  ~ScratchSource() {
    if (made_) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchSource(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  bool made_ = false;
};

// The copy of one test file, written on a thread of its own as the copy stage's writer writes
// the next file while its verifier reads the one before back.
class WriteBeside {
 public:
  WriteBeside(const fs::path& source, const fs::path& target, const DestinationRoot& root,
              std::atomic<std::uint64_t>& counter)
      : thread_([this, source, target, root, &counter] {
          set_current_thread_name("speed-write");
          result_.emplace(copy_to_temp(source, target, root, counter));
        }) {}
  // Waits for the copy written.
  Result<PendingCopy> take() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  std::optional<Result<PendingCopy>> result_;
  std::jthread thread_;  // last: it ends before the result goes
};

}  // namespace

Result<double> measure_copy_speed(const fs::path& folder, const Clock& clock) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return fail(file_error("write a test file in", folder, errno));
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const std::uint64_t room = free > kSpeedFreeMargin ? free - kSpeedFreeMargin : 0;
  const std::uint64_t most = std::min(kSpeedByteLimit, room) / kCopySpeedFile;
  if (most < 1) return fail(AppError::msg("There isn't enough free space on this drive to test its speed."));
  auto root = destination_root(folder);
  if (!root) return fail(root.error());
  auto source = ScratchSource::make(kCopySpeedFile);
  if (!source) return fail(source.error());

  const std::string name = ".tarnwick-speedtest-" + random_hex(16);
  std::vector<fs::path> made;
  // Every test file goes, whatever happened; a failed removal is not the test's failure.
  struct Removal {
    std::vector<fs::path>& files;
    ~Removal() {
      for (const fs::path& f : files) ::unlink(f.c_str());
    }
  } removal{made};
  std::atomic<std::uint64_t> counter{0};
  const auto next_target = [&] {
    made.push_back(folder / fmt::format("{}-{}.tmp", name, made.size() + 1));
    return made.back();
  };

  const Clock::SteadyTime start = clock.steady_now();
  auto writing = std::make_unique<WriteBeside>(source->path(), next_target(), *root, counter);
  std::uint64_t copied = 0;
  for (;;) {
    auto written = writing->take();
    writing.reset();
    if (!written) return fail(written.error());
    // The second copy is always made, so that one is written while another is read back.
    const bool more = made.size() < most && (made.size() < 2 || clock.steady_now() - start < kSpeedTimeLimit);
    if (more) writing = std::make_unique<WriteBeside>(source->path(), next_target(), *root, counter);
    auto named = persist_no_clobber(std::move(*written));
    // A copy still being written is waited for (its destructor joins) before its file goes.
    if (!named) return fail(named.error());
    copied += kCopySpeedFile;
    if (!more) break;
  }
  const double seconds = std::chrono::duration<double>(clock.steady_now() - start).count();
  return static_cast<double>(copied) / std::max(seconds, 0.001) / 1'000'000.0;
}

}  // namespace tarnwick::pipeline
