// The verified copy: one source file onto a local destination under its final name, so that
//  - a file already at the final name is never replaced, truncated or deleted;
//  - no partly written or unverified file ever carries a final name;
//  - the bytes under the final name were read back from the medium, not from the page cache,
//    and equal what was read from the card;
//  - a card that gives different bytes than at an earlier read is caught before anything is
//    named: each copy reads the card itself, never the pages another copy's read left cached.
//
// A copy is written to a temporary file in the target's folder (".vorn-", 6 letters or digits,
// ".vornpart"), stamped with the source's modification time and flushed. Its digest is compared
// with the file's first recorded digest, its cached pages are dropped and it is read back
// (O_DIRECT where the file system allows it); only then does it take the final name, with a
// rename that refuses to replace anything, and the folder is flushed so the name survives a
// power cut. Any failure before that removes the temporary file.
//
// While its writer lives, a temporary file is held with an exclusive flock. A temporary file
// nobody holds was left by a copy that died (a crash, a kill, a power cut) and is removed by
// remove_stale_temporaries; a live copy's file is never touched.
//
// The digest is XXH3-128 (seed 0) as 32 lower-case hexadecimal digits, high half first: the
// form every writer of a file's source_hash uses, local and cloud alike.
//
// Every function here blocks on the disk; run it on a thread that may block. Different copies
// may run at the same time on different threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "db/store.h"
#include "jobs/job_control.h"
#include "platform/filesystem_identity.h"
#include "util/error.h"

namespace tarnwick::platform {
class HeldFolder;
}

namespace tarnwick::pipeline {

inline constexpr std::string_view kDifferentFileExists = "A different file already exists at the backup destination";
inline constexpr std::string_view kChecksumMismatch = "Checksum mismatch after write";
inline constexpr std::string_view kSourceChanged = "The file changed on the card while it was being copied";
inline constexpr std::string_view kChangedWhileRead = "The file changed while it was being read";

// "The file saved as DCIM/IMG_0001.JPG on drive SSD_2 was replaced while it was being saved": the
// final name, once taken, led to another file than the one verified (another program swapped the
// temporary file or the name meanwhile). The copy is not verified.
std::string replaced_while_saved_message(const std::filesystem::path& below, const std::filesystem::path& root);

// The folder a destination's copies go under, as the user chose it, the device number (st_dev)
// its files had when the caller last made sure it is the right drive, and the drive's format
// then. A copy never creates this folder, only folders below it: a drive that was removed leaves
// the folder gone, or as an empty folder on the system disk, and nothing meant for the drive may
// land there.
struct DestinationRoot {
  std::filesystem::path path;
  dev_t device = 0;
  platform::DriveFormat format = platform::DriveFormat::Other;
  // The folder with every link the user chose on its way resolved when the job was made: it is
  // opened from "/" without following any link. Empty: the path is opened as it is (links
  // followed), for jobs stored before it was kept and for other callers.
  std::filesystem::path resolved;
  // What the folder was when the caller last made sure it is the job's folder: the mount it was
  // reached through and, where the filesystem keeps inode numbers (`inode_kept`), its inode. 0:
  // not looked at. A hold that finds another mount or another folder there fails with
  // not_the_jobs_folder_message.
  std::uint64_t mount_id = 0;
  ino_t inode = 0;
  bool inode_kept = false;
  // Why the folder at `path` is not to be used now (another folder in its place, a mount over it,
  // another drive): every hold fails with this sentence, so nothing is written or swept there.
  std::string refusal;
};

// The root as it is now (its device and format read from the disk); the system's error when it
// cannot be looked at.
Result<DestinationRoot> destination_root(const std::filesystem::path& path);

// What a root that is there but cannot be opened fails with (followed by the system's words, "…:
// permission denied"): not the drive's absence, so not destination_gone_message.
inline constexpr std::string_view kDestinationUnreachable = "The destination folder could not be opened";

// The root held open as every copy and every clean-up there reaches it: by its resolved path from
// "/" when it has one, the folders above it only passed through, no link followed (a link where a
// folder was fails with platform::kLinkOnTheWay and its path); as its path otherwise. Fails with
// destination_gone_message when it is missing or not on `root.device`, with
// not_the_jobs_folder_message when it is another mount or folder than `root` names, with
// `root.refusal` when it has one, and with kDestinationUnreachable when it is there and cannot
// be opened. Blocking.
Result<platform::HeldFolder> hold_destination_root(const DestinationRoot& root);

// Who a temporary copy file belongs to: the job, and the run of it (any value that differs from
// one run of the job to the next while both live). A sweep for a job removes the files this
// process holds for another run of the same job (copies given up on while they hung), and, with
// no run, every one of the job's (a discarded job's). Empty: nobody in particular.
struct CopyOwner {
  std::string job_id;
  const void* run = nullptr;
};

// What a copy is refused with before anything is written, each naming the file (or the folder or
// file name) and the drive:
// "The name \"a:b.JPG\" can't be written on the exFAT drive /media/X: exFAT can't hold \":\" in a name."
// (and the like for a name that ends in a full stop or a space, a device name, one that is not
// UTF-8 text), for a name that a FAT, exFAT or NTFS drive cannot hold as Windows reads it;
std::string unfit_name_message(std::string_view name, const DestinationRoot& root);
// "\"MVI_0001.MP4\" (4.4 GB) can't be copied to the FAT32 drive /media/X: FAT32 holds files smaller
// than 4.3 GB." for a file of 4 GiB or more onto FAT;
std::string too_large_for_fat_message(std::string_view file, std::uint64_t size, const DestinationRoot& root);
// "The drive /media/X is full: \"IMG_0001.JPG\" needs 24.1 MB and 3.2 MB are free." when the drive's
// free space is known and short, and for a write the drive refused for want of space.
std::string drive_full_message(std::string_view file, std::uint64_t size, std::uint64_t free,
                               const DestinationRoot& root);

// What a copy fails with when its source itself cannot be read (opened, looked at or read): the
// source's fault (the card's, for a copy from the card), not the destination's, the same
// whichever destination met it. The text goes on with the system's words, "The original could
// not be read: input/output error".
inline constexpr std::string_view kSourceReadFailed = "The original could not be read";
bool is_source_read_error(const AppError& error);
// The sentence for a card's file, once for all destinations: "The card could not be read at
// IMG_0003.JPG: input/output error; the card or its reader may be failing", from a source read
// error (or any error whose text is its cause).
std::string card_read_message(std::string_view file, const AppError& error);

// "The destination <root> is no longer on the drive the job was created on; reconnect that drive
// and retry.": what a copy fails with when the root is missing or on another filesystem.
std::string destination_gone_message(const std::filesystem::path& root);

// What the whole of one destination's trouble is told with, once for the destination (the
// copies it stopped wait). The drive is named by its mount point's name ("SSD_2" for
// /media/anna/SSD_2); a folder of the disk the system runs from is on "this computer's disk".
// The mount point's name; the root itself where its mount point is "/".
std::string drive_name(const std::filesystem::path& root);
// "The folder Weddings on drive SSD_2 is gone (renamed or moved?): put it back where it was, then
// press Retry.": the root missing from a drive that is still here, `above` the nearest folder of
// it that is (the folder is named from there).
std::string folder_gone_message(const std::filesystem::path& root, const std::filesystem::path& above);
// "The folder Backup on drive SSD_2 is not the folder this job was writing to (another folder was
// put in its place: renamed or moved?): put the job's folder back, then press Retry.": the
// chosen folder's path leads to another folder of the same drive than when the job began.
std::string not_the_jobs_folder_message(const std::filesystem::path& root);
// "The folder Backup on drive SSD_2 has another folder or drive mounted over it, so nothing was
// written there: unmount that, then press Retry.": the chosen folder, which was not the top of
// a mount, is one now.
std::string mounted_over_message(const std::filesystem::path& root);
// "/home/anna/Backup leads to /media/anna/Other now, not to /media/anna/SSD_2 as when this job
// began: make it lead there again, or plug that drive back in, then press Retry.": a chosen
// folder reached through a link the user made, whose folder of then is not there while the
// link leads elsewhere.
std::string link_leads_elsewhere_message(const std::filesystem::path& root, const std::filesystem::path& now,
                                         const std::filesystem::path& then);
// "The folder DCIM/100CANON on drive SSD_2 is a link to another place, so nothing was written
// through it: put the folder back, then press Retry.", for a copy that met a link on its way
// (platform::kLinkOnTheWay, whose text ends with the folder below the root).
std::string link_on_the_way_message(const AppError& error, const std::filesystem::path& root);
// "The folder DCIM/100CANON on drive SSD_2 is another drive mounted there, so nothing was written
// to it: unmount it, then press Retry.", for a copy that met a mount on its way
// (platform::kMountOnTheWay, whose text ends with the folder below the root).
std::string mount_on_the_way_message(const AppError& error, const std::filesystem::path& root);
// "Drive SSD_2 became read-only (the system may have found an error on it): check it, then press
// Retry."
std::string drive_read_only_message(const std::filesystem::path& root);
// "Drive SSD_2 gave an input/output error: check it (it may be failing, or was pulled out), then
// press Retry.", with the system's words of `error`.
std::string drive_failing_message(const AppError& error, const std::filesystem::path& root);
// "Drive SSD_2 refused the write (\"Permission denied\"): make sure you may write in /media/SSD_2/
// Weddings/DCIM, then press Retry.", naming `folder`, the folder that refused (the root when
// none is told).
std::string drive_refused_message(const AppError& error, const std::filesystem::path& root,
                                  const std::filesystem::path& folder = {});
// The folder on the way from `root` to the folder of `target` (a file below it) that refuses this
// process a write: the first that may not be passed, else the deepest that is there, where the
// write was made; `root` without a `target`.
std::filesystem::path refusing_folder(const std::filesystem::path& root, const std::filesystem::path& target);
// "The folder /media/SSD_2/Weddings could not be opened (permission denied): make sure you may
// open it, then press Retry.", from a kDestinationUnreachable error.
std::string destination_unreachable_message(const AppError& error, const std::filesystem::path& root);
// For a drive without room for the `needed` bytes its pending copies take: "Drive SSD_2 is full:
// free 1.2 GB, then press Retry." (or "free some space on it" when it tells no free space), and
// "Drive SSD_2 refused the write for want of space though it reports 23.4 GB free." when it has
// the room it says. With `refusal` (fusefat's bare words for a full drive), "Drive X refused the
// write ("Operation not permitted"): it is most likely full; free some space on it, then press
// Retry." A drive that holds less in all (`capacity`) than the `needed` bytes cannot be freed
// enough: "Drive SMALL is too small for what this job still has to copy to it: its copies need
// 263 MB, and the whole drive holds 120 MB; free space on it, then press Retry to copy what fits."
std::string drive_full_sentence(const std::filesystem::path& root, std::uint64_t needed,
                                std::optional<std::uint64_t> free, std::string_view refusal = {},
                                std::optional<std::uint64_t> capacity = std::nullopt);
// The sentence for the trouble of the whole drive at `root` (of `format`) that a copy's `error`
// shows, when it is the drive's and not the file's: its folder not to be opened, a link or a mount
// on the way, the drive read-only, failing (input/output errors, a FUSE server gone), refusing
// writes, or full (a refused write for want of space; fusefat's bare "Operation not permitted"
// unless it tells free space enough for the `file_size` bytes, when it is the name it refuses).
// `owed` gives the bytes the drive's pending copies still take, asked only for a full drive.
// `target`, the file the copy was writing when there is one, tells which folder refused a write.
// Nothing for a failure of the file's own.
std::optional<std::string> drive_trouble_sentence(const AppError& error, const std::filesystem::path& root,
                                                  platform::DriveFormat format, std::uint64_t file_size,
                                                  const std::function<std::uint64_t()>& owed,
                                                  const std::filesystem::path& target = {});
// The bytes the filesystem at `root` holds in all; nothing when it does not tell.
std::optional<std::uint64_t> drive_capacity_bytes(const std::filesystem::path& root);
// The bytes the filesystem at `root` has free for this process; nothing when it does not tell
// (FUSE drivers that answer statfs with no blocks at all, fusefat among them).
std::optional<std::uint64_t> drive_free_bytes(const std::filesystem::path& root);

// "Card returned different data than an earlier read (" + the first 8 digits of the earlier
// digest + "…) — the card may be failing".
std::string card_mismatch_message(std::string_view earlier_digest);

// Whether a file name has the temporary copy's form: ".vorn-", exactly 6 ASCII letters or
// digits, ".vornpart".
bool is_temporary_name(std::string_view name);

// While one lives on a thread, the copies and digests made on that thread keep their 4 MiB read
// buffer from file to file instead of allocating and faulting in a new one for each; the buffer
// is freed when the thread's last KeepReadBuffer ends. A copy stage's threads hold one for the
// length of the stage. A thread without one (a preview worker taking a photo's digest, a
// command's thread on a shared pool) frees its buffer after every file, so no long-lived thread
// keeps 4 MiB it no longer uses. Affects the calling thread only; may nest.
class KeepReadBuffer {
 public:
  KeepReadBuffer();
  ~KeepReadBuffer();
  KeepReadBuffer(const KeepReadBuffer&) = delete;
  KeepReadBuffer& operator=(const KeepReadBuffer&) = delete;

  // The bytes the calling thread keeps between files now: none, or one buffer's.
  static std::size_t bytes_kept_on_this_thread();
};

// What tells that a file was not written while it was read. Size and modification time alone do
// not: whatever rewrites a file in place at the same size can put its modification time back.
// The change time it cannot set; the system moves it at every write, every change of the file's
// times, size, links or permissions. Device and inode tell that a name still leads to the file
// that was read, and not to another one renamed over it.
struct SourceStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
  bool operator==(const SourceStamp& other) const;
};

// The stamp of the file held open as `fd`; the system's error when it cannot be looked at.
Result<SourceStamp> source_stamp(int fd);

// What the store keeps of a stamp beside a card file's first digest, as text: its size and its
// modification and change times, the times in nanoseconds ("3191222 1717243496123456789 …").
// Device and inode are left out: they tell nothing from one mount of a card to the next (vfat and
// exfat number a card's files as they find them), and a file written again moves its change
// time.
std::string stamp_text(const SourceStamp& stamp);
// Whether the card's file, stamped `then` (stamp_text) at an earlier read, had been written again
// by the read stamped `now`: another size, modification or change time. False for a text that
// does not read as a stamp.
bool written_again_since(std::string_view then, const SourceStamp& now);

// Whether the file held open as `fd`, and the file `path` names now, are both still the one
// stamped `before` (taken on the same handle before the read): `changed` (an AppError Msg with
// that sentence) when either moved or the name leads nowhere now. Run after every read whose
// bytes are taken as the file's content.
Result<void> check_source_unchanged(const SourceStamp& before, int fd, const std::filesystem::path& path,
                                    std::string_view changed = kSourceChanged);

// What tests may hook into a copy.
struct CopyHooks {
  // Called after the temporary file is written and flushed, before any check.
  std::function<void(const std::filesystem::path& temp, const std::filesystem::path& target)> after_write;
  // Called after each chunk read from the source was written, with the bytes read so far.
  std::function<void(const std::filesystem::path& source, std::uint64_t bytes_read)> after_chunk;
  // How long a pause holds a copy between two chunks before the copy is given up; none: the
  // copy stage's own time.
  std::optional<std::chrono::milliseconds> pause_hold;
};

// What a copy asks between two chunks of its writing and of its read-back: true to go on. A
// pause holds inside the call until the resume; false (the job was stopped, the program is
// closing) abandons the copy there, and it fails with kCopyAbandoned. Empty: always go on.
using ChunkGate = std::function<bool()>;

// What an abandoned copy fails with. Its temporary file is removed and the bytes it had added to
// its counter are taken off again: nothing of it counts, and the copy stays to be made again.
inline constexpr std::string_view kCopyAbandoned = "The copy was stopped before it ended";
bool is_copy_abandoned(const AppError& error);

// A copy written under a temporary name and not yet given its final name. It owns the
// temporary file: dropping it unpersisted removes the file and closes it. Move-only.
class PendingCopy {
 public:
  PendingCopy(PendingCopy&& other) noexcept;
  PendingCopy& operator=(PendingCopy&& other) noexcept;
  PendingCopy(const PendingCopy&) = delete;
  PendingCopy& operator=(const PendingCopy&) = delete;
  ~PendingCopy();

  const std::filesystem::path& target() const { return target_; }
  // The temporary file's path when it was made, for tests that play another program; the copy
  // itself reaches the file through its folder's handle only.
  const std::filesystem::path& temp_path() const { return temp_; }
  // The digest of the bytes read from the source and written.
  const std::string& digest() const { return digest_; }
  // The source's size when it was opened (not the count of bytes read).
  std::uint64_t source_size() const { return source_size_; }
  // The stamp of the source as it was read (the same at the open and at the end of the read).
  const SourceStamp& source_stamp() const { return source_stamp_; }
  // Adds the bytes of the read-back to `counter` as they are read; it must outlive the copy.
  void count_read_back_in(std::atomic<std::uint64_t>& counter) { read_back_counter_ = &counter; }
  // What the copy's gate says now: false once it would abandon the copy.
  bool go_on() const { return !go_on_ || go_on_(); }

 private:
  friend Result<PendingCopy> copy_to_temp(const std::filesystem::path&, const std::filesystem::path&,
                                          const DestinationRoot&, std::atomic<std::uint64_t>&, const CopyHooks&,
                                          ChunkGate, const std::filesystem::path&, const CopyOwner&);
  friend Result<std::string> persist_no_clobber(PendingCopy);
  PendingCopy(std::filesystem::path target, std::filesystem::path temp, int fd);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  // The target's folder, held open: the temporary file was made in it, and it is renamed and
  // looked at there, by name and never by path.
  std::shared_ptr<const platform::HeldFolder> folder_;
  std::filesystem::path below_;  // the target below the destination root, for sentences
  std::filesystem::path root_;   // the destination root, for sentences
  int fd_ = -1;
  bool owns_temp_ = false;
  bool live_ = false;  // its name is among the process's live temporaries
  std::string digest_;
  std::uint64_t source_size_ = 0;
  SourceStamp source_stamp_;
  ChunkGate go_on_;  // asked between the chunks of the read-back too
  std::atomic<std::uint64_t>* read_back_counter_ = nullptr;
};

// Creates the target's folder with its missing ancestors below `root` (the target must lie
// inside it), each reached from the root's handle without following a link (a link on the way
// fails with platform::kLinkOnTheWay, os_error ELOOP, and nothing is written), then copies the
// source into a new temporary file there: 4 MiB at a time, each chunk read from the source's
// medium and not from the page cache (O_DIRECT where the file system allows it, else the
// chunk's cached pages dropped just before it is read), so that every destination's read of a
// card reaches the card; each chunk hashed, written and added to `counter`; then stamps the
// source's modification time on it and
// flushes it to the device. Before any of it, refuses a target whose path below the root holds a
// name the drive's format cannot hold (unfit_name_message), a source of 4 GiB or more for a FAT
// drive (too_large_for_fat_message), and a source larger than the drive's free space where the
// drive tells it (drive_full_message; a write refused for want of space says the same). Fails
// with destination_gone_message when the root is missing or the folders or the temporary file
// are on another device than `root.device`, and with kSourceChanged when the bytes read differ
// from the source's size at opening or the source's stamp (on the open handle, and by its path)
// moved during the read. Other errors carry the operating system's text unchanged; a temporary
// file that cannot be created adds ` at path "<path>"`, and when 65,536 names are all taken the
// error is `too many temporary files exist at path "<folder>"`. On failure nothing is left but
// the folders made. `go_on` is asked before every chunk (and kept for the read-back): a copy it
// abandons fails with kCopyAbandoned, its bytes taken off `counter` again. `source_name` is the
// path the card knows the file by, for a `source` that reaches a file held open (its
// /proc/self/fd path), where the look by path would only find the held file again; empty: the
// look is at `source`. `owner` is who the temporary file belongs to while it lives, for the sweeps.
Result<PendingCopy> copy_to_temp(const std::filesystem::path& source, const std::filesystem::path& target,
                                 const DestinationRoot& root, std::atomic<std::uint64_t>& counter,
                                 const CopyHooks& hooks = {}, ChunkGate go_on = {},
                                 const std::filesystem::path& source_name = {}, const CopyOwner& owner = {});

// Reads the temporary file back from the medium and gives it the final name without replacing
// anything, then flushes the folder. Gives the digest. A read-back that differs from the
// digest fails with kChecksumMismatch and names nothing. The name is given relative to the
// folder's handle, and then looked at: when it leads to another file than the one read back (the
// temporary file was swapped meanwhile), the copy fails with replaced_while_saved_message. When
// the final name is taken, the file there counts as this copy only when its size and digest
// (also read from the medium) are equal; otherwise kDifferentFileExists, and the file there is
// left as it was. The temporary file is gone afterwards in every case.
Result<std::string> persist_no_clobber(PendingCopy copy);

// The digest of a file's content, read through the page cache. Touches no counter. Fails with
// kChangedWhileRead when the file's stamp moved while it was read: the bytes are then no
// version of the file, and their digest must not stand for it. `hooks.after_chunk` is called
// after each chunk read. `name` is the path the card knows the file by, for a `path` that reaches
// a file held open (its /proc/self/fd path), as copy_to_temp's `source_name`; empty: the look is
// at `path`.
Result<std::string> hash_file(const std::filesystem::path& path, const CopyHooks& hooks = {},
                              const std::filesystem::path& name = {});

// The digest when the file at `target` is this copy (a regular file of `expected_size` whose
// content, read from the medium, has `digest`); kDifferentFileExists when it is another file;
// the system's error when it cannot be read. Never changes the file.
Result<std::string> check_existing_matches(const std::filesystem::path& target, std::uint64_t expected_size,
                                           std::string_view digest);

// The ways of taking a final name without replacing anything, in the order they are tried: a
// rename that refuses an existing name; where the file system does not offer it, a hard link
// and the temporary name's removal; where it has no hard links either, a look-up and a rename
// under a process-wide lock.
enum class ClaimWay { Rename, Link, LockedRename };
enum class Claim { Claimed, Taken };

// Moves the file named `temp` to `target`, both names in the folder held as `folder_fd`, unless
// something already carries that name (Taken: both left as they were). Starts with `first` and
// falls back along the order above when a way is refused by the file system. In the look-up only
// "no such file" counts as free; any other failure is returned. Exposed so that each way can be
// exercised on any file system.
Result<Claim> claim_final_name(int folder_fd, std::string_view temp, std::string_view target,
                               ClaimWay first = ClaimWay::Rename);

// Removes the temporary copy files in `folder` (which lies in `root`, reached as the copies reach
// it: hold_destination_root, then down without following a link or crossing a mount) that no
// live copy holds, and nothing else (not links, not other names). A file a copy of this process
// holds stays, unless it is one `sweeper` no longer wants (see CopyOwner). Gives the number
// removed. Best effort: what cannot be examined stays.
std::size_t remove_stale_temporaries(const DestinationRoot& root, const std::filesystem::path& folder,
                                     const CopyOwner& sweeper = {});
// The same in a folder already held.
std::size_t remove_stale_temporaries_at(const platform::HeldFolder& folder, const CopyOwner& sweeper = {});

// The card's file read again from the card itself, as copy_to_temp reads it: with O_DIRECT where
// the file system allows it, else each range's cached pages dropped just before it is read, so
// that the read reaches the card rather than the memory of an earlier read. Fails like
// hash_file, with a source read error (is_source_read_error) when the card cannot be read.
Result<std::string> hash_from_card(const std::filesystem::path& source);

// "The card gives different data at each read of IMG_0007.JPG: the card or its reader may be
// failing": no two of three reads of the file agree.
std::string card_reads_disagree_message(std::string_view file);
// "The card gave different data at one read of IMG_0007.JPG, so that copy was not kept: press
// Retry to copy it again.": this copy's read was the one that two others contradict.
std::string card_read_wrong_once_message(std::string_view file);
// "IMG_0007.JPG on drive SSD_2 holds other bytes than the card (a read of the card gave wrong
// data once): it was kept; delete it, then press Retry.": a copy verified under a read that two
// later reads contradict. `file` is the copy's path below the destination `root`.
std::string copy_holds_other_bytes_message(const std::filesystem::path& file, const std::filesystem::path& root);

// "DCIM/IMG_0007.JPG on drive SSD_2 holds the file as it was before it changed on the card (the
// camera or another program wrote it again): it was kept; delete it, then press Retry to copy the
// file as it is now.": a copy verified under a read of the card's file that was written again on
// the card since. `file` is the copy's path below the destination `root`.
std::string copy_of_changed_file_message(const std::filesystem::path& file, const std::filesystem::path& root);

// The second half of copy_and_verify_blocking: the digest recorded with the stamp of the
// source as the copy read it (or compared with the first one recorded), then
// persist_no_clobber. Gives the digest the copy holds.
//
// When the digest differs from the one recorded and the source's stamp does too
// (written_again_since), no read was wrong: the card's file was written again between the two
// reads. This copy's digest and stamp take the first one's place, the copies verified under it
// fail with copy_of_changed_file_message (their files are kept, never overwritten), and this
// copy goes on; when another copy settled the file on other bytes meanwhile, it fails with
// kSourceChanged.
//
// When the digest differs and the stamp does not (or the first read left none), neither read is
// trusted: the card's file (`source`, the card's file as the copy read it) is read a third time
// from the card itself, as copy_to_temp reads it.
// This copy's read agreed with by the third: the recorded digest was the odd one out; it is
// replaced and the copies verified under it fail with copy_holds_other_bytes_message (their files
// are kept, never overwritten), and this copy goes on. The recorded digest agreed with: this copy
// fails with card_read_wrong_once_message and names nothing. No two agreeing: the recorded digest
// is cleared, the copies verified under it fail, and this one fails, with
// card_reads_disagree_message. Without a `source` a difference fails with card_mismatch_message.
Result<std::string> finish_verified_copy(PendingCopy copy, std::string_view job_id, db::Store& store,
                                         std::int64_t file_id, const std::filesystem::path& source = {});

// One file to one destination, start to end: copy_to_temp with the destination's byte counter
// of `control`, the digest recorded as the file's source_hash (or compared with the one
// recorded first: a difference fails with card_mismatch_message and names nothing), then
// persist_no_clobber. Success means the file under its final name is verified.
Result<void> copy_and_verify_blocking(const std::filesystem::path& source, const std::filesystem::path& target,
                                      const DestinationRoot& root, std::string_view job_id, jobs::JobControl& control, std::size_t dest_idx,
                                      db::Store& store, std::int64_t file_id, const CopyHooks& hooks = {});

}  // namespace tarnwick::pipeline
