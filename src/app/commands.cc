/*
 * Joins the commands of all features into the one table that calls are routed by, and holds the
 * two commands that look at local folders. Each feature hands over a span of its own specs, which
 * are copied behind the ones listed here. The joined table is built on first use and never changes
 * afterwards, so the spans given out stay valid.
 */
#include "app/commands.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/cloud_commands.h"
#include "app/cull_view_command.h"
#include "app/drive_commands.h"
#include "app/job_control_commands.h"
#include "app/gallery_commands.h"
#include "app/handoff_commands.h"
#include "app/job_commands.h"
#include "app/cull_choice_commands.h"
#include "app/model_commands.h"
#include "app/review_commands.h"
#include "app/search_commands.h"
#include "app/selects_commands.h"
#include "app/settings_commands.h"
#include "app/source_commands.h"
#include "app/speed_commands.h"
#include "app/support_commands.h"
#include "app/update_commands.h"
#include "platform/folder_browser.h"
#include "util/path_names.h"

namespace tarnwick {

Result<bool> is_folder(std::string path) {
  // Answered before the path check, so that an empty path is a plain "no" and not a failure.
  if (path.empty()) return false;
  if (auto local = check_local_path(path); !local) return fail(local.error());
  std::error_code ec;
  // With the error code passed in, a missing or unreadable path gives false instead of throwing;
  // the code itself is not looked at.
  return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

Result<platform::FolderListing> list_folders(std::string path) {
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    // The null test must come first, as HOME may be unset. An unset HOME, or one that
    // is_local_path refuses, starts the chooser at "/".
    path = home != nullptr && is_local_path(home) ? home : "/";
  }
  return platform::list_folder(path);
}

namespace {

// Commands join this table as the features that own them are built.
constexpr CommandSpec kCommands[] = {
    command<&app_info>("app_info", Mode::Sync),
    command<&set_auto_update>("set_auto_update", Mode::Sync, "enabled"),
    command<&people_settings>("people_settings", Mode::Sync),
    command<&set_people_settings>("set_people_settings", Mode::Sync, "settings"),
    command<&cull_default>("cull_default", Mode::Sync),
    command<&set_cull_default>("set_cull_default", Mode::Sync, "enabled"),
    command<&is_folder>("is_folder", Mode::Sync, "path"),
    command<&list_folders>("list_folders", Mode::Async, "path"),
};

}  // namespace

std::span<const CommandSpec> app_commands() {
  // Built once, before the first call is routed; finding a name afterwards allocates nothing.
  static const std::vector<CommandSpec> all = [] {
    std::vector<CommandSpec> commands(std::begin(kCommands), std::end(kCommands));
    // A feature's commands can be called only when its function is in this list; declaring them in
    // the feature's own table is not enough.
    for (auto feature : {source_commands(), drive_commands(), speed_commands(), gallery_commands(), job_commands(),
                         job_control_commands(), model_commands(), cull_view_commands(), cull_choice_commands(),
                         review_commands(), handoff_commands(), selects_commands(), cloud_commands(),
                         search_commands(), support_commands(), update_commands()}) {
      commands.insert(commands.end(), feature.begin(), feature.end());
    }
    return commands;
  }();
  return all;
}

}  // namespace tarnwick
