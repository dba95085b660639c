// The cloud storage providers a job can back up to, always in this order.
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick {

enum class CloudProvider { Dropbox, Box, GoogleDrive };

inline constexpr CloudProvider kCloudProviders[] = {CloudProvider::Dropbox, CloudProvider::Box,
                                                    CloudProvider::GoogleDrive};

// "dropbox", "box", "gdrive": the key in destination strings and stored connection keys.
std::string_view provider_key(CloudProvider provider);
// "dropbox", "box", "googleDrive": the page's value.
std::string_view provider_page_value(CloudProvider provider);
// "Dropbox", "Box", "Google Drive": the name in every message.
std::string_view provider_display_name(CloudProvider provider);
std::optional<CloudProvider> provider_from_key(std::string_view key);

}  // namespace tarnwick
