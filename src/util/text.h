// Text helpers with no feature knowledge: Unicode case and white space, and the time stamp form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace tarnwick {

// Full Unicode lower-casing (ß stays, İ becomes i̇, Σ becomes σ or ς by position). Invalid UTF-8
// sequences become U+FFFD first.
std::string unicode_lower(std::string_view utf8);

// Only the ASCII letters A to Z lower-cased; every other byte stays as it is. For names compared
// the same way whatever the locale or the file system's own case rules.
std::string ascii_lower(std::string_view text);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// UTF-8 text with invalid sequences replaced by U+FFFD.
std::u32string decode_utf8_lossy(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);
// The text without white space (in the Unicode sense) at either end. Text that is not UTF-8 is
// returned as it is, so that whoever reads it next refuses it rather than working on a guess.
std::string trim_unicode(std::string_view text);
// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);
// One name or value of a form-encoded query: "+" is a space and "%XX" a byte; a "%" without two
// hex digits after it stays as it is. The bytes are then read as UTF-8 (U+FFFD for what is not),
// as browsers do.
std::string form_decode(std::string_view text);

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string base64_encode(std::string_view bytes);

// Whether the bytes are UTF-8 as they stand: JSON can carry them to the page and back unchanged.
bool is_valid_utf8(std::string_view text);

// A byte count as the page writes one, in units of 1,000 as their names say: "512 B",
// "1.5 KB", "148 MB", "4.3 GB"; no decimal from 100 up.
std::string byte_size_text(std::uint64_t bytes);

// Text made safe inside XML or HTML, in element content and in quoted attributes alike: &, <, >,
// " and ' become their entities.
std::string xml_escape(std::string_view text);

// A wall-clock time as RFC 3339 text in UTC to the whole second with a trailing "Z"
// (20 characters, e.g. 2024-05-23T09:41:07Z), so that text order is time order.
std::string rfc3339_utc(Clock::WallTime time);
// The current time in that form.
std::string now_rfc3339(const Clock& clock = system_clock());

// A wall-clock time as RFC 3339 text in the computer's time zone with its UTC offset
// (2024-05-23T11:41:07+02:00), for stamps a person reads beside their own clock. The seconds
// carry as many fractional digits as the time needs: none, 3, 6 or 9.
std::string rfc3339_local(Clock::WallTime time);

}  // namespace tarnwick
