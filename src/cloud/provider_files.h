// The provider-neutral operations on folders and files, each dispatching by the connection's
// provider: folder listing and creation, file lookup and the single-request upload.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_error.h"
#include "cloud/connections.h"
#include "cloud/remote_file.h"
#include "util/json.h"

namespace tarnwick {

struct CloudFolder {
  std::string id;  // Dropbox: the path as displayed; Box: the folder id; Drive: the file id
  std::string name;
  bool operator==(const CloudFolder&) const = default;
};
Json serialize_cloud_folder(const CloudFolder& folder);
// "" for Dropbox, "0" for Box, "root" for Google Drive.
std::string_view top_folder_id(CloudProvider provider);

// By name, compared in the names' full Unicode lower-case forms byte by byte (a prefix first);
// names equal in that form keep their order.
void sort_cloud_folders(std::vector<CloudFolder>& folders);

// The sub-folders of `parent_id`, sorted as above; an error drops whatever pages came before it.
CloudResult<std::vector<CloudFolder>> list_provider_folders(const CloudAuth& auth, std::string_view parent_id,
                                                            std::stop_token stop = {});
// Create-or-find: a folder of that name already there answers that folder's id.
CloudResult<std::string> create_provider_folder(const CloudAuth& auth, std::string_view parent_id,
                                                std::string_view name, std::stop_token stop = {});
// None: nothing of that name in the folder. A record: something of that name is there (an item
// that is not a file comes back as a record that never matches an original).
CloudResult<std::optional<RemoteFile>> find_provider_file(const CloudAuth& auth, std::string_view folder,
                                                          std::string_view name, std::uint64_t size,
                                                          std::stop_token stop = {});
CloudResult<RemoteFile> simple_upload(const CloudAuth& auth, std::string_view folder, std::string_view name,
                                      std::string_view checksum, std::string bytes, std::stop_token stop = {});
// Takes the file with that id out of its folder into the provider's own keeping, where the user
// can still restore it: Dropbox's deleted files, Box's trash, Drive's trash. A file already gone
// counts as taken out.
CloudResult<void> remove_provider_file(const CloudAuth& auth, std::string_view file_id, std::stop_token stop = {});

}  // namespace tarnwick
