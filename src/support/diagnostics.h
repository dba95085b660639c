// The diagnostics text of the support report: the application, the system, the gallery plan and
// the newest job's problems, with every private path replaced by a label and no address, token
// or cookie left in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.h"
#include "gallery/account.h"
#include "util/error.h"

namespace tarnwick {

// A folder that redact_paths replaces by its label: the job's source "[source]", its
// destinations "[backup N]", the home folder "~".
struct KnownPath {
  std::string path;
  std::string label;
};

// The text with private things replaced:
//  - each known path (4 bytes or longer, matched exactly; at one position the earlier in the
//    list wins) and each path it does not know ("[path]"): a drive prefix ("C:\", "C:/") not
//    after a letter or digit; two backslashes, "/Users/", "/Volumes/" or "/home/" at the start or
//    after a space or a quote; "~/" and any other absolute path ("/" and a name) at the start or
//    after white space, a quote, "(", "[", "=" or ",". A path runs, spaces and all, up to the
//    first ": ", quote, ")" or "]" after its first character, or to the end of the text, so a
//    system error text that names a file loses the whole name, not just its known beginning;
//  - every secret the app holds, by its value (before the paths are looked for), and every
//    credential, as mask_secrets finds them;
//  - e-mail addresses become "[email]".
std::string redact_paths(std::string_view text, const std::vector<KnownPath>& known);

// What the application says about itself in the App and System lines.
struct AppFacts {
  std::string version;  // "0.2.7"
  std::string build;    // the build stamp that app_info reports
  std::string system;   // "Linux · x86_64"
};

// The operating system's name and the processor architecture from uname(2), "{} · {}"; the
// application runs on Linux, so this names what it really runs on.
std::string system_text();

// The diagnostics lines joined by line feeds (empty with both switches off): with
// `include_system` the App and System lines and, when the account has one, the plan; with
// `include_errors` the newest job's status and at most 20 of its problems, each as its stage,
// file name and reason, the last two redacted with the job's folders and the home folder (HOME,
// when set, UTF-8 and not empty). A store failure ends it with the store's error. Blocking.
Result<std::string> build_diagnostics(const AppFacts& app, const std::optional<gallery::Account>& account,
                                      db::Store& store, bool include_system, bool include_errors);

}  // namespace tarnwick
