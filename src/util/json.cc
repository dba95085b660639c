/*
 * Reads JSON values out of text and writes them back as compact text. On the way in,
 * parse_json_strict turns text into a value, and the typed readers then take single values out of
 * it, returning a ready message when the kind or the range is wrong. Integers of either storage
 * kind meet in whole(), whose result the readers narrow. On the way out, to_json_text walks the
 * value through append_json, which appends to one string shared with nlohmann's writer. No state
 * outlives a call.
 */
#include "util/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

namespace tarnwick {
namespace {

// Returns the std::unexpected itself, so a reader of any result type can pass it straight on. Used
// when the kind is right but the number does not fit; invalid_type covers the wrong kind.
std::unexpected<JsonRead> invalid_value(const Json& found, std::string_view wanted) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_json_value(found), wanted));
}

// Any whole number that fits in 64 bits, signed or not; the typed readers narrow it.
struct Whole {
  // The sign is kept apart from the size, so both -9223372036854775808 and 18446744073709551615
  // can be held.
  bool negative;
  std::uint64_t magnitude;
};
std::optional<Whole> whole(const Json& v) {
  // Must come before the next test: is_number_integer is true for unsigned values too, and reading
  // 18446744073709551615 as int64_t would give -1.
  if (v.is_number_unsigned()) return Whole{false, v.get<std::uint64_t>()};
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // Negating the smallest int64_t would overflow, so one is added first and given back after the
    // cast: -5 becomes -(-4) + 1 = 5, and the minimum becomes 9223372036854775807 + 1.
    if (i < 0) return Whole{true, static_cast<std::uint64_t>(-(i + 1)) + 1};
    return Whole{false, static_cast<std::uint64_t>(i)};
  }
  return std::nullopt;
}

template <class T>
std::expected<T, JsonRead> read_unsigned(const Json& v, std::string_view name) {
  auto w = whole(v);
  if (!w) return std::unexpected(invalid_type(v, name));
  // For uint8_t, 256 and -1 are an invalid value, while 1.5 has already been turned away as an
  // invalid type.
  if (w->negative || w->magnitude > std::numeric_limits<T>::max()) return invalid_value(v, name);
  return static_cast<T>(w->magnitude);
}

}  // namespace

std::expected<Json, JsonParseError> parse_json_strict(std::string_view text) {
  StrictJsonText read = read_strict_json_text(text);
  if (!read.ok) return std::unexpected(JsonParseError{std::move(read.message), std::move(read.top_key), read.not_json});
  return std::move(read.value);
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // dump supplies the quotes and escapes, so the text stays on one line even when the string
    // holds a newline.
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    // Reached by binary values, such as those written_json makes.
    default: return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), wanted);
}

std::expected<bool, JsonRead> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::string, JsonRead> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::int64_t, JsonRead> read_i64(const Json& v) {
  auto w = whole(v);
  if (!w) return std::unexpected(invalid_type(v, "i64"));
  // Only the upper end needs a check: a negative Whole comes from a stored int64_t and so fits.
  if (!w->negative && w->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return invalid_value(v, "i64");
  return v.get<std::int64_t>();
}

std::expected<std::uint8_t, JsonRead> read_u8(const Json& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
std::expected<std::uint32_t, JsonRead> read_u32(const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
std::expected<std::uint64_t, JsonRead> read_u64(const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

std::expected<double, JsonRead> read_f64(const Json& v) {
  // Integers pass as well: 5 reads as 5.0, and one beyond 2^53 may be rounded to the nearest
  // double.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

std::expected<std::vector<std::int64_t>, JsonRead> read_i64_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::int64_t> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto i = read_i64(item);
    // The first bad element ends the read; its message does not say at which position it stood.
    if (!i) return std::unexpected(i.error());
    out.push_back(*i);
  }
  return out;
}

bool is_unsigned_integer(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero has no significant digit, so the loop below would collect none and the layout would yield
  // ".0".
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // {fmt} gives the shortest digits that read back to the value, in a layout of its own
  // ("123456", "0.00012", "1.5e-07"); they are taken apart into digits and a decimal point
  // position and laid out again.
  fmt::memory_buffer shortest;
  fmt::format_to(std::back_inserter(shortest), "{}", value);
  std::string_view text(shortest.data(), shortest.size());
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  int exponent = 0;
  if (const std::size_t e = text.find('e'); e != std::string_view::npos) {
    std::string_view exp_text = text.substr(e + 1);
    // std::from_chars takes a minus sign but refuses a plus.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    text = text.substr(0, e);
  }
  char digits[32];
  int length = 0;
  int point = 0;  // the value is 0.{digits} times 10^point
  bool before_point = true;
  for (char c : text) {
    if (c == '.') {
      before_point = false;
    } else if (length == 0 && c == '0') {
      // "0.00012" has three zeros after the point, so point ends at -3 with digits "12": 0.12
      // times 10^-3.
      if (!before_point) --point;  // a leading zero after the point moves the point left
    } else if (length < static_cast<int>(sizeof digits)) {
      digits[length++] = c;
      if (before_point) ++point;
    }
  }
  while (length > 1 && digits[length - 1] == '0') --length;
  // "1.5e-07" gives digits "15" and point 1, which the exponent moves to -6.
  point += exponent;
  const std::string_view d(digits, static_cast<std::size_t>(length));
  // Trailing zeros were dropped above and are put back here: 1200 has digits "12" and point 4,
  // giving "12", "00" and ".0". 1e16 has point 17 and falls through to the exponent form.
  if (point >= length && point <= 16) {
    out += d;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += d.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += d.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // The smallest power of ten written this way is 1e-5, with point -4: "0.", four zeros, "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d;
  } else {
    out += d.front();
    if (length > 1) {
      out += '.';
      out += d.substr(1);
    }
    // The exponent form puts one digit before the point, hence one less than point: -6 gives
    // "e-7".
    fmt::format_to(std::back_inserter(out), "e{}{}", point - 1 < 0 ? '-' : '+', std::abs(point - 1));
  }
}

namespace {

using JsonWriter = nlohmann::detail::serializer<Json>;

// The subtype that marks a binary value as written JSON text; nothing else makes binary values.
constexpr std::uint64_t kWrittenJson = 0x4a534f4e;  // "JSON"

// Objects, arrays and floats are walked here; every other value, and every key, goes through
// nlohmann's own writer, which escapes strings and replaces what is not UTF-8.
void append_json(JsonWriter& writer, std::string& out, const Json& v) {
  // Recurses once per level of nesting. Punctuation is added here and the rest by the writer, in
  // order, because both append to the same string.
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        // Wrapping the key as a string value gets it the same quoting, escaping and UTF-8 repair
        // as any other string.
        writer.dump(Json(key), false, false, 0);
        out += ':';
        append_json(writer, out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : v.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json(writer, out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float: append_json_double(out, v.get<double>()); return;
    case Json::value_t::binary: {
      const auto& bytes = v.get_binary();
      // Copied without quoting or checking, so an object holding written_json("[1,2]") under "a"
      // comes out as {"a":[1,2]}.
      if (bytes.has_subtype() && bytes.subtype() == kWrittenJson) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
      }
      writer.dump(v, false, false, 0);
      return;
    }
    default: writer.dump(v, false, false, 0); return;
  }
}

}  // namespace

Json written_json(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // The bytes are copied, so the caller's text need not outlive the value.
  return Json::binary(std::vector<std::uint8_t>(bytes, bytes + text.size()), kWrittenJson);
}

std::string to_json_text(const Json& v) {
  std::string out;
  // The adapter keeps a reference to out, so out must be declared first and stay in place while
  // the writer is in use.
  JsonWriter writer(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::replace);
  append_json(writer, out, v);
  return out;
}

}  // namespace tarnwick
