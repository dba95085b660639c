// Small images made at test time: pixels with a recognisable layout, encoded with the libraries
// a camera or an editor would use, EXIF orientations written by exiftool, and RAW-like files.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "media/image.h"
#include "testing/files.h"

namespace tarnwick::testing {

using Bytes = std::vector<std::uint8_t>;
using Rgb = std::array<std::uint8_t, 3>;

inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kGreen{0, 255, 0};
inline constexpr Rgb kBlue{0, 0, 255};
inline constexpr Rgb kWhite{255, 255, 255};

// Top-left red, top-right green, bottom-left blue, bottom-right white: after any turn or mirror
// the corners tell which one it was.
inline Image quadrants(std::uint32_t width, std::uint32_t height) {
  Image image{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgb& c = y < height / 2 ? (x < width / 2 ? kRed : kGreen) : (x < width / 2 ? kBlue : kWhite);
      std::copy(c.begin(), c.end(), &image.pixels[(std::size_t{y} * width + x) * 3]);
    }
  }
  return image;
}

inline Image flat(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t value) {
  return Image{width, height, channels, std::vector<std::uint8_t>(std::size_t{width} * height * channels, value)};
}

inline std::array<std::uint8_t, 4> pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  std::array<std::uint8_t, 4> out{};
  const std::size_t at = (std::size_t{y} * image.width + x) * image.channels;
  for (std::uint8_t c = 0; c < image.channels; ++c) out[c] = image.pixels[at + c];
  return out;
}

// Whether the pixel is within a JPEG's loss of the colour.
inline bool near(const Image& image, std::uint32_t x, std::uint32_t y, Rgb want) {
  const auto got = pixel(image, x, y);
  for (int c = 0; c < 3; ++c) {
    if (std::abs(int{got[c]} - int{want[c]}) > 24) return false;
  }
  return true;
}

// The corner colours, clockwise from the top-left, sampled a little inside the corners.
inline std::array<std::optional<Rgb>, 4> corners(const Image& image) {
  const std::uint32_t dx = image.width / 8;
  const std::uint32_t dy = image.height / 8;
  const std::array<std::pair<std::uint32_t, std::uint32_t>, 4> at{
      {{dx, dy}, {image.width - 1 - dx, dy}, {image.width - 1 - dx, image.height - 1 - dy}, {dx, image.height - 1 - dy}}};
  std::array<std::optional<Rgb>, 4> out;
  for (int i = 0; i < 4; ++i) {
    for (const Rgb& c : {kRed, kGreen, kBlue, kWhite}) {
      if (near(image, at[i].first, at[i].second, c)) out[i] = c;
    }
  }
  return out;
}

// JPEG through libjpeg-turbo: gray for one channel, RGB for three, CMYK for four.
inline Bytes jpeg_of(const Image& image, int quality = 92, int flags = 0) {
  const int format = image.channels == 1 ? TJPF_GRAY : image.channels == 4 ? TJPF_CMYK : TJPF_RGB;
  const int subsampling = image.channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
  tjhandle encoder = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(encoder, image.pixels.data(), static_cast<int>(image.width), 0,
                                 static_cast<int>(image.height), format, &out, &size, subsampling, quality, flags);
  EXPECT_EQ(status, 0) << tjGetErrorStr2(encoder);
  Bytes bytes(out, out + size);
  tjFree(out);
  tjDestroy(encoder);
  return bytes;
}

// PNG through libpng's simplified writer; 16-bit samples are written as value x 257.
inline Bytes png_of(const Image& image, bool sixteen_bit = false) {
  png_image info{};
  info.version = PNG_IMAGE_VERSION;
  info.width = image.width;
  info.height = image.height;
  static constexpr png_uint_32 kFormats[] = {0, PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  info.format = kFormats[image.channels] | (sixteen_bit ? PNG_FORMAT_FLAG_LINEAR : 0);
  std::vector<std::uint16_t> wide;
  const void* pixels = image.pixels.data();
  if (sixteen_bit) {
    for (std::uint8_t v : image.pixels) wide.push_back(static_cast<std::uint16_t>(v * 257));
    pixels = wide.data();
  }
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&info, nullptr, &size, 0, pixels, 0, nullptr));
  Bytes bytes(size);
  EXPECT_TRUE(png_image_write_to_memory(&info, bytes.data(), &size, 0, pixels, 0, nullptr));
  bytes.resize(size);
  return bytes;
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}


// Uncompressed 8-bit TIFF through libtiff, written to `scratch` and read back.
inline Bytes tiff_of(const Image& image, const std::filesystem::path& scratch, std::uint16_t orientation = 1) {
  TIFF* tiff = TIFFOpen(scratch.c_str(), "w");
  EXPECT_NE(tiff, nullptr);
  if (!tiff) return {};
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, image.channels);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, image.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
  if (image.channels == 2 || image.channels == 4) {
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    auto* row = const_cast<std::uint8_t*>(&image.pixels[std::size_t{y} * image.width * image.channels]);
    EXPECT_EQ(TIFFWriteScanline(tiff, row, y, 0), 1);
  }
  TIFFClose(tiff);
  return read_bytes(scratch);
}

// Lossless WebP, so that pixels come back exactly.
inline Bytes webp_of(const Image& image) {
  std::uint8_t* out = nullptr;
  const int stride = static_cast<int>(image.width * image.channels);
  const std::size_t size =
      image.channels == 4
          ? WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                                   stride, &out)
          : WebPEncodeLosslessRGB(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                                  stride, &out);
  EXPECT_GT(size, 0u);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Writes an EXIF Orientation into the file the way photographers' tools do.
inline void set_orientation_with_exiftool(const std::filesystem::path& path, int orientation) {
  const std::string command =
      fmt::format("exiftool -q -q -overwrite_original -Orientation#={} '{}'", orientation, path.string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A RAW-like file: a TIFF header whose first directory holds only an Orientation (when given),
// then each embedded JPEG after some sensor-like filler.
inline Bytes raw_like(const std::vector<Bytes>& embedded, std::optional<std::uint16_t> orientation) {
  Bytes out{'I', 'I', 42, 0, 8, 0, 0, 0};
  if (orientation) {
    out.insert(out.end(), {1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    out[8 + 2 + 8] = static_cast<std::uint8_t>(*orientation);
  } else {
    out.insert(out.end(), {0, 0, 0, 0, 0, 0});
  }
  for (const Bytes& jpeg : embedded) {
    for (int i = 0; i < 300; ++i) out.push_back(static_cast<std::uint8_t>((i * 37) % 251));
    out.insert(out.end(), jpeg.begin(), jpeg.end());
  }
  out.insert(out.end(), 64, 0);
  return out;
}

}  // namespace tarnwick::testing
