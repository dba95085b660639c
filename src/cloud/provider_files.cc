/*
 * Sorts cloud folders by name and routes each folder or file operation to the Dropbox, Box or
 * Google Drive function that carries it out. The provider field of the CloudAuth picks the branch,
 * and the stop token and the provider's result are passed through. A folder listing is the one
 * result changed on the way: it is sorted before it is returned. No state is kept between calls.
 */
#include "cloud/provider_files.h"

#include <algorithm>
#include <utility>

#include "cloud/box_files.h"
#include "cloud/dropbox_files.h"
#include "cloud/gdrive_files.h"
#include "util/text.h"

namespace tarnwick {

Json serialize_cloud_folder(const CloudFolder& folder) {
  Json out = Json::object();
  out["id"] = folder.id;
  out["name"] = folder.name;
  return out;
}

std::string_view top_folder_id(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::Dropbox: return "";
    case CloudProvider::Box: return "0";
    case CloudProvider::GoogleDrive: return "root";
  }
  // Reached only with a value outside the three enumerators.
  return "";
}

void sort_cloud_folders(std::vector<CloudFolder>& folders) {
  // Names are compared by their full Unicode lower-case forms, byte by byte in UTF-8, so the
  // order is the same whatever the locale; names equal in that form keep the provider's order.
  std::vector<std::pair<std::string, CloudFolder>> keyed;
  keyed.reserve(folders.size());
  // The key is computed before the folder is moved from: std::move is only a cast here, and the
  // move itself happens inside emplace_back, once both arguments are ready.
  for (auto& folder : folders) keyed.emplace_back(unicode_lower(folder.name), std::move(folder));
  // Only the keys are compared, so "Zoo", "apple", "Box" come out as "apple", "Box", "Zoo", with
  // their spelling untouched.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The folders go back into the slots they were moved out of, so the vector keeps its size.
  for (std::size_t i = 0; i < keyed.size(); ++i) folders[i] = std::move(keyed[i].second);
}

CloudResult<std::vector<CloudFolder>> list_provider_folders(const CloudAuth& auth, std::string_view parent_id,
                                                            std::stop_token stop) {
  CloudResult<std::vector<CloudFolder>> folders;
  switch (auth.provider) {
    case CloudProvider::Dropbox: folders = dropbox_list_folders(auth, parent_id, stop); break;
    case CloudProvider::Box: folders = box_list_folders(auth, parent_id, stop); break;
    case CloudProvider::GoogleDrive: folders = gdrive_list_folders(auth, parent_id, stop); break;
  }
  // An error is passed on as it came; there is no list to sort then.
  if (folders) sort_cloud_folders(*folders);
  return folders;
}

CloudResult<std::string> create_provider_folder(const CloudAuth& auth, std::string_view parent_id,
                                                std::string_view name, std::stop_token stop) {
  // The switch has no default branch, so a compiler that checks enum switches can point here when
  // a provider is added. The return below it is for a value outside the enumerators.
  switch (auth.provider) {
    case CloudProvider::Dropbox: return dropbox_create_folder(auth, parent_id, name, stop);
    case CloudProvider::Box: return box_create_folder(auth, parent_id, name, stop);
    case CloudProvider::GoogleDrive: return gdrive_create_folder(auth, parent_id, name, stop);
  }
  return std::unexpected(CloudError::failed("Unknown cloud provider"));
}

CloudResult<std::optional<RemoteFile>> find_provider_file(const CloudAuth& auth, std::string_view folder,
                                                          std::string_view name, std::uint64_t size,
                                                          std::stop_token stop) {
  switch (auth.provider) {
    case CloudProvider::Dropbox: return dropbox_find_file(auth, folder, name, size, stop);
    case CloudProvider::Box: return box_find_file(auth, folder, name, size, stop);
    case CloudProvider::GoogleDrive: return gdrive_find_file(auth, folder, name, size, stop);
  }
  return std::unexpected(CloudError::failed("Unknown cloud provider"));
}

CloudResult<RemoteFile> simple_upload(const CloudAuth& auth, std::string_view folder, std::string_view name,
                                      std::string_view checksum, std::string bytes, std::stop_token stop) {
  switch (auth.provider) {
    // The body is moved on rather than copied. A caller that may have to send it again must keep
    // its own copy.
    case CloudProvider::Dropbox: return dropbox_simple_upload(auth, folder, name, checksum, std::move(bytes), stop);
    case CloudProvider::Box: return box_simple_upload(auth, folder, name, checksum, std::move(bytes), stop);
    case CloudProvider::GoogleDrive:
      return gdrive_simple_upload(auth, folder, name, checksum, std::move(bytes), stop);
  }
  return std::unexpected(CloudError::failed("Unknown cloud provider"));
}

CloudResult<void> remove_provider_file(const CloudAuth& auth, std::string_view file_id, std::stop_token stop) {
  switch (auth.provider) {
    case CloudProvider::Dropbox: return dropbox_remove_file(auth, file_id, stop);
    case CloudProvider::Box: return box_remove_file(auth, file_id, stop);
    case CloudProvider::GoogleDrive: return gdrive_trash_file(auth, file_id, stop);
  }
  return std::unexpected(CloudError::failed("Unknown cloud provider"));
}

}  // namespace tarnwick
