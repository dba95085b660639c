/*
 * Supplies the search tests with a tiny model and single-colour photos. The model's files are
 * described by a spec built from the real catalogue entry, copied into a data folder on request,
 * and the search database is then opened with that same spec. Setup failures are thrown as
 * exceptions, so the helpers can return plain values.
 */
#include "search/search_model_fixture.h"

#include <stdexcept>
#include <string>

#include "media/image_codecs.h"
#include "search/catalogue.h"
#include "util/atomic_file.h"

namespace tarnwick::testing {
namespace fs = std::filesystem;

fs::path tiny_search_model_dir() { return TARNWICK_TINY_SEARCH_MODEL; }

fs::path test_onnxruntime_library() { return TARNWICK_ORT_LIBRARY; }

models::ModelSpec tiny_search_model_spec() {
  // Hashing the files is done once per process. If it throws, the static stays unset and the next
  // call tries again.
  static const models::ModelSpec spec = [] {
    models::ModelSpec made = search_model({});
    for (auto& file : made.files) {
      const fs::path path = tiny_search_model_dir() / fs::path(file.name);
      auto digest = models::sha256_file_hex(path);
      if (!digest) throw std::runtime_error("the tiny search model is missing " + path.string());
      // The digest and size are taken from the tiny files themselves, so that they match what gets
      // installed.
      file.sha256 = *digest;
      file.size = fs::file_size(path);
      // With no sources listed, the spec offers nowhere to download from.
      file.sources.clear();
    }
    return made;
  }();
  return spec;
}

void install_tiny_search_model(const fs::path& model_dir) {
  for (const auto& file : tiny_search_model_spec().files) {
    const fs::path target = model_dir / fs::path(file.name);
    // A file name in the spec may contain a subfolder, so the parent is made for each file.
    fs::create_directories(target.parent_path());
    fs::copy_file(tiny_search_model_dir() / fs::path(file.name), target, fs::copy_options::overwrite_existing);
  }
}

std::shared_ptr<SearchState> open_tiny_search(const fs::path& data_dir, bool installed) {
  // Without this step the state still knows the spec but finds no files.
  if (installed) install_tiny_search_model(data_dir / "models" / kSearchModelFolder);
  auto opened = open_search_db(test_onnxruntime_library(), data_dir, data_dir / "cache", tiny_search_model_spec());
  if (!opened) throw std::runtime_error("search.db did not open: " + opened.error().text());
  return *opened;
}

void write_colour_jpeg(const fs::path& path, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint32_t width,
                       std::uint32_t height) {
  Image image{width, height, 3, {}};
  // Widened first so that the product is not computed in 32 bits.
  image.pixels.reserve(std::size_t{width} * height * 3);
  for (std::uint32_t i = 0; i < width * height; ++i) {
    image.pixels.push_back(r);
    image.pixels.push_back(g);
    image.pixels.push_back(b);
  }
  auto bytes = encode_jpeg(image, 90);
  if (!bytes) throw std::runtime_error("the test photo could not be encoded");
  fs::create_directories(path.parent_path());
  auto written = write_file_atomically(path, std::as_bytes(std::span(*bytes)));
  if (!written) throw std::runtime_error("the test photo could not be written: " + written.error().text());
}

}  // namespace tarnwick::testing
