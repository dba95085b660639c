/*
 * Reads and writes the rows behind a job's files, their copies and its destinations. A copy moves
 * between 'pending', 'verified' and 'failed': the pending lists say what is still owed, the
 * setters record how a copy ended, and reset_failed_items or owe_copies_again puts it back to
 * 'pending'. The digest of the source file ties these together: the first read stores it, later
 * reads are compared with it, and a copy can be marked verified on condition that it still stands.
 * When the digest turns out wrong or the source has changed, the settle functions replace it and
 * fail the copies verified against it in one transaction.
 */
#include "db/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace tarnwick::db {
namespace {

Result<std::optional<std::string>> read_source_hash(Connection& c, std::string_view job_id, std::int64_t file_id) {
  return c.scalar<std::optional<std::string>>("SELECT source_hash FROM files WHERE job_id = ?1 AND id = ?2", job_id,
                                              file_id);
}

// Gives nothing while the file has no digest, whatever the stamp column holds; a digest without a
// stamp is a valid result, since record_source_hash stores one alone.
Result<std::optional<SourceRead>> read_source_read(Connection& c, std::string_view job_id, std::int64_t file_id) {
  std::optional<SourceRead> read;
  auto r = c.one_row(
      "SELECT source_hash, source_stamp FROM files WHERE job_id = ?1 AND id = ?2",
      [&](const Statement& row) -> Result<void> {
        RowReader r(row);
        auto digest = r.next<std::optional<std::string>>();
        auto stamp = r.next<std::optional<std::string>>();
        if (auto ok = r.status(); !ok) return ok;
        if (digest) read = SourceRead{std::move(*digest), std::move(stamp)};
        return {};
      },
      job_id, file_id);
  if (!r) return fail(r.error());
  return read;
}

// Fails every copy of the file verified now, each with the sentence `failed_copy` gives for its
// destination, and marks it kept unlike the card for `why`; inside the caller's transaction.
Result<void> fail_verified_copies(Connection& c, std::string_view job_id, std::int64_t file_id, KeptUnlikeCard why,
                                  const std::function<std::string(std::int64_t dest_idx)>& failed_copy) {
  // The destinations are collected before the first update, so the query is not still walking rows
  // whose status the loop changes.
  auto verified = c.column<std::int64_t>(
      "SELECT dest_idx FROM copies WHERE job_id = ?1 AND file_id = ?2 AND status = 'verified' ORDER BY dest_idx",
      job_id, file_id);
  if (!verified) return fail(verified.error());
  // With verified copies at destinations 0 and 2 and a failed one at 1, failed_copy is called for
  // 0 and 2, and the copy at 1 keeps its own error. The callback runs while the caller's
  // transaction is open, so it should be quick.
  for (const std::int64_t idx : *verified) {
    if (auto r = c.run("UPDATE copies SET status = 'failed', error = ?4, kept_unlike_card = ?5 WHERE job_id = ?1 AND "
                       "file_id = ?2 AND dest_idx = ?3",
                       job_id, file_id, idx, failed_copy(idx), static_cast<std::int64_t>(why));
        !r)
      return r;
  }
  return {};
}

}  // namespace

// The columns are taken by position, so the order of these reads must match kFileRowColumns
// exactly. A column added there needs its read at the same place here, or the fields after it
// receive their neighbours' values.
Result<FileRow> read_file_row(const Statement& row) {
  RowReader r(row);
  FileRow f;
  f.id = r.next<std::int64_t>();
  f.rel_path = r.next<std::string>();
  f.kind = file_kind_from_str(r.next<std::string>());
  f.preview_status = r.next<std::string>();
  f.preview_path = r.next<std::optional<std::string>>();
  f.upload_status = r.next<std::string>();
  f.dest_rel = r.next<std::optional<std::string>>();
  f.cull_status = r.next<std::string>();
  f.cull_error = r.next<std::optional<std::string>>();
  f.cull_place = r.next<std::optional<std::string>>();
  f.sort_problem = r.next<std::optional<std::string>>();
  f.size = static_cast<std::uint64_t>(r.next<std::int64_t>());
  f.modified_ns = r.next<std::optional<std::int64_t>>();
  f.read_problem = r.next<std::optional<std::string>>();
  // Conversion errors are collected by the reader and asked for once, after the last column; the
  // row must not be used before this check.
  if (auto ok = r.status(); !ok) return fail(ok.error());
  return f;
}

Result<std::vector<FileRow>> list_files(Store& store, std::string_view job_id) {
  return store.read([&](Connection& c) -> Result<std::vector<FileRow>> {
    std::vector<FileRow> files;
    auto r = c.each_row(
        fmt::format("SELECT {} FROM files f WHERE f.job_id = ?1 ORDER BY f.id", kFileRowColumns),
        [&](const Statement& row) -> Result<void> {
          auto f = read_file_row(row);
          if (!f) return fail(f.error());
          files.push_back(std::move(*f));
          return {};
        },
        job_id);
    if (!r) return fail(r.error());
    return files;
  });
}

// The rows come in the order of `ids`, not sorted: 7, 3, 7 gives file 7, file 3 and file 7 again.
// An id that is not a file of this job adds nothing and is no error, so the result can be shorter
// than the list.
Result<std::vector<FileRow>> list_files_of(Store& store, std::string_view job_id, const std::vector<std::int64_t>& ids) {
  return store.read([&](Connection& c) -> Result<std::vector<FileRow>> {
    std::vector<FileRow> files;
    const std::string sql = fmt::format("SELECT {} FROM files f WHERE f.job_id = ?1 AND f.id = ?2", kFileRowColumns);
    for (const std::int64_t id : ids) {
      auto r = c.each_row(
          sql,
          [&](const Statement& row) -> Result<void> {
            auto f = read_file_row(row);
            if (!f) return fail(f.error());
            files.push_back(std::move(*f));
            return {};
          },
          job_id, id);
      if (!r) return fail(r.error());
    }
    return files;
  });
}

// Works on a connection the caller already holds, so that the destinations can be read together
// with other rows; list_destinations is the same read for callers without one.
Result<std::vector<DestinationRow>> read_destinations(Connection& c, std::string_view job_id) {
  std::vector<DestinationRow> destinations;
  auto r = c.each_row(
      "SELECT idx, path, role, problem FROM destinations WHERE job_id = ?1 ORDER BY idx",
      [&](const Statement& row) -> Result<void> {
        RowReader r(row);
        DestinationRow d;
        d.idx = r.next<std::int64_t>();
        d.path = r.next<std::string>();
        d.role = destination_role_from_text(r.next<std::string>());
        d.problem = r.next<std::optional<std::string>>();
        if (auto ok = r.status(); !ok) return ok;
        destinations.push_back(std::move(d));
        return {};
      },
      job_id);
  if (!r) return fail(r.error());
  return destinations;
}

Result<std::vector<DestinationRow>> list_destinations(Store& store, std::string_view job_id) {
  return store.read([&](Connection& c) { return read_destinations(c, job_id); });
}

// Sorted by idx because the order carries meaning: working_copy_index takes the first local path
// in such a list as the working copy's destination.
Result<std::vector<std::string>> destination_paths(Store& store, std::string_view job_id) {
  return store.read([&](Connection& c) {
    return c.column<std::string>("SELECT path FROM destinations WHERE job_id = ?1 ORDER BY idx", job_id);
  });
}

Result<std::optional<std::string>> destination_filesystem(Store& store, std::string_view job_id, std::int64_t idx) {
  return store.read([&](Connection& c) {
    return c.scalar<std::optional<std::string>>("SELECT filesystem FROM destinations WHERE job_id = ?1 AND idx = ?2",
                                                job_id, idx);
  });
}

Result<std::optional<std::string>> destination_resolved(Store& store, std::string_view job_id, std::int64_t idx) {
  return store.read([&](Connection& c) {
    return c.scalar<std::optional<std::string>>("SELECT resolved FROM destinations WHERE job_id = ?1 AND idx = ?2",
                                                job_id, idx);
  });
}

Result<std::optional<std::string>> destination_folder(Store& store, std::string_view job_id, std::int64_t idx) {
  return store.read([&](Connection& c) {
    return c.scalar<std::optional<std::string>>("SELECT folder FROM destinations WHERE job_id = ?1 AND idx = ?2",
                                                job_id, idx);
  });
}

// The first identity recorded stays. Once folder has a value the condition matches no row, and the
// call still succeeds, so a caller that needs to know which identity holds must read it with
// destination_folder.
Result<void> record_destination_folder(Store& store, std::string_view job_id, std::int64_t idx,
                                       std::string_view identity) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE destinations SET folder = ?3 WHERE job_id = ?1 AND idx = ?2 AND folder IS NULL", job_id, idx,
                 identity);
  });
}

Result<std::vector<std::int64_t>> list_verified_copies(Store& store, std::string_view job_id, std::int64_t dest_idx) {
  return store.with_conn([&](Connection& c) {
    return c.column<std::int64_t>(
        "SELECT file_id FROM copies WHERE job_id = ?1 AND dest_idx = ?2 AND status = 'verified' ORDER BY file_id",
        job_id, dest_idx);
  });
}

// Gives how many copies really went back to 'pending'. For files 4, 5 and 9 where the copy of 5
// has failed, the result is 2 and the failed copy keeps its error. An id listed twice counts once,
// because the list is used as a set.
Result<std::size_t> owe_copies_again(Store& store, std::string_view job_id, std::int64_t dest_idx,
                                     const std::vector<std::int64_t>& file_ids) {
  // With no ids there is nothing to change, so the store is not asked at all.
  if (file_ids.empty()) return std::size_t{0};
  return store.with_conn([&](Connection& c) -> Result<std::size_t> {
    auto r = c.run(
        "UPDATE copies SET status = 'pending', error = NULL WHERE job_id = ?1 AND dest_idx = ?2 AND "
        "status = 'verified' AND file_id IN (SELECT value FROM json_each(?3))",
        job_id, dest_idx, id_array(file_ids));
    if (!r) return fail(r.error());
    // The count belongs to the last statement on this connection, so it is read before the
    // connection is given up.
    return static_cast<std::size_t>(c.changes());
  });
}

// Written once, like the folder identity: a later call with another value changes nothing and
// reports success.
Result<void> record_destination_filesystem(Store& store, std::string_view job_id, std::int64_t idx,
                                           std::string_view identity) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE destinations SET filesystem = ?3 WHERE job_id = ?1 AND idx = ?2 AND filesystem IS NULL",
                 job_id, idx, identity);
  });
}

// Passing no sentence clears the problem. IS NOT compares NULL as a value, so setting the first
// sentence and clearing it both match, while storing the same sentence again touches no row; with
// <> a NULL on either side would match nothing.
Result<void> set_destination_problem(Store& store, std::string_view job_id, std::int64_t idx,
                                     const std::optional<std::string>& sentence) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE destinations SET problem = ?3 WHERE job_id = ?1 AND idx = ?2 AND problem IS NOT ?3", job_id,
                 idx, sentence);
  });
}

// The same rule as set_destination_problem, for one file: no sentence clears it, and an unchanged
// one causes no write.
Result<void> set_read_problem(Store& store, std::string_view job_id, std::int64_t file_id,
                              const std::optional<std::string>& sentence) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE files SET read_problem = ?3 WHERE job_id = ?1 AND id = ?2 AND read_problem IS NOT ?3", job_id,
                 file_id, sentence);
  });
}

// Adds up the source sizes of the files whose copy to this destination is still pending: sizes 10,
// 20 and 30 give 60. The sum over no rows is NULL in SQL, which COALESCE turns into 0.
Result<std::uint64_t> pending_copy_bytes(Store& store, std::string_view job_id, std::int64_t dest_idx) {
  return store.with_conn([&](Connection& c) -> Result<std::uint64_t> {
    auto bytes = c.scalar<std::int64_t>(
        "SELECT COALESCE(sum(f.size), 0) FROM copies c JOIN files f ON f.job_id = c.job_id AND f.id = c.file_id "
        "WHERE c.job_id = ?1 AND c.dest_idx = ?2 AND c.status = 'pending'",
        job_id, dest_idx);
    if (!bytes) return fail(bytes.error());
    // A negative total is raised to 0 before the cast, since -1 as an unsigned number would be an
    // enormous byte count.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*bytes, 0));
  });
}

Result<std::string> copy_status(Store& store, std::string_view job_id, std::int64_t file_id, std::int64_t dest_idx) {
  return store.with_conn([&](Connection& c) {
    return c.scalar<std::string>("SELECT status FROM copies WHERE job_id = ?1 AND file_id = ?2 AND dest_idx = ?3",
                                 job_id, file_id, dest_idx);
  });
}

// Stores the status word as given. The read-back mark goes with every call, but the
// kept-unlike-card mark goes only when the copy becomes 'verified': a copy set to 'pending' or
// 'failed' still remembers why it was kept.
Result<void> set_copy_status(Store& store, std::string_view job_id, std::int64_t file_id, std::int64_t dest_idx,
                             std::string_view status, const std::optional<std::string>& error) {
  return store.with_conn([&](Connection& c) {
    return c.run(
        "UPDATE copies SET status = ?4, error = ?5, read_back_failed = 0, "
        "kept_unlike_card = CASE WHEN ?4 = 'verified' THEN 0 ELSE kept_unlike_card END "
        "WHERE job_id = ?1 AND file_id = ?2 AND dest_idx = ?3",
        job_id, file_id, dest_idx, status, error);
  });
}

// Fails the copy and sets the mark that sets a failed read-back apart from other failures. The
// next set_copy_status on this copy takes the mark away.
Result<void> set_copy_failed_read_back(Store& store, std::string_view job_id, std::int64_t file_id,
                                       std::int64_t dest_idx, std::string_view error) {
  return store.with_conn([&](Connection& c) {
    return c.run(
        "UPDATE copies SET status = 'failed', error = ?4, read_back_failed = 1 WHERE job_id = ?1 AND file_id = ?2 "
        "AND dest_idx = ?3",
        job_id, file_id, dest_idx, error);
  });
}

Result<void> clear_sweep_owed(Store& store, std::string_view job_id, std::int64_t idx) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE destinations SET sweep_owed = 0 WHERE job_id = ?1 AND idx = ?2", job_id, idx);
  });
}

// Covers all jobs, grouped by job and then in destination order. An entry comes back on each call
// until clear_sweep_owed is called for it, so the clearing belongs after the sweep and not before
// it.
Result<std::vector<std::pair<std::string, std::int64_t>>> destinations_owing_sweep(Store& store) {
  return store.with_conn([&](Connection& c) -> Result<std::vector<std::pair<std::string, std::int64_t>>> {
    std::vector<std::pair<std::string, std::int64_t>> out;
    auto r = c.each_row("SELECT job_id, idx FROM destinations WHERE sweep_owed = 1 ORDER BY job_id, idx",
                        [&](const Statement& row) -> Result<void> {
                          out.emplace_back(row.get<std::string>(0).value_or(""), row.get<std::int64_t>(1).value_or(0));
                          return {};
                        });
    if (!r) return fail(r.error());
    return out;
  });
}

// Makes the same change as fail_verified_copies, but for one copy and whatever its present status.
// The mark outlives a retry, because reset_failed_items resets status and error alone; it goes
// when the copy is verified.
Result<void> set_copy_kept_unlike_card(Store& store, std::string_view job_id, std::int64_t file_id,
                                       std::int64_t dest_idx, std::string_view error, KeptUnlikeCard why) {
  return store.with_conn([&](Connection& c) {
    return c.run(
        "UPDATE copies SET status = 'failed', error = ?4, kept_unlike_card = ?5 WHERE job_id = ?1 AND file_id = ?2 "
        "AND dest_idx = ?3",
        job_id, file_id, dest_idx, error, static_cast<std::int64_t>(why));
  });
}

// The inner query sits inside COALESCE so that a copy without a row reads as 0, and so as
// KeptUnlikeCard::No, instead of being an error.
Result<KeptUnlikeCard> copy_kept_unlike_card(Store& store, std::string_view job_id, std::int64_t file_id,
                                             std::int64_t dest_idx) {
  auto why = store.with_conn([&](Connection& c) {
    return c.scalar<std::int64_t>(
        "SELECT COALESCE((SELECT kept_unlike_card FROM copies WHERE job_id = ?1 AND file_id = ?2 AND "
        "dest_idx = ?3), 0)",
        job_id, file_id, dest_idx);
  });
  if (!why) return fail(why.error());
  // Turns the stored number back into the enum: 0 is no mark and 2 is a changed file. Any other
  // number still means the copy was kept unlike the card, so it must not fall back to No.
  switch (*why) {
    case 0:
      return KeptUnlikeCard::No;
    case 2:
      return KeptUnlikeCard::FileChanged;
    default:
      return KeptUnlikeCard::ReadWrong;  // 1, the only mark older versions set
  }
}

// Gives the sizes in file id order, the order of list_pending_copies, so that the first `limit`
// sizes belong to the first files of that list as long as no copy changes status in between.
// SQLite takes a negative limit as no limit.
Result<std::vector<std::uint64_t>> pending_copy_sizes(Store& store, std::string_view job_id, std::int64_t dest_idx,
                                                      std::int64_t limit) {
  auto sizes = store.with_conn([&](Connection& c) {
    return c.column<std::int64_t>(
        "SELECT f.size FROM copies c JOIN files f ON f.job_id = c.job_id AND f.id = c.file_id "
        "WHERE c.job_id = ?1 AND c.dest_idx = ?2 AND c.status = 'pending' ORDER BY c.file_id LIMIT ?3",
        job_id, dest_idx, limit);
  });
  if (!sizes) return fail(sizes.error());
  std::vector<std::uint64_t> out;
  out.reserve(sizes->size());
  // Negative sizes become 0 here one by one, whereas pending_copy_bytes raises only the total.
  for (std::int64_t size : *sizes) out.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)));
  return out;
}

Result<std::vector<std::int64_t>> list_pending_copies(Store& store, std::string_view job_id, std::int64_t dest_idx) {
  return store.with_conn([&](Connection& c) {
    return c.column<std::int64_t>( "SELECT file_id FROM copies WHERE job_id = ?1 AND dest_idx = ?2 AND status = 'pending' ORDER BY file_id",
               job_id, dest_idx);
  });
}

Result<std::uint64_t> file_size(Store& store, std::string_view job_id, std::int64_t file_id) {
  auto size = store.read([&](Connection& c) {
    return c.scalar<std::int64_t>("SELECT size FROM files WHERE job_id = ?1 AND id = ?2", job_id, file_id);
  });
  if (!size) return fail(size.error());
  return static_cast<std::uint64_t>(*size);
}

Result<std::optional<std::string>> file_source_hash(Store& store, std::string_view job_id, std::int64_t file_id) {
  return store.read([&](Connection& c) { return read_source_hash(c, job_id, file_id); });
}

// Nothing as the result means the digest was stored now or equals the stored one. On a
// disagreement the earlier digest is given back and the row stays as it was: with "ab" stored,
// recording "cd" returns "ab". Deciding which read was right is left to the settle functions.
Result<std::optional<std::string>> record_source_hash(Store& store, std::string_view job_id, std::int64_t file_id,
                                                      std::string_view digest) {
  // The read and the write share one hold of the lock, so two readers of the same file cannot
  // both see NULL and the second overwrite the first digest.
  return store.with_conn([&](Connection& c) -> Result<std::optional<std::string>> {
    auto stored = read_source_hash(c, job_id, file_id);
    if (!stored) return fail(stored.error());
    if (!*stored) {
      // The stamp column is left alone, so a later record_source_read with the same digest can
      // still fill it in.
      auto w = c.run("UPDATE files SET source_hash = ?3 WHERE job_id = ?1 AND id = ?2 AND source_hash IS NULL",
                     job_id, file_id, digest);
      if (!w) return fail(w.error());
      return std::nullopt;
    }
    if (**stored == digest) return std::nullopt;
    return stored;
  });
}

Result<std::optional<SourceRead>> file_source_read(Store& store, std::string_view job_id, std::int64_t file_id) {
  return store.with_conn([&](Connection& c) { return read_source_read(c, job_id, file_id); });
}

// Has four outcomes. With no digest stored, digest and stamp are both written. The same digest
// without a stamp gets this stamp. The same digest with a stamp keeps the older stamp. A different
// digest changes nothing and is given back with its stamp; that last case is the only one with a
// value in the result.
Result<std::optional<SourceRead>> record_source_read(Store& store, std::string_view job_id, std::int64_t file_id,
                                                     std::string_view digest, std::string_view stamp) {
  // One hold of the lock, as record_source_hash.
  return store.with_conn([&](Connection& c) -> Result<std::optional<SourceRead>> {
    auto stored = read_source_read(c, job_id, file_id);
    if (!stored) return fail(stored.error());
    // The digest is compared before the stamp: a stamp must not be added to, or taken as settled
    // for, a digest this read disagrees with.
    if (*stored && (*stored)->digest != digest) return stored;
    if (*stored && (*stored)->stamp) return std::nullopt;
    // The condition repeats the cases the checks above let through, so the statement by itself
    // cannot overwrite another digest or an existing stamp.
    auto w = c.run("UPDATE files SET source_hash = ?3, source_stamp = ?4 WHERE job_id = ?1 AND id = ?2 AND "
                   "(source_hash IS NULL OR (source_hash = ?3 AND source_stamp IS NULL))",
                   job_id, file_id, digest, stamp);
    if (!w) return fail(w.error());
    return std::nullopt;
  });
}

// Settles a stored digest found to be wrong. If A is stored, `wrong` is A and `agreed` is B, the
// verified copies fail as ReadWrong and B takes the place of A; without an agreed digest the
// column is cleared, and the next recorded read counts as the first.
Result<bool> settle_disagreeing_reads(Store& store, std::string_view job_id, std::int64_t file_id,
                                      std::string_view wrong, const std::optional<std::string>& agreed,
                                      const std::function<std::string(std::int64_t dest_idx)>& failed_copy) {
  // Both changes share one transaction, because a digest replaced without failing the copies would
  // leave them 'verified' against bytes no longer believed.
  return store.transaction([&](Connection& c) -> Result<bool> {
    auto stored = read_source_hash(c, job_id, file_id);
    if (!stored) return fail(stored.error());
    // If the stored digest is no longer `wrong`, someone else has settled it or it was cleared.
    // Its present copies were judged by other rules then, so nothing is touched and the answer is
    // false.
    if (*stored != std::optional<std::string>(std::string(wrong))) return false;
    if (auto r = fail_verified_copies(c, job_id, file_id, KeptUnlikeCard::ReadWrong, failed_copy); !r) {
      return fail(r.error());
    }
    // The reads that agree were of the file the first one stamped: its stamp stays with their
    // digest, and goes with a digest cleared.
    if (auto r = c.run("UPDATE files SET source_hash = ?3, source_stamp = CASE WHEN ?3 IS NULL THEN NULL ELSE "
                       "source_stamp END WHERE job_id = ?1 AND id = ?2",
                       job_id, file_id, agreed);
        !r) {
      return fail(r.error());
    }
    return true;
  });
}

// For a source whose content changed between two reads, where both digests were right in their
// time. Unlike settle_disagreeing_reads it marks the copies FileChanged and replaces the stamp
// along with the digest, since the old stamp describes the earlier content.
Result<bool> settle_rewritten_source(Store& store, std::string_view job_id, std::int64_t file_id,
                                     std::string_view earlier, std::string_view now, std::string_view now_stamp,
                                     const std::function<std::string(std::int64_t dest_idx)>& failed_copy) {
  return store.transaction([&](Connection& c) -> Result<bool> {
    auto stored = read_source_hash(c, job_id, file_id);
    if (!stored) return fail(stored.error());
    // Acts only while the earlier digest is still the stored one, so calling it a second time with
    // the same arguments gives false and fails no copy made since, provided the two digests
    // differ.
    if (*stored != std::optional<std::string>(std::string(earlier))) return false;
    if (auto r = fail_verified_copies(c, job_id, file_id, KeptUnlikeCard::FileChanged, failed_copy); !r) {
      return fail(r.error());
    }
    if (auto r = c.run("UPDATE files SET source_hash = ?3, source_stamp = ?4 WHERE job_id = ?1 AND id = ?2", job_id,
                       file_id, now, now_stamp);
        !r) {
      return fail(r.error());
    }
    return true;
  });
}

// Marks the copy verified only if the file's digest is still the one the copy was checked against.
// Test and write are one statement, so a settle function cannot replace the digest between them
// and leave a stale copy 'verified'. A cleared digest is NULL, equals nothing and so also refuses.
Result<bool> set_copy_verified_if_digest(Store& store, std::string_view job_id, std::int64_t file_id,
                                         std::int64_t dest_idx, std::string_view digest) {
  return store.with_conn([&](Connection& c) -> Result<bool> {
    auto r = c.run("UPDATE copies SET status = 'verified', error = NULL, kept_unlike_card = 0 WHERE job_id = ?1 AND "
                   "file_id = ?2 AND "
                   "dest_idx = ?3 AND (SELECT source_hash FROM files WHERE job_id = ?1 AND id = ?2) = ?4",
                   job_id, file_id, dest_idx, digest);
    if (!r) return fail(r.error());
    // No changed row means the digest has moved on or the copy has no row; the copy then keeps its
    // status and the caller has to deal with it.
    return c.changes() > 0;
  });
}

// True when the destination differs from the selects in either direction: a select whose copy is
// not verified, or a verified copy of a photo that is not a select. A pending copy of a photo in
// 'others' does not count. IS NOT is needed for photos without a place, whose NULL would slip past
// <>. Photos with no copies row for this destination are not seen.
Result<bool> selects_destination_stale(Store& store, std::string_view job_id, std::int64_t dest_idx) {
  return store.read([&](Connection& c) {
    return c.scalar<bool>(
        "SELECT EXISTS (SELECT 1 FROM copies c JOIN files f ON f.job_id = c.job_id AND f.id = c.file_id "
        "WHERE c.job_id = ?1 AND c.dest_idx = ?2 AND f.kind IN ('jpeg', 'raw', 'image') AND ("
        "(f.cull_place = 'selects' AND c.status <> 'verified') OR "
        "(f.cull_place IS NOT 'selects' AND c.status = 'verified')))",
        job_id, dest_idx);
  });
}

// Puts what failed or was held in a job back to work and gives the number of rows reset. Two
// failed copies and one failed original with five stored parts give 3, as the deleted parts are
// not counted; lifting a hold on the job itself adds 1.
Result<std::uint64_t> reset_failed_items(Store& store, std::string_view job_id) {
  // Each step touches only rows still in the state it resets, so a run stopped by a failing
  // step leaves the earlier steps done and a later retry simply completes the rest. The parts
  // of a failed original are deleted before the original forgets its upload, so no part outlives
  // the upload it belonged to; a held original keeps its upload and parts and resumes.
  struct Step {
    std::string_view sql;
    // False for rows that merely go along with another item, so that they do not inflate the
    // number returned.
    bool counted;
  };
  // A held original returns to 'uploading' only if it has both its id and its part size, which
  // resuming needs; otherwise it starts as 'pending'. A failed one always starts as 'pending' with
  // its upload fields cleared and its restarts back at 0.
  static constexpr std::array<Step, 8> kSteps = {{
      {"UPDATE copies SET status = 'pending', error = NULL WHERE job_id = ?1 AND status = 'failed'", true},
      {"UPDATE files SET preview_status = 'pending', preview_error = NULL "
       "WHERE job_id = ?1 AND preview_status = 'failed'",
       true},
      {"UPDATE files SET upload_status = 'pending', upload_error = NULL WHERE job_id = ?1 AND upload_status = 'failed'",
       true},
      {"UPDATE files SET video_status = 'pending', video_error = NULL WHERE job_id = ?1 AND video_status = 'failed'",
       true},
      {"UPDATE files SET cull_status = 'pending', cull_error = NULL WHERE job_id = ?1 AND cull_status = 'failed'",
       true},
      {"DELETE FROM original_parts WHERE job_id = ?1 AND key IN "
       "(SELECT key FROM originals WHERE job_id = ?1 AND status = 'failed')",
       false},
      // Every right-hand side sees the row as it was before the update.
      {"UPDATE originals SET "
       "status = CASE WHEN status = 'held' AND original_id IS NOT NULL AND part_size IS NOT NULL "
       "THEN 'uploading' ELSE 'pending' END, "
       "error = NULL, upgrade_url = NULL, "
       "original_id = CASE WHEN status = 'failed' THEN NULL ELSE original_id END, "
       "upload_id = CASE WHEN status = 'failed' THEN NULL ELSE upload_id END, "
       "part_size = CASE WHEN status = 'failed' THEN NULL ELSE part_size END, "
       "expires_at = CASE WHEN status = 'failed' THEN NULL ELSE expires_at END, "
       "restarts = CASE WHEN status = 'failed' THEN 0 ELSE restarts END "
       "WHERE job_id = ?1 AND status IN ('failed', 'held')",
       true},
      {"UPDATE jobs SET originals_hold_error = NULL, originals_hold_upgrade_url = NULL "
       "WHERE id = ?1 AND originals_hold_error IS NOT NULL",
       true},
  }};
  return store.with_conn([&](Connection& c) -> Result<std::uint64_t> {
    std::uint64_t changed = 0;
    for (const auto& step : kSteps) {
      if (auto r = c.run(step.sql, job_id); !r) return fail(r.error());
      // Read right after its own step, because the next statement replaces the count.
      if (step.counted) changed += static_cast<std::uint64_t>(c.changes());
    }
    return changed;
  });
}

Result<bool> any_cull_pending(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) -> Result<bool> {
    auto any = c.scalar<std::int64_t>(kAnyCullPendingQuery, job_id);
    if (!any) return fail(any.error());
    return *any != 0;
  });
}

// Includes 'uploading' as well as 'pending', so a video whose upload began but was never recorded
// as finished is listed again and not forgotten.
Result<std::vector<std::int64_t>> list_video_pending(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) {
    return c.column<std::int64_t>(
               "SELECT id FROM files WHERE job_id = ?1 AND video_status IN ('pending', 'uploading') ORDER BY id",
               job_id);
  });
}

Result<std::string> file_video_status(Store& store, std::string_view job_id, std::int64_t file_id) {
  return store.with_conn([&](Connection& c) {
    return c.scalar<std::string>("SELECT video_status FROM files WHERE job_id = ?1 AND id = ?2", job_id, file_id);
  });
}

}  // namespace tarnwick::db
