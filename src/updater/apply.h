// Installing a verified update package on Linux. The package is a .tar.gz of the install tree.
// The running application cannot replace its own files safely, so it writes the package beside
// the install folder and starts this program again in its apply mode, detached, with an argument
// vector (never a shell), and exits; the apply mode waits for it to end, unpacks the package into
// a staging folder beside the install folder, swaps the folders by rename (keeping the old tree
// for a rollback) and starts the new version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::updater {

// The first argument that puts the executable into its apply mode.
inline constexpr std::string_view kApplyModeArgument = "--apply-update";

// What the apply mode is told.
struct ApplyRequest {
  std::filesystem::path package;      // the verified .tar.gz, written beside the install folder
  std::filesystem::path install_dir;  // the folder the running version was started from
  int wait_for_pid = 0;               // the application that must have exited first (0: none)
  std::vector<std::string> restart;   // the new version's argument vector, relative to install_dir
  // The package's minisign signature and the version it was signed for, as the feed gave them:
  // the file beside the install folder can be replaced after the application checked it, so the
  // apply mode checks the very bytes it unpacks again.
  std::string signature;
  std::string version;
};

// The argument vector that starts `executable` in its apply mode for `request`, and its reading.
std::vector<std::string> apply_mode_arguments(const std::filesystem::path& executable, const ApplyRequest& request);
Result<ApplyRequest> parse_apply_mode_arguments(std::span<const std::string> args);

// Starts `executable` in its apply mode, detached in a session of its own. Succeeds once it has
// started.
Result<void> start_apply_helper(const std::filesystem::path& executable, const ApplyRequest& request);

// The largest package the apply mode takes in.
inline constexpr std::uint64_t kApplyPackageLimit = std::uint64_t{1} << 30;

// What one package may unpack: the size of one file, of all its files together, and how many
// entries it holds. A release is some dozens of files in a few hundred megabytes; the limits
// leave room for a judge server with its GPU libraries, and stop a small package from filling
// the disk or its inodes (a gigabyte of zeros packs into a megabyte).
inline constexpr std::uint64_t kUnpackFileLimit = 2'000'000'000;
inline constexpr std::uint64_t kUnpackTotalLimit = 4'000'000'000;
inline constexpr std::size_t kUnpackEntryLimit = 10'000;

// The apply mode's work, after the application has exited: reads the package into memory once,
// checks its signature with `public_key` (the update key of this build) for the request's
// version, and unpacks exactly those bytes into a staging folder beside the install folder,
// refusing absolute names, "..", links, device and other special entries, and a package past
// the unpack limits above (found from its headers before anything is written); then renames the
// install folder aside, the staging folder into its place, and keeps the old tree until the new
// one has been put in place; on any failure the old tree is put back and nothing of the package
// remains. Does not start anything.
Result<void> apply_update_package(const ApplyRequest& request, std::string_view public_key);

// What the apply mode would refuse in `package` (a file whose signature already held, read in
// pieces), found before the application ends for it: unpacks it into a staging folder beside
// `install_dir` with the apply mode's own rules and checks that the tree holds `program` (none
// when empty), then removes the staging folder. Fails with the apply mode's sentence ("The update could not be installed:
// ..."): of kind Msg when the package itself is refused (its form, what it holds, its size), which
// no later try changes; of kind Io when this machine stood in the way (the install folder, a
// write), which may pass.
Result<void> check_update_package(const std::filesystem::path& package, const std::filesystem::path& install_dir,
                                  const std::string& program);

// The file beside the install folder in which a refused apply mode leaves its sentence for the
// version it starts again ("{install_dir}.update-refused").
std::filesystem::path apply_report_file(const std::filesystem::path& install_dir);

// Starts `argv` (argv[0] is the program's full path; no search, no shell) detached in a session
// of its own, with standard input and output on /dev/null, from `working_dir`. Nothing waits for
// it. Succeeds once the program has been executed; fails with a sentence naming it otherwise.
Result<void> start_detached(std::span<const std::string> argv, const std::filesystem::path& working_dir);

// Waits until process `pid` has ended (a zombie counts as ended), checking every `poll`; fails
// once `limit` has passed with the process still there.
Result<void> wait_for_process_exit(int pid, const Clock& clock, Clock::Duration limit, Clock::Duration poll);

// The whole apply mode for the program's argument vector: waits for the application, installs
// the package (checked with this build's update key, see configure_updater) and starts the
// version then in the install folder (the new one, or the old one when installing failed).
// Gives the program's exit status.
int run_apply_mode(std::span<const std::string> args, const Clock& clock);

}  // namespace tarnwick::updater
