// Checks for names that are joined into paths on a destination, so that text from a request or
// a stored row can never lead a write outside the folder it is meant for.
#pragma once

#include <string_view>

#include "util/error.h"

namespace tarnwick {

// One plain path component: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name);

// A relative path of plain components separated by single "/": not empty, not absolute, no
// empty, "." or ".." component.
bool is_safe_relative_path(std::string_view path);

// A path that a request names on this computer: absolute, since a relative one would resolve
// against whatever folder the program runs in, and without NUL, which would cut it short inside
// the system call. check_local_path gives the sentence for one that is not.
bool is_local_path(std::string_view path);
Result<void> check_local_path(std::string_view path);

}  // namespace tarnwick
