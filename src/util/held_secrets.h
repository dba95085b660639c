// The secrets this process holds (the tokens it makes, the tokens, keys and client secrets it
// reads or is given), so that masking finds each by its value wherever it stands, whatever its
// form: a provider's error that quotes our own access token names no field and has no known
// prefix, yet must not reach a report, the log or a mail draft.
//
// Whoever makes or reads a secret holds it in a HeldSecret for as long as the process keeps it;
// this layer knows no feature, the features register into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// Values shorter than this are not held: a short value (a test's "secret", a four-digit code)
// would mask ordinary words and numbers wherever they occur. Every secret the app makes or is
// given is longer: the door's and the judge's tokens are 64 hexadecimal digits, the providers'
// tokens and client secrets 30 bytes and more.
inline constexpr std::size_t kShortestHeldSecret = 16;

// One secret the process holds, while this object lives. The value itself is never kept: only
// its length and fingerprints of the forms a text carries it in (as it is, JSON-escaped with and
// without "\/", percent-encoded with upper- and lower-case digits), keyed by a random number
// drawn once per run, so nothing the registry keeps can be read back, logged or written out.
// Safe from any thread, also one object used from several.
class HeldSecret {
 public:
  HeldSecret();
  ~HeldSecret();
  HeldSecret(const HeldSecret&) = delete;
  HeldSecret& operator=(const HeldSecret&) = delete;

  // Holds `value` in place of whatever this object held before (a refreshed token's old value is
  // matched no more). A value shorter than kShortestHeldSecret holds nothing.
  void hold(std::string_view value);
  // Holds nothing any more.
  void drop();

 private:
  const std::uint64_t id_;
};

// The text with every occurrence of a held secret, in any of its forms, replaced by
// "[redacted]". Occurrences that overlap become one label. A fingerprint match stands for the
// value: two different texts of one length share a fingerprint with a chance of about one in
// 2^61 / length. Safe from any thread.
std::string mask_held_secrets(std::string_view text);

}  // namespace tarnwick
