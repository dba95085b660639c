// Reading a provider's answer body as JSON.
#pragma once

#include <optional>

#include "util/http.h"
#include "util/json.h"

namespace tarnwick {

// The answer's body as JSON, or none when the body broke off on the way or is not one JSON text
// (a key given twice counts as not JSON: which of the two the provider meant is unknown).
inline std::optional<Json> answer_json(const http::Response& answer) {
  if (answer.body_error) return std::nullopt;
  auto parsed = parse_json_strict(answer.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A JSON text member of an object, or null when the value is no object or the member is missing
// or of another type.
inline const std::string* json_text_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace tarnwick
