// Makes one preview the way the preview stage does and writes it: preview_file PHOTO OUT
// [LONG_EDGE [QUALITY]]. Timed against vipsthumbnail by preview_bench.sh.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "media/file_kind.h"
#include "media/photo_decode.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: preview_file PHOTO OUT [LONG_EDGE [QUALITY]]\n");
    return 2;
  }
  const std::uint32_t long_edge = argc > 3 ? static_cast<std::uint32_t>(std::stoul(argv[3])) : 2048;
  const auto quality = static_cast<std::uint8_t>(argc > 4 ? std::stoul(argv[4]) : 85);
  auto preview = tarnwick::open_photo_for_preview(argv[1], tarnwick::FileKind::Jpeg, long_edge, quality, 0.0f, 0);
  if (!preview) {
    std::fprintf(stderr, "%s\n", preview.error().text().c_str());
    return 1;
  }
  if (auto saved = tarnwick::save_image(argv[2], std::move(preview->jpeg)); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().text().c_str());
    return 1;
  }
  return 0;
}
