#include "capture/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "capture/byte_source.h"
#include "capture/exif.h"
#include "capture/exif_facts.h"
#include "capture/mp4.h"

namespace tarnwick {
namespace {

using capture::ExifFacts;

// What is read of a file, at most: TIFF-structured files first in a short and then a longer
// prefix (their EXIF usually sits near the start, but some RAW formats put it after a preview),
// other containers through a small buffer, and a prefix of RAW files searched for TIFF headers.
constexpr std::size_t kFirstTiffRead = 512 * 1024;
constexpr std::size_t kSecondTiffRead = 4 * 1024 * 1024;
constexpr std::size_t kContainerBuffer = 8192;
constexpr std::size_t kTiffHeaderSearch = 256 * 1024;

// A regular file opened for reading, closed when it goes.
class OpenFile {
 public:
  // Nothing when the path cannot be opened or is not a regular file: a FIFO or a device that
  // carries a photo's name must not block the caller or feed it endless bytes.
  static std::optional<OpenFile> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
      ::close(fd);
      return std::nullopt;
    }
    return OpenFile(fd, static_cast<std::uint64_t>(st.st_size));
  }

  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

std::optional<CaptureInfo> exif_answer(const ExifFacts& facts) {
  if (!facts.time) return std::nullopt;
  return CaptureInfo{*facts.time, CaptureSource::Exif, capture::camera_name(facts)};
}

std::optional<CaptureInfo> exif_answer(std::span<const capture::ExifField> fields) {
  ExifFacts facts;
  capture::scan_exif_fields(fields, facts);
  return exif_answer(facts);
}

// A read limit no larger than the file, so a small file costs no large buffer.
std::size_t within(std::size_t limit, std::uint64_t file_size) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, file_size));
}

// A file source that notes every read inside the file that fails. The parsers take a failed
// read for damaged structure and go on; the caller needs to know that the answer then rests on
// bytes that were never seen.
class NotingSource final : public capture::ByteSource {
 public:
  NotingSource(capture::ByteSource& inner, bool& failed) : inner_(inner), failed_(failed) {}
  std::uint64_t size() const override { return inner_.size(); }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // A range outside the file is the parser's own miss, not a failed read.
    if (!holds(offset, out.size())) return false;
    if (inner_.read_at(offset, out)) return true;
    failed_ = true;
    return false;
  }

 private:
  capture::ByteSource& inner_;
  bool& failed_;
};

// Whether the file starts with a TIFF header, as most RAW formats do.
bool starts_as_tiff(int fd, bool& failed) {
  std::vector<std::uint8_t> magic;
  if (!capture::read_prefix(fd, 4, magic)) {
    failed = true;
    return false;
  }
  if (magic.size() < 4) return false;
  return (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == '*') ||
         (magic[0] == 'I' && magic[1] == 'I' && magic[2] == '*' && magic[3] == 0);
}

// The EXIF time of a photo, read in the order of cost and reliability: a TIFF-structured file
// as one block, then the container's EXIF block, then (RAW only) any TIFF header near the start.
// `failed` is set when the file could not be opened or a read inside it failed.
std::optional<CaptureInfo> from_exif(const std::filesystem::path& path, FileKind kind, bool& failed) {
  const auto file = OpenFile::open(path);
  if (!file) {
    failed = true;
    return std::nullopt;
  }

  // The bytes read from the start of the file so far, kept for the RAW search.
  std::vector<std::uint8_t> head;
  if (starts_as_tiff(file->fd(), failed)) {
    for (std::size_t limit : {kFirstTiffRead, kSecondTiffRead}) {
      if (!capture::read_prefix(file->fd(), within(limit, file->size()), head)) {
        failed = true;
        break;
      }
      // A prefix cuts the block short wherever it ends; what lies inside still counts.
      if (const auto fields = capture::parse_tiff(head, capture::ExifDamage::KeepPartial)) {
        if (auto info = exif_answer(*fields)) return info;
      }
      if (limit >= file->size()) break;
    }
  }

  capture::FileSource buffered(file->fd(), file->size(), kContainerBuffer);
  NotingSource stream(buffered, failed);
  if (const auto fields = capture::read_container_exif(stream)) {
    if (auto info = exif_answer(*fields)) return info;
  }

  if (kind == FileKind::Raw) {
    const std::size_t search = within(kTiffHeaderSearch, file->size());
    if (head.size() < search && !capture::read_prefix(file->fd(), search, head)) {
      failed = true;
      return std::nullopt;
    }
    const auto searched = std::span(head).first(std::min(head.size(), kTiffHeaderSearch));
    if (auto info = exif_answer(capture::scan_tiff_headers(searched))) return info;
  }
  return std::nullopt;
}

std::optional<CaptureInfo> from_movie_header(const std::filesystem::path& path, bool& failed) {
  const auto file = OpenFile::open(path);
  if (!file) {
    failed = true;
    return std::nullopt;
  }
  // Box headers are a few bytes each and far apart: read them directly, without a buffer.
  capture::FileSource direct(file->fd(), file->size());
  NotingSource source(direct, failed);
  const auto created = capture::movie_creation_time(source);
  if (!created) return std::nullopt;
  return CaptureInfo{utc_to_wall_clock(*created), CaptureSource::Video, std::nullopt};
}

CaptureInfo from_modification_time(const std::filesystem::path& path, bool& failed) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    failed = true;
    return CaptureInfo{0, CaptureSource::Modified, std::nullopt};
  }
  // tv_nsec is never negative, so tv_sec is already the floor for times before 1970.
  return CaptureInfo{utc_to_wall_clock(st.st_mtim.tv_sec), CaptureSource::Modified, std::nullopt};
}

}  // namespace

std::string_view to_text(CaptureSource source) {
  switch (source) {
    case CaptureSource::Exif: return "exif";
    case CaptureSource::Video: return "video";
    case CaptureSource::Modified: return "modified";
  }
  return "modified";
}

std::optional<CaptureSource> capture_source_from_text(std::string_view text) {
  for (CaptureSource source : {CaptureSource::Exif, CaptureSource::Video, CaptureSource::Modified}) {
    if (text == to_text(source)) return source;
  }
  return std::nullopt;
}

CaptureInfo read_capture_info(const std::filesystem::path& path, std::optional<FileKind> kind) {
  return read_capture_info_checked(path, kind).info;
}

CaptureReading read_capture_info_checked(const std::filesystem::path& path, std::optional<FileKind> kind) {
  bool failed = false;
  std::optional<CaptureInfo> found;
  if (kind == FileKind::Jpeg || kind == FileKind::Raw || kind == FileKind::Unsupported) {
    found = from_exif(path, *kind, failed);
  } else if (kind != FileKind::Image && is_video_path(path.native())) {
    found = from_movie_header(path, failed);
  }
  // Any failed read makes the answer a guess: the bytes not seen may have held a better time.
  if (found) return CaptureReading{*std::move(found), !failed};
  CaptureInfo fallback = from_modification_time(path, failed);
  return CaptureReading{std::move(fallback), !failed};
}

std::optional<std::uint8_t> exif_orientation(std::span<const std::uint8_t> bytes) {
  capture::SpanSource source(bytes);
  if (const auto fields = capture::read_container_exif(source)) return capture::orientation_of(*fields);

  std::optional<std::uint8_t> orientation;
  capture::visit_tiff_headers(bytes.first(std::min(bytes.size(), kTiffHeaderSearch)),
                              [&](std::span<const capture::ExifField> fields) {
                                orientation = capture::orientation_of(fields);
                                return orientation.has_value();
                              });
  return orientation;
}

std::int64_t utc_to_wall_clock(std::int64_t utc_seconds) {
  if (utc_seconds < std::numeric_limits<std::time_t>::min() || utc_seconds > std::numeric_limits<std::time_t>::max()) {
    return utc_seconds;
  }
  const std::time_t instant = static_cast<std::time_t>(utc_seconds);
  std::tm local{};
  if (::localtime_r(&instant, &local) == nullptr) return utc_seconds;
  std::int64_t wall = 0;
  if (__builtin_add_overflow(utc_seconds, static_cast<std::int64_t>(local.tm_gmtoff), &wall)) return utc_seconds;
  return wall;
}

}  // namespace tarnwick
