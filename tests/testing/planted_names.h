// Another program's file put at the very name a writer picks for its temporary file, in the
// moment before the writer creates it: the test program puts its own openat in front of the C
// library's (include this header in one file of the program only), and an armed plant makes the
// other file there first. Unarmed, openat only passes the call on.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tarnwick::testing {

struct NamePlant {
  // Whether a file name has the form of the writer's temporary files.
  std::function<bool(std::string_view name)> is_temporary;
  // Makes the other program's file at `name` in the folder held as `folder_fd`.
  std::function<void(int folder_fd, const char* name)> plant;
  // Creates of a temporary name seen while armed; the plant is made before the first only.
  std::atomic<int> creates{0};
};

// A plant of the other program's file `other` at the name: a second name of it (a hard link) or
// a symbolic link to it.
inline std::function<void(int folder_fd, const char* name)> link_to(std::filesystem::path other, bool hard_link) {
  return [other = std::move(other), hard_link](int folder_fd, const char* name) {
    if (hard_link) {
      ASSERT_EQ(::linkat(AT_FDCWD, other.c_str(), folder_fd, name, 0), 0);
    } else {
      ASSERT_EQ(::symlinkat(other.c_str(), folder_fd, name), 0);
    }
  };
}

// The armed plant, or none.
inline std::atomic<NamePlant*>& name_plant() {
  static std::atomic<NamePlant*> plant{nullptr};
  return plant;
}

}  // namespace tarnwick::testing

extern "C" int openat(int folder_fd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (auto* plant = tarnwick::testing::name_plant().load(); plant != nullptr && (flags & O_CREAT) != 0) {
    std::string_view name(path);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (plant->is_temporary(name) && plant->creates.fetch_add(1) == 0) plant->plant(folder_fd, path);
  }
  return static_cast<int>(::syscall(SYS_openat, folder_fd, path, flags, mode));
}
