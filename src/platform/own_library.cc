/*
 * Turns a library file and a symbol name into an address, or reports which step failed: finding
 * the file, loading it or looking up the symbol.
 */
#include "platform/own_library.h"

#include <dlfcn.h>

#include <system_error>

namespace tarnwick::platform {
namespace fs = std::filesystem;

std::expected<void*, OwnLibraryFault> open_own_library(const fs::path& library, const char* entry) {
  std::error_code ec;
  if (library.empty() || !fs::is_regular_file(library, ec)) return std::unexpected(OwnLibraryFault{.kind = OwnLibraryFault::Missing});
  const fs::path where = fs::absolute(library, ec);
  void* handle = ec ? nullptr : dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // May be null, as a failed fs::absolute skips dlopen and leaves no loader error.
    const char* why = dlerror();
    return std::unexpected(OwnLibraryFault{.kind = OwnLibraryFault::Unloadable, .why = why != nullptr ? why : "unknown error"});
  }
  // The handle is never closed, so the address stays valid after returning.
  void* found = dlsym(handle, entry);
  if (found == nullptr) return std::unexpected(OwnLibraryFault{.kind = OwnLibraryFault::Foreign});
  return found;
}

}  // namespace tarnwick::platform
