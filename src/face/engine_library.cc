#include "face/engine_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "platform/folders.h"

namespace tarnwick::face {
namespace fs = std::filesystem;

std::expected<const FaceEngineLibrary*, std::string> load_face_engine_library(const fs::path& library) {
  std::error_code ec;
  if (library.empty() || !fs::is_regular_file(library, ec)) {
    return std::unexpected(fmt::format("the face engine {} is missing from this install; reinstall Tarnwick", library.string()));
  }
  auto cannot_load = [&](std::string_view why) {
    return std::unexpected(fmt::format("the face engine {} couldn't be loaded ({}); reinstall Tarnwick", library.string(), why));
  };
  // Kept for the life of the process: the models it makes are its code.
  // Always by a path with a folder in it: a bare name would send dlopen through the library
  // search path, to a file other than the one just looked at.
  const fs::path where = fs::absolute(library, ec);
  void* handle = ec ? nullptr : dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return cannot_load(why != nullptr ? why : "unknown error");
  }
  using Entry = const FaceEngineLibrary* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kFaceEngineEntry));
  const FaceEngineLibrary* found = entry != nullptr ? entry() : nullptr;
  if (found == nullptr || found->version != kFaceEngineVersion || found->load == nullptr) {
    return cannot_load("it is not the face engine of this version of Tarnwick");
  }
  return found;
}

const std::expected<const FaceEngineLibrary*, std::string>& face_engine_library() {
  static const auto loaded = [] {
    auto dir = platform::resource_dir();
    return load_face_engine_library(dir ? *dir / kFaceEngineFile : fs::path(kFaceEngineFile));
  }();
  return loaded;
}

}  // namespace tarnwick::face
