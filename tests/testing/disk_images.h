// Disk images with a real FAT, exFAT or NTFS filesystem on them, made by Debian's dosfstools,
// exfatprogs and ntfs-3g (tools/install.sh installs them). The images are sparse: a 64 MiB image
// takes the few blocks mkfs writes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/child_process.h"

namespace tarnwick::testing {

enum class ImageFormat { Exfat, Fat32, Ntfs };

// Runs a program to its end; the empty text when it exited 0, else what went wrong with its
// output.
inline std::string run_program(std::vector<std::string> argv) {
  auto child = platform::ChildProcess::spawn({.argv = argv, .capture_output = true});
  if (!child) return child.error().text();
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(child->output_fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  auto status = child->wait();
  if (!status) return status.error().text();
  if (*status != 0) return argv.front() + " exited with " + std::to_string(*status) + ": " + output;
  return {};
}

// A new image of `bytes` at `path` holding an empty filesystem named `label`; the empty text, or
// what mkfs said.
inline std::string make_image(const std::filesystem::path& path, ImageFormat format, const std::string& label,
                              std::uintmax_t bytes = std::uintmax_t{64} << 20) {
  std::filesystem::remove(path);
  { std::ofstream{path}; }
  std::filesystem::resize_file(path, bytes);
  // Each image has a volume serial of its own, as two cards or drives have: mkfs.exfat of
  // exfatprogs 1.2.0 makes it from the clock in a way that gives two images made in one second
  // the same serial about one time in 64, and mkntfs gives them the same one every time.
  static std::atomic<std::uint32_t> made{0};
  const std::uint32_t serial = (static_cast<std::uint32_t>(::getpid()) << 12) ^ (++made * 2654435761u);
  if (format == ImageFormat::Exfat) {
    if (auto problem = run_program({"/usr/sbin/mkfs.exfat", "-L", label, path.string()}); !problem.empty()) return problem;
    return run_program({"/usr/sbin/tune.exfat", "-I", fmt::format("{:#x}", serial), path.string()});
  }
  if (format == ImageFormat::Ntfs) {
    // mkntfs makes its serial from the clock too: two images of one second share it.
    if (auto problem = run_program({"/usr/sbin/mkntfs", "--quiet", "--fast", "--force", "--label", label, path.string()});
        !problem.empty())
      return problem;
    return run_program({"/usr/sbin/ntfslabel", "--quiet", fmt::format("--new-serial={:08x}{:08x}", serial, ~serial),
                        path.string()});
  }
  return run_program({"/usr/sbin/mkfs.vfat", "-F", "32", "-n", label, "-i", fmt::format("{:08x}", serial), path.string()});
}

}  // namespace tarnwick::testing
