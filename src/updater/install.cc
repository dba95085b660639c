#include "updater/install.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "updater/apply.h"
#include "updater/minisign.h"
#include "util/atomic_file.h"

namespace tarnwick::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kJobRunning =
    "A job is still running. Restart to update when it finishes, or stop it first: it resumes where it left off.";

AppError not_installed(std::string_view why) {
  return AppError::msg(fmt::format("The update couldn't be installed: {}", why));
}

}  // namespace

Result<InstallTarget> running_install_target() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError::io(fmt::format("the running program can't be found: {}", ec.message())));
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string arg; std::getline(cmdline, arg, '\0');) arguments.push_back(std::move(arg));
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return InstallTarget{exe, exe.parent_path(), std::move(arguments)};
}

Result<void> install_update(Updates& updates, platform::AppHandle& handle, const std::function<bool()>& job_active,
                            const InstallTarget& target, const std::function<void()>& end_application) {
  if (job_active()) return fail(AppError::msg(std::string(kJobRunning)));
  std::unique_lock slot(updates.slot_lock);
  if (!updates.slot.pending_update || !updates.slot.package || !updates.config) {
    return fail(AppError::msg("Download the update first"));
  }
  // A job may have started while the lock was awaited; installing ends this process and the job
  // with it.
  if (job_active()) return fail(AppError::msg(std::string(kJobRunning)));
  const PendingUpdate& pending = *updates.slot.pending_update;
  const fs::path package = *updates.slot.package;
  // A package refused for what it is stays refused: Install is not offered for it again, and the
  // status says why instead of "ready".
  const auto refuse_for_good = [&](std::string sentence) {
    updates.slot.refused = RefusedPackage{pending.version, pending.signature, sentence};
    if (updates.keep_refusal) updates.keep_refusal(*updates.slot.refused);
    std::error_code ignored;
    fs::remove(package, ignored);
    updates.slot.package.reset();
    updates.slot.pending_update.reset();
    set_update_status(updates, handle, status::Failed{sentence});
    return fail(AppError::msg(std::move(sentence)));
  };
  if (auto verified = verify_minisign_file(package, pending.signature, updates.config->public_key, pending.version,
                                           updates.config->package_limit);
      !verified) {
    return refuse_for_good(not_installed(verified.error().text()).text());
  }

  // What the apply mode would refuse is refused here, while this process still runs and can say
  // so: once it has ended, the sentence would reach no page.
  if (auto checked = check_update_package(package, target.install_dir, target.executable.filename().string());
      !checked) {
    if (checked.error().kind() == ErrorKind::Msg) return refuse_for_good(checked.error().text());
    return fail(AppError::msg(checked.error().text()));
  }

  const fs::path package_file =
      target.install_dir.parent_path() / (target.install_dir.filename().string() + ".update.tar.gz");
  if (auto written = copy_file_atomically(package, package_file, FileReaders::owner_only); !written) {
    return fail(not_installed(written.error().text()));
  }
  ApplyRequest request{package_file, target.install_dir, static_cast<int>(::getpid()),
                       {target.executable.filename().string()}, pending.signature, pending.version};
  request.restart.insert(request.restart.end(), target.arguments.begin(), target.arguments.end());
  if (auto started = start_apply_helper(target.executable, request); !started) {
    std::error_code ec;
    fs::remove(package_file, ec);
    return fail(not_installed(started.error().text()));
  }
  // The apply mode reads the copy beside the install folder; the download is no longer needed.
  std::error_code ignored;
  fs::remove(package, ignored);
  updates.slot.package.reset();
  end_application();
  return {};
}

void take_apply_report(Updates& updates, const fs::path& install_dir) {
  const fs::path report = apply_report_file(install_dir);
  std::ifstream in(report, std::ios::binary);
  if (!in) return;
  std::string why((std::istreambuf_iterator<char>(in)), {});
  in.close();
  std::error_code ec;
  fs::remove(report, ec);
  if (why.empty()) return;
  std::lock_guard lock(updates.status_lock);
  updates.status = status::Failed{std::move(why)};
}

}  // namespace tarnwick::updater
