// A fresh folder on a disk-backed file system, removed afterwards. A copy's read-back must come
// from the medium; tmpfs and ramfs keep files only as cached pages, which cannot be dropped, so
// tests of what the read-back does to the page cache need a real disk.
#pragma once

#include <sys/statfs.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing {

class DiskFolder {
 public:
  DiskFolder() {
    std::vector<std::filesystem::path> candidates;
    if (const char* build = std::getenv("TARNWICK_BUILD_DIR")) candidates.emplace_back(build);
    candidates.emplace_back("/var/tmp");
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (!ec) candidates.push_back(temp);
    for (const auto& base : candidates) {
      struct statfs info {};
      if (::statfs(base.c_str(), &info) != 0) continue;
      if (info.f_type == kTmpfs || info.f_type == kRamfs) continue;
      std::string pattern = (base / "tarnwick-disk-XXXXXX").string();
      if (::mkdtemp(pattern.data())) {
        path_ = pattern;
        return;
      }
    }
  }
  ~DiskFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  DiskFolder(const DiskFolder&) = delete;
  DiskFolder& operator=(const DiskFolder&) = delete;

  // Empty when no disk-backed folder could be made (all candidates on tmpfs, or read-only).
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static constexpr long kTmpfs = 0x01021994;
  static constexpr long kRamfs = 0x858458f6;
  std::filesystem::path path_;
};

}  // namespace tarnwick::testing
