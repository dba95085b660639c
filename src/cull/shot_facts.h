// The five exposure facts the cull shows beside a photo (lens, focal length, f-number, exposure
// time, ISO), gathered from the photo's EXIF. Each fact is filled once: the first field that
// carries a usable value wins, and later fields or later EXIF blocks never replace it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "capture/exif.h"
#include "capture/file_kind.h"

namespace tarnwick::cull {

struct ShotFacts {
  std::optional<std::string> lens;
  std::optional<double> focal_mm;
  std::optional<double> f_number;
  std::optional<std::string> exposure;  // display text: "1/250", "0.4", "2", "2.5"
  std::optional<std::uint32_t> iso;

  bool complete() const { return lens && focal_mm && f_number && exposure && iso; }
  bool operator==(const ShotFacts&) const = default;
};

// Fills the facts still unset from the fields, in their order. Never fails.
void read_shot_facts(ShotFacts& facts, std::span<const capture::ExifField> fields);

// An exposure time of numerator / denominator seconds as people write it: "1/n" when the time is
// within 0.05 of the reciprocal of a whole number, whole seconds when within 0.01 of one, else
// one decimal. Nothing for a time that is zero, negative, or has a zero part.
std::optional<std::string> exposure_text(double numerator, double denominator);

// The facts of the photo file: a JPEG or other image's own EXIF block first; then, while a fact
// is missing (and always for RAW files), the TIFF headers found in the file's first 1 MiB, at
// most 16 of them, each parsed as far as it reads inside the JPEG segment or ISO base media box
// that holds it: first those that open such a structure (EXIF blocks), then the others. A file
// that cannot be read gives what was gathered before; other kinds give nothing.
ShotFacts gather_shot_facts(const std::filesystem::path& path, FileKind kind);

}  // namespace tarnwick::cull
