// SHA-256 digests of known texts (FIPS 180-4 test vectors and their like), for model files whose
// digests a test must know in advance.
#pragma once

#include <string_view>

namespace tarnwick::testing {

inline constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // "abc"
inline constexpr std::string_view kDef = "cb8379ac2098aa165029e3938a51da0bcecfc008fd6795f401178647f96c5b34";  // "def"
inline constexpr std::string_view kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";  // no bytes

}  // namespace tarnwick::testing
