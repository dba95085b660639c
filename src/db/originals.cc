/*
 * Keeps the upload state of a job's originals in the database, one row per job and key, with the
 * etags of finished parts in a second table. A row comes from upsert_original; the other writers
 * of that table only update, so they change nothing for a key that was not inserted first. From
 * there record_upload_start sets it to "uploading", save_part_etag collects its parts and
 * mark_original_complete ends it, while the hold, fail and restart functions move it aside or back
 * to "pending". Every function reaches the database through the store's with_conn.
 */
#include "db/originals.h"

namespace tarnwick::db {

// Gives an empty optional, not an error, when the job has no row for the key. A NULL hash or size,
// as fail_mismatching_copy leaves them, is read as an empty string or 0, so callers cannot tell
// NULL from those values.
Result<std::optional<OriginalRow>> load_original_row(Store& store, std::string_view job_id, std::string_view key) {
  return store.with_conn([&](Connection& c) -> Result<std::optional<OriginalRow>> {
    std::optional<OriginalRow> out;
    auto r = c.each_row(
        "SELECT path, original_id, part_size, expires_at, status, restarts, COALESCE(sha256, ''), COALESCE(size, 0) "
        "FROM originals WHERE job_id = ?1 AND key = ?2",
        [&](const Statement& row) -> Result<void> {
          // The reader hands out columns by position, so these reads must stay in the order of the
          // SELECT list.
          RowReader r(row);
          OriginalRow o;
          o.path = r.next<std::string>();
          o.original_id = r.next<std::optional<std::string>>();
          o.part_size = r.next<std::optional<std::int64_t>>();
          o.expires_at = r.next<std::optional<std::string>>();
          o.status = r.next<std::string>();
          o.restarts = r.next<std::int64_t>();
          o.sha256 = r.next<std::string>();
          o.size = r.next<std::int64_t>();
          // Checked before the row is handed over, so a column that could not be read gives an
          // error and not a half-filled row.
          if (auto ok = r.status(); !ok) return ok;
          out = std::move(o);
          return {};
        },
        job_id, key);
    if (!r) return fail(r.error());
    return out;
  });
}

// Error and upgrade link are overwritten on every call: leaving one out clears what an earlier
// status stored.
Result<void> set_original_status(Store& store, std::string_view job_id, std::string_view key, std::string_view status,
                                 const std::optional<std::string>& error, const std::optional<std::string>& upgrade_url) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE originals SET status = ?3, error = ?4, upgrade_url = ?5 WHERE job_id = ?1 AND key = ?2",
                 job_id, key, status, error, upgrade_url);
  });
}

// On a known key only the file link, path, hash and size change. Status, restart count and
// recorded parts stay, so a "failed" row is still "failed" after this call.
Result<void> upsert_original(Store& store, std::string_view job_id, std::string_view key,
                             std::optional<std::int64_t> file_id, std::string_view rel_path, std::string_view sha256,
                             std::int64_t size) {
  return store.with_conn([&](Connection& c) {
    // A sidecar has no file id of its own; an absent one must not erase the RAW file's link.
    return c.run(
        "INSERT INTO originals (job_id, key, file_id, rel_path, sha256, size) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT (job_id, key) DO UPDATE SET file_id = COALESCE(excluded.file_id, file_id), "
        "rel_path = excluded.rel_path, sha256 = excluded.sha256, size = excluded.size",
        job_id, key, file_id, rel_path, sha256, size);
  });
}

// Parts come in ascending number, and a gap stays a gap: with parts 1 and 3 saved, the second
// element has n = 3. Use n, not the position, to tell which part is missing. No parts gives an
// empty vector.
Result<std::vector<UploadedPart>> load_uploaded_parts(Store& store, std::string_view job_id, std::string_view key) {
  return store.with_conn([&](Connection& c) -> Result<std::vector<UploadedPart>> {
    std::vector<UploadedPart> out;
    auto r = c.each_row(
        "SELECT n, etag FROM original_parts WHERE job_id = ?1 AND key = ?2 ORDER BY n",
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          UploadedPart part;
          part.n = r.next<std::int64_t>();
          part.etag = r.next<std::string>();
          if (auto ok = r.status(); !ok) return ok;
          out.push_back(std::move(part));
          return {};
        },
        job_id, key);
    if (!r) return fail(r.error());
    return out;
  });
}

// Saving the same part number again replaces its etag, so a part sent twice still has one row.
Result<void> save_part_etag(Store& store, std::string_view job_id, std::string_view key, std::int64_t n,
                            std::string_view etag) {
  return store.with_conn([&](Connection& c) {
    return c.run(
        "INSERT INTO original_parts (job_id, key, n, etag) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (job_id, key, n) DO UPDATE SET etag = excluded.etag",
        job_id, key, n, etag);
  });
}

Result<void> set_original_path(Store& store, std::string_view job_id, std::string_view key, std::string_view path) {
  return store.with_conn([&](Connection& c) {
    return c.run("UPDATE originals SET path = ?3 WHERE job_id = ?1 AND key = ?2", job_id, key, path);
  });
}

Result<void> mark_original_complete(Store& store, std::string_view job_id, std::string_view key, std::string_view path,
                                    std::string_view original_id) {
  return store.with_conn([&](Connection& c) {
    return c.run(
        "UPDATE originals SET status = 'complete', path = ?3, original_id = ?4, error = NULL, upgrade_url = NULL "
        "WHERE job_id = ?1 AND key = ?2",
        job_id, key, path, original_id);
  });
}

// Only rows still waiting are held: of "complete", "uploading" and "pending", the first stays and
// the other two become "held". The upload id and the saved parts are left in place. The job's own
// row is not marked; hold_job_originals does that too.
Result<void> hold_waiting_originals(Store& store, std::string_view job_id, std::string_view message,
                                    std::string_view upgrade_url) {
  return store.with_conn([&](Connection& c) {
    return c.run(
        "UPDATE originals SET status = 'held', error = ?2, upgrade_url = ?3 "
        "WHERE job_id = ?1 AND status IN ('pending', 'uploading')",
        job_id, message, upgrade_url);
  });
}

Result<void> record_upload_start(Store& store, std::string_view job_id, std::string_view key, const UploadStart& start) {
  auto deleted = store.with_conn([&](Connection& c) {
    // Etags left from an earlier upload of this key would otherwise come back from
    // load_uploaded_parts as parts of the new one.
    return c.run("DELETE FROM original_parts WHERE job_id = ?1 AND key = ?2", job_id, key);
  });
  if (!deleted) return deleted;
  return store.with_conn([&](Connection& c) {
    return c.run(
        "UPDATE originals SET path = ?3, original_id = ?4, upload_id = ?5, part_size = ?6, expires_at = ?7, "
        "status = 'uploading', error = NULL, upgrade_url = NULL WHERE job_id = ?1 AND key = ?2",
        job_id, key, start.path, start.original_id, start.upload_id, start.part_size, start.expires_at);
  });
}

// Forgets the upload and its parts but keeps the path, hash and size. The restart count goes up by
// one each time, say from 0 to 1, and load_original_row reports it.
Result<void> restart_original_upload(Store& store, std::string_view job_id, std::string_view key) {
  return store.with_conn([&](Connection& c) -> Result<void> {
    if (auto r = c.run("DELETE FROM original_parts WHERE job_id = ?1 AND key = ?2", job_id, key); !r) return r;
    return c.run(
        "UPDATE originals SET status = 'pending', original_id = NULL, upload_id = NULL, part_size = NULL, "
        "expires_at = NULL, error = NULL, restarts = restarts + 1 WHERE job_id = ?1 AND key = ?2",
        job_id, key);
  });
}

// Drops the stored hash and size along with the failure, so the row no longer vouches for any
// content until upsert_original records them again.
Result<void> fail_mismatching_copy(Store& store, std::string_view job_id, std::string_view key,
                                   std::string_view message) {
  return store.with_conn([&](Connection& c) {
    return c.run(
        "UPDATE originals SET status = 'failed', error = ?3, upgrade_url = NULL, sha256 = NULL, size = NULL "
        "WHERE job_id = ?1 AND key = ?2",
        job_id, key, message);
  });
}

Result<void> hold_job_originals(Store& store, std::string_view job_id, std::string_view message,
                                const std::optional<std::string>& upgrade_url) {
  return store.with_conn([&](Connection& c) -> Result<void> {
    auto rows = c.run(
        "UPDATE originals SET status = 'held', error = ?1, upgrade_url = ?2 "
        "WHERE job_id = ?3 AND status IN ('pending', 'uploading')",
        message, upgrade_url, job_id);
    // On failure the job's own row is left unmarked.
    if (!rows) return rows;
    // The hold is also kept on the job, so it is on record even when no original was waiting and
    // the update above matched nothing.
    return c.run("UPDATE jobs SET originals_hold_error = ?1, originals_hold_upgrade_url = ?2 WHERE id = ?3", message,
                 upgrade_url, job_id);
  });
}

// Looks at the job's stored hold message, not at its originals: rows held through
// hold_waiting_originals alone do not make this true.
Result<bool> job_originals_held(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) {
    return c.scalar<bool>("SELECT originals_hold_error IS NOT NULL FROM jobs WHERE id = ?1", job_id);
  });
}

// Newest job first. A job whose originals column is NULL is left out as well, since NULL <> 'off'
// is not true in SQL.
Result<std::vector<std::string>> jobs_with_originals(Store& store) {
  return store.with_conn([&](Connection& c) {
    return c.column<std::string>("SELECT id FROM jobs WHERE originals <> 'off' ORDER BY created_at DESC");
  });
}

}  // namespace tarnwick::db
