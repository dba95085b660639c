// The image decoders and the JPEG encoder behind photo decoding. Every input is untrusted: sizes
// are checked against the pixel budget from the headers, before any pixel memory is taken, and a
// decoder's error comes back as its own sentence. Pure functions; safe from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/image.h"
#include "util/error.h"

namespace tarnwick {

enum class ImageFormat { Jpeg, Png, Tiff, Webp };

// The format from the content's first 16 bytes (the file's name is never consulted); nothing
// for anything else.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// The most memory a full-size decode may fill with pixels, in the decoder's own sample size.
inline constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{512} << 20;

// A JPEG's frame size and its own EXIF orientation, read from its headers without decoding.
struct JpegHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint8_t> orientation;  // the EXIF Orientation value when it is 1 to 8
  int components = 0;                       // 1 gray, 3 colour, 4 CMYK
};
Result<JpegHeader> read_jpeg_header(std::span<const std::uint8_t> bytes);

// Decodes at full size: JPEG (gray, RGB; CMYK turned into RGB), PNG (any depth and colour type,
// 16-bit reduced to 8, palettes and transparency expanded), TIFF (first page, as stored: its
// orientation tag is not applied) and WebP (first frame). Gray stays gray and alpha is kept.
// Fails with an Image error: the decoder's text, or the budget's when the pixels would not fit.
// A JPEG whose data ends before the picture does (a file cut short, a scan broken off) fails with
// "The photo is damaged: its data ends early" instead of coming back part grey; the decoder's
// other warnings (extraneous bytes before a marker and the like) leave the picture standing.
Result<Image> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format);

// A gray or colour (not CMYK) JPEG decoded one row at a time, for work that never needs the
// whole frame at once (fitting a preview or the picture the cull measures). At full size the rows
// are the very bytes decode_image makes; at `eighths` (1, 2, 4) of the size, scaled in the
// transform domain, those decode_jpeg_scaled makes at that scale. The errors are decode_image's:
// the budget's and the decoder's at open, the decoder's and the damaged photo's at finish.
class JpegRows {
 public:
  static Result<std::unique_ptr<JpegRows>> open(std::span<const std::uint8_t> bytes, unsigned eighths = 8);
  ~JpegRows();
  JpegRows(const JpegRows&) = delete;
  JpegRows& operator=(const JpegRows&) = delete;

  std::uint32_t width() const;
  std::uint32_t height() const;
  std::uint8_t channels() const;  // 1 or 3

  // Decodes the next row, top to bottom, into `into` (width x channels bytes) and answers it;
  // nullptr after the last row or once the decoder has failed (finish says why).
  const std::uint8_t* next_row(std::uint8_t* into);

  // Reads whatever rows are left and the end of the data; the verdict on the whole picture.
  Result<void> finish();

  struct State;

 private:
  explicit JpegRows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The eighths (1, 2, 4 or 8) at which a JPEG of these sides is decoded for a target long edge:
// the smallest reduced scale whose width or height still reaches the size the target asks for.
unsigned jpeg_scale_eighths(std::uint32_t width, std::uint32_t height, std::int32_t max_edge);

// Decodes a gray or YCbCr/RGB JPEG in the transform domain at jpeg_scale_eighths; nothing when
// the data is not such a JPEG, fails to decode or is damaged, so that the caller can fall back
// to decode_image (which names the fault).
std::optional<Image> decode_jpeg_scaled(std::span<const std::uint8_t> bytes, std::int32_t max_edge);

// Encodes 8-bit RGB as a baseline JPEG with 4:2:0 chroma at the quality (clamped to 1..100).
Result<std::vector<std::uint8_t>> encode_jpeg(const Image& rgb, std::uint8_t quality);

}  // namespace tarnwick
