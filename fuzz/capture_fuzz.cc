// Untrusted bytes through every reader of capture metadata: the TIFF block parser in both modes,
// the EXIF locator and the walk to a header's segment or box for each container (the input
// placed behind each container's signature, in memory and through the buffered file reader),
// the TIFF header search, the orientation, and the MP4 box walk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "capture/byte_source.h"
#include "capture/capture.h"
#include "capture/exif.h"
#include "capture/exif_facts.h"
#include "capture/mp4.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::capture;

// Signatures that make the locator take each container's path.
std::vector<std::vector<std::uint8_t>> signatures() {
  return {
      {},
      {0xFF, 0xD8},
      {'I', 'I', '*', 0},
      {'M', 'M', 0, '*'},
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
      {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0x7F, 'W', 'E', 'B', 'P'},
      {0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0},
  };
}

void locate(ByteSource& source) {
  (void)find_exif_block(source);
  (void)read_container_exif(source);
  (void)tiff_header_home(source, source.size() / 2);
}

// The same bytes as a file, read through the 8192-byte buffer and the bounded prefixes.
void through_a_file(std::span<const std::uint8_t> bytes) {
  const int fd = ::memfd_create("capture_fuzz", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    FileSource buffered(fd, bytes.size(), 8192);
    locate(buffered);
    FileSource direct(fd, bytes.size());
    (void)movie_creation_time(direct);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    (void)read_capture_info(path, FileKind::Raw);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  (void)parse_tiff(bytes, ExifDamage::Fail);
  (void)parse_tiff(bytes, ExifDamage::KeepPartial);

  for (const auto& signature : signatures()) {
    std::vector<std::uint8_t> file(signature);
    file.insert(file.end(), bytes.begin(), bytes.end());
    SpanSource source(file);
    locate(source);
  }

  (void)scan_tiff_headers(bytes);
  (void)exif_orientation(bytes);

  SpanSource source(bytes);
  (void)find_mp4_box(source, 0, source.size(), "moov");
  (void)find_mp4_box(source, size / 2, source.size(), "mvhd");
  (void)movie_creation_time(source);

  through_a_file(bytes);
  return 0;
}
