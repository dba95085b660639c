// A drive with no device of its own, as sshfs, rclone or gocryptfs serve one: a folder served
// through FUSE by tests/mounts/fault_fs.py (Debian's python3-fusepy), which fails on command the
// way failing hardware does. Its mount gets a new anonymous device number at every mount, like
// those. A test makes it inside the test program's private mount namespace (private_mounts.h).
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mounts/private_mounts.h"
#include "platform/child_process.h"

namespace tarnwick::testing {

// Why this machine cannot serve such a drive here, or the empty text.
inline std::string fault_drives_problem() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::string("no /dev/fuse: ") + std::strerror(errno);
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/fusepy.py")) {
    return "python3-fusepy is not installed (tools/install.sh)";
  }
  return {};
}

class FaultDrive {
 public:
  // What the kernel does with the pages of the files it serves (fault_fs.py's switches).
  enum class Pages {
    // Dropped when a file is opened again; readers that have it open at once share them.
    Plain,
    // Kept from one open to the next, as a vfat or exfat card's are: a read served from them
    // never reaches the server.
    KernelCache,
    // None kept: every read reaches the server (a card whose cached pages are gone).
    DirectIo,
  };

  // `control` is the file fault_fs.py reads its faults from.
  FaultDrive(std::filesystem::path mount_point, std::filesystem::path control, Pages pages = Pages::Plain)
      : mount_point_(std::move(mount_point)), control_(std::move(control)), pages_(pages) {}
  // With `direct_io` every read reaches the server (Pages::DirectIo), none is served from memory.
  FaultDrive(std::filesystem::path mount_point, std::filesystem::path control, bool direct_io)
      : FaultDrive(std::move(mount_point), std::move(control), direct_io ? Pages::DirectIo : Pages::Plain) {}
  ~FaultDrive() { (void)unplug(); }
  FaultDrive(const FaultDrive&) = delete;
  FaultDrive& operator=(const FaultDrive&) = delete;

  const std::filesystem::path& path() const { return mount_point_; }

  // Serves `backing` at the mount point, unplugging what is served there first. The empty text,
  // or what went wrong.
  std::string plug(const std::filesystem::path& backing) {
    if (auto problem = unplug(); !problem.empty()) return problem;
    std::filesystem::create_directories(mount_point_);
    std::filesystem::create_directories(backing);
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TARNWICK_SOURCE_DIR) + "/tests/mounts/fault_fs.py",
                                     backing.string(), mount_point_.string(), "--control", control_.string()};
    if (pages_ == Pages::DirectIo) argv.push_back("--direct-io");
    if (pages_ == Pages::KernelCache) argv.push_back("--kernel-cache");
    auto child = platform::ChildProcess::spawn({.argv = argv});
    if (!child) return child.error().text();
    server_.emplace(std::move(*child));
    for (int i = 0; i < 1000; ++i) {
      if (is_mounted(mount_point_)) return {};
      if (server_->try_wait()) return "fault_fs.py ended before it mounted " + mount_point_.string();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "fault_fs.py did not mount " + mount_point_.string() + " within 10 s";
  }

  // Unmounts the drive, waiting up to 10 s for the files still open on it to close (then it is
  // detached all the same), and waits for its server to end. The empty text, or what went wrong.
  std::string unplug() {
    if (!server_) return {};
    std::string problem;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (is_mounted(mount_point_) && ::umount2(mount_point_.c_str(), 0) != 0) {
      if (errno != EBUSY || std::chrono::steady_clock::now() >= limit) {
        problem = "umount " + mount_point_.string() + ": " + std::strerror(errno);
        (void)::umount2(mount_point_.c_str(), MNT_DETACH);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < 500 && !server_->try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!server_->try_wait()) {
      server_->kill();
      (void)server_->wait();
    }
    server_.reset();
    return problem;
  }

  // As a card is pulled from its reader: the filesystem leaves its mount point at once and its
  // server ends, so a file still open on it fails at its next read that reaches the server. The
  // empty text, or what went wrong.
  std::string pull() {
    if (!server_) return {};
    if (::umount2(mount_point_.c_str(), MNT_DETACH) != 0) {
      return "umount " + mount_point_.string() + ": " + std::strerror(errno);
    }
    server_->kill();
    (void)server_->wait();
    server_.reset();
    return {};
  }

  // Writes the faults fault_fs.py plays from now on (a JSON object; "{}" for none).
  void set_faults(const std::string& json) {
    const std::filesystem::path part = control_.string() + ".part";
    std::ofstream(part) << json;
    std::filesystem::rename(part, control_);
  }

 private:
  std::filesystem::path mount_point_;
  std::filesystem::path control_;
  Pages pages_ = Pages::Plain;
  std::optional<platform::ChildProcess> server_;
};

}  // namespace tarnwick::testing
