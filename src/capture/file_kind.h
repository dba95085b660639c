// Which media file a name is, from its extension alone (the file is never opened), and the key
// that a RAW file and the JPEG of the same shot share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

enum class FileKind { Jpeg, Raw, Image, Unsupported, Video };

// "jpeg", "raw", "image", "unsupported", "video".
std::string_view to_text(FileKind kind);
// Exactly one of the five words, case-sensitive; anything else (including "other", which is
// how a file without a kind is stored) gives no kind.
std::optional<FileKind> file_kind_from_str(std::string_view text);

// The kind of the file named by the path's last component ('/' separates components), or none
// when it is not a media file. Pure; safe from any thread.
std::optional<FileKind> file_kind_for_path(std::string_view path);

// Whether a file kind is a photo the gallery takes: "jpeg", "raw" or "image".
bool is_photo(const std::optional<FileKind>& kind);

// Whether the last component has a video extension; wider than the video kind (insv and lrv
// are videos here but have no kind).
bool is_video_path(std::string_view path);

// Lower-cased parent path, "/", lower-cased stem: DCIM/100CANON/IMG_0001.CR3 and
// DCIM/100CANON/img_0001.jpg share dcim/100canon/img_0001.
std::string pair_key(std::string_view rel_path);

}  // namespace tarnwick
