// A job's files, destinations and per-destination copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/records.h"
#include "db/store.h"

namespace tarnwick::db {

Result<std::vector<FileRow>> list_files(Store& store, std::string_view job_id);
// The job's files among `ids`, in `ids` order; an id the job does not have gives no row.
Result<std::vector<FileRow>> list_files_of(Store& store, std::string_view job_id, const std::vector<std::int64_t>& ids);

// The columns a FileRow is read from (with the files table named f), and its reader.
inline constexpr std::string_view kFileRowColumns =
    "f.id, f.rel_path, f.kind, f.preview_status, f.preview_path, f.upload_status, f.dest_rel, f.cull_status, "
    "f.cull_error, f.cull_place, f.sort_problem, f.size, f.modified_ns, f.read_problem";
Result<FileRow> read_file_row(const Statement& row);

// The job's destinations, on a connection the caller has locked.
Result<std::vector<DestinationRow>> read_destinations(Connection& conn, std::string_view job_id);
Result<std::vector<DestinationRow>> list_destinations(Store& store, std::string_view job_id);
Result<std::vector<std::string>> destination_paths(Store& store, std::string_view job_id);

// The identity of the filesystem the destination was on when the job was created; nothing for a
// cloud folder, or for a job stored before identities were recorded. The no-row error when the
// destination does not exist.
Result<std::optional<std::string>> destination_filesystem(Store& store, std::string_view job_id, std::int64_t idx);
// The destination's folder as resolved when the job was made (NewJob::destination_resolved);
// nothing for a cloud folder or a job stored before it was kept. The no-row error when the
// destination does not exist.
Result<std::optional<std::string>> destination_resolved(Store& store, std::string_view job_id, std::int64_t idx);
// What the destination's folder was when the job first held it (NewJob::destination_folders);
// nothing for a cloud folder or a job stored before it was kept. The no-row error when the
// destination does not exist.
Result<std::optional<std::string>> destination_folder(Store& store, std::string_view job_id, std::int64_t idx);
// Records the folder's identity for a destination that has none yet; one already recorded is kept.
Result<void> record_destination_folder(Store& store, std::string_view job_id, std::int64_t idx,
                                       std::string_view identity);
// File ids of the destination's copies counted verified, ascending.
Result<std::vector<std::int64_t>> list_verified_copies(Store& store, std::string_view job_id, std::int64_t dest_idx);
// Sets these copies to the destination back to "pending" when they are still "verified": their
// files were not found at their places. In one statement; gives how many changed.
Result<std::size_t> owe_copies_again(Store& store, std::string_view job_id, std::int64_t dest_idx,
                                     const std::vector<std::int64_t>& file_ids);
// Records the identity for a destination that has none yet; one already recorded is kept.
Result<void> record_destination_filesystem(Store& store, std::string_view job_id, std::int64_t idx,
                                           std::string_view identity);

// Records why the copies to the destination cannot go on, or clears it with nothing; the job
// lists it as one item until a pass finds the destination well. A missing row is not an error.
Result<void> set_destination_problem(Store& store, std::string_view job_id, std::int64_t idx,
                                     const std::optional<std::string>& sentence);
// Records why the card could not be read at the file, or clears it with nothing; one item for
// the file, whichever destinations met it. A missing row is not an error.
Result<void> set_read_problem(Store& store, std::string_view job_id, std::int64_t file_id,
                              const std::optional<std::string>& sentence);

// The status of one copy; the no-row error when it does not exist.
Result<std::string> copy_status(Store& store, std::string_view job_id, std::int64_t file_id, std::int64_t dest_idx);
// Sets one copy's status and error (NULL when absent); a missing row changes nothing.
Result<void> set_copy_status(Store& store, std::string_view job_id, std::int64_t file_id, std::int64_t dest_idx,
                             std::string_view status, const std::optional<std::string>& error);
// Fails one copy whose read-back did not hold the bytes written: the one failure that is a
// failed verification (a copy that could not be written at all is not one).
Result<void> set_copy_failed_read_back(Store& store, std::string_view job_id, std::int64_t file_id,
                                       std::int64_t dest_idx, std::string_view error);
// The bytes of the files whose copies to the destination are pending.
Result<std::uint64_t> pending_copy_bytes(Store& store, std::string_view job_id, std::int64_t dest_idx);
// The sizes of the files whose copies to the destination are pending, in file order (the order
// its copy stage takes them), the first `limit` of them.
Result<std::vector<std::uint64_t>> pending_copy_sizes(Store& store, std::string_view job_id, std::int64_t dest_idx,
                                                      std::int64_t limit);
// File ids of the destination's pending copies, ascending.
Result<std::vector<std::int64_t>> list_pending_copies(Store& store, std::string_view job_id, std::int64_t dest_idx);

// The file's size as scanned from the source; the no-row error when the file does not exist.
Result<std::uint64_t> file_size(Store& store, std::string_view job_id, std::int64_t file_id);
// The digest first read from the source; the no-row error when the file does not exist.
Result<std::optional<std::string>> file_source_hash(Store& store, std::string_view job_id, std::int64_t file_id);
// Records the first digest (giving nothing), gives nothing for an equal one, and gives the
// stored digest, writing nothing, when it differs: the first read stays the reference.
Result<std::optional<std::string>> record_source_hash(Store& store, std::string_view job_id, std::int64_t file_id,
                                                      std::string_view digest);
// A read of the card's file as the store keeps the first one: its digest, and the stamp the
// file had then (the reader's text; nothing when the reader had none, and for digests stored
// before stamps were kept).
struct SourceRead {
  std::string digest;
  std::optional<std::string> stamp;
};
// The read recorded first; nothing when no digest is recorded. The no-row error when the file
// does not exist.
Result<std::optional<SourceRead>> file_source_read(Store& store, std::string_view job_id, std::int64_t file_id);
// record_source_hash with the stamp of the file that was read: recorded with the first digest,
// and beside an equal digest that has none yet (the bytes it was taken from are this file's).
// Gives the recorded read, writing nothing, when its digest differs.
Result<std::optional<SourceRead>> record_source_read(Store& store, std::string_view job_id, std::int64_t file_id,
                                                     std::string_view digest, std::string_view stamp);

// A discarded job's local destinations owe a sweep of the temporary files its copies may have
// left (discard_job_owing_sweep marks them); the mark is cleared once a sweep reached the
// destination, so one that could not be reached is swept at a later start.
Result<void> clear_sweep_owed(Store& store, std::string_view job_id, std::int64_t idx);
// The destinations that owe a sweep, as {job id, destination index}, in job and index order.
Result<std::vector<std::pair<std::string, std::int64_t>>> destinations_owing_sweep(Store& store);
// Why a copy kept at its final name holds other bytes than the card (copies.kept_unlike_card):
// it was verified under a read of the card that later reads did not bear out, or under a read
// of the card's file as it was before the file was written again on the card.
enum class KeptUnlikeCard { No = 0, ReadWrong = 1, FileChanged = 2 };
// Fails one copy that holds other bytes than the card and was kept at its final name, for `why`:
// marked, so that a retry that meets the kept file still tells the user what it is and what to
// do, not merely that a different file is there. A copy verified later clears the mark.
Result<void> set_copy_kept_unlike_card(Store& store, std::string_view job_id, std::int64_t file_id,
                                       std::int64_t dest_idx, std::string_view error,
                                       KeptUnlikeCard why = KeptUnlikeCard::ReadWrong);
// Whether, and why, the copy's file at its final name is one kept unlike the card (above).
Result<KeptUnlikeCard> copy_kept_unlike_card(Store& store, std::string_view job_id, std::int64_t file_id,
                                             std::int64_t dest_idx);
// Two reads of a card file that disagreed, settled by a third read of the card itself: the
// first digest recorded (`wrong`) is replaced by the one two reads agree on (`agreed`), and every
// copy of the file verified under it (it held the wrong read's bytes, and stays as it is) is
// failed with the sentence `failed_copy` gives for its destination index, marked kept unlike the
// card (ReadWrong); or, with no `agreed` (no two reads agree), the digest and its stamp are
// cleared and those copies are failed all the same. All in one transaction, and only while
// `wrong` is still the recorded digest; gives whether it was.
Result<bool> settle_disagreeing_reads(Store& store, std::string_view job_id, std::int64_t file_id,
                                      std::string_view wrong, const std::optional<std::string>& agreed,
                                      const std::function<std::string(std::int64_t dest_idx)>& failed_copy);
// The card's file was written again since the digest `earlier` was recorded: no read was wrong,
// and the file as it is now (`now`, read when its stamp was `now_stamp`) takes its place. Every
// copy verified under `earlier` (the file as it was, which stays as it is) is failed with the
// sentence `failed_copy` gives for its destination index, marked kept unlike the card
// (FileChanged). One transaction, only while `earlier` is still the recorded digest; gives
// whether it was.
Result<bool> settle_rewritten_source(Store& store, std::string_view job_id, std::int64_t file_id,
                                     std::string_view earlier, std::string_view now, std::string_view now_stamp,
                                     const std::function<std::string(std::int64_t dest_idx)>& failed_copy);
// Marks the copy verified only while `digest` is still the file's recorded digest (a third read
// may have found it wrong meanwhile); gives whether it did.
Result<bool> set_copy_verified_if_digest(Store& store, std::string_view job_id, std::int64_t file_id,
                                         std::int64_t dest_idx, std::string_view digest);

// Whether the selection and the copies on that destination disagree.
Result<bool> selects_destination_stale(Store& store, std::string_view job_id, std::int64_t dest_idx);

// Sets every failed item of the job back to pending (copies, previews, uploads, videos, culls,
// originals, the job's originals hold); gives the number of rows changed.
Result<std::uint64_t> reset_failed_items(Store& store, std::string_view job_id);

// Whether any photo of the job still waits for its cull (pending, or waiting for the model).
// Asked after every photo culled and by every judge pass, so it reads the index of waiting
// photos and stops at the first: a count, or a walk of the job's rows, grew with the job.
inline constexpr std::string_view kAnyCullPendingQuery =
    "SELECT EXISTS(SELECT 1 FROM files WHERE job_id = ?1 AND cull_status IN ('pending', 'waiting_model'))";
Result<bool> any_cull_pending(Store& store, std::string_view job_id);
Result<std::vector<std::int64_t>> list_video_pending(Store& store, std::string_view job_id);
Result<std::string> file_video_status(Store& store, std::string_view job_id, std::int64_t file_id);

}  // namespace tarnwick::db
