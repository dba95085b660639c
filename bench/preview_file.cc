// Makes one preview the way the preview stage does and writes it: preview_file PHOTO OUT
// [LONG_EDGE [QUALITY]]. Timed against vipsthumbnail by preview_bench.sh.
//
// preview_file --decode PHOTO reads the JPEG and decodes its whole frame at full size, a row at a
// time into one row's room, and keeps nothing: the least that a preview made from the whole
// frame, as the preview's rules ask, can take.
//
// preview_file --again PHOTO [LONG_EDGE] sets the allocator up as the application does and makes
// previews of the photo one after another, as a preview worker makes a pass's, and prints the
// memory the last one faulted in afresh: what a worker's previews after its first still pay
// for pages, where the heap keeps freed buffers for the next photo.
//
// preview_file --workers PIXELS FILE_BYTES [PROCESSORS] prints what a pass whose largest photo
// has that many pixels ("unknown" when some photo's size is not known) and bytes counts on: the
// preview workers it starts (PROCESSORS: this machine's when absent), one preview's estimated
// peak, and how many such previews the workers' shared budget lets decode at once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "capture/file_kind.h"
#include "media/image_codecs.h"
#include "media/photo_decode.h"
#include "util/allocator.h"
#include "util/read_file.h"
#include "pipeline/preview_stage.h"

namespace {

int print_workers(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: preview_file --workers PIXELS|unknown FILE_BYTES [PROCESSORS]\n");
    return 2;
  }
  tarnwick::pipeline::PreviewLoad load;
  if (std::string_view(argv[2]) != "unknown") load.pixels = std::stoull(argv[2]);
  load.file_bytes = std::stoull(argv[3]);
  const auto processors = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : std::thread::hardware_concurrency();
  const auto workers = tarnwick::pipeline::preview_worker_count(processors, load);
  constexpr double kMiB = 1 << 20;
  const auto budget = tarnwick::pipeline::kPreviewMemoryBudget;
  std::printf("%zu worker%s on %u processors sharing %.0f MiB", workers, workers == 1 ? "" : "s", processors,
              budget / kMiB);
  if (load.pixels) {
    // Each decode takes its estimate from the budget; one larger than the budget runs alone.
    const auto peak = tarnwick::pipeline::preview_peak_bytes(load);
    const auto at_once = std::clamp<std::uint64_t>(budget / std::max<std::uint64_t>(peak, 1), 1, workers);
    std::printf("; estimate %.0f MiB each, %llu at once, %.0f MiB together", peak / kMiB,
                static_cast<unsigned long long>(at_once), static_cast<double>(at_once * peak) / kMiB);
  } else {
    std::printf("; each decode takes its photo's estimate once its header is read");
  }
  std::printf("\n");
  return 0;
}

int decode_only(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: preview_file --decode PHOTO\n");
    return 2;
  }
  auto bytes = tarnwick::read_regular_file_bytes(argv[2]);
  if (!bytes) {
    std::fprintf(stderr, "couldn't read %s\n", argv[2]);
    return 1;
  }
  auto rows = tarnwick::JpegRows::open(*bytes);
  if (!rows) {
    std::fprintf(stderr, "%s\n", rows.error().text().c_str());
    return 1;
  }
  std::vector<std::uint8_t> room(std::size_t{(*rows)->width()} * (*rows)->channels());
  while ((*rows)->next_row(room.data()) != nullptr) {
  }
  if (auto ended = (*rows)->finish(); !ended) {
    std::fprintf(stderr, "%s\n", ended.error().text().c_str());
    return 1;
  }
  return 0;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

int again(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: preview_file --again PHOTO [LONG_EDGE]\n");
    return 2;
  }
  tarnwick::keep_photo_buffers();
  const std::uint32_t long_edge = argc > 3 ? static_cast<std::uint32_t>(std::stoul(argv[3])) : 2048;
  long faulted = 0;
  for (int i = 0; i < 3; ++i) {
    const long before = minor_faults();
    auto preview = tarnwick::open_photo_for_preview(argv[2], tarnwick::FileKind::Jpeg, long_edge, 85, 0.0f, 0);
    if (!preview) {
      std::fprintf(stderr, "%s\n", preview.error().text().c_str());
      return 1;
    }
    faulted = minor_faults() - before;
  }
  std::printf("%.1f MiB faulted in by the third preview in a row\n", faulted * 4096.0 / (1 << 20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--again") return again(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "--workers") return print_workers(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "--decode") return decode_only(argc, argv);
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
