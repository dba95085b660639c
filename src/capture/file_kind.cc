#include "capture/file_kind.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace tarnwick {
namespace {

struct ExtensionKind {
  std::string_view extension;
  FileKind kind;
};

constexpr std::array<ExtensionKind, 40> kExtensions{{
    {"jpg", FileKind::Jpeg},         {"jpeg", FileKind::Jpeg},

    {"cr2", FileKind::Raw},          {"cr3", FileKind::Raw},          {"crw", FileKind::Raw},
    {"nef", FileKind::Raw},          {"nrw", FileKind::Raw},          {"arw", FileKind::Raw},
    {"srf", FileKind::Raw},          {"sr2", FileKind::Raw},          {"raf", FileKind::Raw},
    {"orf", FileKind::Raw},          {"rw2", FileKind::Raw},          {"dng", FileKind::Raw},
    {"pef", FileKind::Raw},          {"3fr", FileKind::Raw},          {"iiq", FileKind::Raw},
    {"erf", FileKind::Raw},          {"mef", FileKind::Raw},          {"mos", FileKind::Raw},
    {"srw", FileKind::Raw},          {"x3f", FileKind::Raw},

    {"png", FileKind::Image},        {"tif", FileKind::Image},        {"tiff", FileKind::Image},
    {"webp", FileKind::Image},

    {"heic", FileKind::Unsupported}, {"heif", FileKind::Unsupported}, {"hif", FileKind::Unsupported},
    {"avif", FileKind::Unsupported}, {"psd", FileKind::Unsupported},

    {"mp4", FileKind::Video},        {"mov", FileKind::Video},        {"m4v", FileKind::Video},
    {"avi", FileKind::Video},        {"mts", FileKind::Video},        {"m2ts", FileKind::Video},
    {"mxf", FileKind::Video},        {"mkv", FileKind::Video},        {"3gp", FileKind::Video},
}};

// Clips of 360-degree and action cameras: counted and dated as videos, yet a job carries them as
// files without a kind.
constexpr std::array<std::string_view, 2> kVideoOnlyExtensions{"insv", "lrv"};

struct PathParts {
  std::string_view parent;
  std::optional<std::string_view> name;  // none for an empty path, a root or a lone "."
};

// Splits off the last component the way path libraries read it: trailing separators and "."
// components are no name of their own, so "a/b.jpg/" and "a/b.jpg/." name b.jpg.
PathParts split_last(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  if (path.empty() || path == "." || path == "/") return {};
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = path.substr(0, 1);  // a file directly under the root
  return {parent, path.substr(slash + 1)};
}

// The lower-cased extension of the last component, or none when it has none: no name, "..",
// no dot, a dot only in first place. A name ending in a dot has the empty extension.
std::optional<std::string> lower_extension(std::string_view path) {
  const auto name = split_last(path).name;
  if (!name || *name == "..") return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(name->substr(dot + 1));
  // Only ASCII letters fold: every table entry is ASCII, and a non-ASCII letter that folds to
  // one (the Kelvin sign, say) must not turn a foreign name into a photo.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

}  // namespace

std::string_view to_text(FileKind kind) {
  switch (kind) {
    case FileKind::Jpeg: return "jpeg";
    case FileKind::Raw: return "raw";
    case FileKind::Image: return "image";
    case FileKind::Unsupported: return "unsupported";
    case FileKind::Video: return "video";
  }
  return "unsupported";
}

std::optional<FileKind> file_kind_from_str(std::string_view text) {
  for (FileKind kind : {FileKind::Jpeg, FileKind::Raw, FileKind::Image, FileKind::Unsupported, FileKind::Video}) {
    if (text == to_text(kind)) return kind;
  }
  return std::nullopt;
}

std::optional<FileKind> file_kind_for_path(std::string_view path) {
  const auto extension = lower_extension(path);
  if (!extension) return std::nullopt;
  for (const auto& entry : kExtensions) {
    if (entry.extension == *extension) return entry.kind;
  }
  return std::nullopt;
}

bool is_video_path(std::string_view path) {
  const auto extension = lower_extension(path);
  if (!extension) return false;
  if (std::ranges::find(kVideoOnlyExtensions, *extension) != kVideoOnlyExtensions.end()) return true;
  return std::ranges::any_of(kExtensions, [&](const ExtensionKind& e) {
    return e.kind == FileKind::Video && e.extension == *extension;
  });
}

bool is_photo(const std::optional<FileKind>& kind) {
  return kind == FileKind::Jpeg || kind == FileKind::Raw || kind == FileKind::Image;
}

std::string pair_key(std::string_view rel_path) {
  const PathParts parts = split_last(rel_path);
  std::string_view stem;
  if (parts.name) {
    stem = *parts.name;
    const std::size_t dot = stem.rfind('.');
    if (stem != ".." && dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
  }
  return unicode_lower(parts.parent) + "/" + unicode_lower(stem);
}

}  // namespace tarnwick
