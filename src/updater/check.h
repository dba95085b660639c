// Finding a newer version on the update feed and downloading its package to a file.
#pragma once

#include <optional>
#include <string_view>

#include "platform/app_handle.h"
#include "updater/status.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::updater {

// The platform whose package the feed's "platforms" map names for this build.
inline constexpr std::string_view kFeedPlatform = "linux-x86_64";

// Whether `offered` is strictly newer than `running` by SemVer 2.0 precedence: a pre-release
// ranks below its release, numeric identifiers compare as numbers, build metadata is ignored.
// Fails on a text that is not a SemVer version.
Result<bool> is_newer_version(std::string_view offered, std::string_view running);

// Reads the release manifest:
//   {"version": "1.3.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// Nothing when its version is not newer than `running`. The notes stay plain text. Fails with
// a lower-case phrase when the manifest is not of this form.
Result<std::optional<PendingUpdate>> read_manifest(std::string_view body, std::string_view running);

// The check of the feed. Never fails: every problem becomes a "failed" status.
UpdateStatus check_for_update(Updates& updates, platform::AppHandle& handle, const Clock& clock,
                              std::string_view running_version);

// Downloads the pending update's package into the configuration's package folder as it arrives
// (never into memory), verifies its signature over the file and keeps the file, in place of any
// package an earlier download left there. Fails with "Check for updates first" when no check
// found an update.
Result<UpdateStatus> download_update_file(Updates& updates, platform::AppHandle& handle, const Clock& clock);

}  // namespace tarnwick::updater
