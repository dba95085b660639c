// Disk images with a real FAT or exFAT filesystem on them, made by Debian's dosfstools and
// exfatprogs (tools/install.sh installs both). The images are sparse: a 64 MiB image takes the
// few blocks mkfs writes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace tarnwick::testing {

enum class ImageFormat { Exfat, Fat32 };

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
  if (format == ImageFormat::Exfat) return run_program({"/usr/sbin/mkfs.exfat", "-L", label, path.string()});
  return run_program({"/usr/sbin/mkfs.vfat", "-F", "32", "-n", label, path.string()});
}

}  // namespace tarnwick::testing
