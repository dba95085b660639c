#include "xmp/xml_outline.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "util/text.h"

namespace tarnwick::xmp {
namespace {

using Parser = std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>;

// A parser that reads the text as UTF-8 whatever its declaration says (the caller has checked
// it is UTF-8) and never leaves the text: no external entities or parameter entities are read,
// and references to declared general entities are passed over instead of being expanded, so
// every element event comes from bytes of the text itself and its offsets are true.
Parser make_parser() {
  Parser parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) return parser;
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetDefaultHandler(parser.get(), [](void*, const XML_Char*, int) {});
  return parser;
}

std::string describe_error(XML_Parser parser) {
  return fmt::format("{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser)),
                     XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1);
}

// Feeds the whole text, in chunks small enough for expat's int lengths; true when it was
// accepted so far (the final call is the caller's).
bool feed(XML_Parser parser, std::string_view text) {
  constexpr std::size_t kChunk = 1u << 30;
  for (std::size_t at = 0; at < text.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, text.size() - at);
    if (XML_Parse(parser, text.data() + at, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) return false;
  }
  return true;
}

struct OutlineReader {
  XML_Parser parser = nullptr;
  XmlOutline outline;
  std::vector<std::size_t> open;  // indices of the elements not yet closed, innermost last

  std::size_t byte_index() const { return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser)); }
  std::size_t byte_count() const { return static_cast<std::size_t>(XML_GetCurrentByteCount(parser)); }

  static void on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto& self = *static_cast<OutlineReader*>(data);
    XmlElement element;
    element.name = name;
    element.begin = self.byte_index();
    element.start_tag_end = element.begin + self.byte_count();
    if (!self.open.empty()) element.parent = self.open.back();
    self.open.push_back(self.outline.elements.size());
    self.outline.elements.push_back(std::move(element));
  }

  static void on_end(void* data, const XML_Char*) {
    auto& self = *static_cast<OutlineReader*>(data);
    XmlElement& element = self.outline.elements[self.open.back()];
    self.open.pop_back();
    // Expat reports the end of an empty element as an event of no bytes right after its tag.
    const std::size_t count = self.byte_count();
    element.empty = count == 0;
    element.end_tag_begin = element.empty ? element.start_tag_end : self.byte_index();
    element.end = element.empty ? element.start_tag_end : element.end_tag_begin + count;
    element.closed = true;
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim_unicode_space(const std::string& text) {
  std::u32string wide = decode_utf8_lossy(text);
  std::size_t first = 0;
  std::size_t last = wide.size();
  while (first < last && is_unicode_white_space(wide[first])) ++first;
  while (last > first && is_unicode_white_space(wide[last - 1])) --last;
  if (first == 0 && last == wide.size()) return text;
  return encode_utf8(std::u32string_view(wide).substr(first, last - first));
}

struct ListReader {
  std::vector<std::string> items;
  // For each open element, the item it collects text for: its own when it is an li, else the
  // one of the nearest enclosing li (none outside every li).
  std::vector<std::optional<std::size_t>> open;

  static void on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto& self = *static_cast<ListReader*>(data);
    std::string_view qualified(name);
    const std::size_t colon = qualified.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
    if (local == "li") {
      self.open.push_back(self.items.size());
      self.items.emplace_back();
    } else {
      self.open.push_back(self.open.empty() ? std::nullopt : self.open.back());
    }
  }

  static void on_end(void* data, const XML_Char*) { static_cast<ListReader*>(data)->open.pop_back(); }

  static void on_text(void* data, const XML_Char* text, int length) {
    auto& self = *static_cast<ListReader*>(data);
    if (self.open.empty() || !self.open.back()) return;
    self.items[*self.open.back()].append(text, static_cast<std::size_t>(length));
  }
};

}  // namespace

XmlOutline read_xml_outline(std::string_view text) {
  Parser parser = make_parser();
  OutlineReader reader;
  if (!parser) {
    reader.outline.error = "the XML reader could not be started";
    return std::move(reader.outline);
  }
  reader.parser = parser.get();
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), &OutlineReader::on_start, &OutlineReader::on_end);
  if (!feed(parser.get(), text)) {
    reader.outline.error = describe_error(parser.get());
  } else if (XML_Parse(parser.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK) {
    // Everything before the end was accepted, so what is wrong is only where the text stops:
    // an open element or a tag cut off.
    reader.outline.error = describe_error(parser.get());
    reader.outline.ended_early = true;
  }
  return std::move(reader.outline);
}

std::vector<RawAttribute> raw_attributes(std::string_view tag) {
  std::vector<RawAttribute> out;
  std::size_t at = 1;  // past "<"
  while (at < tag.size() && !is_space(tag[at]) && tag[at] != '>' && tag[at] != '/') ++at;
  while (at < tag.size()) {
    const std::size_t begin = at;
    while (at < tag.size() && is_space(tag[at])) ++at;
    if (at >= tag.size() || tag[at] == '>' || tag[at] == '/') break;
    const std::size_t name_begin = at;
    while (at < tag.size() && !is_space(tag[at]) && tag[at] != '=') ++at;
    const std::string_view name = tag.substr(name_begin, at - name_begin);
    while (at < tag.size() && (is_space(tag[at]) || tag[at] == '=')) ++at;
    if (at >= tag.size()) break;
    const char quote = tag[at];
    const std::size_t value_begin = at + 1;
    const std::size_t value_end = tag.find(quote, value_begin);
    if (value_end == std::string_view::npos) break;
    at = value_end + 1;
    out.push_back({name, tag.substr(value_begin, value_end - value_begin), begin, at});
  }
  return out;
}

Result<std::vector<std::string>> xml_list_items(std::string_view element_text) {
  Parser parser = make_parser();
  if (!parser) return fail(AppError::msg("the XML reader could not be started"));
  ListReader reader;
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), &ListReader::on_start, &ListReader::on_end);
  XML_SetCharacterDataHandler(parser.get(), &ListReader::on_text);
  if (!feed(parser.get(), element_text) || XML_Parse(parser.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK) {
    return fail(AppError::msg(describe_error(parser.get())));
  }
  for (std::string& item : reader.items) item = trim_unicode_space(item);
  return std::move(reader.items);
}

}  // namespace tarnwick::xmp
