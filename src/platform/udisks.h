// The desktop's disk service (udisks2, on the system D-Bus): what a user without the right to
// unmount may still ask for, and how a drive is powered off so that it can be pulled.
//
// Each call opens its own connection to the system bus and closes it before returning, so no
// connection outlives the request and a restart of the bus never touches the application.
// Calls block (up to the service's own time-out) and are safe from several threads.
#pragma once

#include <filesystem>

namespace tarnwick::platform {

enum class UdisksAnswer {
  Done,
  Busy,         // the service says a program still uses the filesystem or drive
  Refused,      // the service refused (not authorized, or the device can't do it)
  Failed,       // the request failed for another reason
  Unavailable,  // no system bus, no disk service, or the service does not know the device
};

// Asks the service to unmount the filesystem on the block device `device` ("/dev/sdb1"). The
// request is never forced: a filesystem in use stays mounted and the answer is Busy.
UdisksAnswer udisks_unmount(const std::filesystem::path& device);

// Asks the service to power off the drive that holds the block device `device`, after which
// the drive may be pulled. The caller must have unmounted every filesystem on it first.
UdisksAnswer udisks_power_off(const std::filesystem::path& device);

}  // namespace tarnwick::platform
