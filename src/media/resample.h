// Pixel work on decoded images: fitting with a Catmull-Rom or a triangle filter, EXIF orientations, the
// user's quarter turns and straightening. Results are exact functions of the input, the same on
// every run and every machine (single-precision arithmetic without fused multiply-adds).
// Functions take images that hold width x height x channels bytes with 1 to 4 channels;
// allocation failures surface as std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "media/image.h"

namespace tarnwick {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// A filtered value as a byte: rounded half up, NaN and anything below 0 to 0, 255 and above to 255.
inline std::uint8_t saturate_to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

// The vertical pass of the resizes, for other separable filters: out[i] = the sum over t < count
// of weights[t] x rows[t][i], its terms added in that order from 0 (a single-precision multiply,
// then an add: no fused multiply-add).
void sum_weighted_rows(const float* const* rows, const float* weights, std::uint32_t count, float* out,
                       std::size_t length);

// saturate_to_byte of each of `length` values.
void saturate_to_bytes(const float* values, std::uint8_t* out, std::size_t length);

// The size of an image of these sides shrunk to fit a long_edge x long_edge box, keeping its
// aspect ratio (each side rounded, at least 1). Callers only shrink: a smaller image is kept.
ImageSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t long_edge);

// Resizes with a separable Catmull-Rom cubic (B = 0, C = 0.5); when shrinking, the filter is
// widened by the shrink factor so that every source pixel contributes. Sides below 1 count as 1.
Image resize_catmull_rom(const Image& image, ImageSize size);

// The rows of a picture that is not held whole (a decoder's output): called with rising row
// numbers, each at most once, and room for one row of width x channels bytes, it answers where
// that row's bytes are: in the room, which it filled, or in memory of its own that stays as it
// is until the resize returns; nullptr when the rows cannot be had.
using RowSource = std::function<const std::uint8_t*(std::uint32_t row, std::uint8_t* room)>;

// resize_catmull_rom of a picture read row by row from `source`, holding only the few rows the
// filter needs at a time; the same pixels as resizing the whole picture. Nothing when the source
// fails or a side is 0.
std::optional<Image> resize_catmull_rom_rows(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                                             ImageSize size, const RowSource& source);

// Resizes with a separable triangle (linear) filter, widened like the cubic when shrinking; it
// enlarges too, interpolating between neighbouring pixels.
Image resize_triangle(const Image& image, ImageSize size);

// Applies an EXIF orientation (1 to 8; any other value changes nothing) and then `quarter_turns`
// clockwise quarter turns (taken modulo 4), as one copy.
Image orient_and_turn(Image image, std::uint8_t exif_orientation, unsigned quarter_turns);

// Gray is spread to all three channels and alpha is dropped.
Image to_rgb8(Image image);

// The largest centred crop with the picture's aspect ratio that a picture turned by `degrees`
// (clamped to -45 ... 45) still fills.
ImageSize straightened_size(std::uint32_t width, std::uint32_t height, float degrees);

// Turns an 8-bit RGB picture by `degrees` (clamped to -45 ... 45; positive is clockwise) and
// crops it to straightened_size, sampling bilinearly.
Image straighten(const Image& rgb, float degrees);

}  // namespace tarnwick
