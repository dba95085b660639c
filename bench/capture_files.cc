// Reads the capture time and camera of every file named on the command line (folders are walked),
// one after another on one thread, and prints how many were read and how many had an EXIF time.
// bench/capture_bench.sh times it against exiftool over the same files.
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "capture/capture.h"
#include "capture/file_kind.h"

namespace {

void add(const std::filesystem::path& path, std::vector<std::filesystem::path>& files) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
  } else {
    files.push_back(path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: capture_files FILE_OR_FOLDER...\n");
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) add(argv[i], files);

  std::size_t exif = 0, cameras = 0;
  for (const auto& path : files) {
    const tarnwick::CaptureInfo info = tarnwick::read_capture_info(path, tarnwick::file_kind_for_path(path.native()));
    if (info.source == tarnwick::CaptureSource::Exif) ++exif;
    if (info.camera) ++cameras;
  }
  std::printf("%zu files, %zu with an EXIF time, %zu with a camera\n", files.size(), exif, cameras);
  return 0;
}
