#include "util/json.h"

#include <fmt/format.h>

#include <limits>

namespace tarnwick {
namespace {

std::unexpected<JsonRead> invalid_value(const Json& found, std::string_view wanted) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_json_value(found), wanted));
}

// Any whole number that fits in 64 bits, signed or not; the typed readers narrow it.
struct Whole {
  bool negative;
  std::uint64_t magnitude;
};
std::optional<Whole> whole(const Json& v) {
  if (v.is_number_unsigned()) return Whole{false, v.get<std::uint64_t>()};
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return Whole{true, static_cast<std::uint64_t>(-(i + 1)) + 1};
    return Whole{false, static_cast<std::uint64_t>(i)};
  }
  return std::nullopt;
}

template <class T>
std::expected<T, JsonRead> read_unsigned(const Json& v, std::string_view name) {
  auto w = whole(v);
  if (!w) return std::unexpected(invalid_type(v, name));
  if (w->negative || w->magnitude > std::numeric_limits<T>::max()) return invalid_value(v, name);
  return static_cast<T>(w->magnitude);
}

}  // namespace

std::expected<Json, JsonParseError> parse_json_strict(std::string_view text) {
  StrictJsonText read = read_strict_json_text(text);
  if (!read.ok) return std::unexpected(JsonParseError{std::move(read.message), std::move(read.top_key)});
  return std::move(read.value);
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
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
  if (!w->negative && w->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return invalid_value(v, "i64");
  return v.get<std::int64_t>();
}

std::expected<std::uint8_t, JsonRead> read_u8(const Json& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
std::expected<std::uint32_t, JsonRead> read_u32(const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
std::expected<std::uint64_t, JsonRead> read_u64(const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

std::expected<double, JsonRead> read_f64(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

std::expected<std::vector<std::int64_t>, JsonRead> read_i64_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::int64_t> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto i = read_i64(item);
    if (!i) return std::unexpected(i.error());
    out.push_back(*i);
  }
  return out;
}

bool is_unsigned_integer(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace tarnwick
