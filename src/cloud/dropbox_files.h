// Folder listing, folder creation, file lookup and the single-request upload at Dropbox. Folders
// are addressed by path, the top folder being the empty path. The provider-neutral operations of
// provider_files.h dispatch here for a Dropbox connection.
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

// The sub-folders of `parent_id` in Dropbox's order, 2000 entries a page, at most 50 pages.
CloudResult<std::vector<CloudFolder>> dropbox_list_folders(const CloudAuth& auth, std::string_view parent_id,
                                                           std::stop_token stop = {});
// The path of the folder `name` in `parent_id`: the displayed path of a new folder, the path as
// asked when a folder already stands there. A file at that path is a failure.
CloudResult<std::string> dropbox_create_folder(const CloudAuth& auth, std::string_view parent_id, std::string_view name,
                                               std::stop_token stop = {});
// None when nothing has that path; a folder there answers the record that never matches.
CloudResult<std::optional<RemoteFile>> dropbox_find_file(const CloudAuth& auth, std::string_view folder,
                                                         std::string_view name, std::uint64_t size,
                                                         std::stop_token stop = {});
// "files/upload" in "add" mode: an existing file of that name is never replaced.
CloudResult<RemoteFile> dropbox_simple_upload(const CloudAuth& auth, std::string_view folder, std::string_view name,
                                              std::string_view checksum, std::string bytes, std::stop_token stop = {});
// "files/delete_v2" of the file by its id ("id:..."): it goes to the account's deleted files.
CloudResult<void> dropbox_remove_file(const CloudAuth& auth, std::string_view file_id, std::stop_token stop = {});

}  // namespace tarnwick
