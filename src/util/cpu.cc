#include "util/cpu.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

std::optional<unsigned long long> whole_number(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The quota of the cgroup v2 this process is in, and of every cgroup above it (a limit set on a
// parent holds for its children too): the smallest.
std::optional<unsigned> own_cgroup_quota() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  std::optional<unsigned> least;
  while (std::getline(self, line)) {
    // cgroup v2's line is "0::/path"; v1 hierarchies have other numbers and are not read.
    if (!line.starts_with("0::/")) continue;
    fs::path group = fs::path("/sys/fs/cgroup") / fs::path(line.substr(4)).relative_path();
    for (;;) {
      if (auto quota = cgroup_processor_quota(first_line(group / "cpu.max")); quota && (!least || *quota < *least)) {
        least = quota;
      }
      if (group == "/sys/fs/cgroup" || !group.has_parent_path()) break;
      group = group.parent_path();
    }
  }
  return least;
}

}  // namespace

unsigned count_usable_processors() {
  unsigned count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  if (count == 0) count = std::thread::hardware_concurrency();
  if (auto quota = own_cgroup_quota(); quota && *quota < count) count = *quota;
  return count == 0 ? 1 : count;
}

std::optional<unsigned> cgroup_processor_quota(std::string_view cpu_max) {
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = whole_number(cpu_max.substr(0, space));
  const auto period = whole_number(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  const unsigned long long processors = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::max<unsigned long long>(1, std::min<unsigned long long>(processors, 4096)));
}

unsigned usable_processors() {
  static const unsigned count = count_usable_processors();
  return count;
}

}  // namespace tarnwick
