#include "platform/web_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/web_table.h"

namespace tarnwick::platform {
namespace {

// The type of one of the page's own files, by its name: only the files carried inside the
// program are typed this way, never a file from disk.
std::string_view content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".webp")) return "image/webp";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

const WebTableEntry* find_entry(std::string_view key) {
  if (key == "/" || key.empty()) key = "/index.html";
  const WebTableEntry* begin = kWebTable;
  const WebTableEntry* end = kWebTable + kWebTableSize;
  // The generator writes the entries sorted by key.
  auto it = std::lower_bound(begin, end, key, [](const WebTableEntry& e, std::string_view k) { return e.key < k; });
  if (it == end || it->key != key) return nullptr;
  return it;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<WebFile> find_web_file(std::string_view key) {
  const WebTableEntry* it = find_entry(key);
  if (!it) return std::nullopt;
  std::string body(it->size, '\0');
  std::size_t out_size = body.size();
  auto rc = BrotliDecoderDecompress(it->compressed_size, it->compressed,
                                    &out_size, reinterpret_cast<std::uint8_t*>(body.data()));
  // The table is built from our own files; a mismatch means a broken build, not bad input.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->size) return std::nullopt;
  return WebFile{std::move(body), content_type_for(it->key)};
}

std::optional<CompressedWebFile> find_compressed_web_file(std::string_view key) {
  const WebTableEntry* it = find_entry(key);
  if (!it) return std::nullopt;
  return CompressedWebFile{{reinterpret_cast<const char*>(it->compressed), it->compressed_size}, content_type_for(it->key)};
}

bool accepts_brotli(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const auto semicolon = item.find(';');
    if (trimmed(item.substr(0, semicolon)) != "br") continue;
    if (semicolon == std::string_view::npos) return true;
    // "br;q=0", "br; q=0.000": refused; any other weight accepts it.
    std::string_view weight = trimmed(item.substr(semicolon + 1));
    if (!weight.starts_with("q=")) return true;
    weight.remove_prefix(2);
    return weight.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

}  // namespace tarnwick::platform
