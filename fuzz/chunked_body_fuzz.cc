// Untrusted bytes through the door's reader of chunked bodies, as a page's request reaches it:
// the body read at once and the body read in pieces meet the same verdict and the same data, and
// the data of an accepted body, sent again as one chunk, reads back the same.
//
// The first byte picks how the rest is read: as the body itself, or as an extension, chunk data
// and trailer fields set into framing that is right (parts split at the first two LF bytes), so
// that the fuzzer reaches the end of a body, and what lies beyond it, without first having to
// find the framing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/chunked_body.h"

namespace {

using tarnwick::platform::ChunkedBody;
using tarnwick::platform::ChunkedVerdict;

constexpr std::size_t kBudget = 4096;

std::string size_line(std::size_t size) {
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%zx", size);
  return std::string(line, static_cast<std::size_t>(n));
}

// "extension LF data LF trailer": one chunk of the data with the extension, then the last
// chunk, the trailer text and the final empty line.
std::string framed(std::string_view recipe) {
  const std::size_t first = std::min(recipe.find('\n'), recipe.size());
  const std::string_view extension = recipe.substr(0, first);
  recipe.remove_prefix(std::min(first + 1, recipe.size()));
  const std::size_t second = std::min(recipe.find('\n'), recipe.size());
  const std::string_view data = recipe.substr(0, second);
  const std::string_view trailer = recipe.substr(std::min(second + 1, recipe.size()));
  std::string body;
  if (!data.empty()) body += size_line(data.size()) + std::string(extension) + "\r\n" + std::string(data) + "\r\n";
  return body + "0\r\n" + std::string(trailer) + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string built = data[0] & 0x80 ? framed(input) : std::string();
  const std::string_view bytes = data[0] & 0x80 ? std::string_view(built) : input;

  ChunkedBody whole(kBudget);
  const ChunkedVerdict at_once = whole.judge(bytes);
  ChunkedBody pieces(kBudget);
  ChunkedVerdict last = pieces.judge(bytes.substr(0, 0));
  for (std::size_t n = 0; n < bytes.size();) {
    n = std::min(n + step, bytes.size());
    last = pieces.judge(bytes.substr(0, n));
  }
  if (last.refusal != at_once.refusal || last.length != at_once.length || pieces.data() != whole.data()) std::abort();
  if (at_once.refusal != 0 && at_once.length != 0) std::abort();
  // Framing that is right around data with no extension and no trailer is taken, whole.
  if ((data[0] & 0x80) && bytes.size() <= kBudget && input.find('\n') == 0 &&
      input.find('\n', 1) == std::string_view::npos) {
    if (at_once.length != bytes.size() || whole.data() != input.substr(1)) std::abort();
  }
  if (at_once.length == 0) return 0;
  if (at_once.length > bytes.size() || at_once.length > kBudget || whole.data().size() >= at_once.length) std::abort();

  const std::string again = whole.data().empty() ? std::string("0\r\n\r\n")
                                                 : size_line(whole.data().size()) + "\r\n" + whole.data() + "\r\n0\r\n\r\n";
  ChunkedBody reread(again.size());
  const ChunkedVerdict verdict = reread.judge(again);
  if (verdict.refusal != 0 || verdict.length != again.size() || reread.data() != whole.data()) std::abort();
  return 0;
}
