// Photos and videos made at test time: tiny images written with the imaging libraries, EXIF
// written into them by exiftool, and the boxes and directories that no tool writes on request.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture.h"
#include "testing/files.h"

namespace tarnwick::testing {

// A capture time read from EXIF, with the camera when one is given.
inline CaptureInfo exif_info(std::int64_t at, std::optional<std::string> camera = std::nullopt) {
  return CaptureInfo{at, CaptureSource::Exif, std::move(camera)};
}

using Bytes = std::vector<std::uint8_t>;

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}


inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes be(std::uint64_t value, int bytes) {
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

inline Bytes le(std::uint64_t value, int bytes) {
  Bytes out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

// A grey 16 x 16 JPEG.
inline Bytes tiny_jpeg() {
  const int side = 16;
  std::vector<unsigned char> pixels(side * side, 128);
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle, pixels.data(), side, 0, side, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 80, 0);
  Bytes jpeg = rc == 0 ? Bytes(out, out + size) : Bytes();
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

// A grey 8 x 8 PNG.
inline Bytes tiny_png() {
  std::vector<unsigned char> pixels(64, 128);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 8;
  image.height = 8;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  Bytes png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  png.resize(size);
  return png;
}

// A grey 8 x 8 WebP.
inline Bytes tiny_webp() {
  std::vector<std::uint8_t> rgb(8 * 8 * 3, 128);
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGB(rgb.data(), 8, 8, 8 * 3, 80, &out);
  Bytes webp(out, out + size);
  WebPFree(out);
  return webp;
}

// Runs exiftool once over several commands, each a list of arguments with its file among them,
// so a whole table of fixtures costs one start of perl. Every argument is passed as a C string
// line, which keeps leading and trailing spaces (blank dates, blank models) as they are.
inline bool run_exiftool(const std::filesystem::path& dir, const std::vector<std::vector<std::string>>& commands) {
  const auto args = dir / "exiftool.args";
  {
    std::ofstream out(args);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (i > 0) out << "-execute\n";
      for (const std::string& arg : commands[i]) {
        out << "#[CSTR]";
        for (char c : arg) {
          if (c == '\\')
            out << "\\\\";
          else if (c == '\n')
            out << "\\n";
          else
            out << c;
        }
        out << '\n';
      }
    }
  }
  const std::string command = "exiftool -q -q -@ '" + args.string() + "' >/dev/null";
  return std::system(command.c_str()) == 0;
}

// Writes a photo and then the EXIF tags of `args` into it (-n: values are written as given).
inline std::vector<std::string> exiftool_edit(const std::filesystem::path& file, std::vector<std::string> args) {
  args.insert(args.begin(), {"-overwrite_original", "-n"});
  args.push_back(file.string());
  return args;
}

// A TIFF-structured EXIF block that exiftool makes from nothing (its ".exif" file).
inline std::vector<std::string> exiftool_block(const std::filesystem::path& file, std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", "-o", file.string()});
  return args;
}

// Sets TZ for the life of the object and brings the previous zone back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// One entry of a hand-made little-endian TIFF directory.
struct TiffEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;  // the value itself when it fits in four bytes, else its offset
};

// A little-endian TIFF block: the header, IFD0 at offset 8 holding `entries`, the next-IFD
// offset, then `tail` (which starts at tiff_tail_offset).
inline Bytes tiff_block(const std::vector<TiffEntry>& entries, std::uint32_t next = 0, const Bytes& tail = {}) {
  Bytes out = concat({text_bytes("II*"), Bytes{0}, le(8, 4), le(entries.size(), 2)});
  for (const TiffEntry& e : entries) {
    out = concat({out, le(e.tag, 2), le(e.type, 2), le(e.count, 4), le(e.value, 4)});
  }
  return concat({out, le(next, 4), tail});
}

inline std::uint32_t tiff_tail_offset(std::size_t entries) { return static_cast<std::uint32_t>(14 + 12 * entries); }

// An ISO base media box.
inline Bytes box(std::string_view type, const Bytes& content) {
  return concat({be(8 + content.size(), 4), text_bytes(type), content});
}

inline Bytes full_box(std::string_view type, std::uint8_t version, const Bytes& content) {
  return box(type, concat({Bytes{version, 0, 0, 0}, content}));
}

// The EXIF block of a JPEG that exiftool wrote, opened for the damage real cameras write and no
// tool writes on request: an entry of another type, a value or directory offset that points
// past the block, a link to a thumbnail directory that is not there.
class JpegExifBlock {
 public:
  // The block of the first APP1 "Exif" segment; start() is 0 when there is none.
  explicit JpegExifBlock(Bytes& jpeg) : bytes_(jpeg) {
    const Bytes id{'E', 'x', 'i', 'f', 0, 0};
    const auto at = std::search(jpeg.begin(), jpeg.end(), id.begin(), id.end());
    if (at == jpeg.end() || at - jpeg.begin() < 4) return;
    const auto marker = static_cast<std::size_t>(at - jpeg.begin()) - 4;
    if (jpeg[marker] != 0xFF || jpeg[marker + 1] != 0xE1) return;
    const std::size_t length = std::size_t{jpeg[marker + 2]} << 8 | jpeg[marker + 3];
    if (length < 16) return;
    start_ = marker + 10;
    size_ = length - 8;
    big_endian_ = jpeg[start_] == 'M';
  }

  std::size_t start() const { return start_; }
  // Bytes of the block: an offset from its start at or past this lies outside it.
  std::uint32_t size() const { return static_cast<std::uint32_t>(size_); }

  // Gives the first directory entry of `tag` stored as `type` the type `new_type` and, when
  // given, the value (or value offset) `value`. False when there is no such entry.
  bool set_entry(std::uint16_t tag, std::uint16_t type, std::uint16_t new_type,
                 std::optional<std::uint32_t> value = std::nullopt) {
    if (start_ == 0) return false;
    for (std::size_t at = start_ + 8; at + 12 <= start_ + size_; at += 2) {
      if (get(at, 2) != tag || get(at + 2, 2) != type) continue;
      put(at + 2, new_type, 2);
      if (value) put(at + 8, *value, 4);
      return true;
    }
    return false;
  }

  // Points IFD0's link to the next image (the thumbnail's directory) at `offset`.
  bool set_next_directory(std::uint32_t offset) {
    if (start_ == 0) return false;
    const std::size_t ifd0 = start_ + get(start_ + 4, 4);
    const std::size_t link = ifd0 + 2 + 12 * get(ifd0, 2);
    if (link + 4 > start_ + size_) return false;
    put(link, offset, 4);
    return true;
  }

 private:
  std::uint32_t get(std::size_t at, int width) const {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
      const std::uint32_t byte = bytes_[at + static_cast<std::size_t>(big_endian_ ? i : width - 1 - i)];
      v = v << 8 | byte;
    }
    return v;
  }
  void put(std::size_t at, std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i) {
      const int shift = 8 * (big_endian_ ? width - 1 - i : i);
      bytes_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> shift);
    }
  }

  Bytes& bytes_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  bool big_endian_ = false;
};

}  // namespace tarnwick::testing
