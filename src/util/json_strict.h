// The strict parse itself, free of std::expected so that the fuzz build (clang 14 with
// libstdc++ 12, which cannot compile it) reads JSON exactly as the program does. Everything
// else calls parse_json_strict in util/json.h, which wraps this.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

using Json = nlohmann::ordered_json;

// How deeply arrays and objects may nest. Copying, comparing or printing a value recurses once
// per level, so a text of a few thousand brackets (a hostile page, a broken service answer)
// would overflow the stack long after it was read; nothing the program reads nests beyond a
// handful of levels.
inline constexpr std::size_t kMaxJsonDepth = 256;

struct StrictJsonText {
  bool ok = false;
  Json value;           // when ok
  std::string message;  // when not: one sentence, or the parser's own message
  // The key of the outermost object under which the fault was found; empty when the fault
  // is not inside a member of the outermost object.
  std::string top_key;
  // The text is no JSON at all (cut short, a stray character, an HTML page), and `message` is
  // the parser's own, which counts lines and columns; not set for a key given twice or nesting
  // too deep.
  bool not_json = false;
};

// Parses a complete JSON text, refusing a key given twice in one object and nesting deeper
// than kMaxJsonDepth. Never throws for any input.
StrictJsonText read_strict_json_text(std::string_view text);

// The same reading into nlohmann::json, whose objects are sorted maps, for texts with objects of
// hundreds of thousands of members (a model's vocabulary): ordered_json finds and inserts members
// by a linear search, which makes reading such an object take minutes. Member order is lost.
struct StrictSortedJsonText {
  bool ok = false;
  nlohmann::json value;
  std::string message;
  std::string top_key;
  bool not_json = false;
};
StrictSortedJsonText read_strict_sorted_json_text(std::string_view text);

}  // namespace tarnwick
