#include "sources/thumbs.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "media/photo_decode.h"
#include "sources/scan.h"
#include "util/text.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotOnSource = "Not a file on this source";

// A ".." anywhere would climb out of the source; "\" counts as a separator too, so a path
// written on another system cannot slip one past as part of a name.
bool has_parent_segment(std::string_view rel) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = rel.find_first_of("/\\", at);
    if (rel.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at) == "..") return true;
    if (end == std::string_view::npos) return false;
    at = end + 1;
  }
}

}  // namespace

fs::path source_thumbs_folder(const fs::path& previews_dir) { return previews_dir / "source-thumbs"; }

Result<fs::path> source_file_path(const std::string& source, const std::string& rel) {
  if (has_parent_segment(rel)) return fail(AppError::msg(std::string(kNotOnSource)));
  fs::path joined = fs::path(source) / fs::path(rel);
  if (!path_starts_with(joined.native(), source)) return fail(AppError::msg(std::string(kNotOnSource)));
  return joined;
}

std::string source_thumb_key(const fs::path& file, std::uint64_t size, std::chrono::system_clock::time_point modified) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(modified.time_since_epoch()).count();
  return fmt::format("{}|{}|{}", encode_utf8(decode_utf8_lossy(file.native())), size, seconds < 0 ? 0 : seconds);
}

std::string source_thumb_name(const std::string& key) {
  return fmt::format("{:016x}.jpg", XXH3_64bits(key.data(), key.size()));
}

Result<fs::path> make_source_thumb(const fs::path& file, std::optional<FileKind> kind, const fs::path& folder,
                                   const fs::path& read_from) {
  const fs::path& bytes = read_from.empty() ? file : read_from;
  struct stat info {};
  if (::stat(bytes.c_str(), &info) != 0) {
    return fail(AppError::io(fmt::format("Couldn't read {}: {}", file.string(), std::strerror(errno))));
  }
  const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
  const fs::path thumb =
      folder / source_thumb_name(source_thumb_key(file, static_cast<std::uint64_t>(info.st_size), modified));

  // Thumbnails only ever appear under their names by a rename of a finished file, so one that
  // exists is whole; a changed photo has another name, so this one is still its picture.
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(thumb, ec))) return thumb;

  if (!kind) return fail(AppError::msg("Unsupported format"));
  auto preview = open_photo_for_preview(bytes, *kind, kSourceThumbEdge, kSourceThumbQuality, 0.0f, 0);
  if (!preview) return fail(preview.error());

  fs::create_directories(folder, ec);
  if (ec) return fail(AppError::io(fmt::format("Couldn't create the folder {}: {}", folder.string(), ec.message())));
  if (auto saved = save_image(thumb, std::move(preview->jpeg)); !saved) return fail(saved.error());
  return thumb;
}

}  // namespace tarnwick
