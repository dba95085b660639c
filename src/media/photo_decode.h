// Turning a photo file into pixels and into small JPEG previews, and pairing the RAW and JPEG
// halves of one capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/file_kind.h"
#include "media/image.h"
#include "util/error.h"

namespace tarnwick {

// Decodes a JPEG or RAW photo (its embedded JPEG) upright, at the smallest of 1/8, 1/4, 1/2 or
// full scale whose long edge still reaches max_edge (a photo smaller than that comes back whole).
// Other kinds fail with "Unsupported format"; a RAW without a usable embedded JPEG with
// "No embedded preview found in this RAW file".
Result<Image> load_photo_image(const std::filesystem::path& path, FileKind kind, std::int32_t max_edge);

// load_photo_image(path, kind, long_edge) fitted into long_edge x long_edge with
// resize_catmull_rom when its long edge is longer: the same pixels, and the same errors. An
// upright JPEG is fitted row by row as it is decoded, so the reduced-scale frame is never held.
Result<Image> load_photo_image_fitted(const std::filesystem::path& path, FileKind kind, std::uint32_t long_edge);

struct PreviewImage {
  std::vector<std::uint8_t> jpeg;  // the encoded preview
  Image image;                     // the final pixels
};

// Told the photo's width and height once its header is read, before the full-size decode, so a
// caller can make room for the pixels first (JPEG and RAW photos only: other images are
// decoded without a header read ahead).
using PhotoSizeSeen = std::function<void(std::uint32_t width, std::uint32_t height)>;

// A finished preview: fitted into long_edge, upright, turned by the user's quarter turns,
// straightened, encoded at the quality.
Result<PreviewImage> open_photo_for_preview(const std::filesystem::path& path, FileKind kind, std::uint32_t long_edge,
                                            std::uint8_t quality, float straighten, std::uint8_t quarter_turns,
                                            const PhotoSizeSeen& size_seen = {});

// The steps of a preview after decoding; `orientation` is an EXIF orientation (1 to 8; anything
// else applies none).
Result<PreviewImage> encode_preview(Image image, std::optional<std::uint8_t> orientation, std::uint32_t long_edge,
                                   std::uint8_t quality, float straighten, std::uint8_t quarter_turns);

// folder / job id / "{file id}.jpg": where a job file's preview lives.
std::filesystem::path join_preview_path(const std::filesystem::path& folder, std::string_view job_id,
                                        std::int64_t file_id);

// Writes a preview file through a temporary name and a rename, so a crash never leaves a torn
// preview; creates no folders.
Result<void> save_image(const std::filesystem::path& path, std::vector<std::uint8_t> bytes);

// A job's RAW+JPEG choice: which half of a pair is set aside.
enum class PairMode : std::uint8_t { Jpeg = 0, Raw = 1, Both = 2 };

// One mark per file, in input order: true for the half that the mode sets aside (the RAW of a
// pair under Jpeg, the JPEG under Raw, nothing under Both).
std::vector<bool> pair_raw_jpeg(const std::vector<std::pair<std::string, std::optional<FileKind>>>& files,
                                PairMode mode);

}  // namespace tarnwick
