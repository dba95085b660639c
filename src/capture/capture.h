// When a photo or video was taken and by which camera, from the file alone; and a photo's EXIF
// orientation. Pure functions of the file or bytes given: nothing is cached and nothing fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/file_kind.h"

namespace tarnwick {

// Where a capture time came from; the texts are what the source facts store.
enum class CaptureSource { Exif, Video, Modified };
std::string_view to_text(CaptureSource source);  // "exif", "video", "modified"
std::optional<CaptureSource> capture_source_from_text(std::string_view text);

struct CaptureInfo {
  // Wall-clock seconds: the local date and time of the capture counted as if it were UTC.
  std::int64_t at = 0;
  CaptureSource source = CaptureSource::Modified;
  // Only with an EXIF time, when the EXIF names a camera.
  std::optional<std::string> camera;
  bool operator==(const CaptureInfo&) const = default;
};

// The capture time of a media file: its EXIF date, else its movie header's creation time, else
// its modification time, else 0. Reads only bounded parts of the file. Safe from any thread.
CaptureInfo read_capture_info(const std::filesystem::path& path, std::optional<FileKind> kind);

// read_capture_info's answer, and whether it is the file's own: false when the file could not
// be opened or its status read, or a read inside the file failed (a card pulled mid-read, a
// failing reader, a file that shrank while read). Such an answer is a fall-back to the
// modification time or 0 that a later read may well correct, so it must not be remembered as
// the file's fact. A file read whole that simply carries no metadata is definitive.
struct CaptureReading {
  CaptureInfo info;
  bool definitive = false;
};
CaptureReading read_capture_info_checked(const std::filesystem::path& path, std::optional<FileKind> kind);

// The EXIF Orientation of the primary image in these bytes (the whole or the start of an image
// file), as found; nothing when there is none.
std::optional<std::uint8_t> exif_orientation(std::span<const std::uint8_t> bytes);

// A UTC instant in seconds moved into this computer's time zone as it was at that instant, and
// counted as if UTC. The input unchanged when it cannot be represented as a date.
std::int64_t utc_to_wall_clock(std::int64_t utc_seconds);

}  // namespace tarnwick
