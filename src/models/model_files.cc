/*
 * Compares names and sizes on disk with a model's list, stopping at the first mismatch; an empty
 * list counts as present, and contents are never read.
 */
#include "models/model_files.h"

#include <system_error>

namespace tarnwick {

bool model_files_present(const std::filesystem::path& model_dir, std::span<const ModelFile> files) {
  for (const auto& f : files) {
    std::error_code ec;
    auto path = model_dir / std::filesystem::path(f.name);
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size != f.size) return false;
  }
  return true;
}

}  // namespace tarnwick
