#include "util/json_strict.h"

#include <utility>
#include <vector>

namespace tarnwick {
namespace {

static_assert(kMaxJsonDepth == 256, "the refusal names the limit");

// Builds the value from parser events so that a key met twice in one object can be refused;
// nlohmann's own DOM parser would keep the last one without a word.
template <class J>
class StrictBuilder : public nlohmann::json_sax<J> {
 public:
  using Json = J;
  using typename nlohmann::json_sax<J>::number_integer_t;
  using typename nlohmann::json_sax<J>::number_unsigned_t;
  using typename nlohmann::json_sax<J>::number_float_t;
  using typename nlohmann::json_sax<J>::string_t;
  using typename nlohmann::json_sax<J>::binary_t;

  Json root;
  std::string error;
  std::string top_key;
  bool syntax = false;  // the error is the parser's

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
    if (stack_.back()->contains(k)) return fault("duplicate field `" + k + "`");
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest is the sentence.
    if (auto end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    if (error.empty()) syntax = true;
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
    // Refused as the bracket opens, so the deep value is never built at all.
    if (stack_.size() >= kMaxJsonDepth) return fault("JSON nested deeper than 256 levels is refused.");
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

template <class J, class Out>
Out read_with(std::string_view text) {
  StrictBuilder<J> builder;
  Out out;
  try {
    out.ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    // sax_parse reports through the builder; this only guards against an allocation failing.
    builder.error = e.what();
  }
  if (out.ok) {
    out.value = std::move(builder.root);
  } else {
    out.not_json = builder.syntax || builder.error.empty();
    out.message = builder.error.empty() ? "invalid JSON" : std::move(builder.error);
    out.top_key = std::move(builder.top_key);
  }
  return out;
}

}  // namespace

StrictJsonText read_strict_json_text(std::string_view text) { return read_with<Json, StrictJsonText>(text); }

StrictSortedJsonText read_strict_sorted_json_text(std::string_view text) {
  return read_with<nlohmann::json, StrictSortedJsonText>(text);
}

}  // namespace tarnwick
