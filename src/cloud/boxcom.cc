/*
 * Reads Box's JSON answers: a file object becomes a RemoteFile, and the body of a name conflict
 * yields the id of the item in the way, or none.
 */
#include "cloud/boxcom.h"

#include "cloud/answer_json.h"
#include "util/text.h"

namespace tarnwick {

namespace {

// The item Box names under /context_info/conflicts: one object, or the first of a list.
const Json* conflict_item(const Json& body) {
  if (!body.is_object()) return nullptr;
  auto info = body.find("context_info");
  if (info == body.end() || !info->is_object()) return nullptr;
  auto conflicts = info->find("conflicts");
  if (conflicts == info->end()) return nullptr;
  // The pointer returned points into `body`, so it is valid only while `body` lives. An empty list
  // has no front element to point at.
  if (conflicts->is_array()) return conflicts->empty() ? nullptr : &conflicts->front();
  return &*conflicts;
}

}  // namespace

CloudResult<RemoteFile> box_remote_file(const Json& file) {
  const std::string* id = json_text_member(file, "id");
  if (!id) return std::unexpected(CloudError::failed("Box returned no file id"));
  RemoteFile out{.id = *id};
  auto size = file.find("size");
  // Only the id is required: a size that is missing, negative or fractional leaves the field
  // unset. The sign test matters because -1 read as unsigned would become an enormous size.
  if (size != file.end() &&
      (size->is_number_unsigned() || (size->is_number_integer() && size->get<std::int64_t>() >= 0))) {
    out.size = size->get<std::uint64_t>();
  }
  // Lower case matches the form in which box_simple_upload takes its checksum.
  if (const std::string* sha1 = json_text_member(file, "sha1")) out.checksum = ascii_lower(*sha1);
  return out;
}

std::optional<std::string> box_conflict_id(const Json& body) {
  const Json* item = conflict_item(body);
  if (!item) return std::nullopt;
  const std::string* id = json_text_member(*item, "id");
  if (!id) return std::nullopt;
  return *id;
}

std::optional<std::string> box_conflict_folder_id(const Json& body) {
  const Json* item = conflict_item(body);
  if (!item) return std::nullopt;
  const std::string* type = json_text_member(*item, "type");
  if (!type || *type != "folder") return std::nullopt;
  return box_conflict_id(body);
}

}  // namespace tarnwick
