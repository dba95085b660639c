/*
 * Writes new jobs, and reads and updates their rows. insert_job checks the names, looks at the
 * disks for a used card folder, then in one transaction repeats the stored half of that check and
 * writes the job, its destinations, its files and a copy row for each file on each destination,
 * adding up the running totals alongside. Several of the short updates after it carry their
 * condition in the WHERE clause, so that no other write can come between the test and the change,
 * and some report through changes() whether a row was hit.
 */
#include "db/jobs.h"

#include <fmt/format.h>

#include <unordered_set>

#include "capture/file_kind.h"
#include "db/job_lists.h"
#include "db/progress.h"
#include "db/progress_totals.h"
#include "util/path_names.h"
#include "util/text.h"

namespace tarnwick::db {
namespace {

// job_from_row reads these by position, so the two orders must change together; a column added in
// the middle of one alone would shift each value after it.
constexpr std::string_view kJobColumns =
    "id, created_at, source, source_label, folder_name, gallery_id, gallery_title, target_collection_id, status, "
    "first_visible_at, preview_long_edge, preview_quality, raw_folder, jpeg_folder, review, filters, job_number, "
    "job_name, card_number, card_name, card_folder_name, cull, originals, select_first";

// The card folder a new job writes into: the card name when given, else "Card {n}".
std::optional<std::string> new_card_folder(const NewJob& job) {
  // Without a card number there is no card folder, even when a card name is given. Number 3 with
  // an empty name gives "Card 3"; with the name "Ceremony" it gives "Ceremony".
  if (!job.card_number) return std::nullopt;
  if (job.card_name && !job.card_name->empty()) return *job.card_name;
  return fmt::format("Card {}", *job.card_number);
}

struct InitialStatus {
  std::string_view preview;
  std::string_view upload;
  std::string_view video;
  std::string_view cull;
};

// `beside_raw`: the file is the JPEG half of a RAW+JPEG pair whose RAW is in the job too.
InitialStatus initial_status(const NewJob& job, const NewJobFile& file, bool beside_raw) {
  InitialStatus s{"n/a", "n/a", "n/a", "n/a"};
  bool photo = file.kind == FileKind::Jpeg || file.kind == FileKind::Raw || file.kind == FileKind::Image;
  // A pair is culled, judged and counted once, by its RAW: the sort moves a pair by its RAW's
  // decision and the hand-off's sidecar goes beside the RAW, so the RAW's own score keeps both
  // right. Its JPEG stands aside from the start; it is culled only when its RAW's cull fails
  // (set_cull_status brings it back then).
  if (photo && job.cull && !beside_raw) s.cull = "pending";
  // The cull word is set before this return because culling doesn't need a gallery. Without a
  // gallery, or for a file of no known kind, the other three words stay "n/a".
  if (!job.gallery || !file.kind) return s;
  std::string_view queued = job.review ? "review" : "pending";
  switch (*file.kind) {
    case FileKind::Jpeg:
    case FileKind::Raw:
      // A paired file gets the preview word "paired" and keeps its upload at "n/a", so it isn't
      // counted among the files to publish. With review on, an unpaired one starts under "review"
      // instead of "pending".
      if (file.paired) {
        s.preview = "paired";
      } else {
        s.preview = "pending";
        s.upload = queued;
      }
      break;
    case FileKind::Image:
      s.preview = "pending";
      s.upload = queued;
      break;
    case FileKind::Unsupported: s.preview = "unsupported"; break;
    case FileKind::Video: s.video = "off"; break;
  }
  return s;
}

// Names from a request end up joined into paths on the user's drives; refuse what could lead a
// write anywhere but into the job's own folders.
Result<void> check_names(const NewJob& job, const std::optional<std::string>& card_folder,
                         const std::vector<NewJobFile>& files) {
  if (!job.folder_name.empty() && !is_plain_name(job.folder_name))
    return fail(AppError::msg("The job folder name can't be used as a folder name on a destination."));
  if (card_folder && !is_plain_name(*card_folder))
    return fail(AppError::msg("The card folder name can't be used as a folder name on a destination."));
  if (job.split_folders && (!is_plain_name(job.split_folders->raw) || !is_plain_name(job.split_folders->jpeg)))
    return fail(AppError::msg("The RAW and JPEG folder names can't be used as folder names on a destination."));
  // One bad path refuses the whole job, before any row is written. dest_rel is tested on its own
  // when present, since a good rel_path says nothing about it.
  for (const auto& f : files) {
    if (!is_safe_relative_path(f.rel_path) || (f.dest_rel && !is_safe_relative_path(*f.dest_rel)))
      return fail(AppError::msg(fmt::format("The file {} has a path that can't be used on a destination.", f.rel_path)));
  }
  return {};
}

// Runs inside insert_job's transaction, so an error from any step must reach the caller for the
// rows written before it to be undone. Files and copies are also added to totals, which must get
// the same words and sizes as the rows, or the totals would disagree with them from the start.
Result<void> write_job(Connection& c, const NewJob& job, const std::optional<std::string>& card_folder,
                       const std::vector<NewJobFile>& files, NewJobTotals& totals) {
  std::string filters = serialize_filters(job.filters);
  // The status is the literal 'running', so from there on the parameter numbers trail the column
  // positions by one: preview_long_edge is the ninth column and takes ?8. The arguments follow the
  // parameter numbers, so a column put in the middle moves all those after it.
  auto r = c.run(
      "INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
      "preview_long_edge, preview_quality, pair_mode, raw_folder, jpeg_folder, target_collection_id, review, "
      "filters, job_number, job_name, card_number, card_name, cull, originals, card_folder_name, select_first, "
      "source_identity, source_capacity) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'running', ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
      "?20, ?21, ?22, ?23, ?24, ?25)",
      job.id, now_rfc3339(), job.source, job.source_label, job.folder_name,
      job.gallery ? job.gallery->id : std::string(), job.gallery ? job.gallery->title : std::string(),
      static_cast<std::int64_t>(job.preview_long_edge), static_cast<std::int64_t>(job.preview_quality), job.pair_mode,
      job.split_folders ? std::optional<std::string>(job.split_folders->raw) : std::nullopt,
      job.split_folders ? std::optional<std::string>(job.split_folders->jpeg) : std::nullopt,
      job.target_collection_id, job.review, filters, job.job_number, job.job_name,
      job.card_number ? std::optional<std::int64_t>(*job.card_number) : std::nullopt, job.card_name, job.cull,
      to_text(job.originals), card_folder, job.select_first, job.source_identity,
      job.source_capacity ? std::optional<std::int64_t>(static_cast<std::int64_t>(*job.source_capacity)) : std::nullopt);
  if (!r) return r;

  for (std::size_t i = 0; i < job.destinations.size(); ++i) {
    // The per-destination lists may be shorter than destinations. A missing role means full, so
    // the destination's copies count towards the backup; a missing filesystem, resolved path or
    // folder is stored as null.
    DestinationRole role = i < job.destination_roles.size() ? job.destination_roles[i] : DestinationRole::Full;
    std::optional<std::string> filesystem;
    if (i < job.destination_filesystems.size()) filesystem = job.destination_filesystems[i];
    std::optional<std::string> resolved;
    if (i < job.destination_resolved.size()) resolved = job.destination_resolved[i];
    std::optional<std::string> folder;
    if (i < job.destination_folders.size()) folder = job.destination_folders[i];
    if (auto d = c.run("INSERT INTO destinations (job_id, idx, path, role, filesystem, resolved, folder) VALUES (?1, ?2, "
                       "?3, ?4, ?5, ?6, ?7)",
                       job.id, static_cast<std::int64_t>(i), job.destinations[i], to_text(role), filesystem, resolved,
                       folder);
        !d)
      return d;
  }

  for (const LeftBehind& entry : job.left_behind) {
    // OR IGNORE skips an entry that would break a uniqueness rule of the table instead of failing
    // the whole job. The rows that remain are what left_behind_count counts, and one is enough to
    // keep the backup from being complete.
    if (auto l = c.run("INSERT OR IGNORE INTO left_behind (job_id, rel_path, reason) VALUES (?1, ?2, ?3)", job.id,
                       entry.rel_path, entry.reason);
        !l)
      return l;
  }

  auto file_insert = c.prepare(
      "INSERT INTO files (job_id, id, rel_path, dest_rel, size, kind, preview_status, upload_status, video_status, "
      "face_count, cull_status, modified_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!file_insert) return fail(file_insert.error());
  auto copy_insert =
      c.prepare("INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES (?1, ?2, ?3, 'pending')");
  if (!copy_insert) return fail(copy_insert.error());

  // The RAW keys are gathered in a pass of their own, because a JPEG may stand before its RAW in
  // the list. Only a JPEG is looked up in them, so a RAW never stands aside.
  std::unordered_set<std::string> raw_keys;
  for (const NewJobFile& f : files) {
    if (f.kind == FileKind::Raw) raw_keys.insert(pair_key(f.rel_path));
  }
  // A file's id is its index in files, and a destination's idx its index in job.destinations. Copy
  // rows refer to both, so with 2 files and 3 destinations six rows run from (0, 0) to (1, 2).
  for (std::size_t id = 0; id < files.size(); ++id) {
    const NewJobFile& f = files[id];
    InitialStatus s = initial_status(job, f, f.kind == FileKind::Jpeg && raw_keys.contains(pair_key(f.rel_path)));
    std::string_view kind = f.kind ? to_text(*f.kind) : "other";
    auto size = static_cast<std::int64_t>(f.size);
    if (auto b = file_insert->bind(job.id, static_cast<std::int64_t>(id), f.rel_path, f.dest_rel, size, kind,
                                   s.preview, s.upload, s.video,
                                   f.face_count ? std::optional<std::int64_t>(*f.face_count) : std::nullopt, s.cull,
                                   f.modified_ns);
        !b)
      return b;
    if (auto run = file_insert->run(); !run) return run;
    if (auto reset = file_insert->reset(); !reset) return reset;
    totals.add_file(s.upload, s.preview, s.video, s.cull, kind == "raw", size);
    for (std::size_t d = 0; d < job.destinations.size(); ++d) {
      if (auto b = copy_insert->bind(job.id, static_cast<std::int64_t>(id), static_cast<std::int64_t>(d)); !b) return b;
      if (auto run = copy_insert->run(); !run) return run;
      if (auto reset = copy_insert->reset(); !reset) return reset;
      totals.add_copy(static_cast<std::int64_t>(d), "pending", size);
    }
  }
  return {};
}

// Bools are stored as integers; any non-zero integer is true, anything but an integer fails.
bool read_flag(RowReader& r) { return r.next<std::int64_t>() != 0; }

Result<JobRecord> job_from_row(const Statement& row) {
  RowReader r(row);
  JobRecord job;
  job.id = r.next<std::string>();
  job.created_at = r.next<std::string>();
  job.source = r.next<std::string>();
  job.source_label = r.next<std::string>();
  job.folder_name = r.next<std::string>();
  job.gallery_id = r.next<std::string>();
  job.gallery_title = r.next<std::string>();
  job.target_collection_id = r.next<std::optional<std::string>>();
  job.status = r.next<std::string>();
  job.first_visible_at = r.next<std::optional<std::string>>();
  job.preview_long_edge = r.next<std::uint32_t>();
  job.preview_quality = r.next<std::uint8_t>();
  auto raw = r.next<std::optional<std::string>>();
  auto jpeg = r.next<std::optional<std::string>>();
  // A split needs both folders; one alone is dropped rather than half-applied.
  if (raw && jpeg) job.split_folders = SplitFolders{*raw, *jpeg};
  job.review = read_flag(r);
  // The filters are passed over here and read by position further down, since the column may be
  // null; a job without stored filters keeps the defaults.
  int filters_column = r.column();
  r.skip();
  job.job_number = r.next<std::optional<std::string>>();
  job.job_name = r.next<std::optional<std::string>>();
  job.card_number = r.next<std::optional<std::uint32_t>>();
  job.card_name = r.next<std::optional<std::string>>();
  job.card_folder_name = r.next<std::optional<std::string>>();
  job.cull = read_flag(r);
  job.originals = originals_mode_from_text(r.next<std::string>());
  job.select_first = read_flag(r);
  if (auto ok = r.status(); !ok) return fail(ok.error());

  // The filters never make a job unreadable: what cannot be read counts as no filter at all.
  if (!row.is_null(filters_column)) {
    auto text = row.get<std::string>(filters_column);
    if (!text) return fail(text.error());
    job.filters = parse_job_filters(*text);
  }
  return job;
}

// An enumeration word may also be stored as an object whose one key is the word, with null.
void unwrap_enum_object(Json& v) {
  // For example {"all":null} becomes "all". The key is copied into a new value before v is
  // replaced, as the iterator points into v. Other shapes are left for the filters reader to
  // judge.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) v = Json(v.begin().key());
}

Result<std::optional<std::string>> optional_text_column(Store& store, std::string_view job_id, std::string_view column) {
  return store.read([&](Connection& c) {
    return c.scalar<std::optional<std::string>>(fmt::format("SELECT {} FROM jobs WHERE id = ?1", column), job_id);
  });
}

}  // namespace

// Text that isn't JSON, or that the filters reader refuses, gives the default filters.
// {"fileTypes":{"all":null}} is turned into {"fileTypes":"all"} before it is read.
Filters parse_job_filters(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return Filters{};
  Json v = std::move(*parsed);
  if (v.is_object()) {
    if (auto it = v.find("fileTypes"); it != v.end()) unwrap_enum_object(*it);
    if (auto it = v.find("people"); it != v.end()) unwrap_enum_object(*it);
  } else if (v.is_array()) {
    // In the array form the same two fields are the first and the fifth value, in the field order
    // of Filters; the size tests let a shorter array through untouched.
    if (v.size() > 0) unwrap_enum_object(v[0]);
    if (v.size() > 4) unwrap_enum_object(v[4]);
  }
  auto filters = deserialize_filters(v);
  return filters ? *filters : Filters{};
}

Result<void> insert_job(Store& store, const NewJob& job, const std::vector<NewJobFile>& files) {
  std::optional<std::string> card_folder = new_card_folder(job);
  if (auto ok = check_names(job, card_folder, files); !ok) return ok;

  // The destinations' disks are looked at before the store is locked: a slow or network drive
  // must not hold up the progress snapshots and the commands waiting for the store.
  std::optional<CardFolderCheck> check;
  if (card_folder) {
    // Selects drives get their card folder only when the selects go first.
    std::vector<std::string> checked;
    for (std::size_t i = 0; i < job.destinations.size(); ++i) {
      bool selects = i < job.destination_roles.size() && job.destination_roles[i] == DestinationRole::Selects;
      if (job.select_first || !selects) checked.push_back(job.destinations[i]);
    }
    auto prepared = prepare_card_folder_check(store, job.folder_name, *card_folder, checked);
    if (!prepared) return fail(prepared.error());
    check = std::move(*prepared);
  }

  // Another job may have been stored since the disks were looked at: the stored half of the
  // check runs again inside the transaction. A row whose path was not resolved beforehand sends
  // us back outside the lock to resolve it; after a few rounds it is resolved in place.
  for (int round = 0;; ++round) {
    std::vector<std::string> unresolved;
    bool go_round = false;
    auto r = store.transaction([&](Connection& c) -> Result<void> {
      if (check) {
        // Rounds 0, 1 and 2 hand unresolved paths back; round 3 passes null, so the check gives a
        // verdict and the loop ends even if other jobs keep being stored meanwhile.
        auto rows = check_card_folder_rows(c, *check, round < 3 ? &unresolved : nullptr);
        if (!rows) return rows;
        // The failure is deliberate: it ends the transaction before anything is written. Its text
        // never reaches the caller, because go_round is tested before r is returned.
        if (!unresolved.empty()) {
          go_round = true;
          return fail(AppError::msg("resolve stored destinations first"));
        }
      }
      // The check and the insert share one transaction, so two jobs can't both find the same card
      // folder free and both be stored.
      return insert_new_job_rows(
          c, job.id, [&](NewJobTotals& totals) { return write_job(c, job, card_folder, files, totals); });
    });
    if (!go_round) return r;
    resolve_destination_paths(*check, unresolved);
  }
}

Result<JobRecord> load_job(Connection& c, std::string_view job_id) {
  std::optional<JobRecord> job;
  auto r = c.one_row(
      fmt::format("SELECT {} FROM jobs WHERE id = ?1", kJobColumns),
      [&](const Statement& row) -> Result<void> {
        auto j = job_from_row(row);
        if (!j) return fail(j.error());
        job = std::move(*j);
        return {};
      },
      job_id);
  // A missing row becomes kJobGone, so callers can tell a job that isn't there from a store that
  // failed; other errors pass unchanged.
  if (!r) return fail(r.error() == no_rows_error() ? AppError::db(std::string(kJobGone)) : r.error());
  return std::move(*job);
}

Result<JobRecord> load_job(Store& store, std::string_view job_id) {
  return store.read([&](Connection& c) { return load_job(c, job_id); });
}

// An empty optional clears the problem. IS NOT compares nulls as values, so the same sentence
// again, or null over null, changes no row.
Result<void> set_source_problem(Store& store, std::string_view job_id, const std::optional<std::string>& sentence) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE jobs SET source_problem = ?1 WHERE id = ?2 AND source_problem IS NOT ?1", sentence, job_id);
  });
}

Result<SourceIdentity> source_identity(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) -> Result<SourceIdentity> {
    SourceIdentity out;
    auto r = c.one_row("SELECT source_identity, source_capacity FROM jobs WHERE id = ?1",
                       [&](const Statement& row) -> Result<void> {
                         RowReader read(row);
                         out.identity = read.next<std::optional<std::string>>();
                         // A negative stored capacity is left out, since the cast to unsigned
                         // would make a huge number of it.
                         if (auto capacity = read.next<std::optional<std::int64_t>>(); capacity && *capacity >= 0) {
                           out.capacity = static_cast<std::uint64_t>(*capacity);
                         }
                         return read.status();
                       },
                       job_id);
    if (!r) return fail(r.error());
    return out;
  });
}

// Writes only while the identity is null, so the first one recorded stays. The capacity goes with
// it: one given for a job that already has an identity is ignored.
Result<void> record_source_identity(Store& store, std::string_view job_id, std::string_view identity,
                                    std::optional<std::uint64_t> capacity) {
  const std::optional<std::int64_t> bytes =
      capacity ? std::optional<std::int64_t>(static_cast<std::int64_t>(*capacity)) : std::nullopt;
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE jobs SET source_identity = ?2, source_capacity = ?3 WHERE id = ?1 AND source_identity IS NULL",
                 job_id, identity, bytes);
  });
}

Result<void> set_job_source(Store& store, std::string_view job_id, std::string_view path) {
  return store.with_conn(
      [&](Connection& c) { return c.run("UPDATE jobs SET source = ?1 WHERE id = ?2", path, job_id); });
}

Result<void> set_job_status(Store& store, std::string_view job_id, std::string_view status) {
  return store.with_conn(
      [&](Connection& c) { return c.run("UPDATE jobs SET status = ?1 WHERE id = ?2", status, job_id); });
}

Result<std::int64_t> left_behind_count(Connection& c, std::string_view job_id) {
  return c.scalar<std::int64_t>("SELECT COUNT(*) FROM left_behind WHERE job_id = ?1", job_id);
}

Result<std::int64_t> left_behind_count(Store& store, std::string_view job_id) {
  return store.read([&](Connection& c) { return left_behind_count(c, job_id); });
}

// Moves a job only between 'complete' and 'attention', so a verdict reached earlier can't
// overwrite a job that is running again or discarded. The result is false also when the status was
// already right: "complete" over "complete" hits no row.
Result<bool> update_finished_status(Store& store, std::string_view job_id, std::string_view status) {
  return store.with_conn([&](Connection& c) -> Result<bool> {
    auto r = c.run("UPDATE jobs SET status = ?1 WHERE id = ?2 AND status IN ('complete', 'attention') AND status <> ?1",
                   status, job_id);
    if (!r) return fail(r.error());
    return c.changes() > 0;
  });
}

// The status and the sweep marks change in one transaction, so a discarded job can't be left
// without its marks. False means the job was missing or in another status, and nothing was
// changed.
Result<bool> discard_job_owing_sweep(Store& store, std::string_view job_id) {
  return store.transaction([&](Connection& c) -> Result<bool> {
    auto r = c.run(
        "UPDATE jobs SET status = 'discarded' WHERE id = ?1 AND status IN ('running', 'paused', 'stopped', 'queued')",
        job_id);
    if (!r) return fail(r.error());
    // Must be read before the next update, which would replace the count.
    if (c.changes() == 0) return false;
    // Local destinations are marked as owing a sweep; a path whose first six characters are
    // 'cloud:' is left alone.
    if (auto owed = c.run("UPDATE destinations SET sweep_owed = 1 WHERE job_id = ?1 AND substr(path, 1, 6) <> 'cloud:'",
                          job_id);
        !owed) {
      return fail(owed.error());
    }
    return true;
  });
}

Result<std::optional<std::string>> job_selects_copy_at(Store& store, std::string_view job_id) {
  return optional_text_column(store, job_id, "selects_copy_at");
}

// Keeps the time of the first request: a repeat finds the column set and changes nothing. Once it
// is set, judge in job_state.cc takes the selects copy of a select-first job as asked for.
Result<void> mark_selects_copy_requested(Store& store, std::string_view job_id, std::string_view time) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE jobs SET selects_copy_at = ?1 WHERE id = ?2 AND selects_copy_at IS NULL", time, job_id);
  });
}

Result<void> set_job_server(Store& store, std::string_view job_id, std::string_view server,
                            std::string_view workspace_id) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE jobs SET server = ?1, workspace_id = ?2 WHERE id = ?3", server, workspace_id, job_id);
  });
}

// Deletes only while the status is still 'running', the one write_job gives, so a job that has
// moved on is kept; finding no such row is no error.
Result<void> delete_running_job(Store& store, std::string_view job_id) {
  return store.with_conn(
      [&](Connection& c) { return c.run("DELETE FROM jobs WHERE id = ?1 AND status = 'running'", job_id); });
}

// The first hiding time stays. True only for the call that hid the job; a second call, or an
// unknown id, gives false.
Result<bool> mark_job_hidden(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) -> Result<bool> {
    auto r = c.run("UPDATE jobs SET hidden_at = ?1 WHERE id = ?2 AND hidden_at IS NULL", now_rfc3339(), job_id);
    if (!r) return fail(r.error());
    return c.changes() > 0;
  });
}

Result<void> set_handoff_at(Store& store, std::string_view job_id, const std::optional<std::string>& time) {
  return store.with_conn(
      [&](Connection& c) { return c.run("UPDATE jobs SET handoff_at = ?1 WHERE id = ?2", time, job_id); });
}

Result<std::optional<std::string>> job_handoff_at(Store& store, std::string_view job_id) {
  return optional_text_column(store, job_id, "handoff_at");
}

Result<void> set_sidecar_mark(Store& store, std::string_view job_id, SidecarMark mark) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE jobs SET sidecars_writing = ?2 WHERE id = ?1", job_id, static_cast<std::int64_t>(mark));
  });
}

Result<SidecarMark> sidecar_mark(Store& store, std::string_view job_id) {
  return store.read([&](Connection& c) -> Result<SidecarMark> {
    // The inner SELECT gives null for a missing job, so IFNULL turns both a missing job and an
    // empty column into 0, and the outer SELECT has a row either way.
    auto mark = c.scalar<std::int64_t>(
        "SELECT IFNULL((SELECT sidecars_writing FROM jobs WHERE id = ?1), 0)", job_id);
    if (!mark) return fail(mark.error());
    // A value this version does not write reads as a write that may have been cut off: the next
    // start's whole sort puts it right.
    if (*mark == static_cast<std::int64_t>(SidecarMark::None)) return SidecarMark::None;
    if (*mark == static_cast<std::int64_t>(SidecarMark::Owed)) return SidecarMark::Owed;
    return SidecarMark::Writing;
  });
}

std::string cull_time_now() {
  return rfc3339_local(std::chrono::floor<std::chrono::seconds>(system_clock().now()));
}

Result<void> mark_cull_time(Store& store, std::string_view job_id, std::string_view column) {
  // The column name goes into the statement's text, so only the two known names pass.
  if (column != "cull_scored_at" && column != "cull_done_at") return fail(AppError::msg("unknown cull time"));
  return store.with_conn([&](Connection& c) {
    // The first time recorded stays, as IS NULL lets a later call change nothing. {0} puts the
    // same checked column name in both places.
    return c.run(fmt::format("UPDATE jobs SET {0} = ?1 WHERE id = ?2 AND {0} IS NULL", column), cull_time_now(), job_id);
  });
}

Result<CullTimes> cull_times(Store& store, std::string_view job_id) {
  return store.read([&](Connection& c) -> Result<CullTimes> {
    CullTimes times;
    auto r = c.one_row(
        "SELECT cull_started_at, cull_scored_at, cull_done_at FROM jobs WHERE id = ?1",
        [&](const Statement& row) -> Result<void> {
          RowReader rr(row);
          times.started = rr.next<std::optional<std::string>>();
          times.scored = rr.next<std::optional<std::string>>();
          times.done = rr.next<std::optional<std::string>>();
          return rr.status();
        },
        job_id);
    if (!r) return fail(r.error());
    return times;
  });
}

// Only the cull flag is tested, so hidden and discarded jobs are listed too, newest first.
Result<std::vector<std::string>> culled_job_ids(Store& store) {
  return store.read(
      [&](Connection& c) { return c.column<std::string>("SELECT id FROM jobs WHERE cull = 1 ORDER BY created_at DESC"); });
}

}  // namespace tarnwick::db
