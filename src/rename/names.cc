#include "rename/names.h"

#include <algorithm>
#include <string_view>

#include "util/text.h"

namespace tarnwick {
namespace {

template <class Pred>
void trim(std::u32string& text, Pred pred) {
  std::size_t begin = 0;
  while (begin < text.size() && pred(text[begin])) ++begin;
  std::size_t end = text.size();
  while (end > begin && pred(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
}

}  // namespace

bool is_unsafe_in_name(char32_t c) {
  constexpr std::u32string_view kForbidden = U"<>:\"/\\|?*";
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || kForbidden.find(c) != std::u32string_view::npos;
}

std::string sanitize_name(std::string_view name) {
  std::u32string text = decode_utf8_lossy(name);
  for (char32_t& c : text) {
    if (is_unsafe_in_name(c)) c = U'-';
  }
  // One round of each, in this order: a further round would change names that earlier jobs
  // already gave their folders.
  trim(text, is_unicode_white_space);
  trim(text, [](char32_t c) { return c == U'.'; });
  trim(text, is_unicode_white_space);
  // Full stops separated by white space survive the single rounds, and "." or ".." as a folder
  // name would put files into the destination itself or above it.
  if (std::ranges::all_of(text, [](char32_t c) { return c == U'.'; })) return {};
  return encode_utf8(text);
}

}  // namespace tarnwick
