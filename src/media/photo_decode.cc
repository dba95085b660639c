#include "media/photo_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>

#include "capture/capture.h"
#include "media/embedded_jpeg.h"
#include "media/image_codecs.h"
#include "media/resample.h"
#include "util/atomic_file.h"
#include "util/read_file.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoEmbeddedPreview = "No embedded preview found in this RAW file";
constexpr std::string_view kUnsupportedFormat = "Unsupported format";

AppError read_error(const fs::path& path, int err) {
  return AppError::io(fmt::format("Couldn't read {}: {}", path.string(), std::strerror(err)));
}

// The whole file in one buffer; RAW previews sit anywhere in the file, often near its end. The
// buffer is not cleared first: the read fills it.
Result<FileBytes> read_whole_file(const fs::path& path) {
  auto bytes = read_regular_file_bytes(path);
  if (bytes) return std::move(*bytes);
  if (bytes.error().not_regular) {
    return fail(AppError::io(fmt::format("Couldn't read {}: it is not a regular file", path.string())));
  }
  return fail(read_error(path, bytes.error().err));
}

std::optional<std::uint8_t> usable(std::optional<std::uint8_t> orientation) {
  if (orientation && *orientation >= 1 && *orientation <= 8) return orientation;
  return std::nullopt;
}

AppError short_of_memory() { return AppError::image("There is not enough memory to make the preview"); }

// A photo's JPEG bytes and the orientation its pixels are to be shown in.
struct PhotoJpeg {
  std::span<const std::uint8_t> jpeg;
  std::optional<std::uint8_t> raw_orientation;  // the RAW file's own, which wins over its JPEG's
};

Result<PhotoJpeg> photo_jpeg(std::span<const std::uint8_t> whole, FileKind kind) {
  if (kind == FileKind::Jpeg) return PhotoJpeg{whole, std::nullopt};
  const auto range = find_embedded_jpeg(whole);
  if (!range) return fail(AppError::msg(std::string(kNoEmbeddedPreview)));
  return PhotoJpeg{whole.subspan(range->begin, range->end - range->begin), usable(exif_orientation(whole))};
}

// A JPEG decoded at `eighths` of its size and fitted into long_edge as it is decoded: the rows
// pass through the resize filter as they come, so neither the decoded frame nor zeroed memory for
// it is ever taken. The pixels are those of resize_catmull_rom over the frame decoded whole at
// that scale (decode_image's at 8 eighths, decode_jpeg_scaled's below).
Result<Image> decode_fitted(std::span<const std::uint8_t> jpeg, unsigned eighths, std::uint32_t long_edge) {
  auto opened = JpegRows::open(jpeg, eighths);
  if (!opened) return fail(opened.error());
  JpegRows& rows = **opened;
  std::uint32_t delivered = 0;
  const RowSource source = [&](std::uint32_t y, std::uint8_t* room) -> const std::uint8_t* {
    // Rows the filter passes over are decoded into the room as well and left there.
    while (delivered < y) {
      if (rows.next_row(room) == nullptr) return nullptr;
      ++delivered;
    }
    if (delivered != y || rows.next_row(room) == nullptr) return nullptr;
    ++delivered;
    return room;
  };
  std::optional<Image> fitted;
  try {
    fitted = resize_catmull_rom_rows(rows.width(), rows.height(), rows.channels(),
                                     fit_size(rows.width(), rows.height(), long_edge), source);
  } catch (const std::bad_alloc&) {
    return fail(short_of_memory());
  }
  if (auto ended = rows.finish(); !ended) return fail(ended.error());
  if (!fitted) return fail(AppError::image("Couldn't decode the JPEG image: its rows ran out"));
  return std::move(*fitted);
}

// The steps of a preview after fitting.
Result<PreviewImage> finish_preview(Image image, std::optional<std::uint8_t> orientation, std::uint8_t quality,
                                    float straighten_degrees, std::uint8_t quarter_turns) {
  try {
    image = orient_and_turn(std::move(image), orientation.value_or(1), quarter_turns);
    if (std::fabs(straighten_degrees) >= 0.05f) image = straighten(to_rgb8(std::move(image)), straighten_degrees);
    auto jpeg = image.channels == 3 ? encode_jpeg(image, quality) : encode_jpeg(to_rgb8(image), quality);
    if (!jpeg) return fail(jpeg.error());
    return PreviewImage{std::move(*jpeg), std::move(image)};
  } catch (const std::bad_alloc&) {
    return fail(short_of_memory());
  }
}

// load_photo_image, and with `fit_edge` its result fitted into fit_edge x fit_edge when larger.
// An upright frame that is to shrink is fitted while it is decoded. A turned one is not: the fit
// runs on the upright picture, and resizing before turning would round differently. Whatever the
// row-by-row decode cannot do or finds wrong goes the whole-frame way, which decides between
// another decode and the error.
//
// Kinds that are never decoded are turned away before the file is read: a video can be many
// gigabytes, and reading it whole only to refuse it could exhaust memory.
Result<Image> load_photo(const fs::path& path, FileKind kind, std::int32_t max_edge,
                         std::optional<std::uint32_t> fit_edge) {
  if (kind != FileKind::Jpeg && kind != FileKind::Raw) return fail(AppError::msg(std::string(kUnsupportedFormat)));
  std::optional<Image> image;
  std::optional<std::uint8_t> orientation;
  {
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(bytes.error());
    auto photo = photo_jpeg(*bytes, kind);
    if (!photo) return fail(photo.error());
    orientation = photo->raw_orientation;
    auto header = read_jpeg_header(photo->jpeg);
    if (!orientation && header) orientation = header->orientation;
    if (fit_edge && header && orientation.value_or(1) == 1 && (header->components == 1 || header->components == 3)) {
      const unsigned eighths = jpeg_scale_eighths(header->width, header->height, max_edge);
      const std::uint64_t width = (std::uint64_t{header->width} * eighths + 7) / 8;
      const std::uint64_t height = (std::uint64_t{header->height} * eighths + 7) / 8;
      if (std::max(width, height) > *fit_edge) {
        if (auto fitted = decode_fitted(photo->jpeg, eighths, *fit_edge)) return std::move(*fitted);
      }
    }
    image = decode_jpeg_scaled(photo->jpeg, max_edge);
    if (!image) {
      auto full = decode_image(photo->jpeg, ImageFormat::Jpeg);
      if (!full) return fail(full.error());
      image = std::move(*full);
    }
  }
  try {
    image = orient_and_turn(std::move(*image), orientation.value_or(1), 0);
  } catch (const std::bad_alloc&) {
    return fail(short_of_memory());
  }
  if (!fit_edge || std::max(image->width, image->height) <= *fit_edge) return std::move(*image);
  return resize_catmull_rom(*image, fit_size(image->width, image->height, *fit_edge));
}

}  // namespace

Result<Image> load_photo_image(const fs::path& path, FileKind kind, std::int32_t max_edge) {
  return load_photo(path, kind, max_edge, std::nullopt);
}

Result<Image> load_photo_image_fitted(const fs::path& path, FileKind kind, std::uint32_t long_edge) {
  return load_photo(path, kind, static_cast<std::int32_t>(std::min<std::uint32_t>(long_edge, 0x7FFFFFFF)), long_edge);
}

Result<PreviewImage> open_photo_for_preview(const fs::path& path, FileKind kind, std::uint32_t long_edge,
                                            std::uint8_t quality, float straighten, std::uint8_t quarter_turns,
                                            const PhotoSizeSeen& size_seen) {
  if (kind == FileKind::Unsupported || kind == FileKind::Video) {
    return fail(AppError::msg(std::string(kUnsupportedFormat)));
  }
  Image image;
  bool fitted = false;
  std::optional<std::uint8_t> orientation;
  {
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(bytes.error());
    if (kind == FileKind::Image) {
      const auto format = sniff_image_format(*bytes);
      if (!format) return fail(AppError::image("The image format is not supported"));
      auto decoded = decode_image(*bytes, *format);
      if (!decoded) return fail(decoded.error());
      image = std::move(*decoded);
    } else {
      auto photo = photo_jpeg(*bytes, kind);
      if (!photo) return fail(photo.error());
      auto header = read_jpeg_header(photo->jpeg);
      if (!header) return fail(header.error());
      orientation = photo->raw_orientation ? photo->raw_orientation : header->orientation;
      if (size_seen) size_seen(header->width, header->height);
      // A photo that is to shrink never needs its whole frame: it is fitted as it is decoded.
      // CMYK goes through the full-size decode, which turns it into RGB.
      fitted = std::max(header->width, header->height) > long_edge &&
               (header->components == 1 || header->components == 3);
      auto decoded =
          fitted ? decode_fitted(photo->jpeg, 8, long_edge) : decode_image(photo->jpeg, ImageFormat::Jpeg);
      if (!decoded) return fail(decoded.error());
      image = std::move(*decoded);
    }
  }
  if (fitted) return finish_preview(std::move(image), orientation, quality, straighten, quarter_turns);
  return encode_preview(std::move(image), orientation, long_edge, quality, straighten, quarter_turns);
}

Result<PreviewImage> encode_preview(Image image, std::optional<std::uint8_t> orientation, std::uint32_t long_edge,
                                   std::uint8_t quality, float straighten_degrees, std::uint8_t quarter_turns) {
  // The pixel loops trust the sizes; an image handed in from elsewhere is checked first.
  std::size_t expected = 0;
  if (image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4 ||
      __builtin_mul_overflow(std::size_t{image.width}, std::size_t{image.height}, &expected) ||
      __builtin_mul_overflow(expected, std::size_t{image.channels}, &expected) || image.pixels.size() != expected) {
    return fail(AppError::image(fmt::format("Couldn't make a preview of a {} x {} image with {} channels and {} bytes",
                                            image.width, image.height, image.channels, image.pixels.size())));
  }
  try {
    if (std::max(image.width, image.height) > long_edge) {
      image = resize_catmull_rom(image, fit_size(image.width, image.height, long_edge));
    }
  } catch (const std::bad_alloc&) {
    return fail(short_of_memory());
  }
  return finish_preview(std::move(image), orientation, quality, straighten_degrees, quarter_turns);
}

fs::path join_preview_path(const fs::path& folder, std::string_view job_id, std::int64_t file_id) {
  return folder / fs::path(job_id) / fmt::format("{}.jpg", file_id);
}

Result<void> save_image(const fs::path& path, std::vector<std::uint8_t> bytes) {
  return write_file_atomically(path, std::as_bytes(std::span<const std::uint8_t>(bytes)), FileReaders::owner_only);
}

std::vector<bool> pair_raw_jpeg(const std::vector<std::pair<std::string, std::optional<FileKind>>>& files,
                                PairMode mode) {
  struct Halves {
    bool raw = false;
    bool jpeg = false;
  };
  std::vector<std::string> keys;
  keys.reserve(files.size());
  std::unordered_map<std::string, Halves> groups;
  for (const auto& [rel_path, kind] : files) {
    keys.push_back(pair_key(rel_path));
    Halves& halves = groups[keys.back()];
    if (kind == FileKind::Raw) halves.raw = true;
    if (kind == FileKind::Jpeg) halves.jpeg = true;
  }
  std::vector<bool> marks(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Halves& halves = groups[keys[i]];
    if (!halves.raw || !halves.jpeg) continue;
    const auto kind = files[i].second;
    marks[i] = (mode == PairMode::Jpeg && kind == FileKind::Raw) || (mode == PairMode::Raw && kind == FileKind::Jpeg);
  }
  return marks;
}

}  // namespace tarnwick
