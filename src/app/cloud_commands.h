// Commands of the cloud connections: the list, the browser sign-in and its cancel, the folder
// picker's listing and new folder, and the disconnect. Each keys its work by the signed-in
// gallery account.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "app/dispatcher.h"
#include "db/cloud_provider.h"

namespace tarnwick {

// A provider as the page names it: exactly "dropbox", "box" or "googleDrive".
template <>
struct ArgReader<CloudProvider> {
  static std::expected<CloudProvider, std::string> read(const Json& v);
};

// A folder id as the picker sends it back: the provider's own id, refused at decoding when it
// holds a "." or ".." step (is_plain_folder_id), so such an id never reaches a provider.
struct CloudFolderId {
  std::string text;
};
template <>
struct ArgReader<CloudFolderId> {
  static std::expected<CloudFolderId, std::string> read(const Json& v);
};

std::span<const CommandSpec> cloud_commands();

// The three rows, Dropbox, Box, Google Drive, for the signed-in gallery account (the empty key
// without one). Never fails.
Json cloud_connections(AppState& state);
// The browser sign-in on the fixed sign-in ports; the provider's new row, or one sentence.
Result<Json> cloud_connect(AppState& state, CloudProvider provider);
// Ends the sign-in that waits for the browser, if any.
void cloud_cancel_connect(AppState& state);
Result<void> cloud_disconnect(AppState& state, CloudProvider provider);
// The sub-folders of `parent_id` (the provider's top folder when none), sorted by name.
Result<Json> cloud_folders(AppState& state, CloudProvider provider, std::optional<CloudFolderId> parent_id);
// Creates (or finds) the folder `name` in `parent_id` and answers it; the name is checked first.
Result<Json> cloud_create_folder(AppState& state, CloudProvider provider, std::optional<CloudFolderId> parent_id,
                                 std::string name);

}  // namespace tarnwick
