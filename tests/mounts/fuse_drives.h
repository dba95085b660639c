// Drives mounted through FUSE, as a desktop without the kernel's exFAT, FAT or NTFS drivers mounts
// them, each the way a user mounts it: a disk image on a loop device, served by exfat-fuse (a
// "fuseblk" mount of the loop device), by fusefat (`fusefat -o rw+ DEVICE MOUNT_POINT`, whose
// mount names itself, not the device, as its source) or by ntfs-3g. A test makes them inside the test program's private mount
// namespace (private_mounts.h). A loop device detaches by itself once nothing holds it open, so a
// test that dies leaves none behind: its namespace goes with it, the FUSE servers with their
// mounts, and the devices with their servers.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "testing/disk_images.h"

namespace tarnwick::testing {

// Why this machine cannot mount FUSE drives from loop devices, or the empty text.
inline std::string fuse_drives_problem() {
  if (::geteuid() != 0) return "FUSE drives on loop devices need root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::string("no /dev/fuse: ") + std::strerror(errno);
  // Root without a loop device is a machine without the module or a container not given the
  // devices; the skip says which way to a run that has them.
  const std::string what_to_do =
      " (run the tests as root on a machine with the loop module loaded, modprobe loop, or in a container given "
      "/dev/loop-control and the /dev/loop devices)";
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return std::string("no loop device: /dev/loop-control: ") + std::strerror(errno) + what_to_do;
  const int free = ::ioctl(control, LOOP_CTL_GET_FREE);
  const int err = errno;
  ::close(control);
  if (free < 0) return std::string("no loop device: ") + std::strerror(err) + what_to_do;
  return {};
}

// A disk image on a loop device of its own. The device goes when the last holder closes it: this
// object, and the FUSE server that mounts it.
class LoopDevice {
 public:
  // The empty text, or why the image could not be attached. With a `number`, to that loop device
  // only (as a card reader's device node serves every card put in it), once it is free.
  std::string attach(const std::filesystem::path& image, std::optional<int> number = std::nullopt) {
    if (number) return attach_at(image, *number);
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return std::string("/dev/loop-control: ") + std::strerror(errno);
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) {
      ::close(control);
      return image.string() + ": " + std::strerror(errno);
    }
    std::string problem = "no free loop device";
    // Another program may take the free device between the question and the attach.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        problem = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
        break;
      }
      const std::string node = "/dev/loop" + std::to_string(number);
      const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        problem = node + ": " + std::strerror(errno);
        break;
      }
      loop_config config{};
      config.fd = static_cast<__u32>(backing);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        fd_ = fd;
        node_ = node;
        problem.clear();
        break;
      }
      problem = node + ": LOOP_CONFIGURE: " + std::strerror(errno);
      ::close(fd);
      if (errno != EBUSY) break;
    }
    ::close(backing);
    ::close(control);
    return problem;
  }
  ~LoopDevice() { release(); }

  // The number of the device, /dev/loop<number>; -1 when none is attached.
  int number() const { return node_.empty() ? -1 : std::stoi(node_.substr(9)); }
  LoopDevice() = default;
  LoopDevice(LoopDevice&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), node_(std::move(other.node_)) {}
  LoopDevice& operator=(LoopDevice&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
      node_ = std::move(other.node_);
    }
    return *this;
  }

  const std::string& node() const { return node_; }

 private:
  std::string attach_at(const std::filesystem::path& image, int number) {
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) return image.string() + ": " + std::strerror(errno);
    const std::string node = "/dev/loop" + std::to_string(number);
    std::string problem = node + " stayed busy";
    // The device frees itself once its last holder (an unmounted filesystem among them) lets go.
    for (int attempt = 0; attempt < 500; ++attempt) {
      const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        problem = node + ": " + std::strerror(errno);
        break;
      }
      loop_config config{};
      config.fd = static_cast<__u32>(backing);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        fd_ = fd;
        node_ = node;
        problem.clear();
        break;
      }
      const int err = errno;
      ::close(fd);
      if (err != EBUSY) {
        problem = node + ": LOOP_CONFIGURE: " + std::strerror(err);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(backing);
    return problem;
  }

 public:
  // Lets go of the device; it detaches when its server lets go too.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string node_;
};

enum class FuseServer { ExfatFuse, Fusefat, Ntfs3g };

inline const char* name_of(FuseServer server) {
  switch (server) {
    case FuseServer::ExfatFuse:
      return "exfat-fuse";
    case FuseServer::Fusefat:
      return "fusefat";
    case FuseServer::Ntfs3g:
      return "ntfs-3g";
  }
  return "?";
}

inline ImageFormat format_of(FuseServer server) {
  switch (server) {
    case FuseServer::ExfatFuse:
      return ImageFormat::Exfat;
    case FuseServer::Fusefat:
      return ImageFormat::Fat32;
    case FuseServer::Ntfs3g:
      return ImageFormat::Ntfs;
  }
  return ImageFormat::Exfat;
}

// One FUSE drive: an image served at a mount point. Unmounted when it goes.
class FuseDrive {
 public:
  FuseDrive(std::filesystem::path mount_point, FuseServer server) : mount_point_(std::move(mount_point)), server_(server) {}
  ~FuseDrive() { (void)unplug(); }
  FuseDrive(const FuseDrive&) = delete;
  FuseDrive& operator=(const FuseDrive&) = delete;

  const std::filesystem::path& path() const { return mount_point_; }
  const std::string& device() const { return device_; }

  // Attaches the image to a new loop device and mounts it. A drive still plugged in is unplugged
  // first, after the new device is taken, so the drive comes back on another device number, as a
  // drive plugged into another port does. The empty text, or what went wrong.
  std::string plug(const std::filesystem::path& image) {
    LoopDevice loop;
    if (auto problem = loop.attach(image); !problem.empty()) return problem;
    if (auto problem = unplug(); !problem.empty()) return problem;
    std::filesystem::create_directories(mount_point_);
    std::string problem;
    switch (server_) {
      case FuseServer::ExfatFuse:
        problem = run_program({"/usr/sbin/mount.exfat-fuse", loop.node(), mount_point_.string()});
        break;
      case FuseServer::Fusefat:
        problem = run_program({"/usr/bin/fusefat", "-o", "rw+", loop.node(), mount_point_.string()});
        break;
      case FuseServer::Ntfs3g:
        problem = run_program({"/usr/bin/ntfs-3g", loop.node(), mount_point_.string()});
        break;
    }
    if (!problem.empty()) return problem;
    device_ = loop.node();
    mounted_ = true;
    return {};
  }

  // Unmounts the drive, waiting up to 10 s for the files still open on it to close. The empty
  // text, or why it could not be unmounted; the drive is then detached all the same, so that its
  // FUSE server ends once the last file closes: a server left mounted would keep the test's
  // mount namespace, and itself, alive after the test program ends.
  std::string unplug() {
    if (!mounted_) return {};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string problem;
    while (::umount2(mount_point_.c_str(), 0) != 0) {
      if (errno != EBUSY || std::chrono::steady_clock::now() >= limit) {
        problem = "umount " + mount_point_.string() + ": " + std::strerror(errno);
        (void)::umount2(mount_point_.c_str(), MNT_DETACH);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mounted_ = false;
    device_.clear();
    return problem;
  }

 private:
  std::filesystem::path mount_point_;
  FuseServer server_;
  std::string device_;
  bool mounted_ = false;
};

}  // namespace tarnwick::testing
