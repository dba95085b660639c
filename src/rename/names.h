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

}  // namespace tarnwick
