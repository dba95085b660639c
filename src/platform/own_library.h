// Libraries of Tarnwick's own that the program loads when it first needs them (the window's
// toolkit, the face engine), so that starts which never use them map none of what they link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace tarnwick::platform {

// Why an own library could not be loaded.
struct OwnLibraryFault {
  enum Kind {
    Missing,     // no such file: the install lacks it
    Unloadable,  // the loader refused it, for `why`
    Foreign,     // it loaded, but it has no such entry, or the entry gave nothing
  };
  Kind kind = Missing;
  std::string why;
};

// Loads `library` for the life of the process (its code stays in use) and gives the address of
// its function named `entry`. Always by an absolute path: a bare name would send dlopen through
// the library search path, to a file other than the one looked at.
std::expected<void*, OwnLibraryFault> open_own_library(const std::filesystem::path& library, const char* entry);

// The library's table of functions, as its `entry` function (taking nothing) returns it; the
// caller checks the table's version.
template <class Table>
std::expected<const Table*, OwnLibraryFault> load_own_library(const std::filesystem::path& library,
                                                              const char* entry) {
  auto found = open_own_library(library, entry);
  if (!found) return std::unexpected(std::move(found.error()));
  const Table* table = reinterpret_cast<const Table* (*)()>(*found)();
  if (table == nullptr) return std::unexpected(OwnLibraryFault{.kind = OwnLibraryFault::Foreign});
  return table;
}

}  // namespace tarnwick::platform
