// Folder listing, folder creation, file lookup and the single-request upload at Box. Folders
// are addressed by id, the top folder being "0". The provider-neutral operations of
// provider_files.h dispatch here for a Box connection.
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

// The sub-folders of `parent_id` in Box's order, 1000 items a page, at most 50 pages.
CloudResult<std::vector<CloudFolder>> box_list_folders(const CloudAuth& auth, std::string_view parent_id,
                                                       std::stop_token stop = {});
// The id of the folder `name` in `parent_id`: the new folder's, or that of the folder that
// already holds the name. A file holding the name is a failure.
CloudResult<std::string> box_create_folder(const CloudAuth& auth, std::string_view parent_id, std::string_view name,
                                           std::stop_token stop = {});
// Box's preflight check of an upload of `size` bytes; when it names an item in the way, that
// item's record. A conflict Box does not identify answers the record that never matches.
CloudResult<std::optional<RemoteFile>> box_find_file(const CloudAuth& auth, std::string_view folder,
                                                     std::string_view name, std::uint64_t size,
                                                     std::stop_token stop = {});
// One multipart request; `checksum` is the file's SHA-1 in lower-case hexadecimal, which Box
// checks against the bytes it receives.
CloudResult<RemoteFile> box_simple_upload(const CloudAuth& auth, std::string_view folder, std::string_view name,
                                          std::string_view checksum, std::string bytes, std::stop_token stop = {});
// DELETE of the file by its id: it goes to the account's trash.
CloudResult<void> box_remove_file(const CloudAuth& auth, std::string_view file_id, std::stop_token stop = {});

// The multipart/form-data body of the single-request upload, for the boundary given.
std::string box_upload_body(std::string_view boundary, std::string_view folder, std::string_view name,
                            std::string_view bytes);

}  // namespace tarnwick
