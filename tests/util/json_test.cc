#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace tarnwick {
namespace {

TEST(StrictJson, KeepsKeyOrderAndValues) {
  auto v = parse_json_strict(R"({"b": 1, "a": [true, null, "x"], "c": {"d": -2.5}})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->dump(), R"({"b":1,"a":[true,null,"x"],"c":{"d":-2.5}})");
}

TEST(StrictJson, RefusesDuplicateKeysAndNamesTheOuterKey) {
  struct Case {
    const char* text;
    const char* message;
    const char* top_key;
  };
  const Case cases[] = {
      {R"({"enabled": true, "enabled": false})", "duplicate field `enabled`", "enabled"},
      {R"({"settings": {"detection": true, "detection": false, "autoScan": true}})", "duplicate field `detection`",
       "settings"},
      {R"({"a": 1, "list": [{"k": 1, "k": 2}]})", "duplicate field `k`", "list"},
  };
  for (const auto& c : cases) {
    auto v = parse_json_strict(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
    EXPECT_EQ(v.error().top_key, c.top_key) << c.text;
    EXPECT_FALSE(v.error().not_json) << c.text;
  }
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(parse_json_strict(R"([{"k": 1}, {"k": 2}])"));
}

TEST(StrictJson, SyntaxErrorsAreSentences) {
  for (const char* text : {"{", "{\"a\": tru}", "[1,]", "", "{} extra"}) {
    auto v = parse_json_strict(text);
    ASSERT_FALSE(v) << text;
    EXPECT_FALSE(v.error().message.empty());
    EXPECT_EQ(v.error().message.find("[json.exception"), std::string::npos) << v.error().message;
    // The parser's own words: a reader of a peer's answer says it in its own.
    EXPECT_TRUE(v.error().not_json) << text;
  }
}

TEST(StrictJson, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](std::size_t depth, bool objects) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
  };
  constexpr std::size_t kLimit = 256;
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    EXPECT_TRUE(parse_json_strict(nested(kLimit, objects)));
    for (std::size_t depth : {kLimit + 1, std::size_t{60000}}) {
      auto v = parse_json_strict(nested(depth, objects));
      ASSERT_FALSE(v) << depth;
      EXPECT_EQ(v.error().message, "JSON nested deeper than 256 levels is refused.");
      EXPECT_FALSE(v.error().not_json);
    }
  }
  // An unclosed run of brackets is refused at the limit too, not only at its missing end.
  auto open_only = parse_json_strict(std::string(100000, '['));
  ASSERT_FALSE(open_only);
  EXPECT_EQ(open_only.error().message, "JSON nested deeper than 256 levels is refused.");
}

TEST(StrictJson, TypedReadsCheckTypesAndRanges) {
  struct Case {
    const char* value;
    std::function<std::string(const Json&)> read;  // "" when accepted
    const char* expected_error;
  };
  auto err = [](auto r) { return r ? std::string() : r.error(); };
  const Case cases[] = {
      {"true", [&](const Json& j) { return err(read_bool(j)); }, ""},
      {"\"yes\"", [&](const Json& j) { return err(read_bool(j)); }, "invalid type: string \"yes\", expected a boolean"},
      {"1", [&](const Json& j) { return err(read_string(j)); }, "invalid type: integer `1`, expected a string"},
      {"null", [&](const Json& j) { return err(read_string(j)); }, "invalid type: null, expected a string"},
      {"9223372036854775807", [&](const Json& j) { return err(read_i64(j)); }, ""},
      {"-9223372036854775808", [&](const Json& j) { return err(read_i64(j)); }, ""},
      {"9223372036854775808", [&](const Json& j) { return err(read_i64(j)); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"1.5", [&](const Json& j) { return err(read_i64(j)); }, "invalid type: floating point `1.5`, expected i64"},
      {"255", [&](const Json& j) { return err(read_u8(j)); }, ""},
      {"256", [&](const Json& j) { return err(read_u8(j)); }, "invalid value: integer `256`, expected u8"},
      {"-1", [&](const Json& j) { return err(read_u8(j)); }, "invalid value: integer `-1`, expected u8"},
      {"4294967295", [&](const Json& j) { return err(read_u32(j)); }, ""},
      {"4294967296", [&](const Json& j) { return err(read_u32(j)); }, "invalid value: integer `4294967296`, expected u32"},
      {"3", [&](const Json& j) { return err(read_f64(j)); }, ""},
      {"{}", [&](const Json& j) { return err(read_f64(j)); }, "invalid type: map, expected f64"},
      {"[1, 2]", [&](const Json& j) { return err(read_i64_list(j)); }, ""},
      {"[1, \"2\"]", [&](const Json& j) { return err(read_i64_list(j)); }, "invalid type: string \"2\", expected i64"},
      {"[]", [&](const Json& j) { return err(read_bool(j)); }, "invalid type: sequence, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto v = parse_json_strict(c.value);
    ASSERT_TRUE(v) << c.value;
    EXPECT_EQ(c.read(*v), c.expected_error) << c.value;
  }
  EXPECT_EQ(*read_i64(*parse_json_strict("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
}

// The doors' writer gives every float the shortest text that reads back to it. The first values
// are ones nlohmann's own writer spells with a digit more than needed.
TEST(JsonText, FloatsAreWrittenInTheirShortestRoundTripForm) {
  const std::pair<double, std::string> cases[] = {
      {0.41645270271585477, "0.4164527027158548"},
      {16.601484586568102, "16.6014845865681"},
      {5.3468699923883944, "5.346869992388394"},
      {2.5177795440463832e16, "2.517779544046383e+16"},
      {-3.4077362267111672e16, "-3.407736226711167e+16"},
      {6.1376885610807355e-109, "6.137688561080735e-109"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0, "1.0"},
      {50.0, "50.0"},
      {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {0.00012, "0.00012"},
      {1e-5, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(to_json_text(Json(value)), text) << text;
    if (std::isfinite(value)) {
      EXPECT_EQ(std::stod(text), value) << text << " reads back";
    }
  }
}

// Apart from floats the text is nlohmann's: compact, keys in order, strings escaped, bytes that are
// not UTF-8 replaced.
TEST(JsonText, EverythingButFloatsIsWrittenAsNlohmannWritesIt) {
  Json v = Json::object();
  v["name"] = std::string("A \"quoted\"\n\xff.jpg");
  v["list"] = Json::array({1, -2, std::uint64_t{18446744073709551615u}, true, nullptr, "x"});
  v["\xfekey"] = Json::object({{"nested", Json::array()}, {"empty", Json::object()}});
  v["score"] = 0.41645270271585477;
  EXPECT_EQ(to_json_text(v), "{\"name\":\"A \\\"quoted\\\"\\n\xef\xbf\xbd.jpg\","
                            "\"list\":[1,-2,18446744073709551615,true,null,\"x\"],"
                            "\"\xef\xbf\xbdkey\":{\"nested\":[],\"empty\":{}},\"score\":0.4164527027158548}");
  v.erase("score");
  EXPECT_EQ(to_json_text(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A written value goes out as its text wherever it sits, as a reply's value does in the window's
// message; a binary value of any other kind is not taken for one.
TEST(JsonText, WrittenValuesGoOutAsTheirText) {
  const std::string view = R"({"counts":{"all":2},"photos":[{"id":1,"score":0.5}]})";
  const Json reply{{"kind", "reply"}, {"ok", true}, {"value", written_json(view)}};
  EXPECT_EQ(to_json_text(reply), R"({"kind":"reply","ok":true,"value":)" + view + "}");
  EXPECT_EQ(to_json_text(Json::array({written_json("[]"), written_json("null")})), "[[],null]");
  const Json other = Json::binary({'[', ']'}, 7);
  EXPECT_NE(to_json_text(other), "[]");
}

}  // namespace
}  // namespace tarnwick
