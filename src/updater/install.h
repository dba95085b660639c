// Installing the downloaded update: the package goes beside the install folder and the
// executable's apply mode takes over once this process has ended (see apply.h).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updater/status.h"
#include "util/error.h"

namespace tarnwick::updater {

// Where the running version lives.
struct InstallTarget {
  std::filesystem::path executable;   // the running program
  std::filesystem::path install_dir;  // its folder, which the update replaces
  // The options it was started with, given again to the new version (a served window stays
  // served).
  std::vector<std::string> arguments;
};

// The running program, its folder and its options, from /proc/self/exe and /proc/self/cmdline.
Result<InstallTarget> running_install_target();

// Installs the held package, never while a job runs: the job check is made first and again once
// the slot lock is held, so a job that started while the lock was awaited is never cut off. The
// package's signature is checked again, then unpacked on trial beside the install folder with
// the apply mode's own rules (check_update_package), so that what the apply mode would refuse
// after this process ended is refused while it can still answer; the package is copied beside
// the install folder (owner only, in pieces: it is never held in memory), the apply mode is
// started for it, the downloaded file is let go, and `end_application` ends this process. Fails
// with
// "A job is still running. Restart to update when it finishes, or stop it first: it resumes where
// it left off.", "Download the update first", "The update couldn't be installed: {reason}", or the
// apply mode's "The update could not be installed: {reason}"; a failure leaves no package file
// behind. A refusal of the package itself (its signature fails, or the apply mode would refuse what
// it holds) holds for good: the package (its file removed) and its offer are let go, the status becomes "failed" with
// the sentence (emitted through `handle`) and the slot remembers the package, so that no check
// offers it again. Any other failure changes no status: the held package stays and the install
// can be tried again.
Result<void> install_update(Updates& updates, platform::AppHandle& handle, const std::function<bool()>& job_active,
                            const InstallTarget& target, const std::function<void()>& end_application);

// At start-up: the sentence that a refused apply mode left beside `install_dir` for the version
// it started again becomes the failed update status, which the page reads, and the file goes, so
// it is told once.
void take_apply_report(Updates& updates, const std::filesystem::path& install_dir);

}  // namespace tarnwick::updater
