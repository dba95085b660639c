/*
 * Reads the destination texts that jobs were stored with and the copies still to be written there,
 * without changing a row. Two queries return bare texts; the third takes such texts and matches
 * them exactly, so a caller must pass them as stored: another spelling of the same folder finds
 * nothing.
 */
#include "db/owed_copies.h"

namespace tarnwick::db {

Result<std::vector<std::string>> stored_destination_texts(Store& store) {
  return store.with_conn([](Connection& c) { return c.column<std::string>("SELECT DISTINCT path FROM destinations"); });
}

Result<std::vector<std::string>> destinations_with_owed_copies(Store& store) {
  return store.with_conn([](Connection& c) {
    // EXISTS only asks whether one owed copy is there, so a destination with 5,000 of them is not
    // joined 5,000 times before DISTINCT.
    return c.column<std::string>(
        "SELECT DISTINCT d.path FROM destinations d JOIN jobs j ON j.id = d.job_id "
        "WHERE j.status <> 'discarded' AND EXISTS (SELECT 1 FROM copies c WHERE c.status IN ('pending', 'failed') "
        "AND c.job_id = d.job_id AND c.dest_idx = d.idx)");
  });
}

Result<std::vector<OwedCopy>> owed_copies_to(Store& store, const std::vector<std::string>& destinations) {
  return store.with_conn([&](Connection& c) -> Result<std::vector<OwedCopy>> {
    std::vector<OwedCopy> owed;
    // A text given twice yields its copies twice; an empty list yields none.
    for (const std::string& destination : destinations) {
      auto r = c.each_row(
          "SELECT c.job_id, f.rel_path, f.dest_rel, f.kind FROM destinations d JOIN jobs j ON j.id = d.job_id "
          "JOIN copies c ON c.job_id = d.job_id AND c.dest_idx = d.idx AND c.status IN ('pending', 'failed') "
          "JOIN files f ON f.job_id = c.job_id AND f.id = c.file_id "
          "WHERE d.path = ?1 AND j.status <> 'discarded'",
          [&](const Statement& row) -> Result<void> {
            // The reads follow the SELECT's column order, so change both together.
            RowReader r(row);
            OwedCopy copy;
            copy.job_id = r.next<std::string>();
            copy.destination = destination;
            copy.rel_path = r.next<std::string>();
            copy.dest_rel = r.next<std::optional<std::string>>();
            copy.kind = file_kind_from_str(r.next<std::string>());
            // Checked before the push, so a row that failed to read never enters the list.
            if (auto ok = r.status(); !ok) return ok;
            owed.push_back(std::move(copy));
            return {};
          },
          destination);
      if (!r) return fail(r.error());
    }
    return owed;
  });
}

}  // namespace tarnwick::db
