// Unpredictable bytes from the operating system, for tokens and temporary names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// `bytes` random bytes from the kernel's generator as lower-case hexadecimal (2 digits each).
// Blocks only until the generator is seeded at boot; never falls back to a weaker source.
std::string random_hex(std::size_t bytes);

// Compares a presented secret with the expected one in time that does not depend on where they
// first differ, so a caller cannot guess a token byte by byte from response times.
bool secret_equals(std::string_view presented, std::string_view expected);

}  // namespace tarnwick
