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

}  // namespace tarnwick
