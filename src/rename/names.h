// Cleaning what the user typed into names that are safe as folder and file names.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Control characters (U+0000-U+001F, U+007F-U+009F) and < > : " / \ | ? * become "-"; then
// Unicode white space is trimmed at both ends, full stops at both ends, and white space once
// more. May give an empty text.
std::string sanitize_name(std::string_view name);

// Control characters (U+0000-U+001F, U+007F-U+009F) and < > : " / \ | ? *: what no folder or
// file name the app makes may hold.
bool is_unsafe_in_name(char32_t c);

// Whether Windows keeps this name for a device, whatever follows it: the part before the first
// full stop, trimmed of white space, is CON, PRN, AUX or NUL, or COM or LPT and one digit, in
// any ASCII case ("con", "Aux.txt", "LPT0.JPG").
bool is_device_name(std::string_view name);

// What keeps one file or folder name from being written as it is on a drive that Windows reads
// (FAT, exFAT, NTFS): the first thing found, in this order.
enum class NameMisfit {
  None,
  NotText,           // not UTF-8: FAT and exFAT keep names as UTF-16 text
  Character,         // a control character (U+0000-U+001F) or one of < > : " / \ | ? *
  EndsInDotOrSpace,  // Windows drops a trailing full stop or space, and then finds no such file
  DeviceName,        // is_device_name
  Empty,
};
struct NameFit {
  NameMisfit misfit = NameMisfit::None;
  char32_t character = 0;  // for Character: the first such character
};
NameFit windows_name_fit(std::string_view name);

// The name made to fit such drives, changing only what does not: each character they refuse
// becomes "-", bytes that are not UTF-8 become U+FFFD, trailing full stops and spaces go, a name
// left empty becomes "-", and a device name gets "_" after its first part ("CON.JPG" gives
// "CON_.JPG"). A name that fits is given back unchanged.
std::string fitted_for_windows_drives(std::string_view name);

}  // namespace tarnwick
