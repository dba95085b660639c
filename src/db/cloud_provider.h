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

// Whether a folder id from the page or a destination string is one a provider could have given:
// no NUL and no "." or ".." step between slashes or backslashes. A Dropbox id is a path, and a step
// up in it would put the job's folders (or the listing) somewhere above the folder the user chose;
// Box and Google Drive ids never hold such steps at all. Dots inside a name ("June..July") pass.
bool is_plain_folder_id(std::string_view id);

}  // namespace tarnwick
