// The inference engine of the face models, OpenCV's DNN module, built into a library of its own
// (libtarnwick-face.so beside the program) that the process loads when the first face model
// loads. OpenCV and what it pulls in (protobuf, BLAS, LAPACK, TBB) then cost nothing to a start,
// nor to a process that never measures a face.
//
// The library links nothing of the program, so this header is all the two share; a library of
// another version is refused by its version number.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "face/face_model.h"

namespace tarnwick::face {

// The library's one entry, tarnwick_face_engine(): its version and its function.
inline constexpr int kFaceEngineVersion = 1;
inline constexpr const char* kFaceEngineEntry = "tarnwick_face_engine";
inline constexpr const char* kFaceEngineFile = "libtarnwick-face.so";

struct FaceEngineLibrary {
  int version = 0;
  // Prepares the ONNX bytes of a model whose input 0 takes 32-bit floats of `shape` (checked by
  // the caller) with one run on zeros that finds every output of `outputs` (the graph's, in its
  // order) by name. Fails with the engine's own words, without the source file and line. The
  // bytes must outlive the model. Safe from several threads.
  LoadedModel (*load)(std::span<const std::byte> bytes, std::span<const int> shape,
                      std::span<const std::string> outputs) = nullptr;
};

// Loads the face engine's library at `library` (that path alone: no search path, no environment
// variable). Each call loads anew; the process's own is face_engine_library(). Fails with one
// finished clause for "{name} model failed to load: {cause}":
//   "the face engine {library} is missing from this install; reinstall Tarnwick" when there is no
//     such file;
//   "the face engine {library} couldn't be loaded ({reason}); reinstall Tarnwick" when it, or a
//     library it needs (OpenCV), cannot be loaded, or it is of another version.
std::expected<const FaceEngineLibrary*, std::string> load_face_engine_library(const std::filesystem::path& library);

// The installation's face engine: libtarnwick-face.so beside the executable, loaded at the first
// call; every later call gets the first call's outcome. Safe from several threads.
const std::expected<const FaceEngineLibrary*, std::string>& face_engine_library();

// Asks OpenBLAS, where it is the system's BLAS beneath OpenCV, to keep the face engine's matrix
// products on the face thread that asks for them, unless the environment already says how many
// threads it may start. Otherwise OpenBLAS starts a thread for every processor as the library
// loads, and each spins, yielding the processor over and over, for a tenth of a second before it
// sleeps: time taken from the photo decodes beside the first face analyses of every run, while
// the face threads already keep busy the processors the analyses are given. Sets a variable of
// the environment, read by OpenBLAS as it loads, so it is called once at start, before any
// thread begins.
void keep_face_engine_products_on_face_threads();

}  // namespace tarnwick::face

extern "C" const tarnwick::face::FaceEngineLibrary* tarnwick_face_engine();
