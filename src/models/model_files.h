// The files that make up a downloadable model, and whether they are on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace tarnwick {

struct ModelFile {
  // Relative to the model's folder; "/" separates sub-folders.
  std::string_view name;
  std::uint64_t size;
};

// True when every file is present in the folder as a regular file of exactly its catalogue
// size. Digests are not computed here (that needs the whole file read); callers verify them
// before loading.
bool model_files_present(const std::filesystem::path& model_dir, std::span<const ModelFile> files);

}  // namespace tarnwick
