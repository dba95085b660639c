// The Google Drive side of the provider-neutral folder and file operations: folder listing,
// create-or-find of a folder, the lookup of a file by name and the single-request upload.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_error.h"
#include "cloud/connections.h"
#include "cloud/provider_files.h"
#include "cloud/remote_file.h"

namespace tarnwick {

// The folders directly inside `parent_id` that the connection may see, in Drive's order.
CloudResult<std::vector<CloudFolder>> gdrive_list_folders(const CloudAuth& auth, std::string_view parent_id,
                                                          std::stop_token stop = {});
// The id of the first folder of that name in the parent (not in the trash), else of a new one.
CloudResult<std::string> gdrive_create_folder(const CloudAuth& auth, std::string_view parent_id,
                                              std::string_view name, std::stop_token stop = {});
// The first item of that name in the folder: its record, or a record that never matches an
// original when that item is a folder; none when nothing has the name.
CloudResult<std::optional<RemoteFile>> gdrive_find_file(const CloudAuth& auth, std::string_view folder,
                                                        std::string_view name, std::uint64_t size,
                                                        std::stop_token stop = {});
// One multipart request carrying the metadata and all the bytes; the record comes back with its
// MD5 (fetched by a second request when the answer lacks it). `checksum` is not sent: Drive
// takes none with an upload.
CloudResult<RemoteFile> gdrive_simple_upload(const CloudAuth& auth, std::string_view folder, std::string_view name,
                                             std::string_view checksum, std::string bytes, std::stop_token stop = {});
// Moves the file to the trash (an update of its "trashed"), not out of existence: the lookups
// of this file no longer see it.
CloudResult<void> gdrive_trash_file(const CloudAuth& auth, std::string_view file_id, std::stop_token stop = {});

}  // namespace tarnwick
