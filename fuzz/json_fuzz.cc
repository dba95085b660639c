// Untrusted text through the strict JSON reader, as the door's request bodies and the gallery
// service's answers reach it: whatever is accepted must print as JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnwick::Json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnwick::StrictJsonText read = tarnwick::read_strict_json_text(text);
  if (!read.ok) {
    if (read.message.empty()) std::abort();
    return 0;
  }
  const std::string printed = read.value.dump();
  tarnwick::StrictJsonText again = tarnwick::read_strict_json_text(printed);
  if (!again.ok) std::abort();
  return 0;
}
