// Member readers shared by the gallery records: the one place that says what "required",
// "optional" and "nullable" mean for a key, so that every record and every answer of the service is
// read by the same rules. Duplicate keys never get here: parse_json_strict refuses them.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.h"

namespace tarnwick::gallery::reading {

// The member, or nullptr when the object has no such key.
inline const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline std::expected<void, JsonRead> expect_object(const Json& v, std::string_view what) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, what));
  return {};
}

template <class Reader>
using ReadType = typename std::invoke_result_t<Reader, const Json&>::value_type;

template <class Reader>
std::expected<ReadType<Reader>, JsonRead> with_key(std::string_view key, std::expected<ReadType<Reader>, JsonRead> r) {
  // Only the innermost key is named; that is the one to look for in the text.
  if (!r && r.error().find(" at `") == std::string::npos)
    return std::unexpected(fmt::format("{} at `{}`", r.error(), key));
  return r;
}

// Present and of the reader's type; null is a value of the wrong type.
template <class Reader>
std::expected<ReadType<Reader>, JsonRead> required(const Json& object, std::string_view key, Reader read) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  return with_key<Reader>(key, read(*v));
}

// Absent means `absent`; null is a value of the wrong type.
template <class Reader>
std::expected<ReadType<Reader>, JsonRead> defaulted(const Json& object, std::string_view key, Reader read,
                                                    ReadType<Reader> absent) {
  const Json* v = member(object, key);
  if (v == nullptr) return absent;
  return with_key<Reader>(key, read(*v));
}

// Absent or null means none.
template <class Reader>
std::expected<std::optional<ReadType<Reader>>, JsonRead> nullable(const Json& object, std::string_view key, Reader read) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<ReadType<Reader>>();
  auto r = with_key<Reader>(key, read(*v));
  if (!r) return std::unexpected(r.error());
  return std::optional<ReadType<Reader>>(std::move(*r));
}

// A list whose every element the reader accepts.
template <class Reader>
auto list_of(Reader read) {
  return [read](const Json& v) -> std::expected<std::vector<ReadType<Reader>>, JsonRead> {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<ReadType<Reader>> out;
    out.reserve(v.size());
    for (const Json& element : v) {
      auto r = read(element);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  };
}

// A whole text as one value: white space may surround it, nothing else may follow.
inline std::expected<Json, JsonRead> parse_text(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return std::unexpected(json.error().message);
  return std::move(*json);
}

}  // namespace tarnwick::gallery::reading
