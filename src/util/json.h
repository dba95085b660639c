// Strict JSON reading. Every JSON text that comes from outside (the page, a peer, a stored row)
// is parsed here: duplicate keys are refused rather than silently keeping one of them, and
// typed reads check ranges instead of wrapping. Messages take the forms
// "invalid type: {found}, expected {wanted}" and "invalid value: {found}, expected {wanted}".
#pragma once

#include "util/json_strict.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {


struct JsonParseError {
  std::string message;
  // The key of the outermost object under which the fault was found; empty when the fault
  // is not inside a member of the outermost object (a syntax error before any key, say).
  std::string top_key;
  // No JSON text at all, and `message` is the parser's own (StrictJsonText::not_json).
  bool not_json = false;
};

// Parses a complete JSON text. Refuses duplicate keys in any object.
std::expected<Json, JsonParseError> parse_json_strict(std::string_view text);

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence": how a value is named in the reader's messages.
std::string describe_json_value(const Json& v);

std::string invalid_type(const Json& found, std::string_view wanted);

// A whole number of zero or more, whether the parser stored it as signed or unsigned.
bool is_unsigned_integer(const Json& value);

using JsonRead = std::string;  // the reader's message when a value does not fit

std::expected<bool, JsonRead> read_bool(const Json& v);
std::expected<std::string, JsonRead> read_string(const Json& v);
std::expected<std::int64_t, JsonRead> read_i64(const Json& v);
std::expected<std::uint8_t, JsonRead> read_u8(const Json& v);
std::expected<std::uint32_t, JsonRead> read_u32(const Json& v);
std::expected<std::uint64_t, JsonRead> read_u64(const Json& v);
std::expected<double, JsonRead> read_f64(const Json& v);
std::expected<std::vector<std::int64_t>, JsonRead> read_i64_list(const Json& v);

// One word of a closed set, as JSON spells it, and the value it stands for.
template <class E>
struct Word {
  std::string_view text;
  E value;
};

// The value of the word `v` spells: "invalid type" for anything but a string, and "unknown variant
// `x`, expected one of `a`, `b`" for a word not in the set.
template <class E, std::size_t N>
std::expected<E, JsonRead> read_word(const Json& v, const std::array<Word<E>, N>& words) {
  std::string allowed = "one of";
  for (std::size_t i = 0; i < N; ++i) {
    allowed += i == 0 ? " `" : ", `";
    allowed += words[i].text;
    allowed += '`';
  }
  if (!v.is_string()) return std::unexpected(invalid_type(v, allowed));
  const auto& text = v.get_ref<const std::string&>();
  for (const auto& w : words) {
    if (w.text == text) return w.value;
  }
  return std::unexpected("unknown variant `" + text + "`, expected " + allowed);
}

// A JSON text made by the program itself, compact, keys in the value's order. Never fails: text
// that is not UTF-8 (a file name on a card, as the file system gives its bytes) is sent with
// U+FFFD in place of each bad sequence, since a JSON text cannot carry it and one odd name must
// not cost a whole answer or event. Floating-point numbers are written as append_json_double
// writes them. Both doors send every answer and event through this, so the page reads the same
// text whichever door it came through.
std::string to_json_text(const Json& v);

// A value whose JSON text the program has already written (a large answer written straight from
// its record, such as a job's cull view): to_json_text copies the text as it stands wherever the
// value sits, so the answer is not built as a tree of values first. `text` must be one complete
// JSON value in to_json_text's own form. Only to_json_text writes it; other writers and readers
// see a binary value.
Json written_json(std::string_view text);

// Appends a 64-bit float in the shortest form that reads back to the same value ({fmt}'s
// shortest round-trip digits), in plain decimals while the value lies between 1e-5 and 1e16 and
// with an exponent outside (1.5e-7, 1e+21), always with a point or an exponent so that it reads
// as a float (1.0, not 1); "null" for a value that is not finite.
void append_json_double(std::string& out, double value);

}  // namespace tarnwick
