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

// What FAT, exFAT and Windows refuse in a name. Unlike is_unsafe_in_name, C1 controls are
// allowed there: a name holding one is written as it is.
bool refused_on_windows_drives(char32_t c) {
  constexpr std::u32string_view kForbidden = U"<>:\"/\\|?*";
  return c <= 0x1F || kForbidden.find(c) != std::u32string_view::npos;
}

bool drops_at_end(char32_t c) { return c == U'.' || c == U' '; }

}  // namespace

bool is_device_name(std::string_view name) {
  std::u32string head = decode_utf8_lossy(name.substr(0, name.find('.')));
  trim(head, is_unicode_white_space);
  std::string word = encode_utf8(head);
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (word == "CON" || word == "PRN" || word == "AUX" || word == "NUL") return true;
  return word.size() == 4 && (word.starts_with("COM") || word.starts_with("LPT")) && word[3] >= '0' &&
         word[3] <= '9';
}

NameFit windows_name_fit(std::string_view name) {
  if (name.empty()) return {NameMisfit::Empty};
  if (!is_valid_utf8(name)) return {NameMisfit::NotText};
  const std::u32string text = decode_utf8_lossy(name);
  for (char32_t c : text) {
    if (refused_on_windows_drives(c)) return {NameMisfit::Character, c};
  }
  if (drops_at_end(text.back())) return {NameMisfit::EndsInDotOrSpace};
  if (is_device_name(name)) return {NameMisfit::DeviceName};
  return {};
}

std::string fitted_for_windows_drives(std::string_view name) {
  if (windows_name_fit(name).misfit == NameMisfit::None) return std::string(name);
  std::u32string text = decode_utf8_lossy(name);
  for (char32_t& c : text) {
    if (refused_on_windows_drives(c)) c = U'-';
  }
  while (!text.empty() && drops_at_end(text.back())) text.pop_back();
  // One character pushed rather than a literal assigned: GCC 12 misreads the inlined copy of
  // the literal as an overrun and warns.
  if (text.empty()) text.push_back(U'-');
  std::string out = encode_utf8(text);
  if (is_device_name(out)) out.insert(std::min(out.find('.'), out.size()), "_");
  return out;
}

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
