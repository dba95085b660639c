// The EXIF reader: the fields of a TIFF-structured block, and where the EXIF block of a JPEG,
// TIFF, HEIF/AVIF, PNG or WebP file lies.
//
// Every byte it reads is untrusted. Offsets and sizes are checked against the source before
// use, nothing is allocated by a size read from the file without that check, the directories
// visited are counted and remembered so a pointer cycle ends, and the work is linear in the
// bytes read. It reports no error text: a damaged block gives no fields (or the fields read
// before the damage, when asked to keep them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/byte_source.h"

namespace tarnwick::capture {

// The value types the readers of this program use. Every other TIFF type is Other and keeps no
// value, as does a value that would take a block past its budget of kept bytes (4 MiB).
enum class ExifType { Ascii, U8, U16, U32, Rational, SRational, Other };

struct ExifField {
  std::uint16_t tag = 0;
  // Whether the field describes the main image: it sits in IFD0 or in a directory reached from
  // it (Exif, GPS, Interoperability). IFD1 (the thumbnail) and later images are not primary.
  bool primary = false;
  ExifType type = ExifType::Other;
  // Ascii: the value's bytes as stored, NULs included (ascii_strings splits them).
  std::string ascii;
  // U8, U16, U32: the values in order. Rational, SRational: numerator and denominator of each
  // value in turn (an SRational's parts as the bits of signed 32-bit numbers).
  std::vector<std::uint32_t> numbers;
};

// The strings of an Ascii value, split at each NUL; a final NUL ends the last string and adds no
// empty one, so "Canon\0" is one string and an empty value none.
std::vector<std::string_view> ascii_strings(const ExifField& field);

enum class ExifDamage {
  Fail,         // any damage gives no fields at all
  KeepPartial,  // fields, directories and chain links that cannot be read are left out
};

// The fields of the TIFF-structured block that fills `source` (byte-order mark, 42, offset of
// IFD0), in reading order: each directory's entries in turn, a sub-directory's entries where its
// pointer stands, then the next image of the chain. Nothing when the header is not TIFF, or on
// any damage with ExifDamage::Fail; with KeepPartial a block whose IFD0 cannot be read gives no
// fields.
std::optional<std::vector<ExifField>> parse_tiff(ByteSource& source, ExifDamage damage);
std::optional<std::vector<ExifField>> parse_tiff(std::span<const std::uint8_t> block, ExifDamage damage);

// The first offset at or after `from` where a TIFF header ("II*\0" or "MM\0*") starts, trying
// only offsets below the length minus 8 (a header and its IFD0 offset). For EXIF that sits
// inside structures this reader does not know, such as the boxes of a CR3 file.
std::optional<std::size_t> find_tiff_header(std::span<const std::uint8_t> bytes, std::size_t from);

// The structure of a file that holds a TIFF header found by find_tiff_header.
struct HeaderHome {
  // One past the structure's last byte: the header's offsets must not reach beyond it, where the
  // bytes belong to a neighbour.
  std::uint64_t end = 0;
  // The header opens the structure (a JPEG's APP1 "Exif" block, an ISO base media box whose
  // content it is): an EXIF block its maker put there, not bytes that only look like one.
  bool opens = false;
};

// The innermost structure around the TIFF header at `offset`: a JPEG segment before the image
// data, or an ISO base media box (CR3, HEIF, MP4), descending into the boxes known to hold
// boxes. Nothing when the file is neither, or nothing known holds the offset (a JPEG's image
// data, a TIFF-structured file's own bytes).
std::optional<HeaderHome> tiff_header_home(ByteSource& source, std::uint64_t offset);

enum class Container { Jpeg, Tiff, Heif, Png, Webp };

// The container kind from the first bytes of a file, or nothing for anything else.
std::optional<Container> sniff_container(ByteSource& source);

// Where the TIFF-structured EXIF block of the container in `source` lies.
struct ExifPlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Locates the EXIF block: a JPEG's first APP1 "Exif" segment before the image data, a TIFF file
// itself, the first "Exif" item of a HEIF/AVIF file, a PNG's eXIf chunk, a WebP's EXIF chunk.
// Nothing when the container is none of these, is damaged, or carries no EXIF.
std::optional<ExifPlace> find_exif_block(ByteSource& source);

// find_exif_block, then parse_tiff of that block: for a block inside a container (JPEG, HEIF, PNG,
// WebP) with ExifDamage::KeepPartial, so that damaged entries, directories and chain links are
// left out and everything intact is kept, as the common EXIF readers do; for a TIFF file, which
// is its own block, with ExifDamage::Fail. Nothing when no block is found or not one field of it
// can be read.
std::optional<std::vector<ExifField>> read_container_exif(ByteSource& source);

}  // namespace tarnwick::capture
