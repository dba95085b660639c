#include "pipeline/verified_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <utility>
#include <unordered_map>
#include <vector>

#include "db/files.h"
#include "platform/held_folder.h"
#include "platform/mounts.h"
#include "rename/names.h"
#include "util/digest.h"
#include "util/owned_fd.h"
#include "util/text.h"

namespace tarnwick::pipeline {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = std::size_t{4} << 20;
// A chunk is written and counted a slice at a time: on a drive of a megabyte a second the
// written counter then moves every second, not every four.
constexpr std::size_t kCountedSlice = std::size_t{1} << 20;
// O_DIRECT wants the buffer, the offset and the length aligned to the device's logical block;
// 4096 covers every block size in use.
constexpr std::size_t kAlign = 4096;
constexpr int kNameAttempts = 65536;
constexpr std::string_view kTempPrefix = ".vorn-";
constexpr std::string_view kTempSuffix = ".vornpart";
constexpr std::size_t kTempRandomChars = 6;

AppError os_error(int err) { return AppError::io(std::strerror(err), err); }

// A read of the source that failed: the source's fault, whichever destination met it.
AppError source_read_error(int err) {
  std::string words = std::strerror(err);
  if (!words.empty()) words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
  return AppError::io(fmt::format("{}: {}", kSourceReadFailed, words), err);
}

// A path as the temporary-file errors show it: in double quotes, each backslash doubled.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

using Fd = OwnedFd;

// Chunk buffers start on a huge page's boundary and ask for huge pages. A read that goes around
// the cache is handed to the device as the buffer's pages: in 4 KiB pages a 4 MiB read is 1,024
// pieces, more than a request may hold on many disks (254 on a virtio disk), so it goes as
// several requests one after the other and reads at half the speed the disk gives a read of the
// cache with read-ahead. In two huge pages it goes as one. Where huge pages are off, the buffer
// is of small pages, as any allocation.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

struct UnmapDeleter {
  void operator()(std::byte* p) const { (void)::munmap(p, kChunk); }
};
using Buffer = std::unique_ptr<std::byte[], UnmapDeleter>;

Buffer map_chunk_buffer() {
  // Mapped one huge page larger than asked, then trimmed to the aligned chunk.
  const std::size_t span = kChunk + kHugePage;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) (void)::munmap(mapped, aligned - start);
  if (const std::uintptr_t end = aligned + kChunk; end < start + span) {
    (void)::munmap(reinterpret_cast<void*>(end), start + span - end);
  }
  auto* chunk = reinterpret_cast<std::byte*>(aligned);
  (void)::madvise(chunk, kChunk, MADV_HUGEPAGE);
  return Buffer(chunk);
}

// The buffer a thread keeps between read loops while it holds a KeepReadBuffer, and how many
// it holds.
struct ThreadBuffer {
  Buffer kept;
  int holds = 0;
};

ThreadBuffer& thread_buffer() {
  thread_local ThreadBuffer buffer;
  return buffer;
}

// One chunk-sized buffer, aligned for O_DIRECT, lent for one read loop. On a thread that holds
// a KeepReadBuffer it is given back to the thread when the loop ends and lent again to the next
// one: a fresh 4 MiB buffer is mapped and faulted in page by page at every file, which cost a
// copy stage more than its own reads and writes. Elsewhere it is freed at the end of the loop.
// A new buffer is zero-filled so that no stale heap content can ever reach a file by mistake; a
// lent one holds the previous file's bytes, and every loop uses only the bytes its own read
// returned.
class ChunkBuffer {
 public:
  ChunkBuffer() {
    if (thread_buffer().kept) {
      buffer_ = std::move(thread_buffer().kept);
      return;
    }
    // A new mapping reads as zeros, so no stale heap content can reach a file.
    buffer_ = map_chunk_buffer();
  }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  // A loop inside another (a hook that copies) leaves the thread its own buffer and frees this one.
  ~ChunkBuffer() {
    ThreadBuffer& thread = thread_buffer();
    if (thread.holds > 0 && !thread.kept) thread.kept = std::move(buffer_);
  }

  std::byte* get() const { return buffer_.get(); }

 private:
  Buffer buffer_;
};

using Digest = Xxh3Digest;

// Reads up to `size` bytes at `offset`, retrying interruptions; the count read, or -1 with errno.
ssize_t read_at(int fd, std::byte* buffer, std::size_t size, off_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Writes every byte; 0, or the errno of the write that failed.
int write_all(int fd, const std::byte* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

AppError abandoned() { return AppError::msg(std::string(kCopyAbandoned)); }

// Reads one file so that every byte comes from its medium (the card, the drive), and none from
// pages that another read left in the page cache: this process's read of the same file for
// another destination a moment ago or at the same time, a preview's, another program's. A
// card that gave wrong bytes at one read would otherwise give the same wrong bytes to every
// later read while they stay cached, and reads that should disagree would agree.
//
// With O_DIRECT, where the file system takes it: the read goes around the cache (and first
// writes back any page of the range that is dirty). Where it refuses O_DIRECT (some network and
// FUSE file systems, tmpfs on older kernels, whose pages are its medium anyway), through the
// cache, each range dropped from it just before it is read and read ahead of nothing, so the
// read brings in only the pages it asked for. That is the best such a file system offers: a
// reader beside this one can bring pages back between the drop and the read.
//
// The handle's flags are put back when the reader ends. Not safe from several threads.
class MediumReader {
 public:
  explicit MediumReader(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    direct_ = flags_ >= 0 && ::fcntl(fd_, F_SETFL, flags_ | O_DIRECT) == 0;
    if (!direct_) through_cache();
  }
  MediumReader(const MediumReader&) = delete;
  MediumReader& operator=(const MediumReader&) = delete;
  ~MediumReader() {
    if (direct_) (void)::fcntl(fd_, F_SETFL, flags_);
  }

  // Up to `size` bytes at `offset` into `buffer` (aligned to kAlign), as pread does; the count
  // read, or -1 with errno.
  ssize_t read(std::byte* buffer, std::size_t size, off_t offset) {
    // O_DIRECT takes whole blocks only. A short read (the file's unaligned tail) leaves the
    // offset off a block, and the read that finds the end goes through the cache.
    if (direct_ && (offset % static_cast<off_t>(kAlign) != 0 || size % kAlign != 0)) through_cache();
    for (;;) {
      if (!direct_) (void)::posix_fadvise(fd_, offset, static_cast<off_t>(size), POSIX_FADV_DONTNEED);
      const ssize_t n = read_at(fd_, buffer, size, offset);
      // Some file systems take O_DIRECT at open and refuse it at the first read.
      if (n < 0 && errno == EINVAL && direct_) {
        through_cache();
        continue;
      }
      return n;
    }
  }

 private:
  void through_cache() {
    if (direct_) (void)::fcntl(fd_, F_SETFL, flags_);
    direct_ = false;
    if (!advised_) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
    advised_ = true;
  }

  int fd_;
  int flags_;
  bool direct_ = false;
  bool advised_ = false;
};

// The digest of the file behind `fd` as the medium holds it, read by a MediumReader.
Result<std::string> medium_digest(int fd, const ChunkGate& go_on = {}, std::atomic<std::uint64_t>* counter = nullptr) {
  MediumReader reader(fd);
  ChunkBuffer buffer;
  Digest digest;
  off_t offset = 0;
  for (;;) {
    if (go_on && !go_on()) return fail(abandoned());
    const ssize_t n = reader.read(buffer.get(), kChunk, offset);
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    digest.update(buffer.get(), static_cast<std::size_t>(n));
    offset += n;
    if (counter != nullptr) counter->fetch_add(static_cast<std::uint64_t>(n));
  }
  return digest.text();
}

// A fast generator for temporary names, one per thread; names need to differ, not to be secret.
std::mt19937_64& name_generator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

void reseed_name_generator() {
  std::uint64_t seed = 0;
  // When the system's source fails the sequence simply goes on.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) name_generator().seed(seed);
}

std::string temporary_name() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string name(kTempPrefix);
  for (std::size_t i = 0; i < kTempRandomChars; ++i) name += kChars[pick(name_generator())];
  name += kTempSuffix;
  return name;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

SourceStamp stamp_of(const struct stat& info) {
  return SourceStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

struct Temporary {
  std::string name;
  int fd = -1;
};

// The temporary files this process's copies hold now, by name, ASCII lower-cased (a drive that
// folds case shows a name under any case), with whom they belong to. A lock alone cannot tell a
// sweep that a file is live: some drivers (exfat-fuse) give a file reached by two spellings of
// its folder two nodes, and a lock taken through one is not seen through the other. The names
// are drawn at random from 62^6, so a name stands for one file.
struct LiveTemporaries {
  std::mutex mu;
  std::unordered_map<std::string, CopyOwner> held;
};

LiveTemporaries& live_temporaries() {
  static LiveTemporaries* live = new LiveTemporaries();  // copies left to end on their own outlive exit
  return *live;
}

void hold_live(const std::string& name, const CopyOwner& owner) {
  LiveTemporaries& live = live_temporaries();
  std::lock_guard lock(live.mu);
  live.held[ascii_lower(name)] = owner;
}

void let_go_live(const std::string& name) {
  LiveTemporaries& live = live_temporaries();
  std::lock_guard lock(live.mu);
  live.held.erase(ascii_lower(name));
}

// What a sweep for `sweeper` may do with the temporary file `name`: a file this process holds is
// left alone, unless it is a copy of the same job that is no longer wanted (a copy of an earlier
// run given up on while a read or write hung, or any copy of a discarded job): nothing of such a
// copy can take a final name, and its file would otherwise stay for as long as the hang.
enum class LiveLook { NotHeld, Held, GivenUp };
LiveLook look_live(const std::string& name, const CopyOwner& sweeper) {
  LiveTemporaries& live = live_temporaries();
  std::lock_guard lock(live.mu);
  auto found = live.held.find(ascii_lower(name));
  if (found == live.held.end()) return LiveLook::NotHeld;
  const CopyOwner& owner = found->second;
  if (!sweeper.job_id.empty() && owner.job_id == sweeper.job_id && (sweeper.run == nullptr || owner.run != sweeper.run)) {
    return LiveLook::GivenUp;
  }
  return LiveLook::Held;
}

// A new temporary file in the held `folder`, created exclusively (never through a link) and held
// with an exclusive flock for as long as it is open, so that remove_stale_temporaries leaves it
// alone. `open_error` gets the errno of a create that failed.
Result<Temporary> create_temporary(const platform::HeldFolder& folder, int& open_error, const CopyOwner& owner) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // Names that keep clashing may come from a twin sequence (a forked process): fresh seed.
    if (attempt == 3) reseed_name_generator();
    std::string name = temporary_name();
    const fs::path path = folder.path() / name;
    int fd = ::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST || errno == EADDRINUSE) continue;
      open_error = errno;
      return fail(AppError::io(fmt::format("{} at path {}", std::strerror(open_error), quoted(path)), open_error));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      // A sweep took the name for a stale file the moment it appeared; it will remove it.
      ::close(fd);
      continue;
    }
    // Any other flock failure means the file system has no such locks; a sweep cannot lock
    // there either, so it never removes anything there.
    struct stat by_fd {};
    struct stat by_name {};
    if (::fstat(fd, &by_fd) != 0 || ::fstatat(folder.fd(), name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_inode(by_fd, by_name)) {
      // A sweep removed the name between our create and our lock: the name is no longer ours.
      ::close(fd);
      continue;
    }
    hold_live(name, owner);
    return Temporary{std::move(name), fd};
  }
  return fail(AppError::io(fmt::format("too many temporary files exist at path {}", quoted(folder.path()))));
}

fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

AppError gone(const DestinationRoot& root) { return AppError::io(destination_gone_message(root.path)); }

AppError cannot_open_root(const DestinationRoot& root, const AppError& error) {
  const int err = error.os_error();
  if (err == ELOOP) return error;  // a link where a folder of the resolved path was, named by its whole path
  if (err == ENOENT || err == ENOTDIR || err == 0) return gone(root);
  std::string words = std::strerror(err);
  if (!words.empty()) words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
  return AppError::io(fmt::format("{}: {}", kDestinationUnreachable, words), err);
}

}  // namespace

Result<platform::HeldFolder> hold_destination_root(const DestinationRoot& root) {
  if (!root.refusal.empty()) return fail(AppError::io(root.refusal));
  auto held = platform::HeldFolder::open_chosen(root.path, root.resolved);
  if (!held) return fail(cannot_open_root(root, held.error()));
  auto mark = platform::filesystem_mark_of(held->fd());
  if (!mark || mark->device != root.device) return fail(gone(root));
  // Another folder of the same drive put at the path, or mounted over it, since the caller looked.
  const bool other_mount = root.mount_id != 0 && mark->mount_id != 0 && mark->mount_id != root.mount_id;
  const bool other_folder = root.inode_kept && root.inode != 0 && mark->folder_inode != root.inode;
  if (other_mount || other_folder) return fail(AppError::io(not_the_jobs_folder_message(root.path)));
  return held;
}

namespace {

// The target's folder, which lies inside `root`, held open: reached from the root's handle one
// folder at a time without following a link, each missing one made and made durable (its parent
// flushed, so the new entry survives a power cut; FAT and exFAT keep it in the parent's
// clusters, and a verified copy inside a folder that vanished would be lost). The root itself is
// never made: missing, or on another filesystem than the one checked, it means the drive is gone.
// A folder below it that is another mount is refused (platform::kMountOnTheWay), never crossed.
Result<platform::HeldFolder> hold_folder(const fs::path& folder, const DestinationRoot& root) {
  const fs::path below = folder.lexically_normal().lexically_relative(root.path.lexically_normal());
  if (below.empty() || *below.begin() == "..") {
    return fail(AppError::msg(fmt::format("The copy's folder {} is outside its destination {}", folder.string(),
                                          root.path.string())));
  }
  auto held_root = hold_destination_root(root);
  if (!held_root) return fail(held_root.error());
  return held_root->open_below(below, true);
}

// Serialises the look-up-then-rename fallback within this process, so two copies never both
// find a name free and the second replace the first.
std::mutex& rename_lock() {
  static std::mutex lock;
  return lock;
}

bool refused_by_file_system(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

constexpr std::uint64_t kFatFileLimit = std::uint64_t{4} << 30;  // FAT's sizes are 32-bit

bool is_windows_format(platform::DriveFormat format) { return format != platform::DriveFormat::Other; }

std::string_view format_name(platform::DriveFormat format) {
  switch (format) {
    case platform::DriveFormat::Fat:
      return "FAT32";
    case platform::DriveFormat::Exfat:
      return "exFAT";
    case platform::DriveFormat::Ntfs:
      return "NTFS";
    case platform::DriveFormat::Other:
      break;
  }
  return "";
}

bool out_of_space(int err) { return err == ENOSPC || err == EDQUOT; }

// The bytes the drive holding `root` has free for this process, when it tells: FUSE drivers
// that do not answer statfs (fusefat) report no blocks at all. Nothing either when the root is no
// longer the drive it was: the disk below a pulled drive's mount point has free space of its own.
std::optional<std::uint64_t> free_bytes(const DestinationRoot& root, std::uint64_t* block = nullptr) {
  struct stat info {};
  if (::stat(root.path.c_str(), &info) != 0 || info.st_dev != root.device) return std::nullopt;
  struct statvfs space {};
  if (::statvfs(root.path.c_str(), &space) != 0 || space.f_blocks == 0) return std::nullopt;
  const std::uint64_t unit = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
  if (block) *block = unit;
  return static_cast<std::uint64_t>(space.f_bavail) * unit;
}

// The copy's refusals before anything is written: names, size, free space.
Result<void> check_fits(const fs::path& target, std::uint64_t size, const DestinationRoot& root) {
  if (is_windows_format(root.format)) {
    for (const fs::path& part : target.lexically_normal().lexically_relative(root.path.lexically_normal())) {
      if (part == "." || part == "..") continue;
      if (windows_name_fit(part.string()).misfit != NameMisfit::None) {
        return fail(AppError::io(unfit_name_message(part.string(), root)));
      }
    }
  }
  const std::string file = target.filename().string();
  if (root.format == platform::DriveFormat::Fat && size >= kFatFileLimit) {
    return fail(AppError::io(too_large_for_fat_message(file, size, root)));
  }
  std::uint64_t block = 1;
  if (auto free = free_bytes(root, &block)) {
    const std::uint64_t needed = size == 0 ? 0 : (size + block - 1) / block * block;
    if (needed > *free) return fail(AppError::io(drive_full_message(file, size, *free, root), ENOSPC));
  }
  return {};
}

}  // namespace

std::string unfit_name_message(std::string_view name, const DestinationRoot& root) {
  const std::string_view format = format_name(root.format);
  const std::string start = fmt::format("The name \"{}\" can't be written on the {} drive {}: ", name, format,
                                        root.path.string());
  const NameFit fit = windows_name_fit(name);
  switch (fit.misfit) {
    case NameMisfit::Character: {
      const std::string character = fit.character < 0x20 ? fmt::format("U+{:04X}", static_cast<unsigned>(fit.character))
                                                         : fmt::format("\"{}\"", encode_utf8(std::u32string(1, fit.character)));
      if (root.format == platform::DriveFormat::Ntfs) {
        return start + fmt::format("Windows can't open a name with {} in it.", character);
      }
      return start + fmt::format("{} can't hold {} in a name.", format, character);
    }
    case NameMisfit::EndsInDotOrSpace:
      return start + "Windows can't open a name that ends in a full stop or a space.";
    case NameMisfit::DeviceName:
      return start + fmt::format("Windows keeps the name {} for a device.",
                                 std::string_view(name).substr(0, name.find('.')));
    case NameMisfit::NotText:
      return start + fmt::format("{} keeps names as Unicode text, and this one isn't.", format);
    case NameMisfit::Empty:
    case NameMisfit::None:
      break;
  }
  return start + fmt::format("{} can't hold it.", format);
}

std::string too_large_for_fat_message(std::string_view file, std::uint64_t size, const DestinationRoot& root) {
  return fmt::format("\"{}\" ({}) can't be copied to the FAT32 drive {}: FAT32 holds files smaller than {}.", file,
                     byte_size_text(size), root.path.string(), byte_size_text(kFatFileLimit));
}

std::string drive_full_message(std::string_view file, std::uint64_t size, std::uint64_t free,
                               const DestinationRoot& root) {
  return fmt::format("The drive {} is full: \"{}\" needs {} and {} are free.", root.path.string(), file,
                     byte_size_text(size), byte_size_text(free));
}

std::string card_mismatch_message(std::string_view earlier_digest) {
  return fmt::format("Card returned different data than an earlier read ({}…) — the card may be failing",
                     earlier_digest.substr(0, 8));
}

std::string drive_name(const fs::path& root) {
  const fs::path wanted = root.lexically_normal();
  fs::path best;
  if (auto mounts = platform::read_mounts()) {
    for (const auto& m : *mounts) {
      const fs::path point = m.mount_point.lexically_normal();
      const auto rel = wanted.lexically_relative(point);
      if (rel.empty() || *rel.begin() == "..") continue;
      if (point.string().size() > best.string().size()) best = point;
    }
  }
  const std::string name = best.filename().string();
  return name.empty() ? root.string() : name;
}

namespace {

// "drive SSD_2", or "this computer's disk" for a folder of the disk the system runs from; with
// `capital` for the start of a sentence.
std::string drive_phrase(const fs::path& root, bool capital = false) {
  const std::string name = drive_name(root);
  if (name == root.string() && fs::path(name).is_absolute()) {
    return capital ? "This computer's disk" : "this computer's disk";
  }
  return fmt::format("{} {}", capital ? "Drive" : "drive", name);
}

}  // namespace

std::string folder_gone_message(const fs::path& root, const fs::path& above) {
  std::string folder = root.lexically_normal().lexically_relative(above.lexically_normal()).string();
  if (folder.empty() || folder == ".") folder = root.filename().string();
  return fmt::format("The folder {} on {} is gone (renamed or moved?): put it back where it was, then press Retry.",
                     folder, drive_phrase(above));
}

std::string link_on_the_way_message(const AppError& error, const fs::path& root) {
  const std::string_view folder = platform::folder_on_the_way(error.text());
  return fmt::format("The folder {} on {} is a link to another place, so nothing was written through it: put the folder "
                     "back, then press Retry.",
                     folder, drive_phrase(root));
}

namespace {

// The drive a chosen folder is on, named from the folder above it when the folder itself is the
// top of a mount now (something mounted over it would otherwise name the drive).
// A folder's path without a separator at its end.
fs::path plain_folder(const fs::path& root) {
  fs::path normal = root.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

std::string drive_phrase_of_folder(const fs::path& root) {
  const fs::path normal = plain_folder(root);
  if (auto mounts = platform::read_mounts()) {
    for (const auto& m : *mounts) {
      if (m.mount_point.lexically_normal() == normal && normal.has_parent_path()) return drive_phrase(normal.parent_path());
    }
  }
  return drive_phrase(root);
}

std::string folder_name(const fs::path& root) {
  const std::string name = plain_folder(root).filename().string();
  return name.empty() ? root.string() : name;
}

}  // namespace

std::string not_the_jobs_folder_message(const fs::path& root) {
  return fmt::format("The folder {} on {} is not the folder this job was writing to (another folder was put in its "
                     "place: renamed or moved?): put the job's folder back, then press Retry.",
                     folder_name(root), drive_phrase_of_folder(root));
}

std::string mounted_over_message(const fs::path& root) {
  return fmt::format("The folder {} on {} has another folder or drive mounted over it, so nothing was written there: "
                     "unmount that, then press Retry.",
                     folder_name(root), drive_phrase_of_folder(root));
}

std::string link_leads_elsewhere_message(const fs::path& root, const fs::path& now, const fs::path& then) {
  return fmt::format("{} leads to {} now, not to {} as when this job began: make it lead there again, or plug that "
                     "drive back in, then press Retry.",
                     root.string(), now.string(), then.string());
}

std::string mount_on_the_way_message(const AppError& error, const fs::path& root) {
  return fmt::format("The folder {} on {} is another drive mounted there, so nothing was written to it: unmount it, "
                     "then press Retry.",
                     platform::folder_on_the_way(error.text()), drive_phrase(root));
}

namespace {

// The system's words of an error, as they go inside a sentence: "input/output error".
std::string system_words(const AppError& error) {
  std::string words = error.os_error() != 0 ? std::strerror(error.os_error()) : error.text();
  if (!words.empty()) words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
  return words;
}

}  // namespace

std::string drive_failing_message(const AppError& error, const fs::path& root) {
  return fmt::format("{} gave an {}: check it (it may be failing, or was pulled out), then press Retry.",
                     drive_phrase(root, true), error.os_error() == EIO ? std::string("input/output error")
                                                                       : fmt::format("error ({})", system_words(error)));
}

std::string drive_refused_message(const AppError& error, const fs::path& root, const fs::path& folder) {
  return fmt::format("{} refused the write (\"{}\"): make sure you may write in {}, then press Retry.",
                     drive_phrase(root, true), std::strerror(error.os_error()),
                     (folder.empty() ? root : folder).string());
}

fs::path refusing_folder(const fs::path& root, const fs::path& target) {
  if (target.empty()) return root;
  const fs::path below = target.lexically_normal().parent_path().lexically_relative(root.lexically_normal());
  if (below.empty() || *below.begin() == "..") return root;
  fs::path at = root;
  fs::path deepest = root;
  std::error_code ec;
  auto look = [&](const fs::path& folder) {
    if (!fs::is_directory(folder, ec)) return false;
    deepest = folder;
    return true;
  };
  if (!look(at)) return root;
  if (::access(at.c_str(), X_OK) != 0) return at;
  for (const fs::path& part : below) {
    if (part == ".") continue;
    at /= part;
    if (!look(at)) break;
    if (::access(at.c_str(), X_OK) != 0) return at;
  }
  return deepest;
}

std::string destination_unreachable_message(const AppError& error, const fs::path& root) {
  return fmt::format("The folder {} could not be opened ({}): make sure you may open it, then press Retry.",
                     root.string(), system_words(error));
}

std::string drive_read_only_message(const fs::path& root) {
  return fmt::format("{} became read-only (the system may have found an error on it): check it, then press Retry.",
                     drive_phrase(root, true));
}

std::string drive_full_sentence(const fs::path& root, std::uint64_t needed, std::optional<std::uint64_t> free,
                                std::string_view refusal, std::optional<std::uint64_t> capacity) {
  const std::string name = drive_phrase(root, true);
  // No amount of freeing makes room for more than the drive holds.
  if (refusal.empty() && capacity && free && *free < needed && needed > *capacity) {
    return fmt::format("{} is too small for what this job still has to copy to it: its copies need {}, and the whole "
                       "drive holds {}; free space on it, then press Retry to copy what fits.",
                       name, byte_size_text(needed), byte_size_text(*capacity));
  }
  if (!refusal.empty()) {
    return fmt::format("{} refused the write (\"{}\"): it is most likely full; free some space on it, then press Retry.",
                       name, refusal);
  }
  if (!free) return fmt::format("{} is full: free some space on it, then press Retry.", name);
  if (*free >= needed) {
    return fmt::format("{} refused the write for want of space though it reports {} free.", name,
                       byte_size_text(*free));
  }
  return fmt::format("{} is full: free {}, then press Retry.", name, byte_size_text(needed - *free));
}

std::optional<std::string> drive_trouble_sentence(const AppError& error, const fs::path& root,
                                                  platform::DriveFormat format, std::uint64_t file_size,
                                                  const std::function<std::uint64_t()>& owed,
                                                  const fs::path& target) {
  if (is_source_read_error(error)) return std::nullopt;  // the source's drive or card, not this one
  const int err = error.os_error();
  const std::string_view text = error.text();
  if (text == destination_gone_message(root) || text == not_the_jobs_folder_message(root)) return std::string(text);
  if (text.starts_with(kDestinationUnreachable)) return destination_unreachable_message(error, root);
  if (err == ELOOP && text.starts_with(platform::kLinkOnTheWay)) return link_on_the_way_message(error, root);
  if (err == EXDEV && text.starts_with(platform::kMountOnTheWay)) return mount_on_the_way_message(error, root);
  if (err == EROFS) return drive_read_only_message(root);
  if (err == EIO || err == ENOTCONN || err == ENODEV || err == ENXIO || err == ESTALE) {
    return drive_failing_message(error, root);
  }
  const bool fusefat_refusal = err == EPERM && format == platform::DriveFormat::Fat;
  if ((err == EACCES || err == EPERM) && !fusefat_refusal) {
    return drive_refused_message(error, root, refusing_folder(root, target));
  }
  if (err != ENOSPC && err != EDQUOT && !fusefat_refusal) return std::nullopt;
  const std::optional<std::uint64_t> free = drive_free_bytes(root);
  if (fusefat_refusal && free && *free >= file_size) return std::nullopt;  // the name, not the room
  const std::uint64_t needed = std::max<std::uint64_t>(owed ? owed() : 0, file_size);
  return drive_full_sentence(root, needed, free, fusefat_refusal ? text : "", drive_capacity_bytes(root));
}

std::optional<std::uint64_t> drive_capacity_bytes(const fs::path& root) {
  struct statvfs space {};
  if (::statvfs(root.c_str(), &space) != 0 || space.f_blocks == 0) return std::nullopt;
  const std::uint64_t unit = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
  return static_cast<std::uint64_t>(space.f_blocks) * unit;
}

std::optional<std::uint64_t> drive_free_bytes(const fs::path& root) {
  struct statvfs space {};
  if (::statvfs(root.c_str(), &space) != 0 || space.f_blocks == 0) return std::nullopt;
  const std::uint64_t unit = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
  return static_cast<std::uint64_t>(space.f_bavail) * unit;
}

std::string replaced_while_saved_message(const fs::path& below, const fs::path& root) {
  return fmt::format("The file saved as {} on {} was replaced while it was being saved", below.string(),
                     drive_phrase(root));
}

bool is_source_read_error(const AppError& error) {
  return error.kind() == ErrorKind::Io && std::string_view(error.text()).starts_with(kSourceReadFailed);
}

std::string card_read_message(std::string_view file, const AppError& error) {
  std::string_view cause = error.text();
  if (cause.starts_with(kSourceReadFailed)) cause.remove_prefix(kSourceReadFailed.size());
  if (cause.starts_with(": ")) cause.remove_prefix(2);
  return fmt::format("The card could not be read at {}: {}; the card or its reader may be failing",
                     fs::path(file).filename().string(), cause);
}

std::string destination_gone_message(const fs::path& root) {
  return fmt::format("The destination {} is no longer on the drive the job was created on; reconnect that drive and "
                     "retry.",
                     root.string());
}

Result<DestinationRoot> destination_root(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error(errno));
  if (!S_ISDIR(info.st_mode)) return fail(os_error(ENOTDIR));
  return DestinationRoot{path, info.st_dev, platform::drive_format_of(path)};
}

bool is_temporary_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempRandomChars + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  for (char c : name.substr(kTempPrefix.size(), kTempRandomChars)) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

bool SourceStamp::operator==(const SourceStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

namespace {

// What the store keeps of a stamp: the size and the two times, in nanoseconds.
std::array<std::int64_t, 3> stamp_fields(const SourceStamp& stamp) {
  const auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {static_cast<std::int64_t>(stamp.size), ns(stamp.modified), ns(stamp.changed)};
}

}  // namespace

std::string stamp_text(const SourceStamp& stamp) {
  const auto fields = stamp_fields(stamp);
  return fmt::format("{} {} {}", fields[0], fields[1], fields[2]);
}

bool written_again_since(std::string_view then, const SourceStamp& now) {
  std::array<std::int64_t, 3> fields{};
  const char* at = then.data();
  const char* const end = then.data() + then.size();
  for (std::int64_t& field : fields) {
    if (at != then.data()) {
      if (at == end || *at != ' ') return false;
      ++at;
    }
    const auto [next, err] = std::from_chars(at, end, field);
    if (err != std::errc()) return false;  // a text this version cannot read tells nothing
    at = next;
  }
  return at == end && fields != stamp_fields(now);
}

Result<SourceStamp> source_stamp(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_error(errno));
  return stamp_of(info);
}

Result<void> check_source_unchanged(const SourceStamp& before, int fd, const fs::path& path, std::string_view changed) {
  auto held = source_stamp(fd);
  if (!held) return fail(held.error());
  // By the name too: a file renamed over it since the open leaves the handle's file untouched
  // while the card now holds another one under the name that was copied.
  struct stat named {};
  if (*held != before || ::stat(path.c_str(), &named) != 0 || stamp_of(named) != before) {
    return fail(AppError::msg(std::string(changed)));
  }
  return {};
}

KeepReadBuffer::KeepReadBuffer() { ++thread_buffer().holds; }

KeepReadBuffer::~KeepReadBuffer() {
  ThreadBuffer& thread = thread_buffer();
  if (--thread.holds == 0) thread.kept.reset();
}

std::size_t KeepReadBuffer::bytes_kept_on_this_thread() { return thread_buffer().kept ? kChunk : 0; }

// ---- PendingCopy ---------------------------------------------------------------------------

PendingCopy::PendingCopy(fs::path target, fs::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), owns_temp_(true) {}

PendingCopy::PendingCopy(PendingCopy&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      folder_(std::move(other.folder_)),
      below_(std::move(other.below_)),
      root_(std::move(other.root_)),
      fd_(std::exchange(other.fd_, -1)),
      owns_temp_(std::exchange(other.owns_temp_, false)),
      live_(std::exchange(other.live_, false)),
      digest_(std::move(other.digest_)),
      source_size_(other.source_size_),
      source_stamp_(other.source_stamp_),
      go_on_(std::move(other.go_on_)),
      read_back_counter_(other.read_back_counter_) {}

PendingCopy& PendingCopy::operator=(PendingCopy&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    folder_ = std::move(other.folder_);
    below_ = std::move(other.below_);
    root_ = std::move(other.root_);
    fd_ = std::exchange(other.fd_, -1);
    owns_temp_ = std::exchange(other.owns_temp_, false);
    live_ = std::exchange(other.live_, false);
    digest_ = std::move(other.digest_);
    source_size_ = other.source_size_;
    source_stamp_ = other.source_stamp_;
    go_on_ = std::move(other.go_on_);
    read_back_counter_ = other.read_back_counter_;
  }
  return *this;
}

PendingCopy::~PendingCopy() { discard(); }

void PendingCopy::discard() {
  // Removed while still open and locked, so no sweep can be looking at it at the same time; by
  // its name in its folder, and only while that name still leads to it.
  if (owns_temp_ && folder_ && fd_ >= 0) {
    struct stat mine {};
    struct stat there {};
    const std::string name = temp_.filename().string();
    if (::fstat(fd_, &mine) == 0 && ::fstatat(folder_->fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(mine, there)) {
      ::unlinkat(folder_->fd(), name.c_str(), 0);
    }
  }
  owns_temp_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (live_) let_go_live(temp_.filename().string());
  live_ = false;
}

// ---- The copy ------------------------------------------------------------------------------

bool is_copy_abandoned(const AppError& error) { return error.text() == kCopyAbandoned; }

Result<PendingCopy> copy_to_temp(const fs::path& source, const fs::path& target, const DestinationRoot& root,
                                 std::atomic<std::uint64_t>& counter, const CopyHooks& hooks, ChunkGate go_on,
                                 const fs::path& source_name, const CopyOwner& owner) {
  const fs::path folder = folder_of(target);
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(errno == EIO ? source_read_error(errno) : os_error(errno));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return fail(source_read_error(errno));
  const SourceStamp before = stamp_of(info);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Before a byte is written: a drive that cannot take the file says so now, not after the
  // writing, in the system's words, or as a copy a Windows reader cannot open.
  if (auto fits = check_fits(target, size, root); !fits) return fail(fits.error());
  auto held = hold_folder(folder, root);
  if (!held) return fail(held.error());

  // A write the drive refused for want of space: the drive is full, whatever it has left now.
  auto full = [&]() {
    return AppError::io(drive_full_message(target.filename().string(), size, free_bytes(root).value_or(0), root),
                        ENOSPC);
  };
  int open_error = 0;
  auto temp = create_temporary(*held, open_error, owner);
  if (!temp) return fail(out_of_space(open_error) ? full() : temp.error());
  PendingCopy copy(target, folder / temp->name, temp->fd);
  copy.live_ = true;
  copy.folder_ = std::make_shared<const platform::HeldFolder>(std::move(*held));
  copy.below_ = target.lexically_normal().lexically_relative(root.path.lexically_normal());
  copy.root_ = root.path;
  copy.source_size_ = static_cast<std::uint64_t>(info.st_size);
  copy.source_stamp_ = before;
  // The drive may have gone between the folder's check and the file's creation; where the file
  // was made is what counts.
  struct stat made {};
  if (::fstat(copy.fd_, &made) != 0) return fail(os_error(errno));
  if (made.st_dev != root.device) return fail(gone(root));

  // Each destination reads the card for itself, from the card: a read that gave wrong bytes is
  // then in one copy only, and the next destination's read disagrees with it.
  MediumReader reader(in.get());
  ChunkBuffer buffer;
  Digest digest;
  off_t written = 0;
  // An abandoned copy takes its bytes off the count again: it is made anew, and counted then.
  const auto abandon = [&] {
    counter.fetch_sub(static_cast<std::uint64_t>(written));
    return fail(abandoned());
  };
  for (;;) {
    if (go_on && !go_on()) return abandon();
    const ssize_t n = reader.read(buffer.get(), kChunk, written);
    if (n < 0) return fail(source_read_error(errno));
    if (n == 0) break;
    digest.update(buffer.get(), static_cast<std::size_t>(n));
    const off_t chunk_at = written;
    for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
      const std::size_t slice = std::min(kCountedSlice, static_cast<std::size_t>(n) - done);
      if (const int err = write_all(copy.fd_, buffer.get() + done, slice); err != 0) {
        return fail(out_of_space(err) ? full() : os_error(err));
      }
      counter.fetch_add(slice);
      written += static_cast<off_t>(slice);
      done += slice;
    }
    // Start writing this chunk to the device now, while the next one is read, so the flush at
    // the end waits for the last chunk only. A file system without it just flushes at the end.
    (void)::sync_file_range(copy.fd_, chunk_at, n, SYNC_FILE_RANGE_WRITE);
    if (hooks.after_chunk) hooks.after_chunk(source, static_cast<std::uint64_t>(written));
  }

  // A file written to while it was read (a camera still writing, a card reader hiccup, a tool
  // that rewrites it in place and puts its time back) gives a copy that is neither the old file
  // nor the new one, cut short or mixed; such a copy must never be verified. Every destination
  // reads the card on its own, so each would verify the same mix.
  if (written != info.st_size) return fail(AppError::msg(std::string(kSourceChanged)));
  if (auto same = check_source_unchanged(before, in.get(), source_name.empty() ? source : source_name); !same) {
    return fail(same.error());
  }

  // Only the modification time: it is what tells a later job that this is the same file.
  const struct timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
  if (::futimens(copy.fd_, times) != 0) return fail(os_error(errno));
  if (::fsync(copy.fd_) != 0) {
    const int err = errno;
    return fail(out_of_space(err) ? full() : os_error(err));
  }
  if (go_on && !go_on()) return abandon();
  copy.digest_ = digest.text();
  copy.go_on_ = std::move(go_on);
  return copy;
}

Result<Claim> claim_final_name(int folder_fd, std::string_view temp_name, std::string_view target_name,
                               ClaimWay first) {
  const std::string temp(temp_name);
  const std::string target(target_name);
  if (first == ClaimWay::Rename) {
    if (::renameat2(folder_fd, temp.c_str(), folder_fd, target.c_str(), RENAME_NOREPLACE) == 0) return Claim::Claimed;
    if (errno == EEXIST) return Claim::Taken;
    if (!refused_by_file_system(errno)) return fail(os_error(errno));
    first = ClaimWay::Link;
  }
  if (first == ClaimWay::Link) {
    if (::linkat(folder_fd, temp.c_str(), folder_fd, target.c_str(), 0) == 0) {
      // Should this fail, the temporary name stays a second name of the verified file; a later
      // sweep removes that name and leaves the file.
      (void)::unlinkat(folder_fd, temp.c_str(), 0);
      return Claim::Claimed;
    }
    if (errno == EEXIST) return Claim::Taken;
    // No hard links here (FAT, exFAT, some network shares).
    if (!refused_by_file_system(errno) && errno != EPERM && errno != EMLINK) return fail(os_error(errno));
  }
  std::lock_guard lock(rename_lock());
  struct stat there {};
  if (::fstatat(folder_fd, target.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return Claim::Taken;
  if (errno != ENOENT) return fail(os_error(errno));
  if (::renameat(folder_fd, temp.c_str(), folder_fd, target.c_str()) != 0) return fail(os_error(errno));
  return Claim::Claimed;
}

namespace {

// check_existing_matches on the file held open as `fd`.
Result<std::string> existing_matches(int fd, std::uint64_t expected_size, std::string_view digest) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_error(errno));
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != expected_size) {
    return fail(AppError::io(std::string(kDifferentFileExists)));
  }
  auto there = medium_digest(fd);
  if (!there) return fail(there.error());
  if (*there != digest) return fail(AppError::io(std::string(kDifferentFileExists)));
  return there;
}

}  // namespace

Result<std::string> check_existing_matches(const fs::path& target, std::uint64_t expected_size,
                                           std::string_view digest) {
  // Non-blocking, so that a FIFO at the final name cannot hang the copy.
  Fd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error(errno));
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != expected_size) {
    return fail(AppError::io(std::string(kDifferentFileExists)));
  }
  auto there = medium_digest(fd.get());
  if (!there) return fail(there.error());
  if (*there != digest) return fail(AppError::io(std::string(kDifferentFileExists)));
  return there;
}

Result<std::string> persist_no_clobber(PendingCopy copy) {
  auto read_back = medium_digest(copy.fd_, copy.go_on_, copy.read_back_counter_);
  if (!read_back) return fail(read_back.error());
  if (*read_back != copy.digest_) return fail(AppError::msg(std::string(kChecksumMismatch)));

  const platform::HeldFolder& folder = *copy.folder_;
  const std::string temp_name = copy.temp_.filename().string();
  const std::string target_name = copy.target_.filename().string();
  auto claim = claim_final_name(folder.fd(), temp_name, target_name);
  if (!claim) return fail(claim.error());
  if (*claim == Claim::Taken) {
    // Non-blocking, so that a FIFO at the final name cannot hang the copy; never through a link.
    Fd there(::openat(folder.fd(), target_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (there.get() < 0) {
      return fail(errno == ELOOP ? AppError::io(std::string(kDifferentFileExists)) : os_error(errno));
    }
    auto same = existing_matches(there.get(), copy.source_size_, copy.digest_);
    if (!same) return fail(same.error());
  } else {
    copy.owns_temp_ = false;
    // The name moved by name: it must lead to the very file read back, and not to one another
    // program put under the temporary name meanwhile. Some FUSE file systems number the names
    // of one file apart (a hard link's new name gets a number of its own); there the file under
    // the name is read back from the medium instead, and must hold the digest.
    struct stat mine {};
    struct stat named {};
    if (::fstat(copy.fd_, &mine) != 0) return fail(os_error(errno));
    const bool found = ::fstatat(folder.fd(), target_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found || !same_inode(mine, named)) {
      bool holds_it = false;
      if (found && S_ISREG(named.st_mode)) {
        Fd there(::openat(folder.fd(), target_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        holds_it = there.get() >= 0 && existing_matches(there.get(), copy.source_size_, copy.digest_).has_value();
      }
      if (!holds_it) return fail(AppError::msg(replaced_while_saved_message(copy.below_, copy.root_)));
    }
    // And the path the user knows must reach it: a drive pulled (unmounted under the copy) keeps
    // its files only for the handles still open on it, and a copy there is lost with it.
    struct stat by_path {};
    if (::stat(copy.target_.c_str(), &by_path) != 0 ||
        (!same_inode(mine, by_path) && (by_path.st_dev != named.st_dev || by_path.st_ino != named.st_ino))) {
      return fail(AppError::io(destination_gone_message(copy.root_)));
    }
  }
  // The name lives in the folder: flushed before anyone records the copy as verified.
  if (auto synced = folder.sync(); !synced) return fail(synced.error());
  return copy.digest_;
}

namespace {

// The digest of the file held open as `fd` (opened as `path`), read through the page cache or,
// `from_medium`, by a MediumReader: hash_file and hash_from_card.
Result<std::string> digest_of_held(int fd, const fs::path& path, const CopyHooks& hooks, const fs::path& name,
                                   bool from_medium) {
  auto before = source_stamp(fd);
  if (!before) return fail(before.error());
  std::optional<MediumReader> medium;
  if (from_medium) medium.emplace(fd);
  ChunkBuffer buffer;
  Digest digest;
  std::uint64_t got = 0;
  for (;;) {
    const ssize_t n = medium ? medium->read(buffer.get(), kChunk, static_cast<off_t>(got))
                             : ::read(fd, buffer.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    digest.update(buffer.get(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
    if (hooks.after_chunk) hooks.after_chunk(path, got);
  }
  // The digest is taken as the file's (a card's file above all, whose first digest every copy is
  // held to): bytes read while the file was being written are no version of it.
  if (got != static_cast<std::uint64_t>(before->size)) return fail(AppError::msg(std::string(kChangedWhileRead)));
  if (auto same = check_source_unchanged(*before, fd, name.empty() ? path : name, kChangedWhileRead); !same) {
    return fail(same.error());
  }
  return digest.text();
}

}  // namespace

Result<std::string> hash_file(const fs::path& path, const CopyHooks& hooks, const fs::path& name) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  return digest_of_held(fd.get(), path, hooks, name, false);
}

Result<std::string> hash_from_card(const fs::path& source) {
  Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(source_read_error(errno));
  // Nothing is written on a card by us; a page another program left dirty would not drop, and a
  // read through the cache would be served from it.
  (void)::fdatasync(fd.get());
  auto digest = digest_of_held(fd.get(), source, {}, {}, true);
  if (!digest && digest.error().kind() == ErrorKind::Io && digest.error().os_error() != 0) {
    return fail(source_read_error(digest.error().os_error()));
  }
  return digest;
}

std::string card_reads_disagree_message(std::string_view file) {
  return fmt::format("The card gives different data at each read of {}: the card or its reader may be failing", file);
}

std::string card_read_wrong_once_message(std::string_view file) {
  return fmt::format("The card gave different data at one read of {}, so that copy was not kept: press Retry to copy it "
                     "again.",
                     file);
}

std::string copy_holds_other_bytes_message(const fs::path& file, const fs::path& root) {
  return fmt::format("{} on {} holds other bytes than the card (a read of the card gave wrong data once): it was kept; "
                     "delete it, then press Retry.",
                     file.string(), drive_phrase(root));
}

std::string copy_of_changed_file_message(const fs::path& file, const fs::path& root) {
  return fmt::format("{} on {} holds the file as it was before it changed on the card (the camera or another program "
                     "wrote it again): it was kept; delete it, then press Retry to copy the file as it is now.",
                     file.string(), drive_phrase(root));
}

std::size_t remove_stale_temporaries(const DestinationRoot& root, const fs::path& folder, const CopyOwner& sweeper) {
  // Reached as the copies reach it: a root swapped for a link, a folder on the way that is one,
  // or a mount inside, leads the sweep nowhere.
  const fs::path below = folder.lexically_normal().lexically_relative(root.path.lexically_normal());
  if (below.empty() || *below.begin() == "..") return 0;
  auto held_root = hold_destination_root(root);
  if (!held_root) return 0;
  auto held = held_root->open_below(below, false);
  if (!held) return 0;
  return remove_stale_temporaries_at(*held, sweeper);
}

std::size_t remove_stale_temporaries_at(const platform::HeldFolder& folder, const CopyOwner& sweeper) {
  Fd dir_fd(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (dir_fd.get() < 0) return 0;
  DIR* dir = ::fdopendir(::dup(dir_fd.get()));
  if (!dir) return 0;
  // The copy of the handle shares its place in the folder with the caller's: an earlier listing
  // through the same handle left it at the end.
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    if (is_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);

  std::size_t removed = 0;
  for (const std::string& name : names) {
    const LiveLook live = look_live(name, sweeper);
    if (live == LiveLook::Held) continue;
    Fd fd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat by_fd {};
    if (::fstat(fd.get(), &by_fd) != 0 || !S_ISREG(by_fd.st_mode)) continue;
    // Held: a live copy (of another program, or of another data folder) is writing or checking
    // it. Refused: this file system has no locks, so nothing here can tell a live copy from a
    // dead one. A copy of this process given up on holds its lock for as long as it hangs.
    if (live == LiveLook::NotHeld && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat by_name {};
    if (::fstatat(dir_fd.get(), name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(by_fd, by_name)) {
      continue;
    }
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Result<void> copy_and_verify_blocking(const fs::path& source, const fs::path& target, const DestinationRoot& root,
                                      std::string_view job_id, jobs::JobControl& control, std::size_t dest_idx,
                                      db::Store& store, std::int64_t file_id, const CopyHooks& hooks) {
  if (dest_idx >= control.dest_bytes.size()) {
    return fail(AppError::msg(fmt::format("This run has no destination {}", dest_idx)));
  }
  auto copy = copy_to_temp(source, target, root, control.dest_bytes[dest_idx], hooks);
  if (!copy) return fail(copy.error());
  if (hooks.after_write) hooks.after_write(copy->temp_path(), copy->target());
  auto finished = finish_verified_copy(std::move(*copy), job_id, store, file_id, source);
  if (!finished) return fail(finished.error());
  return {};
}

Result<std::string> finish_verified_copy(PendingCopy copy, std::string_view job_id, db::Store& store,
                                         std::int64_t file_id, const fs::path& source) {
  // Before anything is named: a card that reads differently now than at the first read is
  // failing, and neither read can be trusted under a final name.
  const std::string digest = copy.digest();
  // A copy abandoned while it waited for its read-back records nothing.
  if (!copy.go_on()) return fail(abandoned());
  const std::string stamp = stamp_text(copy.source_stamp());
  auto earlier = db::record_source_read(store, job_id, file_id, digest, stamp);
  if (!earlier) return fail(earlier.error());
  if (*earlier) {
    const db::SourceRead& first = **earlier;
    const std::string file = copy.target().filename().string();
    auto destinations = db::list_destinations(store, job_id);
    if (!destinations) return fail(destinations.error());
    // The copy's path below its own destination's root: a copy elsewhere lies at the same place
    // below its root.
    fs::path below = file;
    for (const auto& d : *destinations) {
      const fs::path rel = copy.target().lexically_normal().lexically_relative(fs::path(d.path).lexically_normal());
      if (!rel.empty() && *rel.begin() != "..") below = rel;
    }
    auto kept_elsewhere = [&](auto message) {
      return [&, message](std::int64_t idx) {
        for (const auto& d : *destinations) {
          if (d.idx == idx) return message(below, d.path);
        }
        return card_reads_disagree_message(file);
      };
    };
    // The card's file was written again since the first read (a camera, a tool that rewrites it
    // in place and puts its time back): no read was wrong, the reads were of two files. This one
    // is of the file as it is now, checked unchanged while it was read; it takes the first one's
    // place, and the copies of the file as it was stay as they are, failed for the user to see.
    if (first.stamp && written_again_since(*first.stamp, copy.source_stamp())) {
      auto settled = db::settle_rewritten_source(store, job_id, file_id, first.digest, digest, stamp,
                                                 kept_elsewhere(copy_of_changed_file_message));
      if (!settled) return fail(settled.error());
      // Another copy settled it first: named only when it settled on this copy's bytes.
      auto now = db::file_source_hash(store, job_id, file_id);
      if (!now) return fail(now.error());
      if (*now != std::optional<std::string>(digest)) return fail(AppError::msg(std::string(kSourceChanged)));
    } else {
      if (source.empty()) return fail(AppError::msg(card_mismatch_message(first.digest)));
      auto third = hash_from_card(source);
      if (!third) return fail(third.error());
      if (!copy.go_on()) return fail(abandoned());
      if (*third == first.digest) return fail(AppError::msg(card_read_wrong_once_message(file)));
      if (*third == digest) {
        auto settled = db::settle_disagreeing_reads(store, job_id, file_id, first.digest, digest,
                                                    kept_elsewhere(copy_holds_other_bytes_message));
        if (!settled) return fail(settled.error());
        // Another copy settled it first, the same way or not: this copy's digest must be the one
        // recorded now.
        auto now = db::file_source_hash(store, job_id, file_id);
        if (!now) return fail(now.error());
        if (*now != std::optional<std::string>(digest)) return fail(AppError::msg(card_reads_disagree_message(file)));
      } else {
        auto settled = db::settle_disagreeing_reads(store, job_id, file_id, first.digest, std::nullopt,
                                                    [&](std::int64_t) { return card_reads_disagree_message(file); });
        if (!settled) return fail(settled.error());
        return fail(AppError::msg(card_reads_disagree_message(file)));
      }
    }
  }

  auto persisted = persist_no_clobber(std::move(copy));
  if (!persisted) return fail(persisted.error());
  return digest;
}

}  // namespace tarnwick::pipeline
