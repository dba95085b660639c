// The shape of an XML text as byte ranges, so that a sidecar can be rewritten by copying the
// parts it does not own exactly as they stand in the file. Sidecars come from cameras, other
// programs and other people: nothing here reads an external entity or expands a declared one
// into elements.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnwick::xmp {

// One element, with byte offsets into the text it was read from.
struct XmlElement {
  std::string name;                   // the qualified name as written, prefix included
  std::size_t begin = 0;              // the "<" of the start tag
  std::size_t start_tag_end = 0;      // just past the start tag's ">"
  std::size_t end_tag_begin = 0;      // the "<" of the end tag; start_tag_end for an empty element
  std::size_t end = 0;                // just past the end tag (or the empty element's "/>")
  std::optional<std::size_t> parent;  // index of the enclosing element
  bool empty = false;                 // written as one tag ending in "/>"
  bool closed = false;                // its end was read; the offsets after start_tag_end are set only then
};

struct XmlOutline {
  std::vector<XmlElement> elements;  // in the order of their start tags
  // The reader's description of the first fault, with its line and column, when the text is
  // not well-formed XML. The elements read before the fault are still listed.
  std::optional<std::string> error;
  // The fault is only that the text stopped before everything was closed.
  bool ended_early = false;
};

XmlOutline read_xml_outline(std::string_view text);

// An attribute exactly as it stands in a start tag: the value between its quotes, entity
// references not replaced.
struct RawAttribute {
  std::string_view name;
  std::string_view value;
  std::size_t begin = 0;  // offset in the tag of the white space before the name
  std::size_t end = 0;    // offset in the tag just past the closing quote
};

// The attributes of one well-formed start tag or empty-element tag ("<name ...>" or "/>").
std::vector<RawAttribute> raw_attributes(std::string_view tag);

// The items of an RDF list element (rdf:Bag, rdf:Seq, rdf:Alt): every element whose local name
// is "li", as its character data with references replaced, trimmed of white space at both ends.
// Fails with the reader's description when the text is not well-formed XML.
Result<std::vector<std::string>> xml_list_items(std::string_view element_text);

}  // namespace tarnwick::xmp
