#include "cull/shot_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "capture/byte_source.h"
#include "capture/exif_facts.h"
#include "util/owned_fd.h"
#include "util/text.h"

namespace tarnwick::cull {
namespace {

constexpr std::uint16_t kExposureTime = 0x829A;
constexpr std::uint16_t kFNumber = 0x829D;
constexpr std::uint16_t kIso = 0x8827;
constexpr std::uint16_t kFocalLength = 0x920A;
constexpr std::uint16_t kLensModel = 0xA434;

constexpr std::size_t kScanBytes = 1 << 20;
constexpr int kScanHeaders = 16;

// The first value of a rational field as numerator and denominator; nothing for another type,
// an empty value, or a zero part.
std::optional<std::pair<double, double>> first_rational(const capture::ExifField& field) {
  if (field.numbers.size() < 2) return std::nullopt;
  double n = 0;
  double d = 0;
  if (field.type == capture::ExifType::Rational) {
    n = field.numbers[0];
    d = field.numbers[1];
  } else if (field.type == capture::ExifType::SRational) {
    n = static_cast<std::int32_t>(field.numbers[0]);
    d = static_cast<std::int32_t>(field.numbers[1]);
  } else {
    return std::nullopt;
  }
  if (n == 0 || d == 0) return std::nullopt;
  return std::pair{n, d};
}

// Rounds half away from zero and clamps to the 32-bit unsigned range.
double round_clamped(double v) { return std::clamp(std::round(v), 0.0, 4294967295.0); }

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

std::optional<std::string> exposure_text(double numerator, double denominator) {
  if (numerator == 0 || denominator == 0) return std::nullopt;
  const double e = numerator / denominator;
  if (!(e > 0) || !std::isfinite(e)) return std::nullopt;
  if (e < 1) {
    const double r = 1 / e;
    const double n = round_clamped(r);
    if (std::fabs(r - n) < 0.05) return fmt::format("1/{}", static_cast<std::uint32_t>(n));
    return one_decimal(e);
  }
  const double n = round_clamped(e);
  if (std::fabs(e - n) < 0.01) return fmt::format("{}", static_cast<std::uint32_t>(n));
  return one_decimal(e);
}

void read_shot_facts(ShotFacts& facts, std::span<const capture::ExifField> fields) {
  for (const capture::ExifField& field : fields) {
    switch (field.tag) {
      case kFocalLength:
      case kFNumber: {
        auto& fact = field.tag == kFocalLength ? facts.focal_mm : facts.f_number;
        if (fact) break;
        if (auto r = first_rational(field)) fact = r->first / r->second;
        break;
      }
      case kIso:
        if (facts.iso || field.numbers.empty()) break;
        if (field.type == capture::ExifType::U32 || field.type == capture::ExifType::U16) facts.iso = field.numbers[0];
        break;
      case kLensModel:
        if (!facts.lens) facts.lens = capture::exif_text(field);
        break;
      case kExposureTime:
        if (facts.exposure) break;
        if (auto r = first_rational(field)) facts.exposure = exposure_text(r->first, r->second);
        break;
      default: break;
    }
  }
}

ShotFacts gather_shot_facts(const std::filesystem::path& path, FileKind kind) {
  ShotFacts facts;
  if (kind != FileKind::Jpeg && kind != FileKind::Raw && kind != FileKind::Image) return facts;
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return facts;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return facts;
  const auto size = static_cast<std::uint64_t>(st.st_size);

  capture::FileSource source(fd.get(), size, 8192);
  if (kind != FileKind::Raw) {
    if (auto fields = capture::read_container_exif(source)) read_shot_facts(facts, *fields);
    if (facts.complete()) return facts;
  }

  // EXIF that sits inside structures the container reader does not know (RAW files above all):
  // every TIFF header near the start of the file, each read no further than the segment or box
  // that holds it, whose offsets mean nothing past its end (a CR3 keeps IFD0 and the Exif
  // directory in boxes of their own). Headers that open such a structure are blocks the camera
  // wrote as EXIF and are read first; any other header may be bytes of a preview or of a maker's
  // data that only look like one, and fills only what is still missing.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kScanBytes)));
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  struct Header {
    std::size_t at = 0;
    std::size_t end = 0;
    bool opens = false;
  };
  std::vector<Header> headers;
  std::size_t from = 0;
  for (int found = 0; found < kScanHeaders; ++found) {
    auto at = capture::find_tiff_header(head, from);
    if (!at) break;
    Header header{*at, head.size(), false};
    if (const auto home = capture::tiff_header_home(source, *at)) {
      header.end = static_cast<std::size_t>(std::min<std::uint64_t>(home->end, head.size()));
      header.opens = home->opens;
    }
    headers.push_back(header);
    from = *at + 1;
  }
  for (const bool opens : {true, false}) {
    for (const Header& header : headers) {
      if (header.opens != opens || facts.complete()) continue;
      const auto block = std::span(head).subspan(header.at, header.end - header.at);
      if (auto fields = capture::parse_tiff(block, capture::ExifDamage::KeepPartial)) read_shot_facts(facts, *fields);
    }
  }
  return facts;
}

}  // namespace tarnwick::cull
