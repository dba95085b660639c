#include "platform/web_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/web_table.h"

namespace tarnwick::platform {

std::string_view content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".webp")) return "image/webp";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

std::optional<WebFile> find_web_file(std::string_view key) {
  if (key == "/" || key.empty()) key = "/index.html";
  const WebTableEntry* begin = kWebTable;
  const WebTableEntry* end = kWebTable + kWebTableSize;
  // The generator writes the entries sorted by key.
  auto it = std::lower_bound(begin, end, key, [](const WebTableEntry& e, std::string_view k) { return e.key < k; });
  if (it == end || it->key != key) return std::nullopt;

  std::string body(it->size, '\0');
  std::size_t out_size = body.size();
  auto rc = BrotliDecoderDecompress(it->compressed_size, it->compressed,
                                    &out_size, reinterpret_cast<std::uint8_t*>(body.data()));
  // The table is built from our own files; a mismatch means a broken build, not bad input.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->size) return std::nullopt;
  return WebFile{std::move(body), content_type_for(key)};
}

}  // namespace tarnwick::platform
