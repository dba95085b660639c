// The generated face models (tools/make_test_models.py) carried inside the test program, and
// photos for the "planted" ones: on a 640 x 640 photo, a pixel at a multiple of 8 with blue 255
// is a face centred there, 8 * e^(green / 64) pixels wide and 8 * e^(red / 64) high; the mean
// red, green and blue around a face become its two blink scores and its smile.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include "face/face_model.h"
#include "media/image.h"

namespace tarnwick::face {

std::span<const std::byte> test_face_model(std::string_view name);

namespace testing {

// The three planted models.
inline FaceModelBytes planted_models() {
  return {test_face_model("face.onnx"), test_face_model("landmark.onnx"), test_face_model("blendshape.onnx")};
}

// The three models that hand back their input.
inline FaceModelBytes reshape_models() {
  return {test_face_model("face_reshape.onnx"), test_face_model("landmark_reshape.onnx"),
          test_face_model("blendshape_reshape.onnx")};
}

inline std::span<const std::byte> garbage() {
  static const std::byte bytes[] = {std::byte{0x08}, std::byte{0x07}, std::byte{0xFF}};
  return bytes;
}

// A 640 x 640 RGB photo of one colour. Its blue must stay below 92, so no pixel scores 0.6.
inline Image plain_photo(std::uint8_t r = 30, std::uint8_t g = 30, std::uint8_t b = 0) {
  Image photo{640, 640, 3, std::vector<std::uint8_t>(640 * 640 * 3)};
  for (std::size_t i = 0; i < photo.pixels.size(); i += 3) {
    photo.pixels[i] = r;
    photo.pixels[i + 1] = g;
    photo.pixels[i + 2] = b;
  }
  return photo;
}

inline void paint(Image& photo, int x0, int y0, int x1, int y1, std::array<std::uint8_t, 3> rgb) {
  for (int y = std::max(y0, 0); y < std::min<int>(y1, photo.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min<int>(x1, photo.width); ++x) {
      std::uint8_t* p = &photo.pixels[(std::size_t(y) * photo.width + x) * 3];
      p[0] = rgb[0];
      p[1] = rgb[1];
      p[2] = rgb[2];
    }
  }
}

// The colour code of a side of `pixels` (rounded down to what a byte can say).
inline std::uint8_t side_code(double pixels) {
  return static_cast<std::uint8_t>(std::ceil(64.0 * std::log(pixels / 8.0)));
}

// The side a colour code gives.
inline float side_of(std::uint8_t code) { return std::exp(static_cast<float>(code) * (1.0f / 64.0f)) * 8.0f; }

// Plants a face centred at (cx, cy) (multiples of 8) about `w` x `h` pixels, on a patch twice its
// size whose mean colour gives its scores: `closed` paints both blinks 0.8, else 0.1.
inline void plant(Image& photo, int cx, int cy, double w, double h, bool closed) {
  const std::uint8_t eye = closed ? 204 : 25;
  const int half = static_cast<int>(std::max(w, h));
  paint(photo, cx - half, cy - half, cx + half, cy + half, {eye, eye, 51});
  std::uint8_t* p = &photo.pixels[(std::size_t(cy) * photo.width + cx) * 3];
  p[0] = side_code(h);
  p[1] = side_code(w);
  p[2] = 255;
}

}  // namespace testing
}  // namespace tarnwick::face
