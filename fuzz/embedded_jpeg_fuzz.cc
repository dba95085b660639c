// The embedded-preview scan on arbitrary bytes: any answer lies inside the input, runs from a
// start-of-image marker through an end-of-image marker, and does not depend on whether the scan
// remembered what abandoned walks learnt. Each input is also read as a recipe of JPEG fragments, so
// nested and broken candidates turn up far more often than in raw random bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "media/embedded_jpeg.h"
#include "media/embedded_jpeg_scan.h"

namespace {

using tarnwick::ByteRange;
namespace scan = tarnwick::embedded_jpeg_scan;

void check(std::span<const std::uint8_t> bytes) {
  const auto found = tarnwick::find_embedded_jpeg(bytes);
  if (found) {
    if (found->begin >= found->end || found->end > bytes.size() || found->end - found->begin < 4) std::abort();
    if (bytes[found->begin] != 0xFF || bytes[found->begin + 1] != 0xD8) std::abort();
    if (bytes[found->end - 2] != 0xFF || bytes[found->end - 1] != 0xD9) std::abort();
  }
  scan::Stats remembering_stats;
  const auto plain = scan::scan(bytes, {});
  const auto remembering = scan::scan(bytes, {.remember_after_steps = 0}, &remembering_stats);
  if (plain != found || remembering != found) std::abort();
  // Remembering bounds the work: every place is walked and learnt at most once, besides the
  // walks of complete candidates, which never overlap.
  if (remembering_stats.steps > 6 * std::uint64_t{bytes.size()} + 16) std::abort();
}

// Each recipe byte picks a fragment; some fragments take their sizes from the following byte.
std::vector<std::uint8_t> cook(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t arg = i + 1 < size ? data[i + 1] : 0;
    switch (data[i] % 12) {
      case 0: out.insert(out.end(), {0xFF, 0xD8, 0xFF}); break;
      case 1: out.insert(out.end(), {0xFF, 0xD9}); break;
      case 2:  // a start-of-frame with sides from 0 up to 3840 in steps of 256
        out.insert(out.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08, static_cast<std::uint8_t>(arg >> 4), 0x00,
                               static_cast<std::uint8_t>(arg & 15), 0x00});
        out.insert(out.end(), 10, 0x01);
        ++i;
        break;
      case 3: out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x02}); break;
      case 4: out.insert(out.end(), {0xFF, 0x00}); break;
      case 5: out.insert(out.end(), {0xFF, 0xFF}); break;
      case 6: out.insert(out.end(), {0xFF, 0xD3}); break;
      case 7:  // a segment whose length skips the next `arg` bytes
        out.insert(out.end(), {0xFF, 0xE1, 0x00, static_cast<std::uint8_t>(arg + 2)});
        ++i;
        break;
      case 8: out.insert(out.end(), {0xFF, 0xE0, 0x00, 0x01}); break;
      case 9: out.insert(out.end(), 1 + arg % 16, 0x5A); ++i; break;
      default: out.push_back(arg); ++i; break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::span<const std::uint8_t>(data, size));
  const std::vector<std::uint8_t> cooked = cook(data, size);
  check(cooked);
  return 0;
}
