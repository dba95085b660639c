// Writing a file the user keeps (a sidecar, a preview) so that it is never torn: the bytes go
// to a temporary file in the same folder, are flushed to the disk, and the temporary file is
// renamed over the final name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/owned_fd.h"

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

// The same with the bytes of the file at `source`, read and written in pieces, so a file of any
// size costs no more memory than a piece of it.
Result<void> copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                                  FileReaders readers = FileReaders::everyone);

// The same in the folder held open as `folder_fd`, under `name` (one file name): the temporary
// file is made, renamed and flushed there by name, never through a path, so a folder swapped for
// a link meanwhile takes nothing. `folder` is the folder's path, for sentences only.
Result<void> write_file_atomically_at(int folder_fd, const std::filesystem::path& folder, std::string_view name,
                                      std::span<const std::byte> bytes, FileReaders readers = FileReaders::everyone);

// The folders that a run of renames changed, each held once, flushed together at the end: on a
// disk each folder flush costs a journal commit, so one for each folder a sort touched replaces
// one for each rename. A folder is known by its device and inode, so two handles of one folder
// are one folder here. Not safe from several threads.
class FolderFlushes {
 public:
  // Holds the folder open as `folder_fd` (a copy of the handle) until the next flush, unless it
  // is held already. A handle that can't be copied is flushed at once instead, and its failure
  // kept for the next flush.
  void note(int folder_fd);
  // The same, giving the folder's index among those noted since the last flush (flush_each gives
  // the failures by these indexes); fails, noting nothing, when the handle can't be copied or
  // looked at.
  Result<std::size_t> hold(int folder_fd);
  // The handle held for the folder of that index.
  int fd(std::size_t index) const { return folders_[index].fd.get(); }
  // Flushes every folder noted since the last flush, several at once, and forgets them. Gives the
  // first failure's error number, 0 when every folder is flushed (a file system with nothing to
  // flush for folders counts as flushed).
  int flush();
  // Flushes as flush does, giving each noted folder's error number (0: flushed) by its index.
  std::vector<int> flush_each();

 private:
  struct Folder {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    OwnedFd fd;  // -1: flushed when it was noted, giving `error`
    int error = 0;
  };
  std::vector<Folder> folders_;
};

// Files written as write_file_atomically_at writes one, many at a time with their flushes
// shared, for a writer of thousands of small files (the sort's sidecars) on a disk where each
// flush costs a millisecond or more. `add` writes a file's bytes to its temporary file and starts
// their writeback; once kBatchFiles files wait, or at `finish`, every waiting temporary file is
// flushed (several at once: the disk serves concurrent flushes with one), renamed over its name,
// and each folder that got a name is flushed once. So, as with one write, a file is whole under
// its name or not there, and never torn; once `finish` returned, every file added is on the disk
// or its failure was given. Not safe from several threads.
class AtomicFileBatch {
 public:
  // The most temporary files that wait, open, for their flush.
  static constexpr std::size_t kBatchFiles = 256;
  // Called for each added file whose flush, rename or folder flush failed, with the tag it was
  // added with and the error naming the step (the temporary file is then gone, and the target
  // as it was, except after a failed folder flush: the file is whole under its name, but a power
  // cut may take the name back).
  using Failed = std::function<void(std::size_t tag, const AppError& error)>;
  explicit AtomicFileBatch(Failed failed);
  // Files still waiting (finish was not called) are not renamed: their temporary files go.
  ~AtomicFileBatch();
  AtomicFileBatch(const AtomicFileBatch&) = delete;
  AtomicFileBatch& operator=(const AtomicFileBatch&) = delete;

  // Writes the bytes to a temporary file in the folder held open as `folder_fd` (`folder` is its
  // path, for sentences only) to be renamed over `name` there. A failure to make or write it is
  // given here (the temporary file removed, nothing waits); later failures go to Failed.
  Result<void> add(int folder_fd, const std::filesystem::path& folder, std::string_view name,
                   std::span<const std::byte> bytes, std::size_t tag);
  // Flushes and renames every waiting file and flushes their folders; returns once they are on
  // the disk or their failures were given.
  void finish();

 private:
  struct Waiting {
    OwnedFd fd;
    std::size_t folder;  // its index in folders_
    std::filesystem::path target;
    std::string temp;
    std::string name;
    std::size_t tag;
  };
  Failed failed_;
  FolderFlushes folders_;
  std::vector<Waiting> waiting_;
};

// Whether a file name has the form of write_file_atomically's temporary file.
bool is_atomic_temporary_name(std::string_view name);

// Removes the temporary files of write_file_atomically that a process killed between its write
// and its rename left in `folder` (plain files of that name form only; no links, no folders).
// Only for a folder whose writers the caller holds off for the moment, or a live write's file
// goes too. Gives the number removed. Best effort: what cannot be examined stays.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder);
// The same in the folder held open as `folder_fd`.
std::size_t remove_abandoned_temporaries_at(int folder_fd);
// The same in `folder` and in the folders below it, down to `levels` levels (0: the folder alone).
// No link is followed, the folder itself included, and no folder on another file system is
// entered: a link or a mount inside leads to files that are not the writers'.
std::size_t remove_abandoned_temporaries_within(const std::filesystem::path& folder, int levels);

}  // namespace tarnwick
