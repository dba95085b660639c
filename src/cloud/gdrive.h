// Google Drive API v3 requests and the readers of their answers.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/cloud_error.h"
#include "cloud/connections.h"
#include "cloud/remote_file.h"
#include "util/http.h"
#include "util/json.h"

namespace tarnwick {

// What Drive says of a resumable upload: stored (its record), or holding the bytes before an
// offset.
struct DriveStored {
  RemoteFile file;
};
struct DriveResumeAt {
  std::uint64_t offset = 0;
};
using DriveUploadStatus = std::variant<DriveStored, DriveResumeAt>;

// A value quoted for a Drive search expression.
std::string gdrive_quote(std::string_view value);
// Every page of a search; the raw file objects, with the members asked for.
CloudResult<std::vector<Json>> gdrive_list_files(const CloudAuth& auth, std::string_view q, std::string_view fields,
                                                 std::stop_token stop = {});
CloudResult<RemoteFile> gdrive_remote_file(const Json& file);
CloudResult<RemoteFile> gdrive_get_file(const CloudAuth& auth, RemoteFile file, std::stop_token stop = {});
// Always an error: the CloudError of a Drive answer the caller does not read itself.
CloudError gdrive_request_error(const http::Response& answer);
CloudResult<DriveUploadStatus> gdrive_finish_response(const CloudAuth& auth, const http::Response& answer,
                                                      std::stop_token stop = {});
CloudResult<DriveUploadStatus> gdrive_resume_offset(const CloudAuth& auth, std::string_view session_url,
                                                    std::uint64_t total_size, std::stop_token stop = {});

}  // namespace tarnwick
