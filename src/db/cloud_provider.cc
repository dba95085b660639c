/*
 * Maps each cloud provider to its fixed spellings and back from its key, and checks folder ids
 * step by step.
 */
#include "db/cloud_provider.h"

namespace tarnwick {

std::string_view provider_key(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::Dropbox: return "dropbox";
    case CloudProvider::Box: return "box";
    case CloudProvider::GoogleDrive: return "gdrive";
  }
  return "dropbox";
}

std::string_view provider_page_value(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::Dropbox: return "dropbox";
    case CloudProvider::Box: return "box";
    case CloudProvider::GoogleDrive: return "googleDrive";
  }
  return "dropbox";
}

std::string_view provider_display_name(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::Dropbox: return "Dropbox";
    case CloudProvider::Box: return "Box";
    case CloudProvider::GoogleDrive: return "Google Drive";
  }
  return "Dropbox";
}

// Compares against provider_key, so both directions share one spelling; a provider absent from
// kCloudProviders is never found. The match is exact: "googleDrive" yields nothing.
std::optional<CloudProvider> provider_from_key(std::string_view key) {
  for (CloudProvider provider : kCloudProviders) {
    if (provider_key(provider) == key) return provider;
  }
  return std::nullopt;
}

bool is_plain_folder_id(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = id.find_first_of("/\\", start);
    // "/a/../b" gives the steps "", "a" and "..", then fails; an empty id is a single empty step
    // and passes.
    const std::string_view step = id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (step == "." || step == "..") return false;
    if (end == std::string_view::npos) return true;
    // After a trailing slash, start equals the id's size, which substr still accepts, giving an
    // empty last step.
    start = end + 1;
  }
}

}  // namespace tarnwick
