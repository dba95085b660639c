/*
 * Pins the JSON form of the job filters from both sides: the exact text written, and what is read
 * back or refused. Reading is looser than writing: objects may lack keys or carry unknown ones,
 * and arrays give the fields by position, yet the writer puts out one fixed form. Expected strings
 * are compared byte for byte, so a change of key order, spacing or error wording fails here.
 */
#include "db/filters.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarnwick {
namespace {

// Text that doesn't parse is reported as a failure without ending the test; the caller goes on
// with a null Json.
Json parse(const std::string& text) {
  auto v = parse_json_strict(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Values that are easily lost in writing: the largest 64-bit time, which a double can't hold
// exactly, an empty camera name, quotes that need escaping and letters outside ASCII.
Filters full_record() {
  Filters f;
  f.file_types = FileTypesFilter::Jpeg;
  f.events = std::vector<TimeRange>{{100, 200}, {std::numeric_limits<std::int64_t>::min(), -1}};
  f.range = TimeRange{1717200000, std::numeric_limits<std::int64_t>::max()};
  f.cameras = std::vector<std::string>{"Canon EOS R5", "", "Ünïcode \"q\""};
  f.people = PeopleFilter::Without;
  return f;
}

TEST(Filters, WritesTheExactText) {
  Filters empty_lists;
  empty_lists.file_types = FileTypesFilter::Raw;
  // emplace() sets the optional to an empty vector, which differs from leaving it unset: this
  // writes `[]`, an unset list writes `null`.
  empty_lists.events.emplace();
  empty_lists.cameras.emplace();
  empty_lists.people = PeopleFilter::With;
  struct Case {
    const char* name;
    Filters filters;
    std::string text;
  };
  const Case cases[] = {
      {"defaults", Filters{},
       R"({"fileTypes":"all","events":null,"range":null,"cameras":null,"people":"all"})"},
      {"every field, with the extreme times and a quoted camera", full_record(),
       R"({"fileTypes":"jpeg","events":[{"from":100,"to":200},{"from":-9223372036854775808,"to":-1}],)"
       R"("range":{"from":1717200000,"to":9223372036854775807},"cameras":["Canon EOS R5","","Ünïcode \"q\""],)"
       R"("people":"without"})"},
      {"empty lists stay lists", empty_lists,
       R"({"fileTypes":"raw","events":[],"range":null,"cameras":[],"people":"with"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_filters(c.filters), c.text) << c.name;
    // The job snapshot hands the page the value itself: the same keys, in the same order, with
    // the times as whole numbers.
    EXPECT_EQ(filters_to_json(c.filters).dump(), c.text) << c.name;
  }
}

TEST(Filters, CameraBytesThatAreNotUtf8StillWrite) {
  Filters f;
  f.cameras = std::vector<std::string>{"EOS\xFF"};
  // The byte 0xFF can't occur in UTF-8, so it is written as U+FFFD, the bytes EF BF BD. They need
  // an ordinary literal between the raw ones, as a raw literal would keep the backslashes as text.
  EXPECT_EQ(serialize_filters(f),
            R"({"fileTypes":"all","events":null,"range":null,"cameras":["EOS)" "\xEF\xBF\xBD" R"("],"people":"all"})");
}

TEST(Filters, RoundTrip) {
  for (const Filters& f : {Filters{}, full_record()}) {
    auto back = deserialize_filters(parse(serialize_filters(f)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, f);
  }
}

TEST(Filters, ReadsObjectsAndArrays) {
  struct Case {
    const char* text;
    Filters expected;
  };
  Filters raw_only;
  raw_only.file_types = FileTypesFilter::Raw;
  Filters ranged;
  ranged.range = TimeRange{5, 1};  // a reversed range is the caller's business
  ranged.events = std::vector<TimeRange>{{1, 2}, {3, 4}};
  ranged.people = PeopleFilter::With;
  Filters cameras;
  cameras.cameras = std::vector<std::string>{"", "X"};
  // An array gives fileTypes, events, range, cameras, people in that order, and fields past its
  // end keep their defaults. The last row needs a null in the cameras' place to reach people. A
  // time range may likewise be an object or a pair.
  const Case cases[] = {
      {R"({"fileTypes":"raw"})", raw_only},
      {R"({})", Filters{}},
      {R"({"other":1,"events":null,"range":null,"cameras":null})", Filters{}},
      {R"({"people":"with","range":[5,1],"events":[{"to":2,"from":1,"x":0},[3,4]]})", ranged},
      {R"({"cameras":["","X"]})", cameras},
      {R"(["raw"])", raw_only},
      {R"([])", Filters{}},
      {R"(["all",[[1,2],{"from":3,"to":4}],{"from":5,"to":1},null,"with"])", ranged},
  };
  for (const auto& c : cases) {
    auto f = deserialize_filters(parse(c.text));
    ASSERT_TRUE(f) << c.text << ": " << f.error();
    EXPECT_EQ(*f, c.expected) << c.text;
  }
}

TEST(Filters, RejectsWithOneSentence) {
  struct Case {
    const char* text;
    const char* error;
  };
  // null is refused for fileTypes and for a range inside events, though an optional field may be
  // null. 1.0 is refused as floating point although it is whole. 9223372036854775808 is an integer
  // one past the i64 maximum, so its value is at fault and not its type. Only errors inside a
  // field end with its key.
  const Case cases[] = {
      {R"({"fileTypes":null})", "invalid type: null, expected one of `all`, `raw`, `jpeg` (in `fileTypes`)"},
      {R"({"fileTypes":"RAW"})", "unknown variant `RAW`, expected one of `all`, `raw`, `jpeg` (in `fileTypes`)"},
      {R"({"people":"some"})", "unknown variant `some`, expected one of `all`, `with`, `without` (in `people`)"},
      {R"({"range":{"from":1.5,"to":2}})", "invalid type: floating point `1.5`, expected i64 (in `range`)"},
      {R"({"range":{"from":1.0,"to":2}})", "invalid type: floating point `1`, expected i64 (in `range`)"},
      {R"({"range":{"from":9223372036854775808,"to":2}})",
       "invalid value: integer `9223372036854775808`, expected i64 (in `range`)"},
      {R"({"range":{"from":1}})", "missing field `to` (in `range`)"},
      {R"({"range":[1,2,3]})", "invalid length 3, expected a time range of 2 elements (in `range`)"},
      {R"({"range":"today"})", "invalid type: string \"today\", expected a time range (in `range`)"},
      {R"({"events":[[1,2],null]})", "invalid type: null, expected a time range (in `events`)"},
      {R"({"events":{}})", "invalid type: map, expected a sequence (in `events`)"},
      {R"({"cameras":["a",1]})", "invalid type: integer `1`, expected a string (in `cameras`)"},
      {R"([null])", "invalid type: null, expected one of `all`, `raw`, `jpeg` (in `fileTypes`)"},
      {R"(["all",null,null,null,"all",null])", "invalid length 6, expected filters of at most 5 elements"},
      {R"("all")", "invalid type: string \"all\", expected struct Filters"},
      {R"(null)", "invalid type: null, expected struct Filters"},
  };
  for (const auto& c : cases) {
    auto f = deserialize_filters(parse(c.text));
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick
