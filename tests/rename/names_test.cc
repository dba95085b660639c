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

// FAT, exFAT and NTFS as Windows reads them: only what they cannot hold changes.
TEST(WindowsDriveNames, FitsOnlyWhatTheDrivesCannotHold) {
  struct Case {
    std::string in;
    NameMisfit misfit;
    std::string fitted;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", NameMisfit::None, "IMG_0001.JPG"},
      {".hidden", NameMisfit::None, ".hidden"},
      {" lead", NameMisfit::None, " lead"},
      {"Café 東京.JPG", NameMisfit::None, "Café 東京.JPG"},
      {"c1\xC2\x85.JPG", NameMisfit::None, "c1\xC2\x85.JPG"},  // a C1 control: exFAT holds it
      {"a:b.JPG", NameMisfit::Character, "a-b.JPG"},
      {"a<b>c\"d\\e|f?g*.JPG", NameMisfit::Character, "a-b-c-d-e-f-g-.JPG"},
      {"tab\there", NameMisfit::Character, "tab-here"},
      {"trail.", NameMisfit::EndsInDotOrSpace, "trail"},
      {"space .JPG ", NameMisfit::EndsInDotOrSpace, "space .JPG"},
      {"dots. . .", NameMisfit::EndsInDotOrSpace, "dots"},
      {"...", NameMisfit::EndsInDotOrSpace, "-"},
      {"CON.JPG", NameMisfit::DeviceName, "CON_.JPG"},
      {"lpt0", NameMisfit::DeviceName, "lpt0_"},
      {"aux.tar.gz", NameMisfit::DeviceName, "aux_.tar.gz"},
      {"CON.", NameMisfit::EndsInDotOrSpace, "CON_"},
      {"COM", NameMisfit::None, "COM"},
      {"CONSOLE.JPG", NameMisfit::None, "CONSOLE.JPG"},
      {"bad\xFFutf8", NameMisfit::NotText, "bad\xEF\xBF\xBDutf8"},
      {"", NameMisfit::Empty, "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_name_fit(c.in).misfit, c.misfit) << c.in;
    EXPECT_EQ(fitted_for_windows_drives(c.in), c.fitted) << c.in;
    EXPECT_EQ(windows_name_fit(c.fitted).misfit, NameMisfit::None) << c.in;
  }
  EXPECT_EQ(windows_name_fit("a?b:c").character, U'?');
}

}  // namespace
}  // namespace tarnwick
