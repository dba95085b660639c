#include "util/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// The page's byte sizes, written the same way for the sentences made here.
TEST(ByteSizeText, CountsInUnitsOfAThousandAsTheNamesSay) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},           {999, "999 B"},          {1000, "1.0 KB"},      {1536, "1.5 KB"},
      {99'949, "99.9 KB"},  {99'950, "100 KB"},      {999'960, "1.0 MB"},   {148'000'000, "148 MB"},
      {4'294'967'296, "4.3 GB"}, {2'000'000'000'000'000, "2000 TB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}

TEST(UnicodeLower, FullCaseMapping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"DCIM/100CANON", "dcim/100canon"},
      {"ÄÖÜ Élan", "äöü élan"},
      {"STRASSE Straße", "strasse straße"},  // ß has no lower form of its own and stays
      {"İ", "i\xCC\x87"},                     // dotted capital I becomes i and a combining dot
      {"ΟΔΟΣ ΣΑ", "οδος σα"},                 // final sigma only at the end of a word
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},     // an invalid byte becomes U+FFFD before lower-casing
      {"𐐀", "𐐨"},                             // outside the basic plane (Deseret)
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(UnicodeWhiteSpace, FollowsTheWhiteSpaceProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', char32_t{0x85}, char32_t{0xA0}, char32_t{0x2028}, char32_t{0x3000}})
    EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
  // Zero-width space and the byte order mark look blank but are not White_Space.
  for (char32_t c : {U'a', U'-', char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}})
    EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalBadSequenceOnce) {
  struct Case {
    std::string in;
    std::u32string out;
  };
  const Case cases[] = {
      {"a\xC3\xA9", U"a\u00E9"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xE2\x82", U"\uFFFD"},                    // truncated at the end
      {"\xE2\x82" "A", U"\uFFFDA"},               // truncated before an ASCII letter
      {"\xC0\xAF", U"\uFFFD\uFFFD"},              // overlong lead, then a stray continuation
      {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},    // overlong three-byte form
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},    // an encoded surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98" "x", U"\uFFFDx"},
      {"\xFF", U"\uFFFD"},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, ValidTextIsExactlyWhatDecodingGivesBackUnchanged) {
  // Every string of up to three bytes drawn from bytes on each side of the decoder's edges, and
  // the four-byte forms around U+10000 and U+10FFFF.
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> texts{"", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80",
                                 "\xF0\x8F\xBF\xBF", "\xF0\x90\x80", "a\xEF\xBF\xBD"};
  for (unsigned char a : edges) {
    texts.emplace_back(1, static_cast<char>(a));
    for (unsigned char b : edges) {
      texts.push_back({static_cast<char>(a), static_cast<char>(b)});
      for (unsigned char c : edges) texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  std::size_t valid = 0;
  for (const std::string& text : texts) {
    const bool round_trips = encode_utf8(decode_utf8_lossy(text)) == text;
    EXPECT_EQ(is_valid_utf8(text), round_trips) << ::testing::PrintToString(text);
    valid += round_trips ? 1 : 0;
  }
  EXPECT_GT(valid, 300U) << "the cases hold valid text too, not only broken bytes";
}

TEST(Utf8, EncodingRoundTripsAndNeverWritesInvalidBytes) {
  const std::u32string text = U"a\u00E9\u20AC\U0001F600\U0010FFFF";
  EXPECT_EQ(encode_utf8(text), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(decode_utf8_lossy(encode_utf8(text)), text);
  const char32_t bad[] = {0xD800, 0x110000, 0xFFFFFFFF};
  EXPECT_EQ(encode_utf8(std::u32string_view(bad, 3)), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Rfc3339, UtcToTheWholeSecond) {
  using namespace std::chrono;
  auto at = [](sys_days day, seconds s, milliseconds ms = {}) { return Clock::WallTime(day + s + ms); };
  struct Case {
    Clock::WallTime time;
    const char* text;
  };
  const Case cases[] = {
      {Clock::WallTime(), "1970-01-01T00:00:00Z"},
      {at(2024y / May / 23, 9h + 41min + 7s, 999ms), "2024-05-23T09:41:07Z"},  // cut, not rounded
      {at(2024y / February / 29, 23h + 59min + 59s), "2024-02-29T23:59:59Z"},
      {at(2262y / April / 11, 23h + 47min + 16s), "2262-04-11T23:47:16Z"},  // near the clock's last second
      {Clock::WallTime(-milliseconds(500)), "1969-12-31T23:59:59Z"},  // floored before 1970
      {at(1900y / March / 1, 0s), "1900-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(c.time), c.text);
    EXPECT_EQ(rfc3339_utc(c.time).size(), 20u);
  }
  // The ends of the clock's range give some text rather than a crash.
  EXPECT_TRUE(rfc3339_utc(Clock::WallTime::min()).ends_with("Z"));
  EXPECT_TRUE(rfc3339_utc(Clock::WallTime::max()).ends_with("Z"));
}

TEST(Rfc3339, NowReadsTheGivenClock) {
  FakeClock clock;
  EXPECT_EQ(now_rfc3339(clock), "2024-01-01T00:00:00Z");
  clock.advance(std::chrono::seconds(90));
  EXPECT_EQ(now_rfc3339(clock), "2024-01-01T00:01:30Z");
  EXPECT_EQ(now_rfc3339().size(), 20u);
}

}  // namespace
}  // namespace tarnwick
