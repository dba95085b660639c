// Dropbox API v2 requests and the readers of their answers.
#pragma once

#include <string_view>

#include "cloud/cloud_error.h"
#include "cloud/connections.h"
#include "cloud/remote_file.h"
#include "util/http.h"
#include "util/json.h"

namespace tarnwick {

// POST of `body` (compact JSON, members in ascending order) to the RPC base + "/" + `endpoint`.
CloudResult<http::Response> dropbox_rpc(const CloudAuth& auth, std::string_view endpoint, const Json& body,
                                        std::stop_token stop = {});
// POST of `bytes` to the content base + "/" + `endpoint`, the argument in Dropbox-API-Arg.
CloudResult<http::Response> dropbox_content_request(const CloudAuth& auth, std::string_view endpoint,
                                                    const Json& argument, std::string bytes, std::stop_token stop = {});
// A refused upload (status outside 200-299) as the CloudError the driver acts on.
CloudError parse_dropbox_upload_error(const http::Response& answer);
// The commit object of "files/upload" and of the finish of an upload session.
Json dropbox_commit_info(std::string_view folder, std::string_view name);
// The path of `name` inside the folder path `folder`: every trailing "/" of the folder dropped,
// so the top folder ("" or "/") gives "/name".
std::string dropbox_path(std::string_view folder, std::string_view name);
CloudResult<RemoteFile> dropbox_remote_file(const Json& metadata);

// Compact JSON with the members of every object in ascending byte order of their names, and
// every character outside ASCII escaped (a header value must be ASCII).
std::string dropbox_json(const Json& value);

}  // namespace tarnwick
