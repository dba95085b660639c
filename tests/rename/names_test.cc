#include "rename/names.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

TEST(SanitizeName, ReplacesForbiddenCharactersAndTrims) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {" .. Garden: Party? ..", "Garden- Party-"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a-b-c-d-e-f-g-h-i-j"},
      {"tab\there", "tab-here"},
      {"next\xC2\x85line", "next-line"},  // U+0085 is a control character before it is white space
      {"del\x7F" "c1\xC2\x9F", "del-c1-"},
      {std::string("nul\0byte", 8), "nul-byte"},
      {"Café Zoë 東京", "Café Zoë 東京"},
      {"\xE3\x80\x80Name\xC2\xA0", "Name"},  // ideographic and no-break spaces are white space
      {" .. . \u3000", ""},
      {". .. .", ""},  // only full stops left is no name: ".." would be the parent folder
      {". . .", ""},
      {". a .", "a"},
      {"", ""},
      {". .x", ".x"},  // one round only: the full stop after the space stays
      {"\tName", "-Name"},  // a leading tab is a control character, not trimmed white space
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnwick
