#include "media/image_codecs.h"

#include <fmt/format.h>

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>

// After <cstdio>: jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace tarnwick {
namespace {

AppError decode_error(std::string_view format, std::string_view why) {
  return AppError::image(fmt::format("Couldn't decode the {} image: {}", format, why));
}

AppError too_large(std::uint64_t width, std::uint64_t height) {
  return AppError::image(
      fmt::format("The image is too large to decode: {} x {} pixels need more than 512 MiB", width, height));
}

AppError out_of_memory() { return AppError::image("There is not enough memory to decode the image"); }

// Whether width x height x channels x bytes per sample fits the budget. Sides come from untrusted
// headers, so the product is built step by step and cannot wrap.
bool fits_budget(std::uint64_t width, std::uint64_t height, std::uint64_t channels, std::uint64_t sample_bytes = 1) {
  if (width == 0 || height == 0) return true;
  std::uint64_t bytes = channels * sample_bytes;
  for (std::uint64_t side : {width, height}) {
    if (bytes > kDecodeBudgetBytes / side) return false;
    bytes *= side;
  }
  return bytes <= kDecodeBudgetBytes;
}

// An image whose pixel buffer is taken only after the budget check; a refused allocation is an
// error like any other, not an exception through the decoders' C frames.
std::optional<Image> make_image(std::uint32_t width, std::uint32_t height, std::uint8_t channels) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  try {
    image.pixels.resize(std::size_t{width} * height * channels);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return image;
}

// ---- EXIF orientation from a JPEG's APP1 segment ----------------------------------------------

// IFD0's Orientation (tag 0x0112, a SHORT) of a TIFF structure; nothing when absent, out of range
// or out of bounds.
std::optional<std::uint8_t> tiff_orientation(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) return std::nullopt;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    little = false;
  } else {
    return std::nullopt;
  }
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (tiff[at] | (tiff[at + 1] << 8)) : ((tiff[at] << 8) | tiff[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint64_t { return little ? (u16(at) | (std::uint64_t{u16(at + 2)} << 16))
                                                                  : ((std::uint64_t{u16(at)} << 16) | u16(at + 2)); };
  if (u16(2) != 42) return std::nullopt;
  const std::uint64_t ifd = u32(4);
  if (ifd > tiff.size() - 2) return std::nullopt;
  const std::uint64_t count = u16(ifd);
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t entry = ifd + 2 + 12 * k;
    if (entry > tiff.size() - 12) return std::nullopt;
    if (u16(entry) != 0x0112) continue;
    if (u16(entry + 2) != 3 || u32(entry + 4) < 1) return std::nullopt;  // SHORT, at least one value
    const std::uint32_t value = u16(entry + 8);
    if (value >= 1 && value <= 8) return static_cast<std::uint8_t>(value);
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- JPEG (libjpeg-turbo) ------------------------------------------------------------------------

// What the headers before the first scan say, read directly: the frame, the Exif and Adobe
// segments, and whether libjpeg will hold the whole frame's coefficients in memory.
struct JpegLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  // Bytes of libjpeg's whole-frame coefficient store, needed by progressive files and by files
  // whose first scan does not carry every component; 0 when rows are decoded as they arrive.
  std::uint64_t coefficient_bytes = 0;
  bool adobe = false;  // an Adobe segment: CMYK samples are stored inverted
  std::span<const std::uint8_t> exif;  // the TIFF structure of the first Exif segment
};

bool is_frame_marker(std::uint8_t type) {
  return type >= 0xC0 && type <= 0xCF && type != 0xC4 && type != 0xC8 && type != 0xCC;
}

Result<JpegLayout> read_jpeg_layout(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return fail(decode_error("JPEG", "not a JPEG file"));
  JpegLayout layout;
  bool progressive = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sampling;  // per component
  std::size_t p = 2;
  for (;;) {
    while (p + 1 < n && bytes[p] == 0xFF && bytes[p + 1] == 0xFF) ++p;  // fill bytes
    if (n - p < 4 || bytes[p] != 0xFF) return fail(decode_error("JPEG", "the headers end before the image data"));
    const std::uint8_t type = bytes[p + 1];
    if (type == 0x01 || (type >= 0xD0 && type <= 0xD7)) {
      p += 2;
      continue;
    }
    if (type == 0xD9) return fail(decode_error("JPEG", "the file has no image data"));
    const std::size_t length = (std::size_t{bytes[p + 2]} << 8) | bytes[p + 3];
    if (length < 2 || length > n - p - 2) return fail(decode_error("JPEG", "a header segment runs past the end"));
    const auto payload = bytes.subspan(p + 4, length - 2);
    if (type == 0xE1 && layout.exif.empty() && payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
      layout.exif = payload.subspan(6);
    } else if (type == 0xEE && payload.size() >= 5 && std::memcmp(payload.data(), "Adobe", 5) == 0) {
      layout.adobe = true;
    } else if (is_frame_marker(type) && layout.components == 0) {
      if (payload.size() < 6) return fail(decode_error("JPEG", "the frame header is cut short"));
      layout.height = (std::uint32_t{payload[1]} << 8) | payload[2];
      layout.width = (std::uint32_t{payload[3]} << 8) | payload[4];
      layout.components = payload[5];
      if (layout.width == 0 || layout.height == 0 || layout.components == 0) {
        return fail(decode_error("JPEG", "the frame has no pixels"));
      }
      if (payload.size() < 6 + 3 * std::size_t{payload[5]}) return fail(decode_error("JPEG", "the frame header is cut short"));
      for (int c = 0; c < layout.components; ++c) {
        const std::uint8_t factors = payload[6 + 3 * c + 1];
        sampling.emplace_back(std::max(factors >> 4, 1), std::max(factors & 15, 1));
      }
      progressive = (type & 0x0F) == 0x02 || (type & 0x0F) == 0x06 || (type & 0x0F) == 0x0A || (type & 0x0F) == 0x0E;
    } else if (type == 0xDA) {
      if (layout.components == 0) return fail(decode_error("JPEG", "the image data comes before the frame header"));
      const int scan_components = payload.empty() ? 0 : payload[0];
      if (progressive || scan_components < layout.components) {
        std::uint32_t max_h = 1;
        std::uint32_t max_v = 1;
        for (auto [h, v] : sampling) {
          max_h = std::max(max_h, h);
          max_v = std::max(max_v, v);
        }
        // Whole MCUs of 64 two-byte coefficients per block, for every component.
        const std::uint64_t mcus_across = (layout.width + 8 * max_h - 1) / (8 * max_h);
        const std::uint64_t mcus_down = (layout.height + 8 * max_v - 1) / (8 * max_v);
        for (auto [h, v] : sampling) layout.coefficient_bytes += mcus_across * h * mcus_down * v * 64 * 2;
      }
      return layout;
    }
    p += 2 + length;
  }
}

// Whether the stream reaches its end-of-image marker, read as libjpeg reads it: segments are
// stepped over by their lengths (an Exif thumbnail carries an end marker of its own), and
// between them, as through scan data, the next marker is hunted byte by byte; inside scan data
// FF is followed by a stuffed 00 or a restart marker, which do not end the scan.
bool reaches_end_marker(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t p = 2;
  while (p + 1 < n) {
    if (bytes[p] != 0xFF) {
      ++p;
      continue;
    }
    const std::uint8_t type = bytes[p + 1];
    if (type == 0xFF) {
      ++p;
      continue;
    }
    if (type == 0xD9) return true;
    if (type == 0x00 || type == 0x01 || (type >= 0xD0 && type <= 0xD7)) {
      p += 2;
      continue;
    }
    if (n - p < 4) return false;
    const std::size_t length = (std::size_t{bytes[p + 2]} << 8) | bytes[p + 3];
    if (length < 2 || length > n - p - 2) return false;
    p += 2 + length;
  }
  return false;
}

// libjpeg-turbo's texts (jerror.h) for the two warnings that mean the picture's data stopped
// before the picture did: the file ran out ("JWRN_JPEG_EOF"), or a scan met a marker before its
// last block ("JWRN_HIT_MARKER"). libjpeg fills the rest with grey and carries on.
constexpr std::string_view kFileEndsWarning = "Premature end of JPEG file";
constexpr std::string_view kScanEndsWarning = "Corrupt JPEG data: premature end of data segment";

// The most progressive scans decoded (libjpeg-turbo's limit is 500): a crafted file with
// thousands of them would keep a decoder busy for minutes.
constexpr int kDecodeFlags = TJFLAG_LIMITSCANS;

using TurboHandle = std::unique_ptr<void, decltype(&tjDestroy)>;

enum class TurboDecode { Decoded, EndsEarly, Failed };

// Decodes at the largest scale whose size fits width x height (libjpeg-turbo never writes more),
// into rows `pitch` bytes apart.
//
// Warnings do not stop the decoder. Most are harmless and common in camera files (extraneous
// bytes before a marker, an odd progression, a bogus ICC or Adobe segment), so the picture
// stands. Data that ends early is not: the picture would be mostly grey. TurboJPEG keeps only
// the first warning's text, which may be a harmless one, so the missing end marker is also
// looked for in the bytes themselves.
TurboDecode turbo_decode(void* handle, std::span<const std::uint8_t> bytes, std::uint8_t* out, std::uint32_t width,
                         std::uint32_t height, std::size_t pitch, int pixel_format) {
  const int status = tjDecompress2(handle, bytes.data(), bytes.size(), out, static_cast<int>(width),
                                   static_cast<int>(pitch), static_cast<int>(height), pixel_format, kDecodeFlags);
  if (status == 0) return TurboDecode::Decoded;
  if (tjGetErrorCode(handle) != TJERR_WARNING) return TurboDecode::Failed;
  const std::string_view warning = tjGetErrorStr2(handle);
  if (warning == kFileEndsWarning || warning == kScanEndsWarning || !reaches_end_marker(bytes)) {
    return TurboDecode::EndsEarly;
  }
  return TurboDecode::Decoded;
}

AppError damaged_photo() { return AppError::image("The photo is damaged: its data ends early"); }

// CMYK from libjpeg is inverted when an Adobe segment says so (as Photoshop writes it).
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t pixels, bool inverted) {
  for (std::size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
    unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      unsigned v = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
    }
  }
}

Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes) {
  auto layout = read_jpeg_layout(bytes);
  if (!layout) return fail(layout.error());
  const bool cmyk = layout->components == 4;
  const std::uint8_t channels = layout->components == 1 ? 1 : cmyk ? 4 : 3;
  const int pixel_format = channels == 1 ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  if (!fits_budget(layout->width, layout->height, channels) || layout->coefficient_bytes > kDecodeBudgetBytes) {
    return fail(too_large(layout->width, layout->height));
  }
  TurboHandle decoder(tjInitDecompress(), tjDestroy);
  if (!decoder) return fail(out_of_memory());
  auto decoded = make_image(layout->width, layout->height, channels);
  if (!decoded) return fail(out_of_memory());
  switch (turbo_decode(decoder.get(), bytes, decoded->pixels.data(), layout->width, layout->height,
                       std::size_t{layout->width} * channels, pixel_format)) {
    case TurboDecode::Decoded: break;
    case TurboDecode::EndsEarly: return fail(damaged_photo());
    case TurboDecode::Failed: return fail(decode_error("JPEG", tjGetErrorStr2(decoder.get())));
  }
  if (!cmyk) return std::move(*decoded);
  auto rgb = make_image(layout->width, layout->height, 3);
  if (!rgb) return fail(out_of_memory());
  cmyk_to_rgb(decoded->pixels.data(), rgb->pixels.data(), std::size_t{layout->width} * layout->height, layout->adobe);
  return std::move(*rgb);
}

// ---- JPEG row by row (libjpeg) --------------------------------------------------------------------

}  // namespace

// libjpeg set up as TurboJPEG sets it up for decode_jpeg (accurate integer DCT, smooth chroma
// upsampling, at most 500 progressive scans), so that the rows are the same bytes; its errors
// jump back to the call that met them, and its first warning is kept as TurboJPEG keeps it.
struct JpegRows::State {
  struct Errors {
    jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    int first_warning = -1;
    char text[JMSG_LENGTH_MAX] = "";
  };

  std::span<const std::uint8_t> bytes;
  jpeg_decompress_struct info{};
  Errors errors;
  jpeg_progress_mgr progress{};
  bool failed = false;
  std::vector<std::uint8_t> row;

  State();
  ~State() { jpeg_destroy_decompress(&info); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // What a failure of the decoder means. Past a warning that the data ends early, or in data
  // without its end marker, it is a damaged photo, as decode_jpeg judges one.
  AppError failure() const {
    const int warning = errors.first_warning;
    if (warning >= 0 && (warning == JWRN_JPEG_EOF || warning == JWRN_HIT_MARKER || !reaches_end_marker(bytes))) {
      return damaged_photo();
    }
    return decode_error("JPEG", errors.text);
  }
};

namespace {

using JpegErrors = JpegRows::State::Errors;

[[noreturn]] void jpeg_on_error(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->text);
  std::longjmp(errors->jump, 1);
}

void jpeg_on_message(j_common_ptr info, int level) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  if (level < 0 && errors->first_warning < 0) errors->first_warning = info->err->msg_code;
}

void jpeg_on_progress(j_common_ptr info) {
  if (!info->is_decompressor || reinterpret_cast<j_decompress_ptr>(info)->input_scan_number <= 500) return;
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  std::snprintf(errors->text, sizeof errors->text, "Progressive JPEG image has more than 500 scans");
  std::longjmp(errors->jump, 1);
}

}  // namespace

JpegRows::State::State() {
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_on_error;
  errors.manager.emit_message = jpeg_on_message;
  progress.progress_monitor = jpeg_on_progress;
}

JpegRows::JpegRows(std::unique_ptr<State> state) : state_(std::move(state)) {}
JpegRows::~JpegRows() = default;

Result<std::unique_ptr<JpegRows>> JpegRows::open(std::span<const std::uint8_t> bytes, unsigned eighths) {
  auto layout = read_jpeg_layout(bytes);
  if (!layout) return fail(layout.error());
  if (layout->components != 1 && layout->components != 3) {
    return fail(decode_error("JPEG", "only gray and colour JPEGs are read row by row"));
  }
  const auto channels = static_cast<std::uint8_t>(layout->components);
  const auto width = static_cast<std::uint32_t>((std::uint64_t{layout->width} * eighths + 7) / 8);
  const auto height = static_cast<std::uint32_t>((std::uint64_t{layout->height} * eighths + 7) / 8);
  if (!fits_budget(width, height, channels) || layout->coefficient_bytes > kDecodeBudgetBytes) {
    return fail(too_large(layout->width, layout->height));
  }
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>();
    state->row.resize(std::size_t{width} * channels);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
  State& s = *state;
  s.bytes = bytes;
  if (setjmp(s.errors.jump) != 0) return fail(s.failure());
  jpeg_create_decompress(&s.info);
  s.info.progress = &s.progress;
  jpeg_mem_src(&s.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&s.info, TRUE);
  s.info.out_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_EXT_RGB;
  s.info.scale_num = eighths;
  s.info.scale_denom = 8;
  jpeg_start_decompress(&s.info);
  if (s.info.output_width != width || s.info.output_height != height ||
      s.info.output_components != channels) {
    return fail(decode_error("JPEG", "the frame is not the one its header describes"));
  }
  return std::unique_ptr<JpegRows>(new JpegRows(std::move(state)));
}

std::uint32_t JpegRows::width() const { return state_->info.output_width; }
std::uint32_t JpegRows::height() const { return state_->info.output_height; }
std::uint8_t JpegRows::channels() const { return static_cast<std::uint8_t>(state_->info.output_components); }

const std::uint8_t* JpegRows::next_row(std::uint8_t* into) {
  State& s = *state_;
  if (s.failed || s.info.output_scanline >= s.info.output_height) return nullptr;
  if (setjmp(s.errors.jump) != 0) {
    s.failed = true;
    return nullptr;
  }
  JSAMPROW target = into;
  // Bytes in memory never run dry (libjpeg pads them with an end marker), so a row always comes.
  if (jpeg_read_scanlines(&s.info, &target, 1) != 1) {
    std::snprintf(s.errors.text, sizeof s.errors.text, "the decoder stopped before the last row");
    s.failed = true;
    return nullptr;
  }
  return into;
}

Result<void> JpegRows::finish() {
  State& s = *state_;
  if (!s.failed) {
    if (setjmp(s.errors.jump) != 0) {
      s.failed = true;
    } else {
      JSAMPROW target = s.row.data();
      while (!s.failed && s.info.output_scanline < s.info.output_height) {
        if (jpeg_read_scanlines(&s.info, &target, 1) != 1) {
          std::snprintf(s.errors.text, sizeof s.errors.text, "the decoder stopped before the last row");
          s.failed = true;
        }
      }
      if (!s.failed) jpeg_finish_decompress(&s.info);
    }
  }
  if (s.failed) return fail(s.failure());
  // As turbo_decode judges TurboJPEG's first warning.
  const int warning = s.errors.first_warning;
  if (warning >= 0 && (warning == JWRN_JPEG_EOF || warning == JWRN_HIT_MARKER || !reaches_end_marker(s.bytes))) {
    return fail(damaged_photo());
  }
  return {};
}

namespace {

// ---- PNG (libpng) --------------------------------------------------------------------------------

struct PngSource {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  char message[200] = "";
};

void png_on_read(png_structp png, png_bytep out, std::size_t size) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (size > source->bytes.size() - source->offset) png_error(png, "the file is cut short");
  std::memcpy(out, source->bytes.data() + source->offset, size);
  source->offset += size;
}

[[noreturn]] void png_on_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message);
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// One libpng reader. libpng reports errors by jumping back to the last setjmp, so each method that
// calls into it sets its own and creates nothing with a destructor after it; every buffer
// belongs to the caller.
class PngReader {
 public:
  explicit PngReader(std::span<const std::uint8_t> bytes) {
    source_.bytes = bytes;
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source_, png_on_error, png_on_warning);
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngReader() {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  // Reads the header and asks libpng for 8-bit gray, gray+alpha, RGB or RGBA rows.
  bool open() {
    if (!png_ || !info_) {
      std::snprintf(source_.message, sizeof source_.message, "out of memory");
      return false;
    }
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_read_fn(png_, &source_, png_on_read);
    png_read_info(png_, info_);
    width_ = png_get_image_width(png_, info_);
    height_ = png_get_image_height(png_, info_);
    const int color = png_get_color_type(png_, info_);
    const int depth = png_get_bit_depth(png_, info_);
    wide_samples_ = depth == 16;
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
    if (png_get_valid(png_, info_, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png_);
    if (depth == 16) png_set_scale_16(png_);
    png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    channels_ = png_get_channels(png_, info_);
    return true;
  }

  bool read_rows(png_bytepp rows) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_image(png_, rows);
    return true;
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint8_t channels() const { return channels_; }
  bool wide_samples() const { return wide_samples_; }
  const char* error() const { return source_.message[0] ? source_.message : "unknown error"; }

 private:
  PngSource source_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint8_t channels_ = 0;
  bool wide_samples_ = false;
};

Result<Image> decode_png(std::span<const std::uint8_t> bytes) {
  PngReader reader(bytes);
  if (!reader.open()) return fail(decode_error("PNG", reader.error()));
  if (reader.channels() < 1 || reader.channels() > 4) return fail(decode_error("PNG", "unexpected channel count"));
  if (!fits_budget(reader.width(), reader.height(), reader.channels(), reader.wide_samples() ? 2 : 1)) {
    return fail(too_large(reader.width(), reader.height()));
  }
  auto image = make_image(reader.width(), reader.height(), reader.channels());
  if (!image) return fail(out_of_memory());
  std::vector<png_bytep> rows;
  try {
    rows.resize(image->height);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
  const std::size_t stride = std::size_t{image->width} * image->channels;
  for (std::uint32_t y = 0; y < image->height; ++y) rows[y] = image->pixels.data() + y * stride;
  if (!reader.read_rows(rows.data())) return fail(decode_error("PNG", reader.error()));
  return std::move(*image);
}

// ---- TIFF (libtiff) ------------------------------------------------------------------------------

struct TiffSource {
  std::span<const std::uint8_t> bytes;
  std::uint64_t pos = 0;
  std::string message;
};

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t size) {
  auto* source = static_cast<TiffSource*>(handle);
  if (size <= 0 || source->pos >= source->bytes.size()) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), source->bytes.size() - source->pos);
  std::memcpy(out, source->bytes.data() + source->pos, n);
  source->pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = source->pos;
  if (whence == SEEK_END) base = source->bytes.size();
  if (offset > std::numeric_limits<std::uint64_t>::max() - base) return static_cast<toff_t>(-1);
  source->pos = base + offset;
  return source->pos;
}

int tiff_close(thandle_t) { return 0; }

toff_t tiff_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->bytes.size(); }

// libtiff reads strips straight from "mapped" memory, read-only, instead of copying them in.
int tiff_map(thandle_t handle, void** base, toff_t* size) {
  auto* source = static_cast<TiffSource*>(handle);
  *base = const_cast<std::uint8_t*>(source->bytes.data());
  *size = source->bytes.size();
  return 1;
}

void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* source = static_cast<TiffSource*>(user);
  if (source->message.empty()) {
    char text[300];
    std::vsnprintf(text, sizeof text, format, args);
    source->message = text;
  }
  return 1;  // handled: nothing reaches libtiff's process-wide handler
}

int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Result<Image> decode_tiff(std::span<const std::uint8_t> bytes) {
  TiffSource source{bytes};
  auto error = [&](std::string_view fallback) {
    return decode_error("TIFF", source.message.empty() ? fallback : std::string_view(source.message));
  };
  std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  if (!options) return fail(out_of_memory());
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_on_error, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_on_warning, &source);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kDecodeBudgetBytes));
  std::unique_ptr<TIFF, decltype(&TIFFClose)> tiff(
      TIFFClientOpenExt("memory", "r", &source, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                        tiff_unmap, options.get()),
      TIFFClose);
  if (!tiff) return fail(error("not a readable TIFF file"));
  char why[1024] = "";
  if (!TIFFRGBAImageOK(tiff.get(), why)) return fail(error(why));
  TIFFRGBAImage rgba{};
  if (!TIFFRGBAImageBegin(&rgba, tiff.get(), 0, why)) return fail(error(why));
  std::unique_ptr<TIFFRGBAImage, decltype(&TIFFRGBAImageEnd)> ending(&rgba, TIFFRGBAImageEnd);
  const std::uint32_t width = rgba.width;
  const std::uint32_t height = rgba.height;
  if (width == 0 || height == 0) return fail(error("the image has no pixels"));
  if (!fits_budget(width, height, 4)) return fail(too_large(width, height));
  std::vector<std::uint32_t> raster;
  try {
    raster.resize(std::size_t{width} * height);
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory());
  }
  // Rows as stored: the file's orientation tag is not applied.
  rgba.req_orientation = rgba.orientation;
  if (!TIFFRGBAImageGet(&rgba, raster.data(), width, height)) return fail(error("the pixels could not be read"));

  const bool alpha = rgba.alpha != 0;
  const bool gray = (rgba.photometric == PHOTOMETRIC_MINISBLACK || rgba.photometric == PHOTOMETRIC_MINISWHITE) &&
                    rgba.samplesperpixel == (alpha ? 2 : 1);
  const auto channels = static_cast<std::uint8_t>(gray ? (alpha ? 2 : 1) : (alpha ? 4 : 3));
  auto image = make_image(width, height, channels);
  if (!image) return fail(out_of_memory());
  std::uint8_t* out = image->pixels.data();
  for (std::uint32_t px : raster) {
    const std::uint8_t sample[4] = {static_cast<std::uint8_t>(TIFFGetR(px)), static_cast<std::uint8_t>(TIFFGetG(px)),
                                    static_cast<std::uint8_t>(TIFFGetB(px)), static_cast<std::uint8_t>(TIFFGetA(px))};
    if (gray) {
      *out++ = sample[0];
      if (alpha) *out++ = sample[3];
    } else {
      for (int c = 0; c < channels; ++c) *out++ = sample[c];
    }
  }
  return std::move(*image);
}

// ---- WebP (libwebp) ------------------------------------------------------------------------------

Result<Image> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return fail(decode_error("WebP", "the header is not valid"));
  }
  if (features.has_animation) return fail(decode_error("WebP", "animated files are not supported"));
  if (features.width <= 0 || features.height <= 0) return fail(decode_error("WebP", "the image has no pixels"));
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  const std::uint8_t channels = features.has_alpha ? 4 : 3;
  if (!fits_budget(width, height, channels)) return fail(too_large(width, height));
  auto image = make_image(width, height, channels);
  if (!image) return fail(out_of_memory());
  const int stride = static_cast<int>(width * channels);
  const auto decoded =
      features.has_alpha
          ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image->pixels.data(), image->pixels.size(), stride)
          : WebPDecodeRGBInto(bytes.data(), bytes.size(), image->pixels.data(), image->pixels.size(), stride);
  if (!decoded) return fail(decode_error("WebP", "the data is not valid"));
  return std::move(*image);
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes) {
  bytes = bytes.first(std::min<std::size_t>(bytes.size(), 16));
  auto starts = [&](std::initializer_list<std::uint8_t> prefix, std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin() + at);
  };
  if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::Jpeg;
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return ImageFormat::Png;
  if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42}) || starts({'I', 'I', 43, 0}) || starts({'M', 'M', 0, 43})) {
    return ImageFormat::Tiff;
  }
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return ImageFormat::Webp;
  return std::nullopt;
}

Result<JpegHeader> read_jpeg_header(std::span<const std::uint8_t> bytes) {
  auto layout = read_jpeg_layout(bytes);
  if (!layout) return fail(layout.error());
  return JpegHeader{layout->width, layout->height, tiff_orientation(layout->exif), layout->components};
}

Result<Image> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return decode_jpeg(bytes);
    case ImageFormat::Png: return decode_png(bytes);
    case ImageFormat::Tiff: return decode_tiff(bytes);
    case ImageFormat::Webp: return decode_webp(bytes);
  }
  return fail(AppError::image("The image format is not supported"));
}

unsigned jpeg_scale_eighths(std::uint32_t width, std::uint32_t height, std::int32_t max_edge) {
  // A target of 0 asks for the smallest picture there is (the shrink factor is unbounded); a
  // negative one never shrinks. Written out so that nothing divides by zero.
  const float s = max_edge == 0 ? std::numeric_limits<float>::infinity()
                                : std::max(static_cast<float>(std::max(width, height)) / static_cast<float>(max_edge), 1.0f);
  auto requested = [&](std::uint32_t side) {
    const float wanted = std::ceil(static_cast<float>(side) / s);
    const std::uint32_t capped = wanted >= 65535.0f ? 65535u : static_cast<std::uint32_t>(wanted);
    return std::max<std::uint32_t>(capped, 1);
  };
  const std::uint32_t want_width = requested(width);
  const std::uint32_t want_height = requested(height);
  for (unsigned k : {1u, 2u, 4u}) {
    const std::uint64_t scaled_width = (std::uint64_t{width} * k + 7) / 8;
    const std::uint64_t scaled_height = (std::uint64_t{height} * k + 7) / 8;
    if (scaled_width >= want_width || scaled_height >= want_height) return k;
  }
  return 8;
}

std::optional<Image> decode_jpeg_scaled(std::span<const std::uint8_t> bytes, std::int32_t max_edge) {
  auto layout = read_jpeg_layout(bytes);
  if (!layout || (layout->components != 1 && layout->components != 3)) return std::nullopt;
  const std::uint8_t channels = static_cast<std::uint8_t>(layout->components);
  const unsigned eighths = jpeg_scale_eighths(layout->width, layout->height, max_edge);
  const auto width = static_cast<std::uint32_t>((std::uint64_t{layout->width} * eighths + 7) / 8);
  const auto height = static_cast<std::uint32_t>((std::uint64_t{layout->height} * eighths + 7) / 8);
  // libjpeg keeps a progressive frame's coefficients at full size, whatever the output scale.
  if (!fits_budget(width, height, channels) || layout->coefficient_bytes > kDecodeBudgetBytes) return std::nullopt;
  TurboHandle decoder(tjInitDecompress(), tjDestroy);
  if (!decoder) return std::nullopt;
  auto image = make_image(width, height, channels);
  // A damaged photo is left to decode_image, which says what is wrong with it.
  if (!image || turbo_decode(decoder.get(), bytes, image->pixels.data(), width, height, std::size_t{width} * channels,
                             channels == 1 ? TJPF_GRAY : TJPF_RGB) != TurboDecode::Decoded) {
    return std::nullopt;
  }
  return image;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const Image& rgb, std::uint8_t quality) {
  if (rgb.channels != 3 || rgb.width == 0 || rgb.height == 0 ||
      rgb.pixels.size() != std::size_t{rgb.width} * rgb.height * 3 || rgb.width > 65535 || rgb.height > 65535) {
    return fail(AppError::image(fmt::format("Couldn't encode the preview: {} x {} pixels with {} channels",
                                            rgb.width, rgb.height, rgb.channels)));
  }
  std::unique_ptr<void, decltype(&tjDestroy)> encoder(tjInitCompress(), tjDestroy);
  if (!encoder) return fail(AppError::image("Couldn't encode the preview: the JPEG encoder could not start"));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int q = std::clamp<int>(quality, 1, 100);
  const int status = tjCompress2(encoder.get(), rgb.pixels.data(), static_cast<int>(rgb.width), 0,
                                 static_cast<int>(rgb.height), TJPF_RGB, &out, &size, TJSAMP_420, q, 0);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, tjFree);
  if (status != 0) {
    return fail(AppError::image(fmt::format("Couldn't encode the preview: {}", tjGetErrorStr2(encoder.get()))));
  }
  std::vector<std::uint8_t> jpeg;
  try {
    jpeg.reserve(std::max<std::size_t>(std::size_t{1} << 20, size));
    jpeg.assign(out, out + size);
  } catch (const std::bad_alloc&) {
    return fail(AppError::image("There is not enough memory to encode the preview"));
  }
  return jpeg;
}

}  // namespace tarnwick
