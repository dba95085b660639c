// Box API 2.0 readers shared by the lookup, the folder creation and the uploads.
#pragma once

#include <optional>
#include <string>

#include "cloud/cloud_error.h"
#include "cloud/remote_file.h"
#include "util/json.h"

namespace tarnwick {

CloudResult<RemoteFile> box_remote_file(const Json& file);
// The id of the item that holds the name in a 409 answer's body (null for a body that is not
// JSON gives none).
std::optional<std::string> box_conflict_id(const Json& body);
// The same id, but only when Box says the item holding the name is a folder: a file of that name
// must never be taken for the folder that a creation asked for.
std::optional<std::string> box_conflict_folder_id(const Json& body);

}  // namespace tarnwick
