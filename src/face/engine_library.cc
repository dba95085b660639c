#include "face/engine_library.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "platform/folders.h"
#include "platform/own_library.h"

namespace tarnwick::face {
namespace fs = std::filesystem;

std::expected<const FaceEngineLibrary*, std::string> load_face_engine_library(const fs::path& library) {
  auto cannot_load = [&](std::string_view why) {
    return std::unexpected(fmt::format("the face engine {} couldn't be loaded ({}); reinstall Tarnwick", library.string(), why));
  };
  constexpr std::string_view kForeign = "it is not the face engine of this version of Tarnwick";
  // Kept for the life of the process: the models it makes are its code.
  auto found = platform::load_own_library<FaceEngineLibrary>(library, kFaceEngineEntry);
  if (!found && found.error().kind == platform::OwnLibraryFault::Missing) {
    return std::unexpected(
        fmt::format("the face engine {} is missing from this install; reinstall Tarnwick", library.string()));
  }
  if (!found && found.error().kind == platform::OwnLibraryFault::Unloadable) return cannot_load(found.error().why);
  if (!found || (*found)->version != kFaceEngineVersion || (*found)->load == nullptr) return cannot_load(kForeign);
  return *found;
}

const std::expected<const FaceEngineLibrary*, std::string>& face_engine_library() {
  static const auto loaded = [] {
    auto dir = platform::resource_dir();
    return load_face_engine_library(dir ? *dir / kFaceEngineFile : fs::path(kFaceEngineFile));
  }();
  return loaded;
}

void keep_face_engine_products_on_face_threads() {
  // A product's sums are the same whichever thread adds them (OpenBLAS shares a product out by
  // blocks of its result), so the models' answers do not change.
  ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
}

}  // namespace tarnwick::face
