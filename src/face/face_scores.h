// How far the eyes of one detected face are closed and how much it smiles: a levelled square
// around the face is cut from the full-resolution photo, the "Landmark" model finds the face
// mesh in it, and the "Blendshape" model scores 146 chosen mesh points placed back in the photo.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "face/detector.h"
#include "face/face_model.h"
#include "media/image.h"

namespace tarnwick::face {

// Where to cut: the square's centre and side in photo pixels and the face's roll in radians
// (0 = level).
struct FaceCrop {
  float cx = 0;
  float cy = 0;
  float angle = 0;
  float side = 0;
};

// Blendshape values 9, 10 (the two eyes' blinks), 44 and 45 (the two smiles), each 0 to 1.
struct FaceScores {
  float blink1 = 0;
  float blink2 = 0;
  float smile1 = 0;
  float smile2 = 0;
};

// The mesh points the Blendshape model takes, in its order.
inline constexpr std::array<std::uint16_t, 146> kBlendshapePoints = {
    0,   1,   4,   5,   6,   7,   8,   10,  13,  14,  17,  21,  33,  37,  39,  40,  46,  52,  53,  54,  55,
    58,  61,  63,  65,  66,  67,  70,  78,  80,  81,  82,  84,  87,  88,  91,  93,  95,  103, 105, 107, 109,
    127, 132, 133, 136, 144, 145, 146, 148, 149, 150, 152, 153, 154, 155, 157, 158, 159, 160, 161, 162, 163,
    168, 172, 173, 176, 178, 181, 185, 191, 195, 197, 234, 246, 249, 251, 263, 267, 269, 270, 276, 282, 283,
    284, 285, 288, 291, 293, 295, 296, 297, 300, 308, 310, 311, 312, 314, 317, 318, 321, 323, 324, 332, 334,
    336, 338, 356, 361, 362, 365, 373, 374, 375, 377, 378, 379, 380, 381, 382, 384, 385, 386, 387, 388, 389,
    390, 397, 398, 400, 402, 405, 409, 415, 454, 466, 468, 469, 470, 471, 472, 473, 474, 475, 476, 477};

inline constexpr std::uint32_t kCropSide = 256;

// The square around a detection (fitted pixels, with its detections' scale): centred on the box,
// one and a half times its longer side, turned by the line through the first two key points.
FaceCrop face_crop(const FaceDetection& face, float scale);

// The Landmark model's input: the crop sampled bilinearly from an 8-bit RGB photo, 256 x 256
// pixels of red, green, blue from 0 to 1; parts outside the photo repeat its edge.
std::vector<float> crop_tensor(const Image& rgb, const FaceCrop& crop);

// The Blendshape model's input: the mesh points of kBlendshapePoints taken from the Landmark
// output (x, y, z per point, in crop pixels) back into photo pixels, 146 (x, y) pairs. Fails when
// the output is too short to hold them.
std::expected<std::vector<float>, std::string> mesh_in_photo(std::span<const float> landmarks, const FaceCrop& crop);

// The blink and smile scores of one face of `rgb` (the photo as 8-bit RGB at full size). Fails
// with a slot's load error, "Landmarks failed: {}", "Blendshapes failed: {}" or the engine's
// message. Safe from several threads.
std::expected<FaceScores, std::string> face_scores(const ModelSlot& landmark, const ModelSlot& blendshape,
                                                   const Image& rgb, const FaceCrop& crop);

}  // namespace tarnwick::face
