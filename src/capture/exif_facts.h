// What the EXIF fields of a photo say about its capture: the best date and the camera.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/exif.h"

namespace tarnwick::capture {

// Date tags in order of preference; the rank of a found time is its place here.
inline constexpr std::uint16_t kDateTimeOriginal = 36867;   // rank 0
inline constexpr std::uint16_t kDateTimeDigitized = 36868;  // rank 1
inline constexpr std::uint16_t kDateTime = 306;             // rank 2
inline constexpr std::uint16_t kMake = 271;
inline constexpr std::uint16_t kModel = 272;
inline constexpr std::uint16_t kOrientation = 274;

// The running result of a walk over EXIF fields; all absent at the start.
struct ExifFacts {
  std::optional<std::int64_t> time;  // wall-clock seconds of the best date so far
  int time_rank = 0;                 // of `time`: lower is better
  std::optional<std::string> make;   // the first usable Make
  std::optional<std::string> model;  // the first usable Model
  bool operator==(const ExifFacts&) const = default;
};

// Adds what the primary image's fields say, in their order, to `facts`: Make and Model only
// while still absent, a date only when it reads and is of a better rank than the time held.
void scan_exif_fields(std::span<const ExifField> fields, ExifFacts& facts);

// Hands the fields of each TIFF header found in `bytes` to `visit`, in order, until it returns
// true: at most 16 headers tried whether or not they parse, each parsed from its offset to the
// end of `bytes` with ExifDamage::Fail (damaged ones are skipped), the next search one byte
// after the last header.
void visit_tiff_headers(std::span<const std::uint8_t> bytes,
                        const std::function<bool(std::span<const ExifField>)>& visit);

// Gathers facts from every TIFF header found in `bytes` (at most 16, each parsed from its offset
// to the end, damaged ones skipped), for RAW files whose EXIF sits inside other structures.
// Stops early once a DateTimeOriginal and a model are known.
ExifFacts scan_tiff_headers(std::span<const std::uint8_t> bytes);

// The text of an ASCII field: its first string, invalid UTF-8 replaced, NULs and white space
// trimmed from both ends. Nothing for another type or an empty result.
std::optional<std::string> exif_text(const ExifField& field);

// The camera as people name it: the model, led by the maker's first word unless the model
// already starts with it ("Canon EOS R5", "NIKON Z 6_2", "SONY ILCE-7M4").
std::optional<std::string> camera_name(const ExifFacts& facts);

// An EXIF date "YYYY:MM:DD HH:MM:SS" (anything after the 19th character ignored) as wall-clock
// seconds, taken as written: no zone is applied. Nothing for a blank, short or impossible date.
std::optional<std::int64_t> read_exif_date(std::string_view text);

// The first usable Orientation of the primary image: an unsigned integer value below 256.
std::optional<std::uint8_t> orientation_of(std::span<const ExifField> fields);

}  // namespace tarnwick::capture
