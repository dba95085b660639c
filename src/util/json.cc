#include "util/json.h"

#include <fmt/format.h>

#include <limits>

namespace tarnwick {
namespace {

// Builds the value from parser events so that a key met twice in one object can be refused;
// nlohmann's own DOM parser would keep the last one without a word.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;
  std::string top_key;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fault("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (stack_.size() == 1) top_key = k;
    if (stack_.back()->contains(k)) return fault(fmt::format("duplicate field `{}`", k));
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest is the sentence.
    if (auto end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    return fault(std::string(what));
  }

 private:
  std::vector<Json*> stack_;
  std::string key_;

  bool fault(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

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
  StrictBuilder builder;
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    return std::unexpected(JsonParseError{builder.error.empty() ? "invalid JSON" : builder.error, builder.top_key});
  }
  return std::move(builder.root);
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

}  // namespace tarnwick
