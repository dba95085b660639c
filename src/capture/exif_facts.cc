/*
 * Turns parsed EXIF fields into a few facts: make, model, capture time, orientation and a display
 * name for the camera. scan_exif_fields fills an ExifFacts that its caller owns and may pass in
 * again, so values found earlier are kept and a time gives way only to a better-ranked one.
 * scan_tiff_headers relies on this to gather facts over several TIFF headers found in raw bytes,
 * stopping early once nothing better is needed.
 */
#include "capture/exif_facts.h"

#include <algorithm>

#include "util/text.h"

namespace tarnwick::capture {
namespace {

// Headers tried by scan_tiff_headers, whether or not they parse.
constexpr int kMaxTiffHeaders = 16;

// A lower rank is the preferred date; scan_exif_fields replaces a time only with one of strictly
// lower rank.
std::optional<int> date_rank(std::uint16_t tag) {
  switch (tag) {
    case kDateTimeOriginal: return 0;
    case kDateTimeDigitized: return 1;
    case kDateTime: return 2;
    default: return std::nullopt;
  }
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (H. Hinnant's method).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so a leap day ends its year and
  // shifts no later month.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on 1 March. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080, so the result is 584388 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month must be 1 to 12, as it indexes the table.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::u32string_view trim(std::u32string_view s, auto&& strip) {
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Accepts "YYYY:MM:DD HH:MM:SS" and ignores what follows. No time zone is applied: "1970:01:02
// 00:00:01" gives 86401.
std::optional<std::int64_t> read_exif_date(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  // Cameras without a set clock write spaces where the digits go (or spaces throughout); such
  // a date fails the checks below like any other that is not one.
  const std::string_view t = text.substr(0, 19);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
    if (separator ? t[i] != (i == 10 ? ' ' : ':') : (t[i] < '0' || t[i] > '9')) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t digits) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + digits; ++i) v = v * 10 + static_cast<unsigned>(t[i] - '0');
    return v;
  };
  const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // The month is tested first because days_in_month must not see one out of range.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<std::string> exif_text(const ExifField& field) {
  if (field.type != ExifType::Ascii || field.ascii.empty()) return std::nullopt;
  // Without a NUL, find gives npos and substr keeps the whole value.
  const std::string_view first = std::string_view(field.ascii).substr(0, field.ascii.find('\0'));
  const std::u32string decoded = decode_utf8_lossy(first);
  std::u32string_view s = trim(decoded, [](char32_t c) { return c == U'\0'; });
  s = trim(s, [](char32_t c) { return is_unicode_white_space(c); });
  if (s.empty()) return std::nullopt;
  return encode_utf8(s);
}

std::optional<std::string> camera_name(const ExifFacts& facts) {
  if (!facts.make) return facts.model;
  if (!facts.model) return facts.make;
  const std::u32string make = decode_utf8_lossy(*facts.make);
  const auto space = std::ranges::find_if(make, [](char32_t c) { return is_unicode_white_space(c); });
  const std::string first_word = encode_utf8(std::u32string_view(make.begin(), space));
  // Avoids a doubled brand: make "Acme Optical" with model "ACME X1" gives "ACME X1", but with
  // model "X1" gives "Acme X1".
  if (unicode_lower(*facts.model).starts_with(unicode_lower(first_word))) return facts.model;
  return first_word + " " + *facts.model;
}

void scan_exif_fields(std::span<const ExifField> fields, ExifFacts& facts) {
  for (const ExifField& field : fields) {
    if (!field.primary) continue;
    if (field.tag == kMake) {
      // An unreadable make leaves this unset, so a later field can still supply it.
      if (!facts.make) facts.make = exif_text(field);
      continue;
    }
    if (field.tag == kModel) {
      if (!facts.model) facts.model = exif_text(field);
      continue;
    }
    const auto rank = date_rank(field.tag);
    // time_rank means something only once time is set. On equal rank the first readable date
    // stays.
    if (!rank || (facts.time && *rank >= facts.time_rank)) continue;
    const auto text = exif_text(field);
    if (!text) continue;
    const auto seconds = read_exif_date(*text);
    if (!seconds) continue;
    facts.time = seconds;
    facts.time_rank = *rank;
  }
}

void visit_tiff_headers(std::span<const std::uint8_t> bytes,
                        const std::function<bool(std::span<const ExifField>)>& visit) {
  std::size_t from = 0;
  for (int n = 0; n < kMaxTiffHeaders; ++n) {
    const auto at = find_tiff_header(bytes, from);
    if (!at) return;
    // The span starts at the header because TIFF offsets count from there. With Fail, a chance
    // match that does not parse cleanly is never visited.
    if (const auto fields = parse_tiff(bytes.subspan(*at), ExifDamage::Fail)) {
      if (visit(*fields)) return;
    }
    // Moves one byte on, not past the block, so headers nested inside it are tried too.
    from = *at + 1;
  }
}

ExifFacts scan_tiff_headers(std::span<const std::uint8_t> bytes) {
  ExifFacts facts;
  visit_tiff_headers(bytes, [&](std::span<const ExifField> fields) {
    scan_exif_fields(fields, facts);
    return facts.time && facts.time_rank == 0 && facts.model;
  });
  return facts;
}

std::optional<std::uint8_t> orientation_of(std::span<const ExifField> fields) {
  const auto field =
      std::ranges::find_if(fields, [](const ExifField& f) { return f.primary && f.tag == kOrientation; });
  // The first primary orientation field decides; if it has no number or one above 255, no later
  // field is tried.
  if (field == fields.end() || field->numbers.empty() || field->numbers.front() > 255) return std::nullopt;
  return static_cast<std::uint8_t>(field->numbers.front());
}

}  // namespace tarnwick::capture
