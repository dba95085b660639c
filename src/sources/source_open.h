// Opening a file of a source (a card or a chosen folder) by its path relative to the source so
// that it can only ever be a file inside the source: a link swapped in after the walk, or a
// folder on the way replaced by a link, cannot lead the open to a file of the computer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick {

// The sentence of a file whose path, through a link, resolves outside the source. The lists
// that show it name the file beside it.
inline constexpr std::string_view kLeadsOutsideSource = "Leads outside the source through a link, so it was not read";
inline constexpr std::string_view kNotARegularFile = "Is not a regular file, so it was not read";

// A regular file of a source, held open. `path()` names exactly this file for as long as the
// handle lives (it goes through the process's own descriptor table), so code that opens files
// by path reads this file and no other, whatever changes on the card in between. Move-only.
class HeldSourceFile {
 public:
  explicit HeldSourceFile(int fd);
  HeldSourceFile(HeldSourceFile&& other) noexcept;
  HeldSourceFile& operator=(HeldSourceFile&& other) noexcept;
  HeldSourceFile(const HeldSourceFile&) = delete;
  HeldSourceFile& operator=(const HeldSourceFile&) = delete;
  ~HeldSourceFile();

  int fd() const { return fd_; }
  std::filesystem::path path() const;

 private:
  int fd_ = -1;
};

// Opens `rel` below `root`. Links on the way are followed only while they stay inside the root:
// on kernels with openat2 the kernel resolves the path beneath the root; elsewhere, and for
// absolute links that openat2 refuses, the path is resolved, checked to lie inside the root's
// canonical path, and opened again one component at a time without following any link, so a
// change between the check and the open fails instead of leading elsewhere.
// Fails with kLeadsOutsideSource when the file lies outside the root (or the path is not a plain
// relative path), with the system's words when it cannot be opened, and with kNotARegularFile
// for anything but a regular file (a folder, a pipe, a device). Blocking; safe from several
// threads.
Result<HeldSourceFile> open_within_source(const std::filesystem::path& root, std::string_view rel);

// A file as the job listed it when it was made: its size, and its modification time in
// nanoseconds since 1970 when the listing gave one.
struct ListedFile {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ns;
};

// open_within_source, then a check that the file held open is the one the job listed: the same
// size and, when listed, the same modification time. Another card's file under the same name, or
// the file rewritten since, fails with listed_file_changed_message (an AppError Msg, saying what
// was `not_done` with it) and is not read. Blocking; safe from several threads.
Result<HeldSourceFile> open_listed_file(const std::filesystem::path& root, std::string_view rel, const ListedFile& listed,
                                        std::string_view not_done = "copied");

// "IMG_0007.JPG on the card is not the file this job listed (3,191,222 bytes then, 3,190,971
// now), so it was not copied.", with the modification times in place of the sizes when only
// those differ, and `not_done` in place of "copied" ("sent to the gallery").
std::string listed_file_changed_message(std::string_view rel, const ListedFile& listed, const ListedFile& now,
                                        std::string_view not_done = "copied");

}  // namespace tarnwick
