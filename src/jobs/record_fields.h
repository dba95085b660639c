// Reading the records the new-job page sends: an object by key (other keys ignored) or an array
// of the values in field order, each field required, defaulted when absent, or nullable. The
// error is the reader's message, naming the field it was found in.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace tarnwick::record {

using Read = std::string;

// One pointer per key, null for a field the record does not hold.
inline std::expected<std::vector<const Json*>, Read> fields(const Json& v, std::span<const std::string_view> keys,
                                                            std::string_view record) {
  std::vector<const Json*> out(keys.size(), nullptr);
  if (v.is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (auto it = v.find(keys[i]); it != v.end()) out[i] = &*it;
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() > keys.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with {} elements", v.size(), record, keys.size()));
    }
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return std::unexpected(invalid_type(v, record));
}

inline Read in_field(std::string_view key, const Read& error) { return fmt::format("{} (in `{}`)", error, key); }

// A field that must be there; null is read like any other value (and refused by most readers).
template <class F>
auto required(const Json* v, std::string_view key, F&& read) -> decltype(read(*v)) {
  if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  auto r = read(*v);
  if (!r) return std::unexpected(in_field(key, r.error()));
  return r;
}

// A field that takes `absent` when missing; a null is still read (and refused by most readers).
template <class T, class F>
std::expected<T, Read> defaulted(const Json* v, std::string_view key, F&& read, T absent) {
  if (v == nullptr) return absent;
  auto r = read(*v);
  if (!r) return std::unexpected(in_field(key, r.error()));
  return T(std::move(*r));
}

// A field where missing and null both mean none.
template <class F>
auto nullable(const Json* v, std::string_view key, F&& read)
    -> std::expected<std::optional<typename decltype(read(*v))::value_type>, Read> {
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto r = read(*v);
  if (!r) return std::unexpected(in_field(key, r.error()));
  return std::optional(std::move(*r));
}

inline std::expected<std::vector<std::string>, Read> string_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto text = read_string(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace tarnwick::record
