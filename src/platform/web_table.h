// The generated table of the page's files (written by tools/embed_web at build time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::platform {

struct WebTableEntry {
  std::string_view key;  // "/index.html", "/assets/index-<digest>.js", ...
  const std::uint8_t* compressed;
  std::size_t compressed_size;
  std::size_t size;  // after decompression
};

extern const WebTableEntry kWebTable[];
extern const std::size_t kWebTableSize;

}  // namespace tarnwick::platform
