// Writing a file the user keeps (a sidecar, a preview) so that it is never torn: the bytes go
// to a temporary file in the same folder, are flushed to the disk, and the temporary file is
// renamed over the final name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "util/error.h"

namespace tarnwick {

// Who may read a file written here. Everyone: created 0644 less the umask, like any file the
// user makes. Owner only: exactly 0600, set on the temporary file before its first byte is
// written, so a secret is never readable by others even for a moment.
enum class FileReaders { everyone, owner_only };

// Writes the bytes under a temporary name (".tmp" and 6 random letters and digits) in the
// target's folder, flushes them, and renames the file over the target, replacing it. On any
// failure the temporary file is removed, the target is left as it was, and the error names the
// step. Creates no folders. Safe from several threads (each call has its own temporary name).
Result<void> write_file_atomically(const std::filesystem::path& target, std::span<const std::byte> bytes,
                                   FileReaders readers = FileReaders::everyone);
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view text,
                                   FileReaders readers = FileReaders::everyone);

// The same in the folder held open as `folder_fd`, under `name` (one file name): the temporary
// file is made, renamed and flushed there by name, never through a path, so a folder swapped for
// a link meanwhile takes nothing. `folder` is the folder's path, for sentences only.
Result<void> write_file_atomically_at(int folder_fd, const std::filesystem::path& folder, std::string_view name,
                                      std::span<const std::byte> bytes, FileReaders readers = FileReaders::everyone);

// Whether a file name has the form of write_file_atomically's temporary file.
bool is_atomic_temporary_name(std::string_view name);

// Removes the temporary files of write_file_atomically that a process killed between its write
// and its rename left in `folder` (plain files of that name form only; no links, no folders).
// Only for a folder whose writers the caller holds off for the moment, or a live write's file
// goes too. Gives the number removed. Best effort: what cannot be examined stays.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder);
// The same in the folder held open as `folder_fd`.
std::size_t remove_abandoned_temporaries_at(int folder_fd);

}  // namespace tarnwick
