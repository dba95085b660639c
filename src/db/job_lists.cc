/*
 * Answers questions that span many stored jobs and decides whether a new job's card folder is
 * still free. The card folder check has two halves: prepare_card_folder_check looks at disks and
 * resolves paths without holding the store, and check_card_folder_rows compares stored rows on a
 * connection the caller holds. A CardFolderCheck carries the lower-cased names and the resolved
 * paths from the first half to the second, and resolve_destination_paths adds to it when the
 * second half meets a path it doesn't know.
 */
#include "db/job_lists.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "db/cloud_destination.h"
#include "db/destination_paths.h"
#include "util/text.h"

namespace tarnwick::db {

// The counts come from correlated subqueries, so a job without files or destinations still gives a
// row, with zeros. Selects destinations don't count: a file verified on one of two full
// destinations and pending on the other is not in the verified count.
Result<std::vector<UnfinishedJob>> list_unfinished_jobs(Store& store) {
  return store.read([&](Connection& c) -> Result<std::vector<UnfinishedJob>> {
    std::vector<UnfinishedJob> jobs;
    auto r = c.each_row(
        // A file counts as verified as history counts it: copied to a full destination, and
        // verified on every one.
        "SELECT j.id, j.created_at, j.source_label, j.gallery_title, j.status, j.job_number, j.job_name, "
        "(SELECT COUNT(*) FROM files f WHERE f.job_id = j.id), "
        "(SELECT COUNT(*) FROM destinations d WHERE d.job_id = j.id AND d.role = 'full'), "
        "(SELECT COUNT(*) FROM files f WHERE f.job_id = j.id "
        "   AND EXISTS (SELECT 1 FROM copies c JOIN destinations d ON d.job_id = c.job_id AND d.idx = c.dest_idx "
        "               WHERE c.job_id = f.job_id AND c.file_id = f.id AND d.role = 'full') "
        "   AND NOT EXISTS (SELECT 1 FROM copies c JOIN destinations d ON d.job_id = c.job_id AND d.idx = c.dest_idx "
        "                   WHERE c.job_id = f.job_id AND c.file_id = f.id AND d.role = 'full' "
        "                   AND c.status <> 'verified')), "
        "(SELECT COUNT(*) FROM files f WHERE f.job_id = j.id AND f.upload_status <> 'n/a'), "
        "(SELECT COUNT(*) FROM files f WHERE f.job_id = j.id AND f.upload_status = 'done') "
        "FROM jobs j WHERE j.status IN ('running', 'paused', 'stopped', 'queued') ORDER BY j.created_at DESC",
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          UnfinishedJob job;
          job.id = r.next<std::string>();
          job.created_at = r.next<std::string>();
          job.source_label = r.next<std::string>();
          job.gallery_title = r.next<std::string>();
          job.status = r.next<std::string>();
          job.job_number = r.next<std::optional<std::string>>();
          job.job_name = r.next<std::optional<std::string>>();
          job.files = r.next<std::int64_t>();
          job.destinations = r.next<std::int64_t>();
          job.verified = r.next<std::int64_t>();
          job.for_gallery = r.next<std::int64_t>();
          job.published = r.next<std::int64_t>();
          if (auto ok = r.status(); !ok) return ok;
          jobs.push_back(std::move(job));
          return {};
        });
    if (!r) return fail(r.error());
    return jobs;
  });
}

// DISTINCT drops repeats within one destination; the find below drops those across destinations. A
// pair met on both the first and the second destination keeps its first place, and no destinations
// give an empty list.
Result<std::vector<FolderNamePair>> folder_names_on_destination(Store& store,
                                                                const std::vector<std::string>& destinations) {
  return store.with_conn([&](Connection& c) -> Result<std::vector<FolderNamePair>> {
    std::vector<FolderNamePair> pairs;
    auto stmt = c.prepare(
        "SELECT DISTINCT j.folder_name, j.card_number FROM jobs j JOIN destinations d ON d.job_id = j.id "
        "WHERE d.path = ?1");
    if (!stmt) return fail(stmt.error());
    for (const auto& destination : destinations) {
      if (auto b = stmt->bind(destination); !b) return fail(b.error());
      while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        RowReader r(*stmt);
        FolderNamePair pair;
        pair.folder_name = r.next<std::string>();
        pair.card_number = r.next<std::optional<std::uint32_t>>();
        if (auto ok = r.status(); !ok) return fail(ok.error());
        if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(std::move(pair));
      }
      // SQLite refuses new bindings on a statement that was stepped and not reset, so this must
      // come before the next destination is bound.
      if (auto reset = stmt->reset(); !reset) return fail(reset.error());
    }
    return pairs;
  });
}

namespace {

namespace fs = std::filesystem;

// One row for each pairing of a numbered job with one of its destinations: a job with two
// destinations gives two. card_number is a plain number because the query leaves out jobs without
// one.
struct StoredCardFolder {
  std::string path;
  std::string folder_name;
  std::uint32_t card_number = 0;
  std::optional<std::string> card_name;
  std::optional<std::string> card_folder_name;
};

Result<std::vector<StoredCardFolder>> stored_card_folders(Connection& c) {
  std::vector<StoredCardFolder> rows;
  auto r = c.each_row(
      "SELECT d.path, j.folder_name, j.card_number, j.card_name, j.card_folder_name FROM jobs j "
      "JOIN destinations d ON d.job_id = j.id WHERE j.card_number IS NOT NULL",
      [&](const Statement& row) -> Result<void> {
        RowReader rr(row);
        StoredCardFolder f;
        f.path = rr.next<std::string>();
        f.folder_name = rr.next<std::string>();
        f.card_number = rr.next<std::uint32_t>();
        f.card_name = rr.next<std::optional<std::string>>();
        f.card_folder_name = rr.next<std::optional<std::string>>();
        if (auto ok = rr.status(); !ok) return ok;
        rows.push_back(std::move(f));
        return {};
      });
  if (!r) return fail(r.error());
  return rows;
}

// Rows of earlier jobs that use the same job folder and card folder, whatever their destination.
std::vector<StoredCardFolder> same_names(std::vector<StoredCardFolder> rows, const CardFolderCheck& check) {
  // Both names must match after lower-casing, so a stored "Wedding" with "CARD 2" stays for the
  // keys "wedding" and "card 2". A row that differs in either name is dropped.
  std::erase_if(rows, [&](const StoredCardFolder& f) {
    return unicode_lower(f.folder_name) != check.folder_key ||
           unicode_lower(card_folder_name(f.card_number, f.card_name, f.card_folder_name)) != check.card_key;
  });
  return rows;
}

// Follows links and dot segments, so two spellings of one folder compare equal. The whole path
// must exist; the error_code overload turns a failure into nothing instead of an exception.
std::optional<fs::path> canonical_path(const std::string& text) {
  std::error_code ec;
  fs::path p = fs::canonical(fs::path(text), ec);
  if (ec) return std::nullopt;
  return p;
}

// Whether a stored destination text names the same place as a destination of the new job.
// Nothing when a local path still has to be resolved.
std::optional<bool> same_destination(const std::string& stored, const CardFolderCheck::Destination& wanted,
                                     const CardFolderCheck& check) {
  // Equal texts match before any resolving matters, so a stored drive that isn't attached is still
  // recognised.
  if (stored == wanted.text) return true;
  auto a = parse_cloud_destination(stored);
  auto b = parse_cloud_destination(wanted.text);
  // A cloud destination never equals a local one, and two cloud ones match by provider and folder
  // even when their texts differ.
  if (a || b) return a && b && a->provider == b->provider && a->folder == b->folder;
  // This test must come before the lookup: after an empty answer check_card_folder_rows
  // dereferences wanted.canonical and relies on it being set.
  if (!wanted.canonical) return false;
  auto it = check.resolved.find(stored);
  if (it == check.resolved.end()) return std::nullopt;
  return it->second && *it->second == *wanted.canonical;
}

AppError file_error(const fs::path& path, const std::error_code& ec) {
  return AppError::io(fmt::format("Couldn't read {}: {}", path.string(), ec.message()));
}

// The card folder on one local destination: taken when an entry of that name exists, or when
// any entry of the job folder has that name in another letter case.
Result<void> look_at_disk(const std::string& destination, std::string_view job_folder, std::string_view card_folder,
                          const std::string& card_key) {
  fs::path job_dir = fs::path(destination) / fs::path(std::string(job_folder));
  fs::path card_dir = job_dir / fs::path(std::string(card_folder));
  std::error_code ec;
  // symlink_status doesn't follow a link, so even a link whose target is gone counts as an entry
  // of that name.
  auto status = fs::symlink_status(card_dir, ec);
  bool missing = status.type() == fs::file_type::not_found || ec == std::errc::no_such_file_or_directory ||
                 ec == std::errc::not_a_directory;
  // An entry we may not look at is still somebody's folder.
  if (!missing && (!ec || ec == std::errc::permission_denied)) return fail(AppError::msg(std::string(kCardFolderUsed)));
  if (!missing) return fail(file_error(card_dir, ec));
  ec.clear();

  fs::directory_iterator it(job_dir, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
  if (ec) return fail(file_error(job_dir, ec));
  // The listing finds what the direct look misses on a disk that tells letter case apart, such as
  // "card 1" where "Card 1" is wanted. A failed increment turns the iterator into the end one, so
  // the loop stops and ec must be tested after it, or a half-read folder would pass as free.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (unicode_lower(it->path().filename().string()) == card_key) return fail(AppError::msg(std::string(kCardFolderUsed)));
  }
  if (ec) return fail(file_error(job_dir, ec));
  return {};
}

}  // namespace

// Texts already in the map keep their first result, an empty one included, so repeats in paths are
// not resolved again.
void resolve_destination_paths(CardFolderCheck& check, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (!check.resolved.contains(p)) check.resolved.emplace(p, canonical_path(p));
  }
}

Result<CardFolderCheck> prepare_card_folder_check(Store& store, std::string_view job_folder,
                                                  std::string_view card_folder,
                                                  const std::vector<std::string>& destinations) {
  CardFolderCheck check;
  check.folder_key = unicode_lower(job_folder);
  check.card_key = unicode_lower(card_folder);
  for (const auto& d : destinations) {
    CardFolderCheck::Destination dest{d, std::nullopt};
    // Cloud destinations have no disk to look at; their canonical path stays empty, and
    // same_destination compares them by text or by provider and folder.
    if (!has_cloud_prefix(d)) {
      if (auto ok = look_at_disk(d, job_folder, card_folder, check.card_key); !ok) return fail(ok.error());
      dest.canonical = canonical_path(d);
    }
    check.destinations.push_back(std::move(dest));
  }
  auto rows = store.with_conn([](Connection& c) { return stored_card_folders(c); });
  if (!rows) return fail(rows.error());
  std::vector<std::string> to_resolve;
  for (const auto& row : same_names(std::move(*rows), check)) {
    if (!parse_cloud_destination(row.path)) to_resolve.push_back(row.path);
  }
  resolve_destination_paths(check, to_resolve);
  return check;
}

Result<void> check_card_folder_rows(Connection& conn, const CardFolderCheck& check,
                                    std::vector<std::string>* unresolved) {
  auto rows = stored_card_folders(conn);
  if (!rows) return fail(rows.error());
  auto matching = same_names(std::move(*rows), check);
  CardFolderCheck late;  // paths resolved here, only when the caller cannot go round again
  for (const auto& wanted : check.destinations) {
    for (const auto& row : matching) {
      auto same = same_destination(row.path, wanted, check);
      if (!same) {
        // The loop goes on after listing a path, because a later row may already be a certain
        // match and settle the check.
        if (unresolved != nullptr) {
          unresolved->push_back(row.path);
          continue;
        }
        auto& canonical = late.resolved.try_emplace(row.path, canonical_path(row.path)).first->second;
        same = canonical && *canonical == *wanted.canonical;
      }
      if (*same) return fail(AppError::msg(std::string(kCardFolderUsed)));
    }
  }
  return {};
}

// Passes null for the unresolved list, so a single pass ends in a verdict; a row stored since the
// first half is resolved while the connection is held.
Result<void> list_card_folders(Store& store, std::string_view job_folder, std::string_view card_folder,
                               const std::vector<std::string>& destinations) {
  auto check = prepare_card_folder_check(store, job_folder, card_folder, destinations);
  if (!check) return fail(check.error());
  return store.with_conn([&](Connection& c) { return check_card_folder_rows(c, *check, nullptr); });
}

}  // namespace tarnwick::db
