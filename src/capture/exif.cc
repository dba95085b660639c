#include "capture/exif.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string_view>

#include "capture/mp4.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::capture {
namespace {

// Bounds on one TIFF block. Real files use a handful of directories and a few hundred entries;
// the bounds only stop crafted blocks from making the walk long or the result large.
constexpr int kMaxDirectories = 32;  // directories read, sub-directories included
constexpr int kMaxImages = 8;        // images followed along the chain (IFD0, IFD1, ...)
constexpr int kMaxDepth = 4;         // sub-directory nesting below an image's directory
constexpr std::uint64_t kMaxEntries = 1 << 14;
// Value bytes kept per block, numbers counted at four bytes each: no more than the block holds
// (plus room for values kept inside the entries), and 4 MiB at most. A field whose value would
// go beyond comes as Other: a large embedded blob (a Photoshop resource, say) must not cost the
// small fields their block, and fields that all name the same bytes must not multiply them.
constexpr std::uint64_t kMaxValueBytes = 4 << 20;
constexpr std::uint64_t kValueBytesBeyondBlock = 64 << 10;

constexpr std::uint16_t kExifPointer = 34665;
constexpr std::uint16_t kGpsPointer = 34853;
constexpr std::uint16_t kInteropPointer = 40965;

constexpr std::uint16_t kTypeByte = 1;
constexpr std::uint16_t kTypeAscii = 2;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeRational = 5;
constexpr std::uint16_t kTypeSLong = 9;
constexpr std::uint16_t kTypeSRational = 10;
constexpr std::uint16_t kTypeIfd = 13;

// Bytes per component of the classic TIFF types by type number (BYTE, ASCII, SHORT, LONG,
// RATIONAL, SBYTE, UNDEFINED, SSHORT, SLONG, SRATIONAL, FLOAT, DOUBLE, IFD); 0 for a type this
// reader does not know, whose value it can neither locate nor check.
std::uint64_t type_size(std::uint16_t type) {
  constexpr std::array<std::uint8_t, 14> kSizes{0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < kSizes.size() ? kSizes[type] : 0;
}

ExifType exif_type(std::uint16_t type) {
  switch (type) {
    case kTypeAscii: return ExifType::Ascii;
    case kTypeByte: return ExifType::U8;
    case kTypeShort: return ExifType::U16;
    case kTypeLong: return ExifType::U32;
    case kTypeRational: return ExifType::Rational;
    case kTypeSRational: return ExifType::SRational;
    default: return ExifType::Other;
  }
}

bool is_tiff_header(const std::uint8_t* p) {
  return (p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) ||
         (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42);
}

class TiffWalk {
 public:
  TiffWalk(ByteSource& source, ExifDamage damage)
      : source_(source),
        keep_partial_(damage == ExifDamage::KeepPartial),
        value_budget_(std::min(kMaxValueBytes, source.size() + kValueBytesBeyondBlock)) {}

  std::optional<std::vector<ExifField>> run() {
    std::array<std::uint8_t, 8> header{};
    if (!source_.read_at(0, header) || !is_tiff_header(header.data())) return std::nullopt;
    big_endian_ = header[0] == 'M';
    std::uint32_t offset = u32(header.data() + 4);
    if (offset == 0 && !damaged()) return std::nullopt;  // a block without IFD0
    for (int image = 0; image < kMaxImages && offset != 0; ++image) {
      const auto next = directory(offset, image == 0, 0);
      if (failed_) return std::nullopt;
      if (!next) break;  // kept partial: nothing further along the chain can be found
      offset = *next;
    }
    return std::move(fields_);
  }

 private:
  std::uint16_t u16(const std::uint8_t* p) const {
    return big_endian_ ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
  }
  std::uint32_t u32(const std::uint8_t* p) const {
    return big_endian_ ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
                       : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
  }

  // Records damage. True when the walk goes on without what is damaged; false when the whole
  // parse has failed.
  bool damaged() {
    if (!keep_partial_) failed_ = true;
    return keep_partial_;
  }

  // Reads the directory at `offset` and the sub-directories it points to. Gives the offset of
  // the next image's directory (0 for none), or nothing when this directory could not be read.
  std::optional<std::uint32_t> directory(std::uint64_t offset, bool primary, int depth) {
    if (directories_ >= kMaxDirectories || std::ranges::find(visited_, offset) != visited_.end()) {
      damaged();
      return std::nullopt;
    }
    visited_.push_back(offset);
    ++directories_;

    std::array<std::uint8_t, 2> count_bytes{};
    if (!source_.read_at(offset, count_bytes)) {
      damaged();
      return std::nullopt;
    }
    const std::uint64_t count = u16(count_bytes.data());
    const std::uint64_t table = offset + 2;
    std::uint64_t readable = count;
    const bool whole = source_.holds(table, count * 12 + 4);
    if (!whole) {
      if (!damaged()) return std::nullopt;
      readable = table <= source_.size() ? std::min(count, (source_.size() - table) / 12) : 0;
    }
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(readable * 12 + (whole ? 4 : 0)));
    if (!source_.read_at(table, entries)) {
      damaged();
      return std::nullopt;
    }
    for (std::uint64_t i = 0; i < readable; ++i) {
      if (++entries_seen_ > kMaxEntries) {
        damaged();
        return std::nullopt;
      }
      if (!entry(entries.data() + i * 12, primary, depth)) return std::nullopt;
    }
    if (!whole) return std::nullopt;
    return u32(entries.data() + readable * 12);
  }

  // One directory entry; false when the whole parse has failed.
  bool entry(const std::uint8_t* e, bool primary, int depth) {
    const std::uint16_t tag = u16(e);
    const std::uint16_t type = u16(e + 2);
    const std::uint64_t count = u32(e + 4);
    if (tag == kExifPointer || tag == kGpsPointer || tag == kInteropPointer) {
      // Some cameras store the pointer as a signed long; an offset it is all the same, and the
      // readers photographers use follow it.
      if ((type != kTypeLong && type != kTypeSLong && type != kTypeIfd) || count != 1) return damaged();
      const std::uint32_t sub = u32(e + 8);
      if (sub == 0) return true;  // written by some tools for "no such directory"
      if (depth >= kMaxDepth) return damaged();
      directory(sub, primary, depth + 1);
      return !failed_;
    }

    ExifField field;
    field.tag = tag;
    field.primary = primary;
    const std::uint64_t size = type_size(type);
    if (size == 0) {
      fields_.push_back(std::move(field));
      return true;
    }
    const std::uint64_t bytes = count * size;  // at most 2^35: no overflow
    std::uint64_t value_offset = 0;
    const bool inline_value = bytes <= 4;
    if (!inline_value) {
      value_offset = u32(e + 8);
      if (!source_.holds(value_offset, bytes)) return damaged();
    }
    const ExifType kind = exif_type(type);
    const bool rational = kind == ExifType::Rational || kind == ExifType::SRational;
    const std::uint64_t kept =
        kind == ExifType::Ascii ? bytes : count * sizeof(std::uint32_t) * (rational ? 2 : 1);
    if (kind != ExifType::Other && kept <= value_budget_ - value_bytes_) {
      value_bytes_ += kept;
      std::vector<std::uint8_t> stored;
      std::span<const std::uint8_t> value(e + 8, static_cast<std::size_t>(bytes));
      if (!inline_value) {
        stored.resize(static_cast<std::size_t>(bytes));
        if (!source_.read_at(value_offset, stored)) return damaged();
        value = stored;
      }
      field.type = kind;
      decode(value, field);
    }
    fields_.push_back(std::move(field));
    return true;
  }

  void decode(std::span<const std::uint8_t> value, ExifField& field) const {
    switch (field.type) {
      case ExifType::Ascii: field.ascii.assign(reinterpret_cast<const char*>(value.data()), value.size()); break;
      case ExifType::U8: field.numbers.assign(value.begin(), value.end()); break;
      case ExifType::U16:
        field.numbers.reserve(value.size() / 2);
        for (std::size_t i = 0; i + 2 <= value.size(); i += 2) field.numbers.push_back(u16(value.data() + i));
        break;
      case ExifType::U32:
      case ExifType::Rational:
      case ExifType::SRational:
        field.numbers.reserve(value.size() / 4);
        for (std::size_t i = 0; i + 4 <= value.size(); i += 4) field.numbers.push_back(u32(value.data() + i));
        break;
      case ExifType::Other: break;
    }
  }

  ByteSource& source_;
  bool keep_partial_;
  std::uint64_t value_budget_;
  bool big_endian_ = false;
  bool failed_ = false;
  int directories_ = 0;
  std::uint64_t entries_seen_ = 0;
  std::uint64_t value_bytes_ = 0;
  std::vector<std::uint64_t> visited_;
  std::vector<ExifField> fields_;
};

// A big-endian reader over [pos, end) of a source; every read past `end` fails.
class Cursor {
 public:
  Cursor(ByteSource& source, std::uint64_t pos, std::uint64_t end) : source_(source), pos_(pos), end_(end) {}

  std::uint64_t pos() const { return pos_; }

  // An unsigned number of 0 to 8 bytes (0 bytes reads as 0).
  std::optional<std::uint64_t> uint(std::size_t bytes) {
    std::array<std::uint8_t, 8> buf{};
    if (bytes > buf.size() || !skip_checked(bytes)) return std::nullopt;
    if (bytes == 0) return 0;
    if (!source_.read_at(pos_ - bytes, std::span(buf).first(bytes))) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | buf[i];
    return v;
  }

  bool skip(std::uint64_t bytes) { return skip_checked(bytes); }

 private:
  bool skip_checked(std::uint64_t bytes) {
    if (pos_ > end_ || bytes > end_ - pos_) return false;
    pos_ += bytes;
    return true;
  }

  ByteSource& source_;
  std::uint64_t pos_;
  std::uint64_t end_;
};

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

// Some writers put the JPEG segment's "Exif\0\0" in front of the TIFF header of a PNG or WebP
// chunk too; the block starts after it.
std::optional<ExifPlace> skip_exif_marker(ByteSource& source, std::uint64_t offset, std::uint64_t size) {
  if (!source.holds(offset, size)) return std::nullopt;
  std::array<std::uint8_t, 6> start{};
  if (size >= start.size() && source.read_at(offset, start) && std::memcmp(start.data(), "Exif\0\0", 6) == 0) {
    offset += 6;
    size -= 6;
  }
  return ExifPlace{offset, size};
}

std::optional<ExifPlace> find_in_jpeg(ByteSource& source) {
  std::uint64_t pos = 2;  // after SOI
  for (;;) {
    std::array<std::uint8_t, 2> marker{};
    if (!source.read_at(pos, marker) || marker[0] != 0xFF) return std::nullopt;
    if (marker[1] == 0xFF) {  // a fill byte before the marker
      ++pos;
      continue;
    }
    pos += 2;
    const std::uint8_t m = marker[1];
    if (m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) continue;  // markers without a length
    if (m == 0xD9 || m == 0xDA) return std::nullopt;  // EXIF comes before the image data
    std::array<std::uint8_t, 2> length_bytes{};
    if (!source.read_at(pos, length_bytes)) return std::nullopt;
    const std::uint64_t length = std::uint64_t{length_bytes[0]} << 8 | length_bytes[1];
    if (length < 2 || !source.holds(pos, length)) return std::nullopt;
    if (m == 0xE1 && length >= 8) {
      std::array<std::uint8_t, 6> id{};
      if (!source.read_at(pos + 2, id)) return std::nullopt;
      if (std::memcmp(id.data(), "Exif\0\0", 6) == 0) return ExifPlace{pos + 8, length - 8};
    }
    pos += length;
  }
}

std::optional<ExifPlace> find_in_png(ByteSource& source) {
  std::uint64_t pos = 8;  // after the signature
  for (;;) {
    std::array<std::uint8_t, 8> header{};
    if (!source.read_at(pos, header)) return std::nullopt;
    const std::uint64_t length =
        std::uint64_t{header[0]} << 24 | std::uint64_t{header[1]} << 16 | std::uint64_t{header[2]} << 8 | header[3];
    if (length > 0x7FFFFFFF) return std::nullopt;  // PNG's own limit on a chunk
    const std::string_view type(reinterpret_cast<const char*>(header.data() + 4), 4);
    if (type == "eXIf") return skip_exif_marker(source, pos + 8, length);
    if (type == "IEND") return std::nullopt;
    pos += 12 + length;  // header, data, CRC; pos stays far below 2^64
  }
}

std::optional<ExifPlace> find_in_webp(ByteSource& source) {
  std::array<std::uint8_t, 4> riff_size{};
  if (!source.read_at(4, riff_size)) return std::nullopt;
  const std::uint64_t declared = 8 + (std::uint64_t{riff_size[3]} << 24 | std::uint64_t{riff_size[2]} << 16 |
                                      std::uint64_t{riff_size[1]} << 8 | riff_size[0]);
  const std::uint64_t end = std::min(declared, source.size());
  std::uint64_t pos = 12;  // after "RIFF", size, "WEBP"
  while (pos <= end && end - pos >= 8) {
    std::array<std::uint8_t, 8> header{};
    if (!source.read_at(pos, header)) return std::nullopt;
    const std::uint64_t size =
        std::uint64_t{header[7]} << 24 | std::uint64_t{header[6]} << 16 | std::uint64_t{header[5]} << 8 | header[4];
    if (size > end - pos - 8) return std::nullopt;
    if (std::memcmp(header.data(), "EXIF", 4) == 0) return skip_exif_marker(source, pos + 8, size);
    pos += 8 + size + (size & 1);  // chunks are padded to an even size
  }
  return std::nullopt;
}

// The item id of the first item of type "Exif" listed in an iinf box.
std::optional<std::uint64_t> heif_exif_item(ByteSource& source, const Mp4Box& iinf) {
  Cursor c(source, iinf.content, iinf.end);
  const auto version = c.uint(1);
  if (!version || !c.skip(3) || !c.skip(*version == 0 ? 2 : 4)) return std::nullopt;
  // The entry count is not trusted: the walk goes over the infe boxes that are really there.
  std::uint64_t pos = c.pos();
  while (const auto infe = find_mp4_box(source, pos, iinf.end, "infe")) {
    pos = infe->end;
    Cursor e(source, infe->content, infe->end);
    const auto infe_version = e.uint(1);
    // Versions 0 and 1 carry no item type; later versions are unknown.
    if (!infe_version || (*infe_version != 2 && *infe_version != 3) || !e.skip(3)) continue;
    const auto id = e.uint(*infe_version == 2 ? 2 : 4);
    if (!id || !e.skip(2)) continue;
    const auto type = e.uint(4);
    if (type && *type == 0x45786966) return id;  // "Exif"
  }
  return std::nullopt;
}

// Where the data of item `item` lies, from the iloc box; nothing for data in another file, or
// built from other items, or in extents that do not follow each other.
std::optional<ExifPlace> heif_item_data(ByteSource& source, const Mp4Box& meta_children, const Mp4Box& iloc,
                                        std::uint64_t item) {
  Cursor c(source, iloc.content, iloc.end);
  const auto version = c.uint(1);
  if (!version || *version > 2 || !c.skip(3)) return std::nullopt;
  const auto sizes = c.uint(2);
  if (!sizes) return std::nullopt;
  const std::size_t offset_size = (*sizes >> 12) & 15;
  const std::size_t length_size = (*sizes >> 8) & 15;
  const std::size_t base_offset_size = (*sizes >> 4) & 15;
  const std::size_t index_size = *version == 0 ? 0 : *sizes & 15;
  for (std::size_t s : {offset_size, length_size, base_offset_size, index_size}) {
    if (s != 0 && s != 4 && s != 8) return std::nullopt;
  }
  const auto item_count = c.uint(*version < 2 ? 2 : 4);
  if (!item_count) return std::nullopt;
  const std::uint64_t extent_bytes = index_size + offset_size + length_size;
  // Every item takes at least 6 bytes of the box, so the loop ends with the box.
  for (std::uint64_t i = 0; i < *item_count; ++i) {
    const auto id = c.uint(*version < 2 ? 2 : 4);
    std::optional<std::uint64_t> method = 0;
    if (*version >= 1) method = c.uint(2);
    const auto data_reference = c.uint(2);
    const auto base = c.uint(base_offset_size);
    const auto extent_count = c.uint(2);
    if (!id || !method || !data_reference || !base || !extent_count) return std::nullopt;
    if (*id != item) {
      if (!c.skip(*extent_count * extent_bytes)) return std::nullopt;
      continue;
    }
    const std::uint64_t construction = *method & 15;
    if (*data_reference != 0 || construction > 1 || *extent_count == 0) return std::nullopt;

    // Construction method 1 places the data inside the meta box's idat.
    std::uint64_t origin = 0;
    std::uint64_t limit = source.size();
    if (construction == 1) {
      const auto idat = find_mp4_box(source, meta_children.content, meta_children.end, "idat");
      if (!idat) return std::nullopt;
      origin = idat->content;
      limit = idat->end;
    }
    std::optional<std::uint64_t> start;
    std::uint64_t length = 0;
    for (std::uint64_t x = 0; x < *extent_count; ++x) {
      if (!c.skip(index_size)) return std::nullopt;
      const auto extent_offset = c.uint(offset_size);
      const auto extent_length = c.uint(length_size);
      if (!extent_offset || !extent_length) return std::nullopt;
      auto at = checked_add(origin, *base);
      if (at) at = checked_add(*at, *extent_offset);
      if (!at || *at > limit) return std::nullopt;
      // A length of 0 means "to the end", which only a single extent can say.
      const std::uint64_t this_length = *extent_length == 0 ? limit - *at : *extent_length;
      if (*extent_length == 0 && *extent_count != 1) return std::nullopt;
      if (this_length > limit - *at) return std::nullopt;
      if (!start) {
        start = *at;
      } else if (*at != *start + length) {
        return std::nullopt;
      }
      length += this_length;  // each extent lies inside [origin, limit], and so does the sum
    }
    return ExifPlace{*start, length};
  }
  return std::nullopt;
}

std::optional<ExifPlace> find_in_heif(ByteSource& source) {
  const auto meta = find_mp4_box(source, 0, source.size(), "meta");
  if (!meta || meta->end - meta->content < 4) return std::nullopt;
  const Mp4Box children{meta->content + 4, meta->end};  // meta is a full box: version and flags first
  const auto iinf = find_mp4_box(source, children.content, children.end, "iinf");
  const auto iloc = find_mp4_box(source, children.content, children.end, "iloc");
  if (!iinf || !iloc) return std::nullopt;
  const auto item = heif_exif_item(source, *iinf);
  if (!item) return std::nullopt;
  const auto data = heif_item_data(source, children, *iloc, *item);
  if (!data || data->size < 4) return std::nullopt;
  // The item starts with the distance from the end of this number to the TIFF header.
  std::array<std::uint8_t, 4> skip_bytes{};
  if (!source.read_at(data->offset, skip_bytes)) return std::nullopt;
  const std::uint64_t skip = std::uint64_t{skip_bytes[0]} << 24 | std::uint64_t{skip_bytes[1]} << 16 |
                             std::uint64_t{skip_bytes[2]} << 8 | skip_bytes[3];
  if (skip >= data->size - 4) return std::nullopt;
  return ExifPlace{data->offset + 4 + skip, data->size - 4 - skip};
}

std::optional<HeaderHome> home_in_jpeg(ByteSource& source, std::uint64_t offset) {
  std::uint64_t pos = 2;  // after SOI
  for (;;) {
    std::array<std::uint8_t, 2> marker{};
    if (pos > offset || !source.read_at(pos, marker) || marker[0] != 0xFF) return std::nullopt;
    if (marker[1] == 0xFF) {
      ++pos;
      continue;
    }
    pos += 2;
    const std::uint8_t m = marker[1];
    if (m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) continue;
    if (m == 0xD9 || m == 0xDA) return std::nullopt;  // the image data has no known structure
    std::array<std::uint8_t, 2> length_bytes{};
    if (!source.read_at(pos, length_bytes)) return std::nullopt;
    const std::uint64_t length = std::uint64_t{length_bytes[0]} << 8 | length_bytes[1];
    if (length < 2 || !source.holds(pos, length)) return std::nullopt;
    if (offset >= pos + 2 && offset < pos + length) {
      std::array<std::uint8_t, 6> id{};
      const bool exif = m == 0xE1 && offset == pos + 8 && source.read_at(pos + 2, id) &&
                        std::memcmp(id.data(), "Exif\0\0", 6) == 0;
      return HeaderHome{pos + length, exif};
    }
    pos += length;
  }
}

// Boxes whose content is boxes, and the bytes before the first of them.
std::optional<std::uint64_t> children_skip(std::string_view type) {
  static constexpr std::string_view kPlain[] = {"moov", "trak", "mdia", "minf", "stbl", "dinf",
                                                "edts", "udta", "moof", "traf", "iprp", "ipco"};
  if (std::ranges::find(kPlain, type) != std::end(kPlain)) return 0;
  if (type == "meta") return 4;   // version and flags
  if (type == "uuid") return 16;  // the box's own type; a CR3 keeps its metadata boxes in one
  return std::nullopt;
}

std::optional<HeaderHome> home_in_boxes(ByteSource& source, std::uint64_t offset) {
  std::optional<HeaderHome> home;
  std::uint64_t pos = 0;
  std::uint64_t end = source.size();
  // Each step goes one level down or one box on, and boxes take at least 8 bytes: the walk ends.
  while (pos < end && end - pos >= 8) {
    std::array<std::uint8_t, 8> header{};
    if (!source.read_at(pos, header)) break;
    std::uint64_t size = std::uint64_t{header[0]} << 24 | std::uint64_t{header[1]} << 16 |
                         std::uint64_t{header[2]} << 8 | header[3];
    std::uint64_t header_size = 8;
    if (size == 1) {
      std::array<std::uint8_t, 8> large{};
      if (!source.read_at(pos + 8, large)) break;
      size = 0;
      for (std::uint8_t b : large) size = size << 8 | b;
      header_size = 16;
    } else if (size == 0) {
      size = end - pos;
    }
    if (size < header_size || size > end - pos) break;  // not a box: what holds it stays the answer
    const std::uint64_t box_end = pos + size;
    if (offset >= box_end) {
      pos = box_end;
      continue;
    }
    if (offset < pos + header_size) break;
    const std::string_view type(reinterpret_cast<const char*>(header.data() + 4), 4);
    home = HeaderHome{box_end, offset == pos + header_size};
    const auto skip = children_skip(type);
    if (!skip || *skip > size - header_size) break;
    pos += header_size + *skip;
    end = box_end;
  }
  return home;
}

}  // namespace

std::vector<std::string_view> ascii_strings(const ExifField& field) {
  std::vector<std::string_view> strings;
  const std::string_view all = field.ascii;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t nul = std::min(all.find('\0', start), all.size());
    strings.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return strings;
}

std::optional<std::vector<ExifField>> parse_tiff(ByteSource& source, ExifDamage damage) {
  return TiffWalk(source, damage).run();
}

std::optional<std::vector<ExifField>> parse_tiff(std::span<const std::uint8_t> block, ExifDamage damage) {
  SpanSource source(block);
  return parse_tiff(source, damage);
}

std::optional<std::size_t> find_tiff_header(std::span<const std::uint8_t> bytes, std::size_t from) {
  if (bytes.size() < 8) return std::nullopt;
  const std::size_t end = bytes.size() - 8;
  std::size_t i = from;
#if defined(__SSE2__)
  // A header starts with 'I' or 'M', which compressed data holds about once in 128 bytes: sixteen
  // positions without either are passed over at once.
  const __m128i intel = _mm_set1_epi8('I');
  const __m128i motorola = _mm_set1_epi8('M');
  while (i + 16 <= end) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, intel), _mm_cmpeq_epi8(v, motorola))));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (is_tiff_header(bytes.data() + at)) return at;
    }
    i += 16;
  }
#endif
  for (; i < end; ++i) {
    if (is_tiff_header(bytes.data() + i)) return i;
  }
  return std::nullopt;
}

std::optional<HeaderHome> tiff_header_home(ByteSource& source, std::uint64_t offset) {
  const auto container = sniff_container(source);
  if (container == Container::Jpeg) return home_in_jpeg(source, offset);
  if (container == Container::Heif) return home_in_boxes(source, offset);
  return std::nullopt;
}

std::optional<Container> sniff_container(ByteSource& source) {
  std::array<std::uint8_t, 12> head{};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), source.size()));
  if (!source.read_at(0, std::span(head).first(n))) return std::nullopt;
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Container::Jpeg;
  if (n >= 8 && is_tiff_header(head.data())) return Container::Tiff;
  if (n >= 8 && std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Container::Png;
  if (n >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0) {
    return Container::Webp;
  }
  if (n >= 12 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) return Container::Heif;
  return std::nullopt;
}

std::optional<ExifPlace> find_exif_block(ByteSource& source) {
  const auto container = sniff_container(source);
  if (!container) return std::nullopt;
  switch (*container) {
    case Container::Jpeg: return find_in_jpeg(source);
    case Container::Tiff: return ExifPlace{0, source.size()};
    case Container::Heif: return find_in_heif(source);
    case Container::Png: return find_in_png(source);
    case Container::Webp: return find_in_webp(source);
  }
  return std::nullopt;
}

std::optional<std::vector<ExifField>> read_container_exif(ByteSource& source) {
  const auto place = find_exif_block(source);
  if (!place) return std::nullopt;
  WindowSource block(source, place->offset, place->size);
  // A block its container bounds (a JPEG segment, a HEIF item, a PNG or WebP chunk) is the
  // camera's own: a flaw in one entry (a thumbnail directory that points nowhere, a value past
  // the end) says nothing about the others. A TIFF file is a block as long as the file, which
  // nothing bounds; its readers bound their reads themselves and keep what lies inside.
  const ExifDamage damage = sniff_container(source) == Container::Tiff ? ExifDamage::Fail : ExifDamage::KeepPartial;
  auto fields = parse_tiff(block, damage);
  if (!fields || fields->empty()) return std::nullopt;
  return fields;
}

}  // namespace tarnwick::capture
