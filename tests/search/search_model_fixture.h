// The tiny search model that tests run through the real ONNX Runtime: the five catalogue files
// written by tools/make_search_model.py, with the shapes, names and ids of the real model but a
// few kilobytes of weights. Its vectors follow colour: the queries "red", "green" and "blue" come
// closest to photos of that colour, a grey photo is close to none, and a word it does not know
// gives a zero vector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "models/registry.h"
#include "search/search_db.h"

namespace tarnwick::testing {

// Where the generated files lie (the build makes them once).
std::filesystem::path tiny_search_model_dir();

// The catalogue entry of the generated files: the real names in the real order, their sizes
// and SHA-256 digests, and no source.
models::ModelSpec tiny_search_model_spec();

// Copies the five files into `model_dir` (made when missing).
void install_tiny_search_model(const std::filesystem::path& model_dir);

// The ONNX Runtime library of the build.
std::filesystem::path test_onnxruntime_library();

// search.db in `data_dir` with the tiny model's entry and the build's runtime; the model is
// installed first when `installed`, so the state starts ready.
std::shared_ptr<SearchState> open_tiny_search(const std::filesystem::path& data_dir, bool installed);

// Writes a JPEG of one colour, `width` x `height`.
void write_colour_jpeg(const std::filesystem::path& path, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                       std::uint32_t width = 96, std::uint32_t height = 64);

}  // namespace tarnwick::testing
