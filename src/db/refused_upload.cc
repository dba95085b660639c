/*
 * Keeps one refused upload per copy, found by job, file and destination, as JSON text in a single
 * column of the copies table. The setter writes the text or clears it, and the getter parses it
 * back. The writer and the parser must agree on the keys and their types, because a record that
 * fails any check is dropped whole.
 */
#include "db/refused_upload.h"

#include <utility>

#include "util/json.h"

namespace tarnwick::db {
namespace {

// An absent checksum is written as null, not left out: read_record refuses a record without that
// key. The "id" key holds the record's own text id, not the numeric file id that selects the
// copy's row.
std::string record_text(const RefusedUpload& refused) {
  Json record = Json::object();
  record["folder"] = refused.folder;
  record["name"] = refused.name;
  record["id"] = refused.file_id;
  record["size"] = refused.size;
  record["checksum"] = refused.checksum ? Json(*refused.checksum) : Json(nullptr);
  return to_json_text(record);
}

std::optional<RefusedUpload> read_record(std::string_view text) {
  auto record = parse_json_strict(text);
  if (!record || !record->is_object()) return std::nullopt;
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = record->find(key);
    if (it == record->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto folder = text_of("folder");
  auto name = text_of("name");
  auto id = text_of("id");
  auto size = record->find("size");
  auto checksum = record->find("checksum");
  // The end checks come before each dereference, and the types are settled here because get on a
  // wrong type throws.
  if (!folder || !name || !id || size == record->end() || !is_unsigned_integer(*size) || checksum == record->end() ||
      !(checksum->is_null() || checksum->is_string())) {
    return std::nullopt;
  }
  RefusedUpload refused{.folder = std::move(*folder), .name = std::move(*name), .file_id = std::move(*id),
                        .size = size->get<std::uint64_t>()};
  if (checksum->is_string()) refused.checksum = checksum->get<std::string>();
  return refused;
}

}  // namespace

Result<void> set_refused_upload(Store& store, std::string_view job_id, std::int64_t file_id, std::int64_t dest_idx,
                                const std::optional<RefusedUpload>& refused) {
  // With no record the bound text is NULL, which clears the column.
  const std::optional<std::string> text = refused ? std::optional<std::string>(record_text(*refused)) : std::nullopt;
  return store.with_conn([&](Connection& c) {
    // IS NOT compares NULL as a value. With <> a first record over NULL, or a clearing, would
    // match no row. Writing the same text again changes nothing, and neither does a copy without a
    // row; both still succeed.
    return c.run(
        "UPDATE copies SET refused_upload = ?4 WHERE job_id = ?1 AND file_id = ?2 AND dest_idx = ?3 "
        "AND refused_upload IS NOT ?4",
        job_id, file_id, dest_idx, text);
  });
}

Result<std::optional<RefusedUpload>> refused_upload(Store& store, std::string_view job_id, std::int64_t file_id,
                                                    std::int64_t dest_idx) {
  auto text = store.with_conn([&](Connection& c) {
    // The inner SELECT is wrapped so that one row always comes back: a missing copy reads as NULL,
    // just like a copy with nothing stored.
    return c.scalar<std::optional<std::string>>(
        "SELECT (SELECT refused_upload FROM copies WHERE job_id = ?1 AND file_id = ?2 AND dest_idx = ?3)", job_id,
        file_id, dest_idx);
  });
  if (!text) return fail(text.error());
  if (!*text) return std::optional<RefusedUpload>();
  // Text that does not parse as a full record gives a successful empty result, so callers can't
  // tell it from no record.
  return read_record(**text);
}

}  // namespace tarnwick::db
